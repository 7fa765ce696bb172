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
// A substream's reads miss once per block of its file, so the descriptors of
// the complete files being served stay open between loads, up to a bound the
// owner sets from the process's descriptor limit (setOpenFileLimit; 0 opens
// and closes the file for every load). Before each load through a kept
// descriptor the file is looked at again (fstat): one removed or replaced
// behind the cache's back (no link left) or whose length changed is closed
// and its blocks are forgotten, so the cache never reads on from a file the
// path no longer names; the node's own deletes and rewrites go through
// dropFile. A kept file is closed when dropFile forgets its resource, when it
// has loaded nothing for the idle time (onSecond), when the bound pushes it
// out (least recently loaded first) and with the cache.
//
// Any thread. Readers of cached blocks never wait for a disk read. The blocks
// are spread over shards, each with a read-write lock: a hit takes its
// shard's lock shared and copies its piece under it (no eviction can free the
// block meanwhile). A miss loads a fresh buffer with no lock held; filing it
// takes the one recency lock (which hits never take) and its shard's lock
// exclusive just to link nodes made beforehand, and a loader that finds the
// recency lock taken leaves its block to the holder instead of waiting. Two
// threads that miss the same block both load it; the first filing is kept,
// the other reader serves from its own copy. Blocks are shared-owned, so a
// loader's buffer stays valid for it whatever the table did meanwhile, and so
// does a reader's hold on the block it goes through (BlockHold: no look-up
// and no lock for the reads it serves);
// evicted buffers go to a few spares the next loads take. The kept
// descriptors have their own lock, held only to look one up or file one,
// never across an open, read or close.

#include <string.h>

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

private:
    struct Block;
    using BlockRef = std::shared_ptr<const Block>;

public:
    // A reader's hold on the block it is reading. A substream reads its
    // range in order, a packet at a time, so 32 reads in a row fall into one
    // block: through a hold, the first of them looks the block up and the
    // others copy from it straight away, each still counted as a read
    // answered by the cache (with its time). While held, the block stays in
    // memory even when the table lets go of it, so memory stays within the
    // cache's size plus one block per hold. A read of another block moves
    // the hold there; a drop of the file (dropFile) makes the next read look
    // the block up again, so a hold never serves bytes of a file deleted or
    // written anew. One thread at a time uses a hold, and it is let go (or
    // destroyed) before the cache goes.
    class BlockHold {
    public:
        BlockHold();
        ~BlockHold();
        BlockHold(const BlockHold&) = delete;
        BlockHold& operator=(const BlockHold&) = delete;

        void release();
        bool held() const { return m_block != nullptr; }
        // Whether it holds a block of the resource's file.
        bool holdsFileOf(const std::string& resId) const {
            return m_block != nullptr && isOf(resId);
        }
        // Asks the processor to fetch the held bytes at data offsets
        // offset .. offset + len - 1 into its caches (those the block holds),
        // ahead of a read of them.
        void prefetch(long long offset, long long len) const;
        // Whether the held block holds data offset `offset` of its file.
        bool covers(long long offset) const {
            return m_block != nullptr && offset >= m_start && offset - m_start < m_size;
        }

    private:
        friend class FileLocalCacheMgr;
        std::shared_ptr<const Block> m_block;
        const FileLocalCacheMgr* m_cache = nullptr;
        // The resource's id, kept in the hold itself (it lies beside the
        // reader's other fields, so comparing it costs no cache miss).
        bool isOf(const std::string& resId) const {
            return resId.size() == m_idLength &&
                   (m_idLength <= kIdRoom ? memcmp(m_id, resId.data(), m_idLength) == 0
                                          : m_longId == resId);
        }
        void setId(const std::string& resId);
        static constexpr size_t kIdRoom = 40;
        char m_id[kIdRoom] = {};
        size_t m_idLength = 0;
        std::string m_longId;  // an id longer than kIdRoom
        long long m_index = -1;
        long long m_start = 0;
        long long m_size = 0;
        uint64_t m_epoch = 0;  // the drop count when it was taken
    };

    // The ticks of one read: `start` is the tick read when the read began;
    // each block touched is timed from the tick before it to the tick read
    // after its copy, and `last` receives the last tick read, so that the
    // caller times the whole read without a clock read of its own.
    struct ReadTicks {
        uint32_t start = 0;
        uint32_t last = 0;
    };

    // Copies data bytes rangeStart .. rangeStart + readLen - 1 of the complete
    // cache file at filePath into dst. The count copied, shorter when the
    // range runs past the end of the data; 0 for a length of 0 or less; or
    // the code of a failed block load (-20003 incomplete file, -20007
    // missing, -20015 damaged, ...), -20014 for a range that starts past the
    // end of the data or at a negative offset, -20100 before init.
    // loadMs (when given) receives the milliseconds spent loading blocks from
    // disk. A hold (when given) is read from where it covers the range and
    // moved to the last block the range touches. ticks (when given) carries
    // the read's start tick in and its last tick out.
    long long getData(const std::string& resId,
                      const std::string& filePath,
                      long long rangeStart,
                      char* dst,
                      long long readLen,
                      uint32_t* loadMs = nullptr,
                      BlockHold* hold = nullptr);
    // The same with the path made only when a block has to be loaded: a
    // read served from memory builds none.
    class FilePath {
    public:
        virtual const std::string& path() const = 0;

    protected:
        ~FilePath() = default;
    };
    long long getData(const std::string& resId,
                      const FilePath& file,
                      long long rangeStart,
                      char* dst,
                      long long readLen,
                      uint32_t* loadMs = nullptr,
                      BlockHold* hold = nullptr,
                      ReadTicks* ticks = nullptr);
    // Up to len data bytes at data offset `offset` straight from the file
    // (cut at the end of its data), through its kept descriptor when it has
    // one: the count, or a negative code. Virtual for tests that replace a
    // file in the middle of a load.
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
    // system, and closes the kept files that loaded nothing for as long. The
    // count of blocks released.
    size_t onSecond(uint32_t idleSeconds);

    // Keeps at most `files` descriptors open between loads from now on
    // (closing the least recently loaded beyond it); 0 keeps none. Any thread.
    void setOpenFileLimit(size_t files);
    // Kept descriptors, and whether the resource's file is one of them.
    size_t openFileCount() const;
    bool isFileOpen(const std::string& resId) const;

    // Forgets every block of the resource and closes its kept file: the file
    // was deleted or is being written anew. A load of one of its blocks that
    // is under way when this runs is served to its reader but not kept.
    void dropFile(const std::string& resId);

    // (requests - misses) * 100 / requests; 0 before the first request.
    int calCacheHitRate() const;
    int onTimeout() { return 0; }

    // The read path's counters, flushed to StatsMgr by the owner.
    FileLocalStats& stats() { return m_stats; }

    // For inspection: block reads (one per block a read touches), those
    // that went to disk, those that looked the block up in the table (the
    // others came through a hold), blocks in the table, whether a block is
    // in it, and block buffers in memory (the table's, the holds', loads
    // under way and a few spares).
    uint32_t getRequestCount() const;
    uint32_t getMissCount() const;
    uint32_t getLookupCount() const;
    size_t buffersInMemory() const;
    long long getCapacity() const { return m_capacity; }
    size_t blockCount() const;
    bool hasBlock(const std::string& resId, long long index) const;

private:
    class BlockTable;
    class OpenFiles;
    static void returnFreedMemory();
    void countLookup(bool miss);
    void countIndexLookup();

    const long long m_blockSize;
    const long long m_cacheSize;
    std::atomic<long long> m_capacity{0};
    // onSecond's thread only: the use clock at each of the last seconds.
    std::deque<uint64_t> m_secondStamps;
    // Made by init() before any reader runs; fixed from then on.
    std::unique_ptr<BlockTable> m_table;
    // Made with the object; fixed from then on.
    const std::unique_ptr<OpenFiles> m_files;
    // The lookup and miss counts, a stripe per thread in turn: every read
    // counts, and one shared counter would be fought over by the readers.
    static const uint32_t kCountStripes = 8;
    struct alignas(64) CountStripe {
        std::atomic<uint32_t> requests{0};
        std::atomic<uint32_t> misses{0};
        std::atomic<uint32_t> lookups{0};
    };
    CountStripe m_counts[kCountStripes];
    uint32_t sumOf(std::atomic<uint32_t> CountStripe::*count) const;
    FileLocalStats m_stats;
};

}  // namespace zel_ru2d
