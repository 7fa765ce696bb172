#pragma once
// The node's one entry point to its cache files. It turns a resource id into
// the file's path (root + "/" + the id's first two characters + "/" + id) and
// for each call builds a FileLocal, does the one operation and destroys it:
// delete, read a byte range through the block read cache, write a byte
// range, report the data size, tell whether a file exists, check that a file
// is complete and carries the expected digest text (reads and a download's
// later writes go through descriptors kept open, see below). Reads and
// writes are timed and counted in the statistics store.
//
// Resource ids come from the network (dispatcher orders, peers' range
// requests), so every operation first checks the id with isValidResId and
// refuses anything else with -20007 (false, for the two questions; 0 for a
// delete, as for a file that is not there) before a path is built or a
// directory made.
//
// Any thread once init() has run (the protocol thread, the disk-write thread
// and the upload workers call it); init() and the destructor run on the main
// thread while no other thread uses the manager. Two kinds of descriptor are
// kept between calls. The block cache keeps those of the complete files it
// is serving from (at most openFileLimit of them; closed when the file is
// deleted or started anew, when it loads nothing for kCacheIdleSeconds, and
// with the manager). writeData keeps that of each file being downloaded (at
// most kMaxWriteFiles) with the size its header announces: a download
// writes block after block into one file, and opening it, reading its
// header and closing it again put six system calls around every write. Only the header of a file
// shorter than a header is ever written, and only by writeData's own open, so the announced size
// kept stays what is on disk; each write first looks at the path (stat), and a file removed or
// replaced behind the manager's back (the path names another file, or none) or cut below a header
// is closed and the path opened afresh, as a first write would open it. A download's descriptor is
// closed when its file is complete, deleted or refused, when it writes nothing for
// kCacheIdleSeconds, and with the manager.

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "cache/file_local_cache_mgr.h"

namespace zel_ru2d {

class FileLocalMgr {
public:
    FileLocalMgr();
    ~FileLocalMgr();
    FileLocalMgr(const FileLocalMgr&) = delete;
    FileLocalMgr& operator=(const FileLocalMgr&) = delete;

    // True for a resource id the cache accepts: exactly 40 characters, each
    // a hexadecimal digit (0-9, a-f, A-F). Such an id cannot name another
    // directory ("/", ".."), and it is what the eviction and inventory scans
    // take the cache's file names for. Peers' range requests and dispatcher
    // orders are checked with it before they reach the cache.
    static bool isValidResId(const std::string& resId);

    // The block cache: 32 KiB blocks, two per substream of the node-wide
    // substream limit (key 149), between kMinCacheBlocks and kMaxCacheBlocks
    // (4 MiB); blocks unused for kCacheIdleSeconds are released.
    static constexpr long long kBlocksPerSubstream = 2;
    static constexpr long long kMinCacheBlocks = 16;
    static constexpr long long kMaxCacheBlocks = 128;
    static constexpr uint32_t kCacheIdleSeconds = 30;
    static long long blockCacheBlocks(uint32_t substreams);
    // Descriptors the block cache keeps open between loads: one per
    // substream of the node-wide limit (each serves one file), at most a
    // quarter of the process's descriptor limit (fdLimit; negative for none)
    // so that sockets and writes keep the rest, and kMaxOpenFiles.
    static constexpr long long kMaxOpenFiles = 256;
    static long long openFileLimit(uint32_t substreams, long long fdLimit);
    // Descriptors writeData keeps: one per download under way (the node
    // runs few at once); the least recently written is closed beyond it.
    static constexpr size_t kMaxWriteFiles = 8;

    // Stores the cache directory and the id-prefix length (2 in the node) and
    // sets up the block cache (sized by blockCacheBlocks); a second call only
    // re-runs the block cache's init. 0, or -1 when the block cache cannot
    // be set up.
    int init(const std::string& root, int prefixLen);

    // Deletes the resource's file and forgets its cached blocks: 0 when no
    // file is there afterwards, -1 when it could not be removed.
    int delFile(const std::string& resId);
    // Deletes asked so far, from any thread: a count of the cache's bytes
    // taken before this moved may include a file that is gone.
    uint64_t deletions() const { return m_deletions.load(std::memory_order_acquire); }
    // Reads len data bytes at `offset` of a complete file through the block
    // cache into buf; sets elapsedMs to the time the read took (millisecond
    // ticks, so a read served from memory mostly counts 0; summed over many
    // reads, the time they took). The count
    // (shorter than len at the end of the data: a failure for callers that
    // expect len) or a negative code: -20003 incomplete, -20007 missing,
    // -20015 damaged, -20014 a range starting past the data, ...
    // With a hold (a reader that goes through a file in order), the block
    // the read ends in stays held for the next read (see
    // FileLocalCacheMgr::BlockHold); the hold is let go before the manager.
    long long readData(const std::string& resId,
                       char* buf,
                       long long len,
                       long long offset,
                       unsigned int& elapsedMs);
    long long readData(const std::string& resId,
                       char* buf,
                       long long len,
                       long long offset,
                       unsigned int& elapsedMs,
                       FileLocalCacheMgr::BlockHold* hold);
    // Writes len data bytes at `offset`; the file is created with its header
    // (announcing fileSize, carrying fileSha) when missing or shorter than a
    // header. len when the range is on disk already (nothing is written), the
    // count written, or a negative code: -20002 past the announced size;
    // -20057 for data starting past the end of the data on disk, after which
    // the file is deleted (a partial file never holds a hole); an open or
    // write error.
    long long writeData(const std::string& resId,
                        const char* data,
                        long long len,
                        long long offset,
                        long long fileSize,
                        std::string fileSha);
    // The same for the parts' bytes one after another (one write call).
    long long writeData(const std::string& resId,
                        const iovec* parts,
                        int count,
                        long long offset,
                        long long fileSize,
                        std::string fileSha);
    // Data bytes on disk (for a partial file as much as was written so far),
    // or a negative code: -20007 missing, -20015 damaged.
    long long getFileSize(const std::string& resId);
    // The file exists and the process may read and write it; nothing is
    // opened or created.
    bool isFileExist(const std::string& resId);
    // True only for a complete file whose header announces fileSize and
    // carries fileSha, with exactly fileSize data bytes on disk.
    bool checkFile(const std::string& resId, const std::string& fileSha, long long fileSize);

    // The transport manager's timers on the protocol thread. Every second the
    // read counters gathered since the last second go to the statistics
    // store, the block cache follows the substream limit (and the
    // descriptor limit) and releases idle blocks and files.
    void onTimeout(unsigned int& seconds, unsigned int& tickMs);
    void onTaskTimer(unsigned int& tickMs) {}
    // Hands the read counters gathered so far to the statistics store now.
    void flushStats();

    // For inspection: the files writeData keeps open, whether the
    // resource's is one of them, and how many times writeData has opened a
    // file since the start.
    size_t openWriteCount() const;
    bool isWriteOpen(const std::string& resId) const;
    uint64_t writeOpens() const { return m_writeOpens.load(std::memory_order_relaxed); }

    // The path of a valid id ("" for any other).
    std::string getFilePath(const std::string& resId) const;
    // The block cache, null before init.
    FileLocalCacheMgr* getCacheMgr() const { return m_cache.get(); }

private:
    class WriteFiles;
    // getFilePath into a buffer the caller keeps (cleared first).
    void buildFilePath(const std::string& resId, std::string& path) const;
    // Forgets the resource's cached blocks and closes its kept descriptors.
    void dropOpen(const std::string& resId);

    std::unique_ptr<FileLocalCacheMgr> m_cache;
    // Made with the object; fixed from then on.
    const std::unique_ptr<WriteFiles> m_writes;
    std::atomic<uint64_t> m_writeOpens{0};
    std::atomic<uint64_t> m_deletions{0};
    // Follows the limits; the protocol thread after init.
    void applyLimits();

    long long m_cacheBlocks = 0;    // protocol thread after init
    long long m_openFileLimit = 0;  // protocol thread after init
    std::string m_root;
    int m_prefixLen = 2;
};

}  // namespace zel_ru2d
