#include "cache/file_local_mgr.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/log_file.h"
#include "base/mutex.h"
#include "base/utils.h"
#include "cache/file_local.h"
#include "cache/file_local_cache_mgr.h"
#include "cache/file_local_errors.h"
#include "cache/file_local_head.h"
#include "core/config_mgr.h"
#include "core/server_config.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {

namespace {

// A refused id as it may go into a log line: printable, and not too long.
std::string printable(const std::string& id) {
    std::string out;
    for (size_t i = 0; i < id.size() && i < 64; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

void countWrite(uint32_t elapsed, long long written) {
    StatsMgr* stats = StatsMgr::instance();
    if (stats == nullptr) {
        return;
    }
    stats->peerStatsInc(PS_FILE_WRITE_COUNT, 1);
    stats->peerStatsInc(PS_FILE_WRITE_TIME, elapsed);
    stats->peerStatsInc(elapsed <= 100 ? PS_WRITE_LE_100 : PS_WRITE_GT_100, 1);
    if (written > 0) {
        stats->peerStatsInc(PS_FILE_WRITE_SIZE, static_cast<uint64_t>(written));
    }
}

}  // namespace

namespace {

// The node-wide substream limit (key 149), or its built-in default.
uint32_t substreamLimit() {
    const uint32_t key = ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM;
    ConfigMgr* config = ConfigMgr::instance();
    if (config != nullptr && config->getServerConfig() != nullptr) {
        return config->getServerConfig()->getValue(key);
    }
    for (const ServerConfig::Default& d : ServerConfig::defaults()) {
        if (d.key == key) {
            return d.value;
        }
    }
    return 0;
}

// The process's soft limit on open descriptors, or -1 for none.
long long descriptorLimit() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    return static_cast<long long>(lim.rlim_cur);
}

}  // namespace

long long FileLocalMgr::openFileLimit(uint32_t substreams, long long fdLimit) {
    long long n = std::min<long long>(substreams, kMaxOpenFiles);
    if (fdLimit >= 0) {
        n = std::min(n, fdLimit / 4);
    }
    return n;
}

long long FileLocalMgr::blockCacheBlocks(uint32_t substreams) {
    const long long want = static_cast<long long>(substreams) * kBlocksPerSubstream;
    return want < kMinCacheBlocks ? kMinCacheBlocks
                                  : (want > kMaxCacheBlocks ? kMaxCacheBlocks : want);
}

namespace {

// The descriptor of a file being downloaded, kept open between writes, with
// the path it was opened at, the file it is (device and inode) and the size
// its header announces. Closed with the object.
struct WriteFile {
    WriteFile(int descriptor, const std::string& at, const struct stat& st, long long size)
        : fd(descriptor), path(at), device(st.st_dev), inode(st.st_ino), announced(size) {}
    ~WriteFile() { ::close(fd); }
    WriteFile(const WriteFile&) = delete;
    WriteFile& operator=(const WriteFile&) = delete;

    const int fd;
    const std::string path;
    const dev_t device;
    const ino_t inode;
    const long long announced;
    uint64_t lastUse = 0;     // from WriteFiles' use count
    uint32_t lastSecond = 0;  // from WriteFiles' second count
};

}  // namespace

// The kept descriptors of downloads by resource. A write takes its file out
// of the table for as long as it uses it and files it again afterwards, so
// no lock is held across a disk call and a file is only ever used by one
// write at a time; a delete (or any drop) meanwhile refuses the return, and
// the file is closed instead. Descriptors are closed outside the lock.
class FileLocalMgr::WriteFiles {
public:
    using FileRef = std::unique_ptr<WriteFile>;

    // Takes the resource's file out if it was opened at `path` (null
    // otherwise); epoch receives the drop count now, which keep() wants back.
    FileRef take(const std::string& resId, const std::string& path, uint64_t* epoch)
        EXCLUDES(m_lock) {
        FileRef out;
        {
            MutexLock guard(m_lock);
            *epoch = m_epoch;
            auto it = m_files.find(resId);
            if (it != m_files.end()) {
                out = std::move(it->second);
                m_files.erase(it);
            }
        }
        if (out && out->path != path) {
            // Opened under another root (a second init): closed here.
            return nullptr;
        }
        return out;
    }

    // Files `file` for resId unless a drop came after `epoch` was read (the
    // file may be gone or new by now) or another write filed one already;
    // closes the least recently written beyond the bound.
    void keep(const std::string& resId, FileRef file, uint64_t epoch) EXCLUDES(m_lock) {
        std::vector<FileRef> closing;  // destroyed after the lock is let go
        MutexLock guard(m_lock);
        if (epoch != m_epoch) {
            closing.push_back(std::move(file));
            return;
        }
        FileRef& slot = m_files[resId];
        if (slot) {
            closing.push_back(std::move(file));
            return;
        }
        file->lastUse = ++m_uses;
        file->lastSecond = m_second;
        slot = std::move(file);
        while (m_files.size() > kMaxWriteFiles) {
            auto oldest = m_files.begin();
            for (auto it = m_files.begin(); it != m_files.end(); ++it) {
                if (it->second->lastUse < oldest->second->lastUse) {
                    oldest = it;
                }
            }
            closing.push_back(std::move(oldest->second));
            m_files.erase(oldest);
        }
    }

    // Closes the resource's file and refuses what writes under way would file.
    void drop(const std::string& resId) EXCLUDES(m_lock) {
        FileRef closing;
        MutexLock guard(m_lock);
        ++m_epoch;
        auto it = m_files.find(resId);
        if (it != m_files.end()) {
            closing = std::move(it->second);
            m_files.erase(it);
        }
    }

    // Once a second: closes the files that took no write for idleSeconds.
    size_t closeIdle(uint32_t idleSeconds) EXCLUDES(m_lock) {
        std::vector<FileRef> closing;
        MutexLock guard(m_lock);
        ++m_second;
        for (auto it = m_files.begin(); it != m_files.end();) {
            if (m_second - it->second->lastSecond >= idleSeconds) {
                closing.push_back(std::move(it->second));
                it = m_files.erase(it);
            } else {
                ++it;
            }
        }
        return closing.size();
    }

    size_t count() const EXCLUDES(m_lock) {
        MutexLock guard(m_lock);
        return m_files.size();
    }
    bool has(const std::string& resId) const EXCLUDES(m_lock) {
        MutexLock guard(m_lock);
        return m_files.find(resId) != m_files.end();
    }

private:
    mutable Mutex m_lock;
    std::map<std::string, FileRef, std::less<>> m_files GUARDED_BY(m_lock);
    uint64_t m_epoch GUARDED_BY(m_lock) = 0;  // raised by every drop
    uint64_t m_uses GUARDED_BY(m_lock) = 0;
    uint32_t m_second GUARDED_BY(m_lock) = 0;
};

FileLocalMgr::FileLocalMgr() : m_writes(new WriteFiles()) {}

FileLocalMgr::~FileLocalMgr() {
    flushStats();
}

bool FileLocalMgr::isValidResId(const std::string& resId) {
    if (resId.size() != static_cast<size_t>(FileLocalHead::kIdLength)) {
        return false;
    }
    for (char c : resId) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

int FileLocalMgr::init(const std::string& root, int prefixLen) {
    m_root = root;
    m_prefixLen = prefixLen;
    if (!m_cache) {
        m_cacheBlocks = blockCacheBlocks(substreamLimit());
        m_cache.reset(new FileLocalCacheMgr(FileLocalCacheMgr::kDefaultBlockSize,
                                            m_cacheBlocks * FileLocalCacheMgr::kDefaultBlockSize));
    }
    const int r = m_cache->init() == 0 ? 0 : -1;
    applyLimits();
    return r;
}

void FileLocalMgr::applyLimits() {
    // A pushed substream limit resizes the cache within a second.
    const uint32_t substreams = substreamLimit();
    const long long blocks = blockCacheBlocks(substreams);
    if (blocks != m_cacheBlocks) {
        m_cacheBlocks = blocks;
        m_cache->setCapacity(blocks);
    }
    const long long files = openFileLimit(substreams, descriptorLimit());
    if (files != m_openFileLimit) {
        m_openFileLimit = files;
        m_cache->setOpenFileLimit(static_cast<size_t>(files));
    }
}

std::string FileLocalMgr::getFilePath(const std::string& resId) const {
    std::string path;
    buildFilePath(resId, path);
    return path;
}

void FileLocalMgr::buildFilePath(const std::string& resId, std::string& path) const {
    path.clear();
    if (!isValidResId(resId)) {
        return;
    }
    const size_t prefix = m_prefixLen > 0 ? static_cast<size_t>(m_prefixLen) : 0;
    path.append(m_root).append("/").append(resId, 0, prefix).append("/").append(resId);
}

int FileLocalMgr::delFile(const std::string& resId) {
    const std::string path = getFilePath(resId);
    if (path.empty()) {
        // No file can have this name: nothing to remove, as for a missing file.
        ZEL_LOG(0, TRANS_LOG_WARN, "[file]", "delFile refused resId [%s] length %u\n",
                printable(resId).c_str(), static_cast<unsigned>(resId.size()));
        return 0;
    }
    // A download's descriptor goes before the file and once more after it
    // (dropOpen): a write that opened the file in between keeps nothing of
    // it, and a write under way finishes on the removed file.
    m_writes->drop(resId);
    const int r = FileLocal(resId, path, 0, "").delFile();
    m_deletions.fetch_add(1, std::memory_order_release);
    dropOpen(resId);
    return r;
}

void FileLocalMgr::dropOpen(const std::string& resId) {
    m_writes->drop(resId);
    if (m_cache) {
        m_cache->dropFile(resId);
    }
}

size_t FileLocalMgr::openWriteCount() const {
    return m_writes->count();
}

bool FileLocalMgr::isWriteOpen(const std::string& resId) const {
    return m_writes->has(resId);
}

long long FileLocalMgr::readData(const std::string& resId,
                                 char* buf,
                                 long long len,
                                 long long offset,
                                 unsigned int& elapsedMs) {
    return readData(resId, buf, len, offset, elapsedMs, nullptr);
}

long long FileLocalMgr::readData(const std::string& resId,
                                 char* buf,
                                 long long len,
                                 long long offset,
                                 unsigned int& elapsedMs,
                                 FileLocalCacheMgr::BlockHold* hold) {
    long long r;
    // The cache reads the clock after each block and hands the last tick
    // back: the read's time costs one clock read more than its blocks'.
    FileLocalCacheMgr::ReadTicks ticks;
    ticks.start = Utils::getTickCount();
    ticks.last = ticks.start;
    // A hold of the same file was taken by a read of an id checked then.
    const bool known = hold != nullptr && hold->holdsFileOf(resId);
    if (!known && !isValidResId(resId)) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[file]", "readData refused resId [%s] length %u\n",
                printable(resId).c_str(), static_cast<unsigned>(resId.size()));
        r = kFileErrOpen;
    } else if (!m_cache) {
        r = kFileErrNoObject;
    } else {
        // The upload workers read a packet at a time, nearly always from
        // memory: the path is built only for a block that must be loaded,
        // in a buffer of the reading thread's own, which keeps its room.
        class PathOf : public FileLocalCacheMgr::FilePath {
        public:
            PathOf(const FileLocalMgr& mgr, const std::string& resId)
                : m_mgr(mgr), m_resId(resId) {}
            const std::string& path() const override {
                thread_local std::string buffer;
                m_mgr.buildFilePath(m_resId, buffer);
                return buffer;
            }

        private:
            const FileLocalMgr& m_mgr;
            const std::string& m_resId;
        };
        r = m_cache->getData(resId, PathOf(*this, resId), offset, buf, len, nullptr, hold, &ticks);
    }
    elapsedMs = ticks.last - ticks.start;
    if (m_cache) {
        m_cache->stats().add(PS_FILE_READ_COUNT, 1);
        m_cache->stats().add(PS_FILE_READ_TIME, elapsedMs);
    } else if (StatsMgr* stats = StatsMgr::instance()) {
        stats->peerStatsInc(PS_FILE_READ_COUNT, 1);
        stats->peerStatsInc(PS_FILE_READ_TIME, elapsedMs);
    }
    return r;
}

long long FileLocalMgr::writeData(const std::string& resId,
                                  const char* data,
                                  long long len,
                                  long long offset,
                                  long long fileSize,
                                  std::string fileSha) {
    if (len < 0) {
        return kFileErrBeyondSize;
    }
    iovec part{const_cast<char*>(data), static_cast<size_t>(len)};
    return writeData(resId, &part, 1, offset, fileSize, std::move(fileSha));
}

long long FileLocalMgr::writeData(const std::string& resId,
                                  const iovec* parts,
                                  int count,
                                  long long offset,
                                  long long fileSize,
                                  std::string fileSha) {
    long long len = 0;
    for (int i = 0; i < count; ++i) {
        len += static_cast<long long>(parts[i].iov_len);
    }
    const std::string path = getFilePath(resId);
    if (path.empty()) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[file]", "writeData refused resId [%s] length %u\n",
                printable(resId).c_str(), static_cast<unsigned>(resId.size()));
        return kFileErrOpen;
    }
    const uint32_t t0 = Utils::getTickCount();
    uint64_t epoch = 0;
    WriteFiles::FileRef kept = m_writes->take(resId, path, &epoch);
    long long onDisk = 0;
    long long n = 0;
    if (kept) {
        // The path must still name the file kept open (not removed, nor
        // replaced, also while a link to the old file remains elsewhere),
        // and the file must hold at least its header; the length it has
        // now is what the write continues.
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_dev == kept->device && st.st_ino == kept->inode &&
            static_cast<long long>(st.st_size) >= FileLocalHead::kHeadSize) {
            onDisk = static_cast<long long>(st.st_size) - FileLocalHead::kHeadSize;
            n = FileLocal::writeDataAt(kept->fd, kept->announced, onDisk, parts, count, offset);
        } else {
            // Removed, replaced or cut behind the manager's back: opened
            // afresh below, exactly as a first write would.
            kept.reset();
        }
    }
    if (!kept) {
        FileLocal file(resId, path, fileSize, std::move(fileSha));
        m_writeOpens.fetch_add(1, std::memory_order_relaxed);
        const int opened = file.openFile(FileLocalHelper::kReadWrite);
        if (opened != 0) {
            return opened;
        }
        if (file.isNewFile() && m_cache) {
            // Started over: blocks of an earlier file of this resource are stale.
            m_cache->dropFile(resId);
        }
        // One measurement of the file opened: its identity for the checks
        // of later writes and its length for this one.
        struct stat st;
        if (fstat(file.descriptor(), &st) != 0) {
            st = {};
        }
        onDisk = static_cast<long long>(st.st_size) - FileLocalHead::kHeadSize;
        n = FileLocal::writeDataAt(file.descriptor(), file.announcedSize(), onDisk, parts, count,
                                   offset);
        kept.reset(new WriteFile(file.detachDescriptor(), path, st, file.announcedSize()));
    }
    // Kept for the next block while the file is short of its announced size;
    // a complete file is never written again, a refused or failed write
    // ends the download (the caller deletes the file).
    if (n >= 0 && n == len && std::max(onDisk, offset + len) < kept->announced) {
        m_writes->keep(resId, std::move(kept), epoch);
    } else {
        kept.reset();
    }
    countWrite(Utils::getTickCount() - t0, n);
    if (n == kFileErrGap) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[file]",
                "write past the data on disk resId %s offset %lld len %lld: file deleted\n",
                resId.c_str(), offset, len);
        FileLocal(resId, path, 0, "").delFile();
        dropOpen(resId);
    }
    return n;
}

long long FileLocalMgr::getFileSize(const std::string& resId) {
    const std::string path = getFilePath(resId);
    if (path.empty()) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[file]", "getFileSize refused resId [%s] length %u\n",
                printable(resId).c_str(), static_cast<unsigned>(resId.size()));
        return kFileErrOpen;
    }
    FileLocal file(resId, path, 0, "");
    const int opened = file.openFile(FileLocalHelper::kReadOnly);
    if (opened != 0) {
        return opened;
    }
    return file.getFileSize();
}

bool FileLocalMgr::isFileExist(const std::string& resId) {
    const std::string path = getFilePath(resId);
    return !path.empty() && FileLocal(resId, path, 0, "").isExist();
}

bool FileLocalMgr::checkFile(const std::string& resId,
                             const std::string& fileSha,
                             long long fileSize) {
    const std::string path = getFilePath(resId);
    if (path.empty()) {
        return false;
    }
    FileLocal file(resId, path, fileSize, fileSha);
    if (!file.isExist() || file.openFile(FileLocalHelper::kReadOnly) != 0) {
        return false;
    }
    // The announced size too: a file whose header promises more than is on
    // disk can never be read, so it is not cached.
    return file.getFileSha() == fileSha && file.getFileSize() == fileSize &&
           file.announcedSize() == fileSize;
}

void FileLocalMgr::onTimeout(unsigned int& seconds, unsigned int& tickMs) {
    flushStats();
    m_writes->closeIdle(kCacheIdleSeconds);
    if (m_cache) {
        applyLimits();
        m_cache->onSecond(kCacheIdleSeconds);
    }
}

void FileLocalMgr::flushStats() {
    if (m_cache) {
        m_cache->stats().flush();
    }
}

}  // namespace zel_ru2d
