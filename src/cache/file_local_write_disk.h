#pragma once
// The node's disk-write thread "FileLocalWriteDiskThread": the only place
// where downloaded bytes go into cache files and where the dispatcher's
// deferred (version 2) delete orders are carried out. It also keeps room on
// the cache file system (2 GiB free, and the storage limits the node was
// given) by evicting cache files by age, adds up the cache's size every two
// hours, and lists the cache for the dispatcher's inventory request (a walk
// of the whole cache, kept off the protocol thread).
//
// Producers (the download tasks, the order handling: protocol thread) only
// append to the queues and wake the thread (a download's blocks a run at a
// time, or its last block); the thread takes each queue whole per cycle and
// works without the lock. Results leave through the
// sinks given at construction (posted to the protocol thread, the dispatcher
// client's cross-thread senders) and through the answer an inventory request
// carries.
//
// Threads: addWriteDataMsg, clearWriteMsg, addDeleteFileMsg, addSize,
// addStatAllFileMsg, the running-download set, the disk getters and canHold:
// any thread. Everything else: the disk-write thread (or a test driving
// cycles while the thread does not run).

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/inbox.h"
#include "base/mutex.h"
#include "base/xthread.h"
#include "cache/task/task.h"
#include "protocol/node/distribution_protocol.h"
#include "protocol/node/distribution_records.h"

namespace zel_ru2d {

class FileLocalMgr;

// Receives the disk-write thread's results on the protocol thread.
class IDiskWriteResultHandler {
public:
    virtual ~IDiskWriteResultHandler() = default;
    virtual void onSuccess(uint32_t taskId) = 0;
    virtual void onError(uint32_t taskId, int32_t error) = 0;
};

// One block of downloaded data for the disk-write thread.
struct WriteDiskReq {
    std::string resId;
    std::string fileSha;
    std::string data;      // at most 128 KiB
    int64_t offset = 0;    // data offset of the first byte (0: just after the header)
    int64_t fileSize = 0;  // the whole resource's size
    uint32_t taskId = 0;
};

// One cached file in the inventory listing.
struct FileDetail {
    std::string name;  // the resource id
    int64_t size = 0;  // length on disk, header included
    int64_t atime = 0;
    int64_t ctime = 0;
};

// The storage limits the node was given: a size limit in MiB (0: none) and
// a percentage of the cache file system (0 or 100 and more: none).
struct CacheLimits {
    int32_t sizeLimitMiB = 0;
    int32_t percentLimit = 100;
};

// Where the thread's results go and what it measures; each may be left
// unset (nothing is sent, or the real file system is measured).
struct FileLocalWriteDiskEnv {
    FileLocalMgr* fileMgr = nullptr;  // not owned; required
    // (task id, 0 or the write error), called on the disk-write thread; the
    // node posts it to the protocol thread.
    std::function<void(std::pair<uint32_t, int32_t>)> writeResult;
    // The dispatcher client's cross-thread senders.
    std::function<void(uint64_t, const std::vector<SingleDeleteFileRsp>&)> sendDeleteFileUpdate;
    std::function<void(const std::string&, int)> sendFileSyncV2;
    // The storage limits, read at each space check.
    std::function<CacheLimits()> limits;
    // Total and free bytes usable by the node on the file system holding
    // path; false when it cannot be measured. Unset: statfs64.
    std::function<bool(const std::string& path, uint64_t& total, uint64_t& avail)> measure;
    // The millisecond tick that times the grace of a just-ended download.
    // Unset: Utils::getTickCount.
    std::function<uint32_t()> clock;
    // Told of each run's write after it returned (resource, data offset,
    // length, result): the write pattern is otherwise invisible on disk.
    std::function<void(const std::string&, long long, long long, long long)> onWrite;
};

class FileLocalWriteDisk : public zelTrans::XThread {
public:
    static constexpr uint64_t kWriteQueueLimit = 16777216;
    // A run: the blocks of one task written in one call; also what the
    // queue holds (unless a file's last block comes first) before the
    // thread is woken.
    static constexpr uint64_t kMaxRunBytes = 524288;
    static constexpr size_t kMaxRunBlocks = 16;
    static constexpr uint64_t kReserveBytes = 2147483648ULL;
    static constexpr uint32_t kCheckPeriodMs = 60000;
    static constexpr uint32_t kScanPeriodMs = 7200000;
    static constexpr uint64_t kMaxPlausibleDisk = 70368744177664ULL;
    static constexpr size_t kReportBatch = 150;
    static constexpr int kQueueFullError = task_error::kWriteQueueFull;
    // How many failed task ids are remembered to drop their late blocks.
    static constexpr size_t kFailedTaskMemory = 4096;
    static constexpr uint32_t kFreshGraceMs = 600000;
    // Buffers of written blocks kept for the producers while downloads run;
    // dropped after a second without blocks.
    static constexpr size_t kSpareBlocks = 4;
    static constexpr uint32_t kSpareIdleMs = 1000;

    FileLocalWriteDisk(const std::string& cachePath, FileLocalWriteDiskEnv env);
    ~FileLocalWriteDisk() override;

    // ---- work from other threads ----
    // Queues a block, taking it: 0, and req.data is left empty, perhaps with
    // the buffer of a block already written (kept for the next block, so a
    // download neither allocates nor copies its blocks again); or -20056
    // when more than 16 MiB are queued (the task's other queued blocks are
    // dropped as well, and req stays as it was).
    int addWriteDataMsg(WriteDiskReq& req) EXCLUDES(m_queueMutex);
    // Drops every queued block of the task, and every block of it that comes
    // later (also from a batch the thread already took): a failed task never
    // leaves a file that a late block could make look complete.
    int clearWriteMsg(unsigned int taskId) EXCLUDES(m_queueMutex);
    int addDeleteFileMsg(DeleteFileReqV2& req);
    // The cache's inventory in batches of at most 150 records, at least one
    // (empty when nothing is cached); called on the disk-write thread.
    using InventoryAnswer = std::function<void(std::vector<std::vector<FileDetail>>)>;
    // Queues an inventory walk; the thread lists the cache and hands the
    // batches to the answer.
    void addStatAllFileMsg(InventoryAnswer answer);
    // A space reservation for a new download; 0 or less is ignored.
    void addSize(long long size);
    // False for a size that could never fit the cache (larger than the file
    // system, or than the storage limits allow): such an order is refused
    // instead of evicting the whole cache. True while nothing is measured.
    bool canHold(long long size) const;

    // The running downloads: eviction and delete orders leave their files
    // alone. The task manager marks a resource when its task starts and
    // unmarks it when the task ends. A file whose download just ended stays
    // out of eviction's reach for kFreshGraceMs more: the order that brought
    // it must not see it evicted at the next check.
    void addRunningRes(const std::string& resId) EXCLUDES(m_runningMutex);
    void removeRunningRes(const std::string& resId) EXCLUDES(m_runningMutex);
    bool isRunningRes(const std::string& resId) const EXCLUDES(m_runningMutex);
    bool isEvictionProtected(const std::string& resId, uint32_t nowMs) const
        EXCLUDES(m_runningMutex);

    // ---- totals for the statistics ----
    uint64_t getDiskTotalSize() const { return m_diskTotalSize.load(); }
    uint64_t getDiskFreeSize() const { return m_diskFreeSize.load(); }
    uint64_t getDiskDispathSize() const { return m_diskDispathSize.load(); }
    bool isDiskChange() const { return (m_dirFlags.load() & 1) != 0; }
    bool isCacheDirExist() const { return (m_dirFlags.load() & 2) != 0; }
    bool isCacheDirRW() const { return (m_dirFlags.load() & 4) != 0; }
    // Blocks refused with -20056 since the thread was made.
    uint64_t refusedBlocks() const { return m_refusedBlocks.load(std::memory_order_relaxed); }

    // ---- one cycle and its steps (public so a test can drive them) ----
    void onThreadRun(unsigned int now) override;
    void handleAddSizeMsg();
    void handleDeleteFileMsg();
    void handleWriteDataMsg() EXCLUDES(m_queueMutex);
    void handleStatAllFileMsg();
    // The inventory: the walk fills the list, the batches empty it.
    void handleStatAllFile();
    void getPartialFileInfo(std::vector<FileDetail>& out, bool& done);
    void checkTimer(unsigned int now);
    void check(long long need);
    void diskCheck();
    uint64_t freeSpaceInDir(const std::string& dir, int days);
    uint64_t GetDispathFileSize();
    void checkGetDispathSize(unsigned int now);

    static int loadDir(const std::string& root, std::vector<std::string>& dirs);
    static int xDigit(const char* name);

private:
    // The most the cache may hold under the storage limits, given the file
    // system's size (0: unmeasured); UINT64_MAX when no limit applies.
    uint64_t limitCap(uint64_t total) const;
    void evict(uint64_t target);
    // The bytes the cache holds, for the storage limits: walked again only
    // after something was written, deleted or evicted since the last walk
    // (deletes made elsewhere, such as a version 1 delete order or a failed
    // download's file, count through the file manager's deletions).
    uint64_t cachedBytes();
    void cacheChanged() { m_cachedBytesValid = false; }
    // One regular file in a subdirectory of the cache.
    struct CachedFile {
        std::string name;
        struct stat st;
    };
    // Appends every regular file in the cache's subdirectories; false when
    // the cache directory cannot be read.
    bool listCachedFiles(std::vector<CachedFile>& files);
    bool isFailedTask(uint32_t taskId) EXCLUDES(m_queueMutex);
    void markFailedLocked(uint32_t taskId) REQUIRES(m_queueMutex);
    void notify(uint32_t taskId, int32_t error);

    const std::string m_cachePath;
    FileLocalWriteDiskEnv m_env;

    Inbox<long long> m_sizeQueue;
    Inbox<DeleteFileReqV2> m_deleteQueue;
    Inbox<InventoryAnswer> m_statQueue;

    Mutex m_queueMutex;
    std::deque<WriteDiskReq> m_writeQueue GUARDED_BY(m_queueMutex);
    uint64_t m_writeQueueBytes GUARDED_BY(m_queueMutex) = 0;
    std::set<uint32_t> m_failedTasks GUARDED_BY(m_queueMutex);
    std::deque<uint32_t> m_failedOrder GUARDED_BY(m_queueMutex);
    // Emptied buffers of written blocks, handed to the next blocks' producers.
    std::vector<std::string> m_spareBlocks GUARDED_BY(m_queueMutex);

    mutable Mutex m_runningMutex;
    std::multiset<std::string> m_running GUARDED_BY(m_runningMutex);
    // resource -> tick its download ended
    std::map<std::string, uint32_t> m_justEnded GUARDED_BY(m_runningMutex);

    // Written by the disk-write thread, read by any thread.
    std::atomic<uint32_t> m_dirFlags{0};
    std::atomic<uint64_t> m_diskFreeSize{0};
    std::atomic<uint64_t> m_diskTotalSize{0};
    std::atomic<uint64_t> m_diskDispathSize{0};
    // Any producer thread.
    std::atomic<uint64_t> m_refusedBlocks{0};
    // Disk-write thread only:
    uint32_t m_lastCheckTick = 0;
    uint32_t m_lastDispathScanTick = 0;
    bool m_cachedBytesValid = false;
    uint64_t m_cachedBytes = 0;
    uint64_t m_cachedBytesDeletions = 0;  // the file manager's count at the walk
    uint32_t m_lastBlockTick = 0;         // when the last non-empty batch was taken
    bool m_holdsBuffers = false;          // spare buffers may be held

    std::list<FileDetail> m_fileInfoList;
};

}  // namespace zel_ru2d
