#include "cache/file_local_cache_mgr.h"

#include <malloc.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/log_file.h"
#include "base/utils.h"
#include "cache/file_local.h"
#include "cache/file_local_errors.h"

// The block cache's lines carry no tag: "<LEVEL> [<function>-<line>] msg:...".
#define CACHE_LOG(level, format, ...)                                                       \
    ::zel_ru2d::mediaLog(0, (level), "%s [%s-%d] " format, ::zel_ru2d::logLevelWord(level), \
                         __FUNCTION__, __LINE__, ##__VA_ARGS__)

namespace zel_ru2d {

namespace {

// POSIX read-write lock. Where the C library can, a waiting writer goes
// before new readers: a steady stream of hits must not starve an insertion.
class RwLock {
public:
    RwLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
#if defined(__GLIBC__)
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
        pthread_rwlock_init(&m_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~RwLock() {
        pthread_rwlock_destroy(&m_lock);
    }
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lockShared() {
        pthread_rwlock_rdlock(&m_lock);
    }
    void lockExclusive() {
        pthread_rwlock_wrlock(&m_lock);
    }
    void unlock() {
        pthread_rwlock_unlock(&m_lock);
    }

private:
    pthread_rwlock_t m_lock;
};

class SharedGuard {
public:
    explicit SharedGuard(RwLock& lock) : m_lock(lock) { m_lock.lockShared(); }
    ~SharedGuard() { m_lock.unlock(); }

private:
    RwLock& m_lock;
};

class ExclusiveGuard {
public:
    explicit ExclusiveGuard(RwLock& lock) : m_lock(lock) { m_lock.lockExclusive(); }
    ~ExclusiveGuard() { m_lock.unlock(); }

private:
    RwLock& m_lock;
};

struct CacheBlock {
    std::unique_ptr<char[]> bytes;
    long long count = 0;  // valid data bytes: the block size, less at the end of a file
};
using BlockRef = std::shared_ptr<const CacheBlock>;

// A block is named by its file's resId and its index in the file. Lookups
// compare a view of the caller's id, so a hit builds no key text.
struct BlockKey {
    std::string resId;
    long long index;
};
struct BlockKeyView {
    std::string_view resId;
    long long index;
};
struct BlockKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const int c = std::string_view(a.resId).compare(std::string_view(b.resId));
        return c != 0 ? c < 0 : a.index < b.index;
    }
};

// The key text of the log lines: resId, "_" and the block index.
std::string keyText(const std::string& resId, long long index) {
    return resId + "_" + std::to_string(index);
}

bool debugLogOn() {
    LogFile* log = LogFile::instance();
    return log != nullptr && log->getLogLevel(0) <= TRANS_LOG_DEBUG;
}

}  // namespace

// Least-recently-used order without reordering on a hit: each use stamps its
// entry from a clock (possible under the shared lock), and the recency queue
// holds every entry by the stamp it had when last queued. Eviction looks at
// the oldest queued entry: stamped since, it is queued again by its newest
// stamp; otherwise it is the least recently used block. Each entry is queued
// again at most once per eviction, and a hit costs no more than the stamp.
class FileLocalCacheMgr::BlockTable {
public:
    struct Entry;
    using Recency = std::multimap<uint64_t, Entry*>;
    struct Entry {
        BlockRef block;
        std::atomic<uint64_t> lastUse{0};
        Recency::iterator place;        // its position in the recency queue
        const BlockKey* key = nullptr;  // its key in the index
    };
    using Index = std::map<BlockKey, Entry, BlockKeyLess>;

    explicit BlockTable(long long capacity) : m_capacity(capacity) {}

    // A hit copies its piece while the block cannot go; see getData.
    RwLock m_lock;
    // Guarded by m_lock (lastUse and m_clock may move under the shared lock):
    Index m_index;
    Recency m_recency;
    uint64_t m_epoch = 0;  // raised by every dropFile
    std::atomic<uint64_t> m_clock{0};
    long long m_capacity;

    uint64_t stamp() { return m_clock.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Exclusive lock held. A later load of the same block replaces the
    // earlier one; the reader of that one still holds its own reference.
    void insert(const std::string& resId, long long index, BlockRef block) {
        auto old = m_index.find(BlockKeyView{resId, index});
        if (old != m_index.end()) {
            m_recency.erase(old->second.place);
            m_index.erase(old);
        }
        auto made =
            m_index.emplace(std::piecewise_construct, std::forward_as_tuple(BlockKey{resId, index}),
                            std::forward_as_tuple());
        Entry& e = made.first->second;
        const uint64_t now = stamp();
        e.block = std::move(block);
        e.lastUse.store(now, std::memory_order_relaxed);
        e.key = &made.first->first;
        e.place = m_recency.emplace(now, &e);
        if (static_cast<long long>(m_index.size()) > m_capacity) {
            evictOne();
        }
    }

    void evictOne() {
        while (!m_recency.empty()) {
            auto oldest = m_recency.begin();
            Entry* e = oldest->second;
            const uint64_t queued = oldest->first;
            const uint64_t used = e->lastUse.load(std::memory_order_relaxed);
            m_recency.erase(oldest);
            if (used != queued) {
                e->place = m_recency.emplace(used, e);
                continue;
            }
            m_index.erase(m_index.find(*e->key));
            return;
        }
    }

    // Exclusive lock held. Forgets every block not used since the use stamp
    // `since`; the count forgotten.
    size_t dropUnusedSince(uint64_t since) {
        size_t n = 0;
        for (auto it = m_index.begin(); it != m_index.end();) {
            if (it->second.lastUse.load(std::memory_order_relaxed) <= since) {
                m_recency.erase(it->second.place);
                it = m_index.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }

    void drop(const std::string& resId) {
        ++m_epoch;
        auto it = m_index.lower_bound(BlockKeyView{resId, LLONG_MIN});
        while (it != m_index.end() && it->first.resId == resId) {
            m_recency.erase(it->second.place);
            it = m_index.erase(it);
        }
    }
};

FileLocalCacheMgr::FileLocalCacheMgr(long long blockSize, long long cacheSize)
    : m_blockSize(blockSize), m_cacheSize(cacheSize) {}

FileLocalCacheMgr::~FileLocalCacheMgr() = default;

int FileLocalCacheMgr::init() {
    if (m_blockSize <= 0) {
        m_capacity = 0;
        return -1;
    }
    if (!m_table) {
        m_capacity = m_cacheSize > 0 ? m_cacheSize / m_blockSize : 0;
        m_table.reset(new BlockTable(m_capacity));
    }
    return 0;
}

long long FileLocalCacheMgr::getData(const std::string& resId,
                                     const std::string& filePath,
                                     long long rangeStart,
                                     char* dst,
                                     long long readLen,
                                     uint32_t* loadMs) {
    if (loadMs != nullptr) {
        *loadMs = 0;
    }
    if (readLen <= 0) {
        CACHE_LOG(
            TRANS_LOG_DEBUG,
            "|msg:read cache|totalreadcount:%ld|diskereadcount:%ld|rangeStart:%lld|dataLen:%lld|"
            "readLen:%lld\n",
            static_cast<long>(m_requestCount.load()), static_cast<long>(m_missCount.load()),
            rangeStart, readLen, 0LL);
        return 0;
    }
    if (!m_table) {
        return kFileErrNoObject;
    }
    if (rangeStart < 0 || readLen > LLONG_MAX - rangeStart || dst == nullptr) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[file]",
                "read refused resId %s rangeStart %lld readLen %lld\n", resId.c_str(), rangeStart,
                readLen);
        return kFileErrRead;
    }
    BlockTable& table = *m_table;
    const long long rangeEnd = rangeStart + readLen - 1;
    const bool debug = debugLogOn();
    long long pos = rangeStart;
    long long total = 0;
    for (;;) {
        const long long k = pos / m_blockSize;
        const long long blockStart = k * m_blockSize;
        const long long blockEnd = blockStart + m_blockSize - 1;
        const long long start = std::max(rangeStart, blockStart);
        const long long end = std::min(rangeEnd, blockEnd);
        const long long inOff = start - blockStart;
        long long size = end - start + 1;
        m_requestCount.fetch_add(1, std::memory_order_relaxed);

        bool hit = false;
        long long dataCount = 0;
        uint64_t epochSeen = 0;
        {
            SharedGuard guard(table.m_lock);
            auto it = table.m_index.find(BlockKeyView{resId, k});
            if (it != table.m_index.end()) {
                hit = true;
                it->second.lastUse.store(table.stamp(), std::memory_order_relaxed);
                const CacheBlock& block = *it->second.block;
                dataCount = block.count;
                // Eviction needs the exclusive lock: the buffer stays while we copy.
                const long long n = std::min(size, dataCount - inOff);
                if (n > 0) {
                    memcpy(dst, block.bytes.get() + inOff, static_cast<size_t>(n));
                }
            } else {
                epochSeen = table.m_epoch;
            }
        }
        // Only a load from disk is timed: a hit is a copy from memory, which
        // the millisecond clock cannot see (and reading it would cost more
        // than the copy).
        uint32_t elapsed = 0;
        if (!hit) {
            const uint32_t t0 = Utils::getTickCount();
            m_missCount.fetch_add(1, std::memory_order_relaxed);
            std::shared_ptr<CacheBlock> loaded = std::make_shared<CacheBlock>();
            loaded->bytes.reset(new char[static_cast<size_t>(m_blockSize)]);
            const long long r =
                getDataFromDisk(resId, filePath, loaded->bytes.get(), m_blockSize, blockStart);
            if (r < 0) {
                CACHE_LOG(
                    TRANS_LOG_ERROR,
                    "msg:getDataFromDisk fail|key:%s|resId:%s|filePath:%s|start:%lld|size:%lld|"
                    "readLen:%lld\n",
                    keyText(resId, k).c_str(), resId.c_str(), filePath.c_str(), blockStart,
                    m_blockSize, r);
                return r;
            }
            loaded->count = r;
            dataCount = r;
            {
                ExclusiveGuard guard(table.m_lock);
                // A file dropped while we read it may be gone or new by now:
                // its old bytes are served to this reader only.
                if (epochSeen == table.m_epoch) {
                    table.insert(resId, k, loaded);
                }
            }
            // Our own reference keeps the buffer, whatever the table did with it.
            const long long n = std::min(size, dataCount - inOff);
            if (n > 0) {
                memcpy(dst, loaded->bytes.get() + inOff, static_cast<size_t>(n));
            }
            elapsed = Utils::getTickCount() - t0;
            if (loadMs != nullptr) {
                *loadMs += elapsed;
            }
        }

        if (hit) {
            m_stats.add(PS_FILE_CACHE_READ_COUNT, 1);
            m_stats.add(PS_FILE_CACHE_READ_SIZE, static_cast<uint64_t>(dataCount));
            m_stats.add(PS_FILE_CACHE_READ_TIME, elapsed);
        } else {
            m_stats.add(PS_FILE_DISK_READ_COUNT, 1);
            m_stats.add(PS_FILE_DISK_READ_SIZE, static_cast<uint64_t>(dataCount));
            m_stats.add(PS_FILE_DISK_READ_TIME, elapsed);
            m_stats.add(elapsed <= 100 ? PS_DISK_READ_LE_100 : PS_DISK_READ_GT_100, 1);
        }

        bool last = false;
        if (inOff + size - 1 >= dataCount) {
            // The range runs past the end of the file's data.
            const std::string key = keyText(resId, k);
            CACHE_LOG(TRANS_LOG_ERROR,
                      "msg:get data out of range|key:%s|start:%lld|end:%lld|itemReadStart:%lld|"
                      "itemReadSize:%lld|itemDataSize:%lld|itemReadEnd:%lld\n",
                      key.c_str(), blockStart, blockEnd, inOff, size, dataCount, inOff + size - 1);
            size = dataCount - inOff;
            CACHE_LOG(TRANS_LOG_ERROR,
                      "msg:get data out of range|key:%s|start:%lld|end:%lld|readStart:%lld|"
                      "changeReadEnd:%lld|itemDataSize:%lld|changereadSize:%lld\n",
                      key.c_str(), blockStart, blockEnd, inOff, dataCount - 1, dataCount, size);
            last = true;
            if (size < 0) {
                // Only the first piece can start inside a block and past its
                // data: the range starts beyond the end of the file.
                return kFileErrRead;
            }
        }
        if (debug) {
            CACHE_LOG(TRANS_LOG_DEBUG,
                      "msg:get data|key:%s|rangeStart:%lld|len:%lld|start:%lld|end:%lld|"
                      "readStart:%lld|readSize:%lld|readEnd:%lld|itemDataLen:%lld\n",
                      keyText(resId, k).c_str(), rangeStart, readLen, blockStart, blockEnd, inOff,
                      size, inOff + size - 1, dataCount);
        }
        total += size;
        pos += size;
        dst += size;
        if (last || pos > rangeEnd) {
            break;
        }
    }
    if (debug) {
        CACHE_LOG(
            TRANS_LOG_DEBUG,
            "|msg:read cache|totalreadcount:%ld|diskereadcount:%ld|rangeStart:%lld|dataLen:%lld|"
            "readLen:%lld\n",
            static_cast<long>(m_requestCount.load()), static_cast<long>(m_missCount.load()),
            rangeStart, readLen, total);
    }
    return total < 0 ? static_cast<long long>(kFileErrNegativeTotal) : total;
}

long long FileLocalCacheMgr::getDataFromDisk(const std::string& resId,
                                             const std::string& filePath,
                                             char* buf,
                                             long long len,
                                             long long offset) {
    FileLocal file(resId, filePath, 0, "");
    const uint32_t t0 = Utils::getTickCount();
    const int opened = file.openFile(0);
    if (opened != 0) {
        return opened;
    }
    const uint32_t t1 = Utils::getTickCount();
    // One measurement decides both completeness and the cut: a file that is
    // completed between two measurements would otherwise give a block cut at
    // the length it had before, short for as long as it stays cached.
    const long long onDisk = file.getFileSize();
    long long r;
    if (onDisk != file.announcedSize()) {
        r = kFileErrIncomplete;
    } else {
        // Cut at the end of the data; a block that starts past it asks for a
        // negative length, which the read refuses. A complete file does not
        // change any more.
        if (len > onDisk - offset) {
            len = onDisk - offset;
        }
        r = file.readData(buf, len, offset);
    }
    const uint32_t t2 = Utils::getTickCount();
    file.closeFile();
    const uint32_t t3 = Utils::getTickCount();
    m_stats.add(PS_FILE_DISK_OPEN_ONLY_TIME, t1 - t0);
    m_stats.add(PS_FILE_DISK_READ_ONLY_TIME, t2 - t1);
    m_stats.add(PS_FILE_DISK_CLOSE_ONLY_TIME, t3 - t2);
    return r;
}

void FileLocalCacheMgr::setCapacity(long long blocks) {
    if (!m_table || blocks < 1) {
        return;
    }
    size_t released = 0;
    {
        ExclusiveGuard guard(m_table->m_lock);
        if (blocks == m_table->m_capacity) {
            return;
        }
        m_table->m_capacity = blocks;
        while (static_cast<long long>(m_table->m_index.size()) > blocks) {
            m_table->evictOne();
            ++released;
        }
        m_capacity = blocks;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[file]", "block cache capacity %lld blocks (%lld KiB), %u released",
            blocks, blocks * m_blockSize / 1024, static_cast<unsigned>(released));
    if (released > 0) {
        returnFreedMemory();
    }
}

size_t FileLocalCacheMgr::onSecond(uint32_t idleSeconds) {
    if (!m_table) {
        return 0;
    }
    // The use clock's value at each of the last seconds: a block whose last
    // use is not later than the value idleSeconds ago has been idle as long.
    const uint64_t nowStamp = m_table->m_clock.load(std::memory_order_relaxed);
    m_secondStamps.push_back(nowStamp);
    if (m_secondStamps.size() <= idleSeconds) {
        return 0;
    }
    const uint64_t since = m_secondStamps.front();
    m_secondStamps.pop_front();
    size_t released = 0;
    {
        ExclusiveGuard guard(m_table->m_lock);
        if (!m_table->m_index.empty()) {
            released = m_table->dropUnusedSince(since);
        }
    }
    if (released > 0) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[file]", "block cache released %u blocks idle for %u s",
                static_cast<unsigned>(released), idleSeconds);
        returnFreedMemory();
    }
    return released;
}

void FileLocalCacheMgr::returnFreedMemory() {
#if defined(__GLIBC__)
    // Freed blocks sit in the allocator's arenas; give their pages back.
    malloc_trim(0);
#endif
}

void FileLocalCacheMgr::dropFile(const std::string& resId) {
    if (!m_table) {
        return;
    }
    ExclusiveGuard guard(m_table->m_lock);
    m_table->drop(resId);
}

int FileLocalCacheMgr::calCacheHitRate() const {
    const uint32_t requests = m_requestCount.load();
    if (requests == 0) {
        return 0;
    }
    return static_cast<int>((static_cast<uint64_t>(requests) - m_missCount.load()) * 100 /
                            requests);
}

size_t FileLocalCacheMgr::blockCount() const {
    if (!m_table) {
        return 0;
    }
    SharedGuard guard(m_table->m_lock);
    return m_table->m_index.size();
}

bool FileLocalCacheMgr::hasBlock(const std::string& resId, long long index) const {
    if (!m_table) {
        return false;
    }
    SharedGuard guard(m_table->m_lock);
    return m_table->m_index.count(BlockKeyView{resId, index}) != 0;
}

}  // namespace zel_ru2d
