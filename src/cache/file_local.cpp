/*
 * Implements the per-operation cache file on top of a FileLocalHelper, which holds the descriptor,
 * and a FileLocalHead, which holds the header. The member methods first check that both objects
 * exist and return kFileErrNoObject otherwise. They then hand the range work to the static
 * writeDataAt and readDataAt, which callers that keep a descriptor call directly, so both paths
 * enforce the same bounds. Data offsets become file offsets by adding FileLocalHead::kHeadSize.
 */
#include "cache/file_local.h"

#include <climits>
#include <utility>

#include "cache/file_local_errors.h"

namespace zel_ru2d {

namespace {

// An announced size that the file offsets can carry (a damaged header may
// announce anything).
bool sizeFits(long long fileSize) {
    // Keeps kHeadSize + fileSize representable. A negative size is refused, and so is LLONG_MAX,
    // whose sum with the header would overflow, before any offset arithmetic happens.
    return fileSize >= 0 && fileSize <= LLONG_MAX - FileLocalHead::kHeadSize;
}

}  // namespace

FileLocal::FileLocal(const std::string& resId,
                     const std::string& filePath,
                     long long fileSize,
                     std::string fileSha)
    : m_file(new FileLocalHelper(filePath)), m_head(new FileLocalHead()) {
    m_info.resId = resId;
    m_info.fileSha = std::move(fileSha);
    m_info.filePath = filePath;
    // The size and digest given here are used only if openFile writes a fresh header. Once a
    // header has been read, writes and reads take the size from m_head and not from m_info.
    m_info.fileSize = fileSize;
}

FileLocal::~FileLocal() = default;

int FileLocal::openFile(int mode) {
    if (!m_file || !m_head) {
        return kFileErrNoObject;
    }
    const int r = m_file->open(mode);
    if (r != 0) {
        return r;
    }
    // A file shorter than the header, including one just created empty, gets a fresh header at
    // offset 0. Anything longer is taken as an existing file, and its header is read and decoded.
    if (m_file->getFileSize() < m_head->getHeadSize()) {
        return writeFileHead();
    }
    return readFileHead();
}

int FileLocal::writeFileHead() {
    if (!m_file || !m_head) {
        return kFileErrNoObject;
    }
    m_head->setFileSize(m_info.fileSize);
    if (m_head->setResId(m_info.resId) != 0 || m_head->setFileSha(m_info.fileSha) != 0) {
        return kFileErrBadHead;
    }
    m_head->setCreateTime();
    char buf[256];
    int len = 0;
    m_head->encode(buf, len);
    const long long n = m_file->write(buf, len, 0);
    // A short or failed write returns the helper's count as the result, so a partial header write
    // comes back as a positive number. m_headWritten stays false in that case.
    if (n != len) {
        return static_cast<int>(n);
    }
    m_headWritten = true;
    return 0;
}

int FileLocal::readFileHead() {
    if (!m_file || !m_head) {
        return kFileErrNoObject;
    }
    char buf[FileLocalHead::kHeadSize];
    // Reads exactly kHeadSize bytes from offset 0. Anything fewer is returned as the raw count
    // without decoding.
    const long long n = m_file->read(buf, sizeof(buf), 0);
    if (n != static_cast<long long>(sizeof(buf))) {
        return static_cast<int>(n);
    }
    return m_head->decode(buf, sizeof(buf));
}

int FileLocal::closeFile() {
    return m_file ? m_file->close() : 0;
}

int FileLocal::delFile() {
    return m_file ? m_file->del() : 0;
}

bool FileLocal::isExist() {
    return m_file ? m_file->isFileExist() : false;
}

long long FileLocal::getFileSize() {
    if (!m_file || !m_head) {
        return 0;
    }
    return m_file->getFileSize() - m_head->getHeadSize();
}

std::string FileLocal::getFileSha() {
    return m_head ? m_head->getFileSha() : std::string();
}

long long FileLocal::writeData(const char* data, long long len, long long offset) {
    if (!m_file || !m_head) {
        return kFileErrNoObject;
    }
    // The announced size comes from the header, and onDisk is measured now from the file length,
    // so each call sees the data written by earlier calls.
    return writeDataAt(m_file->descriptor(), m_head->getFileSize(), getFileSize(), data, len,
                       offset);
}

long long FileLocal::writeDataAt(int fd,
                                 long long fileSize,
                                 long long onDisk,
                                 const char* data,
                                 long long len,
                                 long long offset) {
    if (len < 0) {
        return kFileErrBeyondSize;
    }
    // The negative test above must come first, because casting a negative len to size_t would give
    // a huge part length.
    iovec part{const_cast<char*>(data), static_cast<size_t>(len)};
    return writeDataAt(fd, fileSize, onDisk, &part, 1, offset);
}

long long FileLocal::writeDataAt(int fd,
                                 long long fileSize,
                                 long long onDisk,
                                 const iovec* parts,
                                 int count,
                                 long long offset) {
    long long len = 0;
    for (int i = 0; i < count; ++i) {
        len += static_cast<long long>(parts[i].iov_len);
    }
    // Written without overflow: offset + len must not pass the announced size.
    if (!sizeFits(fileSize) || offset < 0 || len < 0 || offset > fileSize ||
        len > fileSize - offset) {
        return kFileErrBeyondSize;
    }
    // Example with an announced size of 1000 and 400 bytes on disk. Offset 0 with len 300 ends
    // within the disk data, so 300 is returned without writing. Offset 400 with len 600 is written
    // at file offset 524. Offset 500 is a gap. Offset 900 with len 200 passes the announced size
    // and is refused.
    if (offset + len <= onDisk) {
        return len;
    }
    // A range that overlaps the end of the disk data is written whole, rewriting the prefix
    // already present. A range starting beyond the end would leave a hole, so it is refused.
    if (offset > onDisk) {
        return kFileErrGap;
    }
    return FileLocalHelper::writeAtv(fd, parts, count, FileLocalHead::kHeadSize + offset);
}

long long FileLocal::readData(char* buf, long long len, long long offset) {
    if (!m_file || !m_head) {
        return kFileErrNoObject;
    }
    const long long fileSize = m_head->getFileSize();
    // Only a complete file is read: its length must equal the header plus the announced size, so a
    // partial download returns kFileErrIncomplete.
    if (!sizeFits(fileSize) || m_file->getFileSize() != m_head->getHeadSize() + fileSize) {
        return kFileErrIncomplete;
    }
    return readDataAt(m_file->descriptor(), fileSize, buf, len, offset);
}

long long FileLocal::readDataAt(int fd,
                                long long fileSize,
                                char* buf,
                                long long len,
                                long long offset) {
    if (offset < 0 || len < 0) {
        return kFileErrRead;
    }
    // Reading at or past the end of the data yields 0 rather than an error.
    if (offset >= fileSize) {
        return 0;
    }
    // Past the data the count comes out short; asking no further keeps the
    // length within what one read call takes on every target.
    if (len > fileSize - offset) {
        // For a size of 1000, offset 900 and len 500, len becomes 100 and the read starts at file
        // offset 1024.
        len = fileSize - offset;
    }
    return FileLocalHelper::readAt(fd, buf, len, FileLocalHead::kHeadSize + offset);
}

}  // namespace zel_ru2d
