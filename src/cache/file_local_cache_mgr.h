#pragma once
// The block read cache in front of the cache files. Upload workers read
// cached files in pieces of at most 1024 bytes, many peers at once and mostly
// over the same popular files; this keeps recently read 32 KiB blocks of
// complete files in memory in least-recently-used order, loads a whole block
// on the first read that needs it and assembles each requested range from
// the blocks it spans. The file cache manager owns the one instance, sends
// every read through it and sizes it from what serving can use (setCapacity:
// a substream reads its range in order, so two blocks per substream hold
// what it reads next); blocks idle for a while are released and their memory
// handed back (onSecond).
//
// Any thread. The block table is guarded by one read-write lock: a hit takes
// it shared (readers of cached blocks do not wait for each other), an
// insertion, an eviction or a drop takes it exclusive; the disk load happens
// outside it. Blocks are shared-owned: the table holds one reference and a
// thread that loaded a block holds its own while it copies from it, so a
// block evicted or replaced meanwhile stays valid for that thread; hits copy
// while holding the shared lock, which no eviction can pass.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "cache/file_local_stats.h"

namespace zel_ru2d {

class FileLocalCacheMgr {
public:
    static const long long kDefaultBlockSize = 32768;
    static const long long kDefaultCacheSize = 67108864;

    FileLocalCacheMgr(long long blockSize, long long cacheSize);
    // Takes no lock: no reader may run any more.
    virtual ~FileLocalCacheMgr();
    FileLocalCacheMgr(const FileLocalCacheMgr&) = delete;
    FileLocalCacheMgr& operator=(const FileLocalCacheMgr&) = delete;

    // Makes the empty block table (capacity: cache size / block size): 0, or
    // -1 for a block size of 0 or less. A second call keeps the table.
    int init();

    // Copies data bytes rangeStart .. rangeStart + readLen - 1 of the complete
    // cache file at filePath into dst. The count copied, shorter when the
    // range runs past the end of the data; 0 for a length of 0 or less; or
    // the code of a failed block load (-20003 incomplete file, -20007
    // missing, -20015 damaged, ...), -20014 for a range that starts past the
    // end of the data or at a negative offset, -20100 before init.
    // loadMs (when given) receives the milliseconds spent loading blocks from
    // disk; hits are not timed.
    long long getData(const std::string& resId,
                      const std::string& filePath,
                      long long rangeStart,
                      char* dst,
                      long long readLen,
                      uint32_t* loadMs = nullptr);
    // Up to len data bytes at data offset `offset` straight from the file
    // (cut at the end of its data): the count, or a negative code. Virtual
    // for tests that replace a file in the middle of a load.
    virtual long long getDataFromDisk(const std::string& resId,
                                      const std::string& filePath,
                                      char* buf,
                                      long long len,
                                      long long offset);

    // Holds at most `blocks` blocks from now on (evicting the least recently
    // used beyond it); nothing for less than 1. Any thread.
    void setCapacity(long long blocks);
    // Called once a second by one thread (the owner's timer): releases the
    // blocks not used for idleSeconds and hands freed memory back to the
    // system. The count released.
    size_t onSecond(uint32_t idleSeconds);

    // Forgets every block of the resource: its file was deleted or is being
    // written anew. A load of one of its blocks that is under way when this
    // runs is served to its reader but not kept.
    void dropFile(const std::string& resId);

    // (requests - misses) * 100 / requests; 0 before the first request.
    int calCacheHitRate() const;
    int onTimeout() { return 0; }

    // The read path's counters, flushed to StatsMgr by the owner.
    FileLocalStats& stats() { return m_stats; }

    // For inspection: block lookups, those that went to disk, blocks held,
    // whether a block is held.
    uint32_t getRequestCount() const { return m_requestCount.load(); }
    uint32_t getMissCount() const { return m_missCount.load(); }
    long long getCapacity() const { return m_capacity; }
    size_t blockCount() const;
    bool hasBlock(const std::string& resId, long long index) const;

private:
    class BlockTable;
    static void returnFreedMemory();

    const long long m_blockSize;
    const long long m_cacheSize;
    std::atomic<long long> m_capacity{0};
    // onSecond's thread only: the use clock at each of the last seconds.
    std::deque<uint64_t> m_secondStamps;
    // Made by init() before any reader runs; fixed from then on.
    std::unique_ptr<BlockTable> m_table;
    std::atomic<uint32_t> m_requestCount{0};
    std::atomic<uint32_t> m_missCount{0};
    FileLocalStats m_stats;
};

}  // namespace zel_ru2d
