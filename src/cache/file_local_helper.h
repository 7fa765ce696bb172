#pragma once
// One path and one POSIX descriptor: creates missing parent directories,
// opens, reads and writes at explicit offsets with a short retry, measures,
// closes and deletes, and turns every system error into a cache result code
// (file_local_errors.h). Holds no lock; an object belongs to the one thread
// that made it, and nothing stays open longer than the object unless its
// descriptor is handed over (detach).

#include <sys/uio.h>

#include <string>

namespace zel_ru2d {

class FileLocalHelper {
public:
    // Open modes.
    static const int kReadWrite = 1;  // read-write, created (0644) when missing
    static const int kReadOnly = 0;   // any other value opens read-only

    FileLocalHelper();
    explicit FileLocalHelper(const std::string& path);
    ~FileLocalHelper();
    FileLocalHelper(const FileLocalHelper&) = delete;
    FileLocalHelper& operator=(const FileLocalHelper&) = delete;

    // Creates the parent directories (0700) first, also for a read-only open.
    // 0, or -20018, -20005, -20006, -20007.
    int open(int mode);
    // Closes a held descriptor: the close result, 0 when none was held.
    int close();
    // Closes, then removes whatever file is at the path. 0 when nothing is
    // there afterwards (removed, or there was none); -1 when something is
    // still there; a nonzero close result as it is.
    int del();
    // The path is not empty and the process may read and write the file.
    bool isFileExist() const;
    // Length in bytes of the file this object has open, or, when none is
    // open, of the file at the path when isFileExist(); 0 otherwise.
    long long getFileSize() const;
    // One positioned write or read (retried at once on EAGAIN or EINTR, three
    // attempts in all). The count, possibly short; or -20009 without a
    // descriptor, -20010/-20012 for EIO, -20008/-20014 for other errors.
    long long write(const char* data, long long len, long long offset);
    long long read(char* buf, long long len, long long offset);
    // write() and read() on a descriptor the caller holds.
    static long long writeAt(int fd, const char* data, long long len, long long offset);
    // writeAt of the parts one after another, in one call.
    static long long writeAtv(int fd, const iovec* parts, int count, long long offset);
    static long long readAt(int fd, char* buf, long long len, long long offset);
    // Hands the held descriptor (or -1) to the caller, who closes it; the
    // object holds none afterwards.
    int detach();
    int descriptor() const { return m_fd; }
    // Creates every missing directory of dir (0700): 0, or -1.
    static int mkdirP(const std::string& dir);

    void setPath(const std::string& path) { m_path = path; }
    std::string getPath() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

}  // namespace zel_ru2d
