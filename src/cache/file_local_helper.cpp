/*
 * Manages one cache file through a path and a POSIX descriptor. open() first creates the missing
 * parent directories with mkdirP and then opens the file close-on-exec. The read() and write()
 * members pass the held descriptor to the static readAt() and writeAt(); writeAt() wraps its
 * single buffer as one iovec for writeAtv(). close(), del() and detach() each leave m_fd at -1, so
 * the destructor's close() does nothing once the descriptor is closed or handed over.
 */
#include "cache/file_local_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cache/file_local_errors.h"

#ifndef O_LARGEFILE
// Platforms without the flag get 0, so the open calls below still compile and the flag adds
// nothing.
#define O_LARGEFILE 0
#endif

namespace zel_ru2d {

namespace {

// Counts the first call, so a call is retried at most twice.
const int kAttempts = 3;

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Something (file, directory, dangling link) is at the path.
bool pathPresent(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as present. Any error other than
    // ENOENT also counts as present, so del() reports success only when absence is certain.
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

FileLocalHelper::FileLocalHelper() : m_fd(-1) {}

FileLocalHelper::FileLocalHelper(const std::string& path) : m_fd(-1), m_path(path) {}

FileLocalHelper::~FileLocalHelper() {
    close();
}

int FileLocalHelper::mkdirP(const std::string& dir) {
    std::string d = dir;
    // The trailing slash makes the loop below also create the last component. For example, "a/b"
    // becomes "a/b/", whose slashes at 1 and 3 give the steps "a" and "a/b".
    if (d.empty() || d.back() != '/') {
        d += '/';
    }
    if (isDirectory(d)) {
        return 0;
    }
    // Starting at 1 keeps the leading '/' of an absolute path from giving an empty step.
    for (size_t i = 1; i < d.size(); ++i) {
        if (d[i] != '/') {
            continue;
        }
        const std::string step = d.substr(0, i);
        struct stat st;
        if (stat(step.c_str(), &st) != 0) {
            // A failed mkdir is accepted when the directory exists anyway, for example when
            // another process created it in between.
            if (mkdir(step.c_str(), 0700) != 0 && !isDirectory(step)) {
                return -1;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            return -1;
        }
    }
    return 0;
}

int FileLocalHelper::open(int mode) {
    const size_t slash = m_path.rfind('/');
    // A path without a slash is opened as given, with no directory made. "/x" gives mkdirP(""),
    // which checks "/" and succeeds.
    if (slash != std::string::npos && mkdirP(m_path.substr(0, slash)) != 0) {
        return kFileErrMkdir;
    }
    // Close-on-exec: the node runs outside tools, which must not inherit cache files.
    if (mode == kReadWrite) {
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_LARGEFILE | O_CLOEXEC, 0644);
    } else {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    }
    if (m_fd >= 0) {
        return 0;
    }
    switch (errno) {
        case EACCES:
            return kFileErrAccess;
        case ENOMEM:
        case ENFILE:
        case EMFILE:
            return kFileErrNoResource;
        default:
            return kFileErrOpen;
    }
}

int FileLocalHelper::close() {
    if (m_fd < 0) {
        return 0;
    }
    const int r = ::close(m_fd);
    // The descriptor is forgotten even when close fails, so a later close() never closes a number
    // reused by then.
    m_fd = -1;
    return r;
}

int FileLocalHelper::del() {
    const int r = close();
    if (r != 0) {
        return r;
    }
    if (m_path.empty() || !pathPresent(m_path)) {
        return 0;
    }
    // Removal needs no access to the file itself: a file the process may not
    // read or write still goes, and one that cannot be removed is reported.
    if (unlink(m_path.c_str()) == 0 || !pathPresent(m_path)) {
        return 0;
    }
    return -1;
}

bool FileLocalHelper::isFileExist() const {
    // Both permissions are required, so a file the process may only read counts as absent here.
    return !m_path.empty() && access(m_path.c_str(), R_OK | W_OK) == 0;
}

long long FileLocalHelper::getFileSize() const {
    struct stat st;
    if (m_fd >= 0) {
        // The file this object has open, even if the path has been replaced
        // or removed since: its header and its length must belong together.
        return fstat(m_fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    }
    if (!isFileExist() || stat(m_path.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<long long>(st.st_size);
}

long long FileLocalHelper::write(const char* data, long long len, long long offset) {
    return writeAt(m_fd, data, len, offset);
}

long long FileLocalHelper::writeAt(int fd, const char* data, long long len, long long offset) {
    if (fd < 0) {
        return kFileErrNoDescriptor;
    }
    if (len < 0) {
        return kFileErrWrite;
    }
    iovec part{const_cast<char*>(data), static_cast<size_t>(len)};
    return writeAtv(fd, &part, 1, offset);
}

long long FileLocalHelper::writeAtv(int fd, const iovec* parts, int count, long long offset) {
    if (fd < 0) {
        return kFileErrNoDescriptor;
    }
    if (count < 0 || offset < 0) {
        return kFileErrWrite;
    }
    for (int attempt = 1;; ++attempt) {
        // A short count is returned as it is; the caller must write the rest.
        const ssize_t n = pwritev(fd, parts, count, static_cast<off_t>(offset));
        if (n >= 0) {
            return n;
        }
        if ((errno == EAGAIN || errno == EINTR) && attempt < kAttempts) {
            continue;
        }
        // EIO gets its own code; any other error, or a third EAGAIN or EINTR, gives the general
        // one.
        return errno == EIO ? kFileErrWriteIo : kFileErrWrite;
    }
}

long long FileLocalHelper::read(char* buf, long long len, long long offset) {
    return readAt(m_fd, buf, len, offset);
}

long long FileLocalHelper::readAt(int fd, char* buf, long long len, long long offset) {
    if (fd < 0) {
        return kFileErrNoDescriptor;
    }
    if (len < 0 || offset < 0) {
        return kFileErrRead;
    }
    for (int attempt = 1;; ++attempt) {
        const ssize_t n = pread(fd, buf, static_cast<size_t>(len), static_cast<off_t>(offset));
        if (n >= 0) {
            return n;
        }
        if ((errno == EAGAIN || errno == EINTR) && attempt < kAttempts) {
            continue;
        }
        return errno == EIO ? kFileErrReadIo : kFileErrRead;
    }
}

int FileLocalHelper::detach() {
    // The caller takes over the descriptor, and this object will not close it.
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

}  // namespace zel_ru2d
