#pragma once
// The cache file of one resource for the length of one operation: the file
// cache manager and the block read cache build one, open it, do one read,
// write, size query, check or delete, close it and destroy it. The block
// cache may take the descriptor of a complete file over (detachDescriptor)
// and go on reading it with readDataAt; the file cache manager likewise
// keeps the descriptor of a file being downloaded and writes on with
// writeDataAt.
//
// It writes the header when it creates a file and checks the header when it
// opens an existing one; from then on the header on disk rules: its size
// bounds writes and tells a complete file (124 + size bytes) from a partial
// one. Data is written from the front only: a range already on disk is
// skipped, a range past the announced size or past the end of the data on
// disk is refused, so a partial file never holds a hole and a complete file
// is never written again. Reads are served only from complete files.
// Not thread-safe: one object per thread and operation; several threads may
// have the same file open through their own objects.

#include <sys/uio.h>

#include <memory>
#include <string>

#include "cache/file_handler.h"
#include "cache/file_local_head.h"
#include "cache/file_local_helper.h"

namespace zel_ru2d {

// What the caller says about the resource; size and digest text only matter
// when the file is created.
struct TagFileInfo {
    std::string resId;
    std::string fileSha;
    std::string filePath;
    long long fileSize = 0;
};

class FileLocal : public FileHandler {
public:
    FileLocal(const std::string& resId,
              const std::string& filePath,
              long long fileSize,
              std::string fileSha);
    virtual ~FileLocal();
    FileLocal(const FileLocal&) = delete;
    FileLocal& operator=(const FileLocal&) = delete;

    // mode 1: read-write, created if missing; 0: read-only. A file shorter
    // than the header gets a fresh header (which needs a 40-character id and
    // digest text, else -20015); a longer one has its header read and
    // checked (-20015 when refused, a short count as it is). 0 on success.
    int openFile(int mode);
    int closeFile();
    int delFile();
    bool isExist();
    // Data bytes on disk: the file's length minus the header; -124 for a file
    // that is absent or not accessible.
    long long getFileSize();
    std::string getFileSha();
    // The size the header announces (from the disk after openFile).
    long long announcedSize() const { return m_head ? m_head->getFileSize() : 0; }
    // True when the last openFile wrote a fresh header: the file was created
    // or started over.
    bool isNewFile() const { return m_headWritten; }

    // len when the range is already on disk (nothing written), else the count
    // written; -20002 past the announced size, -20057 for a range that starts
    // past the data on disk, or a write error.
    long long writeData(const char* data, long long len, long long offset) override;
    // The count read (short at the end of the data), -20003 unless the file
    // is complete, -20014 for a negative offset or length.
    long long readData(char* buf, long long len, long long offset) override;
    // writeData on a descriptor of a file whose header announces fileSize
    // and which holds onDisk data bytes (its length minus the header), as
    // the caller has just measured.
    static long long writeDataAt(int fd,
                                 long long fileSize,
                                 long long onDisk,
                                 const char* data,
                                 long long len,
                                 long long offset);
    // The same for the parts' bytes one after another.
    static long long writeDataAt(int fd,
                                 long long fileSize,
                                 long long onDisk,
                                 const iovec* parts,
                                 int count,
                                 long long offset);
    // readData on a descriptor of a complete file announcing fileSize, which
    // the caller has checked: the count read or -20014.
    static long long readDataAt(int fd,
                                long long fileSize,
                                char* buf,
                                long long len,
                                long long offset);
    // The open descriptor (-1 when none); detachDescriptor hands it to the
    // caller, who closes it.
    int descriptor() const { return m_file ? m_file->descriptor() : -1; }
    int detachDescriptor() { return m_file ? m_file->detach() : -1; }

    int writeFileHead();
    int readFileHead();
    void onTimeout() {}

private:
    TagFileInfo m_info;
    std::unique_ptr<FileLocalHelper> m_file;
    std::unique_ptr<FileLocalHead> m_head;
    bool m_headWritten = false;
};

}  // namespace zel_ru2d
