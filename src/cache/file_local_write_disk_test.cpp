/*
 * Tests FileLocalWriteDisk against a real temporary cache directory and FileLocalMgr, with the
 * disk object's outgoing calls captured by the Rig fixture. Most tests queue requests with
 * addWriteDataMsg and run one cycle by calling handleWriteDataMsg themselves. They then compare
 * the recorded disk writes, completion notes and file bytes with tables of expected results. Rig
 * injects the file system's total and free figures and a clock, so eviction, grace periods and
 * timers can be stepped without waiting. Three tests start the real thread and poll for its
 * results, one of them with a producer and a reader thread running beside it. The last groups
 * cover delete orders, eviction by reserve, age and storage limits, the disk figures, and the
 * inventory handed out in batches.
 */
#include "cache/file_local_write_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "cache/file_local_errors.h"
#include "cache/file_local_mgr.h"
#include "cache/file_local_test_util.h"
#include "core/trans_thread.h"
#include "stats/store/stats_mgr.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using cachetest::dataOf;
using cachetest::digest;
using cachetest::resId;
using cachetest::TempDir;

// Queued block size of 128 KiB. The merge tables rely on a run taking four of these: five full
// blocks reach the disk as one 4 * kBlock write, then one kBlock write.
constexpr long long kBlock = 131072;
// Unit for the injected file system figures; the default Rig reports 100 GiB total and 50 GiB
// free, so nothing is evicted unless a test lowers them.
constexpr uint64_t kGiB = 1073741824ULL;

// One onWrite callback as recorded: resource id, offset, length, and what the disk write returned.
// That is the length on success or an error such as kFileErrGap. Equality compares all four
// fields, so expected tables must match exactly.
struct Write {
    std::string resId;
    long long offset;
    long long len;
    long long ret;
    bool operator==(const Write& o) const {
        return resId == o.resId && offset == o.offset && len == o.len && ret == o.ret;
    }
};

// Block `len` bytes at `offset` of the file of `seed`, for task `task`.
WriteDiskReq blockOf(uint32_t task,
                     unsigned seed,
                     long long offset,
                     long long len,
                     long long fileSize,
                     char sha = 'a') {
    // The data comes from dataOf(seed, offset, len), so a file filled block by block can later be
    // compared with dataOf(seed, 0, fileSize). The default sha 'a' matches the digest('a') that
    // tests pass to checkFile.
    WriteDiskReq r;
    r.resId = resId(seed);
    r.fileSha = digest(sha);
    r.data = dataOf(seed, offset, len);
    r.offset = offset;
    r.fileSize = fileSize;
    r.taskId = task;
    return r;
}

// A disk-write object over a real cache directory, with every outgoing
// call recorded and the file system's figures injected.
class Rig {
public:
    // The writeResult, delete and sync callbacks append under m_mutex, so notes() can be read
    // while another thread reports. measure and clock read the public fields, so a test can change
    // disk figures or time between calls.
    explicit Rig(CacheLimits limits = {}) : m_limits(limits) {
        // The manager must be initialised over the directory before the disk object is built over
        // the same path.
        EXPECT_EQ(m_mgr.init(m_dir.path(), 2), 0);
        FileLocalWriteDiskEnv env;
        env.fileMgr = &m_mgr;
        env.writeResult = [this](std::pair<uint32_t, int32_t> r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notes.push_back(r);
        };
        env.sendDeleteFileUpdate = [this](uint64_t id, const std::vector<SingleDeleteFileRsp>& rs) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deletes.emplace_back(id, rs);
        };
        env.sendFileSyncV2 = [this](const std::string& id, int reason) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_syncs.emplace_back(id, reason);
        };
        env.limits = [this] { return m_limits; };
        // When m_measurable is false the figures are still written but the call reports failure;
        // DiskFiguresAndPeriods expects the previous figures kept then.
        env.measure = [this](const std::string&, uint64_t& t, uint64_t& f) {
            t = m_total;
            f = m_free;
            return m_measurable;
        };
        env.clock = [this] { return m_clock.load(); };
        // The recorded write is appended before the hook runs, so a hook can count m_writes to act
        // right after a given run.
        env.onWrite = [this](const std::string& id, long long off, long long len, long long ret) {
            m_writes.push_back({id, off, len, ret});
            if (onWrite)
                onWrite(id);
        };
        disk = std::make_unique<FileLocalWriteDisk>(m_dir.path(), env);
    }

    // Returns a copy taken under the lock, not a reference into the vector the callback appends
    // to.
    std::vector<std::pair<uint32_t, int32_t>> notes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notes;
    }

    WriteDiskReq block(uint32_t task,
                       unsigned seed,
                       long long offset,
                       long long len,
                       long long fileSize) {
        return blockOf(task, seed, offset, len, fileSize);
    }

    // A cache file with `len` bytes on disk (sparse) aged `ageSec` seconds.
    std::string plantFile(const std::string& prefix,
                          const std::string& name,
                          long long len,
                          long long ageSec) {
        // The mkdir result is ignored, so planting a second file under an existing prefix
        // directory works.
        const std::string dir = m_dir.path() + "/" + prefix;
        mkdir(dir.c_str(), 0755);
        const std::string path = dir + "/" + name;
        // ftruncate makes a sparse file of the requested length without writing data, so planting
        // many gigabytes is cheap.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, len), 0);
        // futimens takes the access time first and the modification time second; both are set to
        // now minus ageSec, so the eviction code sees the planted age.
        struct timespec ts[2];
        clock_gettime(CLOCK_REALTIME, &ts[0]);
        ts[0].tv_sec -= ageSec;
        ts[1] = ts[0];
        EXPECT_EQ(futimens(fd, ts), 0);
        close(fd);
        return path;
    }
    // Places the file under a directory named by the first two characters of its id, the layout
    // that the eviction and inventory tests expect the cache to use.
    std::string plant(unsigned seed, long long len, long long ageSec) {
        const std::string id = resId(seed);
        return plantFile(id.substr(0, 2), id, len, ageSec);
    }

    bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    TempDir m_dir;
    FileLocalMgr m_mgr;
    CacheLimits m_limits;
    // Defaults leave ample free space, so the write tests never trigger eviction.
    uint64_t m_total = 100 * kGiB;
    uint64_t m_free = 50 * kGiB;
    bool m_measurable = true;
    // Starts at 1000 and is atomic because tests advance it with += while the clock callback reads
    // it.
    std::atomic<uint32_t> m_clock{1000};
    std::unique_ptr<FileLocalWriteDisk> disk;
    // Optional hook run after each recorded write, on whichever thread drives the disk object.
    std::function<void(const std::string&)> onWrite;

    std::mutex m_mutex;
    std::vector<std::pair<uint32_t, int32_t>> m_notes;
    std::vector<std::pair<uint64_t, std::vector<SingleDeleteFileRsp>>> m_deletes;
    std::vector<std::pair<std::string, int>> m_syncs;
    std::vector<Write> m_writes;  // disk-write thread (or the test driving it)
};

// ---------------------------------------------------------------- merging

// One queued block of a table of cases: task, file seed, data offset, length, file size.
struct Blk {
    // One queued block in a table of cases; within a table, every block of a task shares its seed
    // and fileSize.
    uint32_t task;
    unsigned seed;
    long long offset;
    long long len;
    long long fileSize;
};

// Each case queues its blocks, runs one cycle and checks the writes that reach the disk.
// Consecutive blocks of one task merge into a run, bounded by bytes and by block count. A block of
// another task ends the run. A task is reported once, only when its whole file is on disk; a task
// whose run fails is reported with the error, and its file is removed.
TEST(FileLocalWriteDisk, MergesBlocksIntoRunsAndReportsCompletionOnce) {
    struct Case {
        const char* name;
        std::vector<Blk> blocks;
        std::vector<Write> writes;  // resId filled from seed below
        std::vector<unsigned> writeSeeds;
        std::vector<std::pair<uint32_t, int32_t>> notes;
    };
    // five is 5 * kBlock; shortEnd gives a last block of 1000 bytes, so three blocks total 2 *
    // kBlock + 1000 and fit in one run.
    const long long five = 5 * kBlock;
    const long long shortEnd = 2 * kBlock + 1000;
    const std::vector<Case> cases = {
        {"four blocks and one",
         {{1, 1, 0, kBlock, five},
          {1, 1, kBlock, kBlock, five},
          {1, 1, 2 * kBlock, kBlock, five},
          {1, 1, 3 * kBlock, kBlock, five},
          {1, 1, 4 * kBlock, kBlock, five}},
         {{"", 0, 4 * kBlock, 4 * kBlock}, {"", 4 * kBlock, kBlock, kBlock}},
         {1, 1},
         {{1, 0}}},
        {"interleaved tasks",
         {{1, 1, 0, kBlock, 2 * kBlock},
          {2, 2, 0, kBlock, kBlock},
          {1, 1, kBlock, kBlock, 2 * kBlock}},
         {{"", 0, kBlock, kBlock}, {"", 0, kBlock, kBlock}, {"", kBlock, kBlock, kBlock}},
         {1, 2, 1},
         {{2, 0}, {1, 0}}},
        {"last short block",
         {{3, 3, 0, kBlock, shortEnd},
          {3, 3, kBlock, kBlock, shortEnd},
          {3, 3, 2 * kBlock, 1000, shortEnd}},
         {{"", 0, shortEnd, shortEnd}},
         {3},
         {{3, 0}}},
        {"one byte short",
         {{4, 4, 0, kBlock, 2 * kBlock + 1}, {4, 4, kBlock, kBlock, 2 * kBlock + 1}},
         {{"", 0, 2 * kBlock, 2 * kBlock}},
         {4},
         {}},
        {"seventeen small blocks",
         // A run holds at most kMaxRunBlocks blocks, however small.
         [] {
             std::vector<Blk> v;
             for (long long k = 0; k < 17; ++k)
                 v.push_back({7, 7, k * 1000, 1000, 17000});
             return v;
         }(),
         {{"", 0, 16000, 16000}, {"", 16000, 1000, 1000}},
         {7, 7},
         {{7, 0}}},
        {"first run failing",
         // Data that starts past the end of what is on disk is refused.
         {{5, 5, kBlock, kBlock, five},
          {5, 5, 2 * kBlock, kBlock, five},
          {5, 5, 3 * kBlock, kBlock, five},
          {5, 5, 4 * kBlock, kBlock, five},
          {5, 5, 5 * kBlock - kBlock, kBlock, five},
          {6, 6, 0, 10, 10}},
         {{"", kBlock, 4 * kBlock, kFileErrGap}, {"", 0, 10, 10}},
         {5, 6},
         {{5, kFileErrGap}, {6, 0}}},
    };
    // A fresh Rig per case, so directories, recordings and queues never carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const Blk& b : c.blocks) {
            WriteDiskReq r = rig.block(b.task, b.seed, b.offset, b.len, b.fileSize);
            ASSERT_EQ(rig.disk->addWriteDataMsg(r), 0);
        }
        // One call drains everything queued, so every expected write and note must come from this
        // single cycle.
        rig.disk->handleWriteDataMsg();
        std::vector<Write> want = c.writes;
        // writeSeeds runs parallel to writes, filling in each expected write's id, which the table
        // leaves empty.
        for (size_t i = 0; i < want.size(); ++i)
            want[i].resId = resId(c.writeSeeds[i]);
        EXPECT_EQ(rig.m_writes, want);
        EXPECT_EQ(rig.notes(), c.notes);
        // Whatever is reported complete holds exactly the source's bytes.
        for (auto& n : c.notes) {
            if (n.second != 0)
                continue;
            // Takes the last block of the noted task. Any block would do, since the task's blocks
            // share seed and fileSize.
            const Blk* any = nullptr;
            for (auto& b : c.blocks)
                if (b.task == n.first)
                    any = &b;
            // checkFile with digest('a') and the full size confirms the file is recorded as
            // complete with the sha the blocks carried.
            EXPECT_TRUE(rig.m_mgr.checkFile(resId(any->seed), digest('a'), any->fileSize));
            std::string got(static_cast<size_t>(any->fileSize), '\0');
            unsigned ms = 0;
            EXPECT_EQ(rig.m_mgr.readData(resId(any->seed), &got[0], any->fileSize, 0, ms),
                      any->fileSize);
            EXPECT_EQ(got, dataOf(any->seed, 0, any->fileSize));
        }
        // A failed task's file is gone.
        for (auto& n : c.notes) {
            if (n.second != 0) {
                EXPECT_FALSE(rig.m_mgr.isFileExist(resId(n.first)));
            }
        }
    }
}

// The tracker's write figures count blocks: a run of several blocks goes to
// the disk in one call, yet counts one write per block written.
TEST(FileLocalWriteDisk, WriteFiguresCountOneWritePerBlockWritten) {
    // In "four blocks and one", the disk sees two calls yet the figures count five writes of 5 *
    // kBlock bytes. In "first run failing", the failed four-block run counts as one write. That
    // run's bytes are not counted: only task 6's 10 bytes are.
    struct Case {
        const char* name;
        std::vector<Blk> blocks;
        uint64_t calls;   // writes that reached the disk
        uint64_t writes;  // what the figures count
        uint64_t bytes;
    };
    const long long five = 5 * kBlock;
    const std::vector<Case> cases = {
        {"four blocks and one",
         {{1, 1, 0, kBlock, five},
          {1, 1, kBlock, kBlock, five},
          {1, 1, 2 * kBlock, kBlock, five},
          {1, 1, 3 * kBlock, kBlock, five},
          {1, 1, 4 * kBlock, kBlock, five}},
         2,
         5,
         5 * kBlock},
        {"seventeen small blocks",
         [] {
             std::vector<Blk> v;
             for (long long k = 0; k < 17; ++k)
                 v.push_back({7, 7, k * 1000, 1000, 17000});
             return v;
         }(),
         2, 17, 17000},
        {"interleaved tasks",
         {{1, 1, 0, kBlock, 2 * kBlock},
          {2, 2, 0, kBlock, kBlock},
          {1, 1, kBlock, kBlock, 2 * kBlock}},
         3,
         3,
         3 * kBlock},
        // A run that fails is one failed write; the task's later blocks are
        // never written.
        {"first run failing",
         {{5, 5, kBlock, kBlock, five},
          {5, 5, 2 * kBlock, kBlock, five},
          {5, 5, 3 * kBlock, kBlock, five},
          {5, 5, 4 * kBlock, kBlock, five},
          {6, 6, 0, 10, 10}},
         2,
         2,
         10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own StatsMgr. The Rig lives in an inner scope so it is destroyed
        // before StatsMgr::release.
        StatsMgr::create();
        {
            Rig rig;
            for (const Blk& b : c.blocks) {
                WriteDiskReq r = rig.block(b.task, b.seed, b.offset, b.len, b.fileSize);
                ASSERT_EQ(rig.disk->addWriteDataMsg(r), 0);
            }
            rig.disk->handleWriteDataMsg();
            // Figures are read only after flushStats, so counts buffered in the manager reach
            // StatsMgr.
            rig.m_mgr.flushStats();
            EXPECT_EQ(rig.m_writes.size(), c.calls);
            StatsMgr* stats = StatsMgr::instance();
            // Each block written counts once in the total and once in exactly one of the two size
            // classes, so the two class counts sum to the same value.
            EXPECT_EQ(stats->getPeerStat(PS_FILE_WRITE_COUNT), c.writes);
            EXPECT_EQ(stats->getPeerStat(PS_WRITE_LE_100) + stats->getPeerStat(PS_WRITE_GT_100),
                      c.writes);
            EXPECT_EQ(stats->getPeerStat(PS_FILE_WRITE_SIZE), c.bytes);
        }
        StatsMgr::release();
    }
}

// With exactly 16777216 bytes queued for task 1, one more kBlock is still accepted. One byte more
// queued and the probe is refused with kQueueFullError, counted once in refusedBlocks. For
// 16777217 the loop queues 128 full blocks, then a 1-byte block.
TEST(FileLocalWriteDisk, QueueBoundLetsOneBlockPastSixteenMiB) {
    struct Case {
        long long queued;  // bytes queued by task 1 before the probe block
        int want;
    };
    for (const Case& c :
         std::vector<Case>{{16777216, 0}, {16777217, FileLocalWriteDisk::kQueueFullError}}) {
        SCOPED_TRACE(c.queued);
        Rig rig;
        const long long size = 64LL << 20;
        long long off = 0;
        // Fills the queue in kBlock pieces, the last one shortened by std::min to land exactly on
        // c.queued.
        while (off < c.queued) {
            const long long len = std::min(kBlock, c.queued - off);
            WriteDiskReq r = rig.block(1, 1, off, len, size);
            ASSERT_EQ(rig.disk->addWriteDataMsg(r), 0);
            off += len;
        }
        WriteDiskReq probe = rig.block(1, 1, off, kBlock, size);
        EXPECT_EQ(rig.disk->addWriteDataMsg(probe), c.want);
        EXPECT_EQ(rig.disk->refusedBlocks(), c.want != 0 ? 1u : 0u);
        if (c.want != 0) {
            // Every queued block of the refused task is gone, and its late
            // blocks stay dropped.
            rig.disk->handleWriteDataMsg();
            // The refusal dropped all of task 1's queued blocks, so the cycle writes nothing at
            // all.
            EXPECT_TRUE(rig.m_writes.empty());
        } else {
            rig.disk->handleWriteDataMsg();
            long long written = 0;
            for (auto& w : rig.m_writes)
                written += w.len;
            EXPECT_EQ(written, c.queued + kBlock);
        }
    }
}

// Task 2's 100-byte block is queued before task 1 fills the queue. Task 1's refusal must drop only
// task 1's blocks, so the cycle writes and completes task 2 alone.
TEST(FileLocalWriteDisk, RefusalDropsOnlyTheRefusedTasksBlocks) {
    Rig rig;
    WriteDiskReq small = rig.block(2, 2, 0, 100, 100);
    ASSERT_EQ(rig.disk->addWriteDataMsg(small), 0);
    long long off = 0;
    const long long size = 64LL << 20;
    while (off < 16777216) {
        WriteDiskReq r = rig.block(1, 1, off, kBlock, size);
        ASSERT_EQ(rig.disk->addWriteDataMsg(r), 0);
        off += kBlock;
    }
    WriteDiskReq probe = rig.block(1, 1, off, kBlock, size);
    EXPECT_EQ(rig.disk->addWriteDataMsg(probe), FileLocalWriteDisk::kQueueFullError);
    rig.disk->handleWriteDataMsg();
    ASSERT_EQ(rig.m_writes.size(), 1u);
    EXPECT_EQ(rig.m_writes[0].resId, resId(2));
    EXPECT_EQ(rig.notes(), (std::vector<std::pair<uint32_t, int32_t>>{{2, 0}}));
}

// A task that fails while the thread holds some of its blocks: neither the
// rest of that batch nor blocks queued later may rebuild its file.
TEST(FileLocalWriteDisk, FailedTaskLeavesNoFileThatLooksComplete) {
    // Eight queued blocks make two four-block runs. The hook fails the task after the first run,
    // so the second run of the same batch, and two blocks queued afterwards, must all be dropped.
    Rig rig;
    const long long size = 10 * kBlock;
    const std::string id = resId(7);
    // The task fails on the protocol thread right after the first run is on
    // disk (say its download timed out) and deletes its file.
    rig.onWrite = [&](const std::string&) {
        // Fires only after the first write, as the protocol thread would on a timeout, clearing
        // the task's queued blocks and deleting its file.
        if (rig.m_writes.size() == 1) {
            rig.disk->clearWriteMsg(7);
            rig.m_mgr.delFile(id);
        }
    };
    for (long long i = 0; i < 8; ++i) {
        WriteDiskReq r = rig.block(7, 7, i * kBlock, kBlock, size);
        ASSERT_EQ(rig.disk->addWriteDataMsg(r), 0);
    }
    rig.disk->handleWriteDataMsg();
    // A late producer still sends the rest.
    for (long long i = 8; i < 10; ++i) {
        WriteDiskReq r = rig.block(7, 7, i * kBlock, kBlock, size);
        // The return value is not checked; these late blocks may be accepted or refused, but
        // neither may reach the disk.
        rig.disk->addWriteDataMsg(r);
    }
    rig.disk->handleWriteDataMsg();
    EXPECT_EQ(rig.m_writes.size(), 1u);
    EXPECT_TRUE(rig.notes().empty());
    EXPECT_FALSE(rig.m_mgr.isFileExist(id));
    // checkFile must fail too, so nothing partial remains that could pass as the complete file.
    EXPECT_FALSE(rig.m_mgr.checkFile(id, digest('a'), size));
}

// The real thread: blocks queued from another thread end in one completion,
// posted to the protocol thread like any other thread's work.
TEST(FileLocalWriteDisk, ThreadPostsCompletionThroughTransThread) {
    // Counts outcomes. onSuccess and onError run only when the test pumps the TransThread, so the
    // counters are atomic but touched from one thread.
    struct Handler : IDiskWriteResultHandler {
        std::atomic<int> ok{0};
        std::atomic<int> bad{0};
        void onSuccess(uint32_t) override { ++ok; }
        void onError(uint32_t, int32_t) override { ++bad; }
    } handler;
    TransThread* created = TransThread::create();
    ASSERT_NE(created, nullptr);
    TransThread& trans = *created;
    TempDir dir;
    FileLocalMgr mgr;
    ASSERT_EQ(mgr.init(dir.path(), 2), 0);
    FileLocalWriteDiskEnv env;
    env.fileMgr = &mgr;
    // Captures r by value, because the posted job runs later on the TransThread while the disk
    // thread moves on.
    env.writeResult = [&](std::pair<uint32_t, int32_t> r) {
        trans.post([&handler, r] {
            if (r.second != 0)
                handler.onError(r.first, r.second);
            else
                handler.onSuccess(r.first);
        });
    };
    FileLocalWriteDisk disk(dir.path(), env);
    ASSERT_TRUE(disk.startThread());
    // Three full blocks plus a 5-byte fourth block, queued from the test thread while the disk
    // thread runs.
    const long long size = 3 * kBlock + 5;
    for (long long off = 0; off < size; off += kBlock) {
        WriteDiskReq r = blockOf(9, 9, off, std::min(kBlock, size - off), size, 'b');
        ASSERT_EQ(disk.addWriteDataMsg(r), 0);
    }
    uint32_t tick = Utils::getTickCount();
    // Nothing else runs the TransThread, so each poll calls onThreadRun with a tick advanced by 10
    // to run the posted completion.
    ASSERT_TRUE(support::waitUntil([&] {
        trans.onThreadRun(tick += 10);
        return handler.ok.load() == 1;
    }));
    // Stops the disk thread before the file is checked, so no write is still in flight.
    disk.stopThread();
    EXPECT_EQ(handler.bad.load(), 0);
    EXPECT_TRUE(mgr.checkFile(resId(9), digest('b'), size));
    TransThread::release();
}

// Blocks short of a run, of a download that stalls after them, reach the
// disk on the thread's own tick; the rest of the download lands whole.
TEST(FileLocalWriteDisk, BlocksOfAStalledDownloadReachTheDiskOnTheThreadsOwnTick) {
    // Guarantees that the first two blocks cannot fill a run, so they can reach the disk only
    // through the thread's idle tick.
    static_assert(2 * static_cast<uint64_t>(kBlock) < FileLocalWriteDisk::kMaxRunBytes,
                  "two blocks are short of a run");
    TempDir dir;
    FileLocalMgr mgr;
    ASSERT_EQ(mgr.init(dir.path(), 2), 0);
    std::atomic<int> done{0};
    FileLocalWriteDiskEnv env;
    env.fileMgr = &mgr;
    env.writeResult = [&](std::pair<uint32_t, int32_t> r) {
        if (r.second == 0)
            ++done;
    };
    FileLocalWriteDisk disk(dir.path(), env);
    ASSERT_TRUE(disk.startThread());
    // Eleven blocks, the last one of 3 bytes; the first two are queued alone.
    const long long size = 10 * kBlock + 3;
    auto add = [&](long long off) {
        WriteDiskReq r = blockOf(7, 7, off, std::min(kBlock, size - off), size, 'd');
        EXPECT_EQ(disk.addWriteDataMsg(r), 0);
    };
    add(0);
    add(kBlock);
    // The two blocks must land with no more input queued, and the task must stay incomplete,
    // because ten blocks are still missing.
    EXPECT_TRUE(support::waitUntil([&] { return mgr.getFileSize(resId(7)) == 2 * kBlock; }));
    EXPECT_EQ(done.load(), 0);
    for (long long off = 2 * kBlock; off < size; off += kBlock)
        add(off);
    EXPECT_TRUE(support::waitUntil([&] { return done.load() == 1; }));
    disk.stopThread();
    std::string got(static_cast<size_t>(size), '\0');
    unsigned ms = 0;
    EXPECT_EQ(mgr.readData(resId(7), &got[0], size, 0, ms), size);
    EXPECT_TRUE(got == dataOf(7, 0, size));
}

// addWriteDataMsg takes the request's data and hands back, in r.data, an empty string that may
// carry a buffer already written. Spare buffers are kept while blocks keep coming and released
// after kSpareIdleMs of cycles without any blocks.
TEST(FileLocalWriteDisk, WrittenBlocksBuffersServeTheNextBlocksUntilASecondWithoutBlocks) {
    Rig rig;
    const long long size = 4 * kBlock;
    long long off = 0;
    // Queues the next block of task 1 and returns what the caller got back.
    auto add = [&] {
        WriteDiskReq r = rig.block(1, 1, off, kBlock, size);
        EXPECT_EQ(rig.disk->addWriteDataMsg(r), 0);
        off += kBlock;
        EXPECT_TRUE(r.data.empty());
        return std::move(r.data);
    };
    WriteDiskReq first = rig.block(1, 1, off, kBlock, size);
    const char* firstBuffer = first.data.data();
    ASSERT_EQ(rig.disk->addWriteDataMsg(first), 0);
    off += kBlock;
    // Nothing has been written yet, so the string given back has only a default string's capacity.
    EXPECT_EQ(first.data.capacity(), std::string().capacity())
        << "nothing written yet to give back";
    rig.disk->handleWriteDataMsg();
    // The first block went to the disk from where it was queued, and its
    // buffer comes back with the next block's answer.
    std::string back = add();
    // The very buffer the first block was queued in comes back, proving the block went to the disk
    // from where it was queued.
    EXPECT_EQ(back.data(), firstBuffer);
    EXPECT_GE(back.capacity(), static_cast<size_t>(kBlock));
    // A cycle without blocks keeps them until a second has passed without any.
    rig.disk->handleWriteDataMsg();
    rig.m_clock += FileLocalWriteDisk::kSpareIdleMs - 1;
    rig.disk->handleWriteDataMsg();
    EXPECT_GE(add().capacity(), static_cast<size_t>(kBlock));
    rig.disk->handleWriteDataMsg();
    // A full kSpareIdleMs without blocks releases the spares, so the next block gets back only a
    // default-capacity string.
    rig.m_clock += FileLocalWriteDisk::kSpareIdleMs;
    rig.disk->handleWriteDataMsg();
    EXPECT_EQ(add().capacity(), std::string().capacity());
    rig.disk->handleWriteDataMsg();
    const std::vector<Write> want = {{resId(1), 0, kBlock, kBlock},
                                     {resId(1), kBlock, kBlock, kBlock},
                                     {resId(1), 2 * kBlock, kBlock, kBlock},
                                     {resId(1), 3 * kBlock, kBlock, kBlock}};
    // Each block was handled in its own cycle, so no two merged: four separate kBlock writes.
    EXPECT_EQ(rig.m_writes, want);
    // Recycled buffers carried no old bytes into the file.
    std::string onDisk(static_cast<size_t>(size), '\0');
    unsigned int ms = 0;
    ASSERT_EQ(rig.m_mgr.readData(resId(1), &onDisk[0], size, 0, ms), size);
    // Reused buffers are filled afresh, so the file matches dataOf byte for byte.
    EXPECT_TRUE(onDisk == dataOf(1, 0, size));
    EXPECT_EQ(rig.notes(), (std::vector<std::pair<uint32_t, int32_t>>{{1, 0}}));
}

// ---------------------------------------------------------------- delete orders

TEST(FileLocalWriteDisk, DeleteOrdersReportEachIdInOrderAndSpareRunningDownloads) {
    // Order 77 names an existing file, an absent id and a running download. Each id is reported in
    // order: 0 for the deleted file and for the absent id, -1 for the running one, whose file
    // stays. The empty order 78 is still answered, with an empty list.
    Rig rig;
    const std::string kept = rig.plant(1, 1000, 0);
    const std::string gone = rig.plant(2, 1000, 0);
    const std::string busy = rig.plant(3, 1000, 0);
    rig.disk->addRunningRes(resId(3));
    DeleteFileReqV2 a;
    a.taskId = 77;
    a.resIds = {resId(2), resId(4), resId(3)};
    DeleteFileReqV2 empty;
    empty.taskId = 78;
    rig.disk->addDeleteFileMsg(a);
    rig.disk->addDeleteFileMsg(empty);
    rig.disk->handleDeleteFileMsg();
    ASSERT_EQ(rig.m_deletes.size(), 2u);
    EXPECT_EQ(rig.m_deletes[0].first, 77u);
    std::vector<std::pair<std::string, int>> got;
    for (auto& r : rig.m_deletes[0].second)
        got.emplace_back(r.resId, r.result);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {resId(2), 0}, {resId(4), 0}, {resId(3), -1}}));
    EXPECT_EQ(rig.m_deletes[1].first, 78u);
    EXPECT_TRUE(rig.m_deletes[1].second.empty());
    EXPECT_FALSE(rig.exists(gone));
    EXPECT_TRUE(rig.exists(kept));
    EXPECT_TRUE(rig.exists(busy));
}

// ---------------------------------------------------------------- space

TEST(FileLocalWriteDisk, EvictionTargetsAndAgeClasses) {
    // File ages are in days. Eviction works from the oldest class toward the newest and stops once
    // its target is met. Each removal is reported through sendFileSyncV2.
    const uint64_t M = 1048576;
    struct File {
        unsigned seed;
        long long len;
        long long ageDays;  // 0: modified now
    };
    struct Case {
        const char* name;
        uint64_t free;
        long long need;
        std::vector<File> files;
        std::set<unsigned> deleted;
    };
    // In the second case the 4-day 600 MiB file alone meets the 0.5 GiB target the case names, so
    // the 2- and 1-day files stay. In the last case, free space is below the reserve, yet the file
    // modified now is kept.
    const std::vector<Case> cases = {
        {"room enough", 3 * kGiB, static_cast<long long>(kGiB), {{1, 100, 5}}, {}},
        {"free below reserve: target 0.5 GiB from the oldest class",
         3 * kGiB / 2,
         0,
         {{1, 600 * M, 4}, {2, 600 * M, 2}, {3, 600 * M, 1}},
         {1}},
        {"need above free with free over the reserve",
         3 * kGiB,
         4 * static_cast<long long>(kGiB),
         {{1, 3 * kGiB, 4}, {2, 2 * kGiB, 2}, {3, 100, 1}},
         {1, 2}},
        {"the current second is never evicted", kGiB, 0, {{1, 100, 4}, {2, 100, 0}}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.m_free = c.free;
        std::map<unsigned, std::string> paths;
        for (auto& f : c.files)
            paths[f.seed] = rig.plant(f.seed, f.len, f.ageDays == 0 ? 0 : f.ageDays * 86400 + 60);
        // The need is registered with addSize and passed to check, so eviction makes room for the
        // reservation as well as the reserve.
        rig.disk->addSize(c.need);
        rig.disk->check(c.need);
        std::set<unsigned> deleted;
        for (auto& p : paths)
            if (!rig.exists(p.second))
                deleted.insert(p.first);
        EXPECT_EQ(deleted, c.deleted);
        // Each removal reported once, with reason 3.
        std::multiset<std::string> reported;
        for (auto& s : rig.m_syncs) {
            EXPECT_EQ(s.second, 3);
            reported.insert(s.first);
        }
        std::multiset<std::string> want;
        for (unsigned s : c.deleted)
            want.insert(resId(s));
        EXPECT_EQ(reported, want);
    }
}

// With only 1 GiB free, anything old enough is a candidate. A non-hex name, an id under another
// prefix's directory and a running download must all survive. Only the first file is deleted and
// reported.
TEST(FileLocalWriteDisk, EvictionSparesWhatItMustNotOrCannotDelete) {
    Rig rig;
    rig.m_free = kGiB;  // far below the reserve: everything old enough goes
    const std::string old = rig.plant(1, 100, 5 * 86400);
    // Not hexadecimal: a temporary file, never evicted (but counted).
    const std::string tmp = rig.plantFile(resId(1).substr(0, 2), "download.tmp", 100, 5 * 86400);
    // A valid id in another prefix's directory: deleting the id removes
    // nothing here, so it must be neither counted nor reported.
    const std::string misplaced = rig.plantFile("ff", resId(2), 100, 5 * 86400);
    ASSERT_NE(resId(2).substr(0, 2), "ff");
    // A running download.
    const std::string running = rig.plant(3, 100, 5 * 86400);
    rig.disk->addRunningRes(resId(3));
    rig.disk->check(0);
    EXPECT_FALSE(rig.exists(old));
    EXPECT_TRUE(rig.exists(tmp));
    EXPECT_TRUE(rig.exists(misplaced));
    EXPECT_TRUE(rig.exists(running));
    // The misplaced file is not reported either: deleting its id would remove nothing from where
    // it lies.
    EXPECT_EQ(rig.m_syncs, (std::vector<std::pair<std::string, int>>{{resId(1), 3}}));
    // A download that just ended: its file stays for the grace, then it is
    // as old as any other.
    rig.disk->removeRunningRes(resId(3));
    rig.disk->check(0);
    EXPECT_TRUE(rig.exists(running));
    rig.m_clock += FileLocalWriteDisk::kFreshGraceMs - 1;
    rig.disk->check(0);
    EXPECT_TRUE(rig.exists(running));
    rig.m_clock += 1;
    rig.disk->check(0);
    EXPECT_FALSE(rig.exists(running));
    // 200 bytes: the two 100-byte files that are never evicted, tmp and misplaced, still count
    // toward the cached size.
    EXPECT_EQ(rig.disk->GetDispathFileSize(), 200u);  // tmp + misplaced
}

// Judging by the StorageLimits cases, CacheLimits{300, 100} reads as a 300 MiB size limit and 100
// percent of the disk. A check walks the cache only after the thread itself changed something.
TEST(FileLocalWriteDisk, TheLimitCheckWalksTheCacheOnlyAfterAChange) {
    const uint64_t M = 1048576;
    Rig rig(CacheLimits{300, 100});
    rig.m_total = 10 * kGiB;
    rig.m_free = 8 * kGiB;
    const std::string a = rig.plant(1, 100 * M, 4 * 86400);
    rig.disk->check(0);  // 100 MiB of 300: nothing to do
    EXPECT_TRUE(rig.exists(a));
    // A file that appears behind the thread's back is not seen: nothing the
    // thread did changed the cache, so the periodic check does not walk it.
    const std::string b = rig.plant(2, 250 * M, 86400 + 60);
    rig.disk->check(0);
    EXPECT_TRUE(rig.exists(a));
    // A write is a change: the next check walks and finds 350 MiB.
    WriteDiskReq w = rig.block(7, 3, 0, 1000, 1000);
    ASSERT_EQ(rig.disk->addWriteDataMsg(w), 0);
    // A 1000-byte write of seed 3 marks the cache changed. The walk then finds 350 MiB plus those
    // bytes, over the 300 MiB limit, and deleting the 4-day file a brings it back to about 250
    // MiB.
    rig.disk->handleWriteDataMsg();
    rig.disk->check(0);
    EXPECT_FALSE(rig.exists(a));
    EXPECT_TRUE(rig.exists(b));
}

// A file deleted outside the thread (a version 1 delete order on the
// protocol thread, a failed download's file) no longer counts: the next
// check must not evict cached files to make room for bytes already gone.
TEST(FileLocalWriteDisk, ADeleteMadeElsewhereIsSeenByTheNextLimitCheck) {
    // If the deleted 150 MiB were still counted, 250 + 100 MiB would exceed 300 and evict a. The
    // check must instead see 100 + 100 MiB and keep it.
    const uint64_t M = 1048576;
    Rig rig(CacheLimits{300, 100});
    rig.m_total = 10 * kGiB;
    rig.m_free = 8 * kGiB;
    const std::string a = rig.plant(1, 100 * M, 4 * 86400);
    const std::string b = rig.plant(2, 150 * M, 2 * 86400);
    rig.disk->check(0);  // 250 MiB of 300
    EXPECT_TRUE(rig.exists(a));
    ASSERT_EQ(rig.m_mgr.delFile(resId(2)), 0);
    EXPECT_FALSE(rig.exists(b));
    rig.disk->check(static_cast<long long>(100 * M));  // 100 + 100 of 300
    EXPECT_TRUE(rig.exists(a));
}

// Three 100 MiB files, 300 MiB in all, are evicted oldest first until the total plus the need fits
// the smaller of the size limit and the percentage of 10 GiB. A 0 size field sets no size limit,
// and a 0 percentage sets none.
TEST(FileLocalWriteDisk, StorageLimitsBoundTheCache) {
    const uint64_t M = 1048576;
    struct Case {
        const char* name;
        CacheLimits limits;
        long long need;
        std::set<unsigned> deleted;  // of three 100 MiB files aged 4, 2, 1 days
    };
    // The file system: 10 GiB, 8 GiB free (no reserve pressure).
    const std::vector<Case> cases = {
        {"no limits", {0, 100}, 0, {}},
        {"size limit met", {300, 100}, 0, {}},
        {"size limit 250 MiB", {250, 100}, 0, {1}},
        {"size limit with a reservation", {300, 100}, static_cast<long long>(150 * M), {1, 2}},
        {"percent 2 of 10 GiB", {0, 2}, 0, {1}},
        {"smaller of the two wins", {1000, 1}, 0, {1, 2}},
        {"percent 0 is none", {0, 0}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.limits);
        rig.m_total = 10 * kGiB;
        rig.m_free = 8 * kGiB;
        std::map<unsigned, std::string> paths;
        paths[1] = rig.plant(1, 100 * M, 4 * 86400 + 60);
        paths[2] = rig.plant(2, 100 * M, 2 * 86400 + 60);
        paths[3] = rig.plant(3, 100 * M, 1 * 86400 + 60);
        rig.disk->check(c.need);
        std::set<unsigned> deleted;
        for (auto& p : paths)
            if (!rig.exists(p.second))
                deleted.insert(p.first);
        EXPECT_EQ(deleted, c.deleted);
    }
}

// canHold refuses a reservation larger than the cache could ever hold. With 10 GiB total: 100
// percent allows 10 GiB but not a byte more, a 100 MiB limit allows exactly 100 MiB, and 50
// percent refuses 6 GiB.
TEST(FileLocalWriteDisk, ReservationsTheCacheCannotHoldAreRefused) {
    const uint64_t M = 1048576;
    struct Case {
        CacheLimits limits;
        long long size;
        bool fits;
    };
    const std::vector<Case> cases = {
        {{0, 100}, static_cast<long long>(10 * kGiB), true},
        {{0, 100}, static_cast<long long>(10 * kGiB) + 1, false},
        {{100, 100}, static_cast<long long>(100 * M), true},
        {{100, 100}, static_cast<long long>(100 * M) + 1, false},
        {{0, 50}, static_cast<long long>(6 * kGiB), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Rig rig(c.limits);
        rig.m_total = 10 * kGiB;
        rig.m_free = 1 * kGiB;
        const std::string f = rig.plant(1, 100, 4 * 86400);
        // diskCheck loads the injected figures, which canHold depends on.
        rig.disk->diskCheck();
        EXPECT_EQ(rig.disk->canHold(c.size), c.fits);
        if (!c.fits) {
            // An impossible order never drives an eviction: with the
            // reserve kept, nothing goes.
            rig.m_free = 3 * kGiB;
            rig.disk->addSize(c.size);
            rig.disk->handleAddSizeMsg();
            EXPECT_TRUE(rig.exists(f));
        }
    }
}

// Free space larger than total space is implausible: the figures count as none, the total reads 0,
// and nothing is evicted even though the file is five days old.
TEST(FileLocalWriteDisk, DiskFiguresAndPeriods) {
    Rig rig;
    // Implausible figures count as none: nothing is evicted.
    const std::string f = rig.plant(1, 100, 5 * 86400);
    rig.m_total = 1 * kGiB;
    rig.m_free = 2 * kGiB;
    rig.disk->check(0);
    EXPECT_EQ(rig.disk->getDiskTotalSize(), 0u);
    EXPECT_TRUE(rig.exists(f));
    rig.m_total = 100 * kGiB;
    rig.m_free = 40 * kGiB;
    rig.disk->diskCheck();
    EXPECT_EQ(rig.disk->getDiskFreeSize(), 40 * kGiB);
    EXPECT_TRUE(rig.disk->isCacheDirExist());
    // An unmeasurable file system keeps the previous figures.
    rig.m_measurable = false;
    rig.m_free = 1;
    rig.disk->diskCheck();
    EXPECT_EQ(rig.disk->getDiskFreeSize(), 40 * kGiB);

    // Periodic check: none in the first cycle, then after more than 59999 ms.
    rig.m_measurable = true;
    rig.m_free = 1 * kGiB;
    // The ticks are unsigned 32-bit values, so t0 + 60000 wraps past zero. The periodic check must
    // still see 60000 ms elapsed; at 59999 ms the stale file stays.
    const uint32_t t0 = 0xfffff000u;  // across the tick wrap
    rig.disk->checkTimer(t0);
    EXPECT_TRUE(rig.exists(f));
    rig.disk->checkTimer(t0 + 59999);
    EXPECT_TRUE(rig.exists(f));
    rig.disk->checkTimer(t0 + 60000);
    EXPECT_FALSE(rig.exists(f));

    // Cached-size scan: at once, then not before two hours.
    rig.plant(2, 500, 0);
    rig.disk->checkGetDispathSize(t0);
    EXPECT_EQ(rig.disk->getDiskDispathSize(), 500u);
    rig.plant(3, 700, 0);
    rig.disk->checkGetDispathSize(t0 + 7199999);
    EXPECT_EQ(rig.disk->getDiskDispathSize(), 500u);
    rig.disk->checkGetDispathSize(t0 + 7200000);
    EXPECT_EQ(rig.disk->getDiskDispathSize(), 1200u);
}

TEST(FileLocalWriteDisk, RealFileSystemFigureIsWhatTheNodeCanUse) {
    // No measure callback is set, so the disk object reads the real file system of the temporary
    // directory.
    TempDir dir;
    FileLocalMgr mgr;
    ASSERT_EQ(mgr.init(dir.path(), 2), 0);
    FileLocalWriteDiskEnv env;
    env.fileMgr = &mgr;
    FileLocalWriteDisk disk(dir.path(), env);
    disk.diskCheck();
    struct statfs64 fs;
    ASSERT_EQ(statfs64(dir.path().c_str(), &fs), 0);
    EXPECT_EQ(disk.getDiskTotalSize(), static_cast<uint64_t>(fs.f_bsize) * fs.f_blocks);
    // Free space moves with other writers; it is the free count with the
    // root reserve (the node runs as root), not the ordinary users' count.
    const uint64_t avail = static_cast<uint64_t>(fs.f_bsize) * fs.f_bavail;
    const uint64_t free = static_cast<uint64_t>(fs.f_bsize) * fs.f_bfree;
    // The root-only reserve is the gap between f_bfree and f_bavail. The 64 MiB margins allow for
    // other writers changing free space between the two readings.
    const uint64_t reserve = free - avail;
    const uint64_t got = disk.getDiskFreeSize();
    EXPECT_LE(got, free + 64 * 1048576ULL);
    EXPECT_GE(got + 64 * 1048576ULL, free);
    // Only checked when the reserve exceeds 128 MiB, so a value above avail + reserve / 2 shows
    // the reserve was counted, beyond the margins.
    if (reserve > 128 * 1048576ULL) {
        EXPECT_GT(got, avail + reserve / 2) << "the reserve counts";
    }
}

// ---------------------------------------------------------------- inventory

TEST(FileLocalWriteDisk, InventoryComesInBatchesOf150) {
    struct Case {
        int files;
        std::vector<size_t> batches;
    };
    const std::vector<Case> cases = {{0, {0}}, {150, {150}}, {151, {150, 1}}, {301, {150, 150, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        Rig rig;
        std::set<std::string> want;
        for (int i = 0; i < c.files; ++i) {
            // File i + 1 is planted with length i. The size check below relies on the first eight
            // characters of resId(seed) parsing as seed in hex, so subtracting 1 gives the
            // expected length.
            rig.plant(static_cast<unsigned>(i + 1), i, 0);
            want.insert(resId(static_cast<unsigned>(i + 1)));
        }
        rig.disk->handleStatAllFile();
        std::vector<size_t> sizes;
        std::set<std::string> seen;
        bool done = false;
        while (!done) {
            std::vector<FileDetail> out;
            rig.disk->getPartialFileInfo(out, done);
            sizes.push_back(out.size());
            for (auto& d : out) {
                seen.insert(d.name);
                EXPECT_EQ(
                    d.size,
                    static_cast<int64_t>(strtoul(d.name.substr(0, 8).c_str(), nullptr, 16)) - 1);
            }
            // Stops the loop if done is never set, rather than spinning forever.
            ASSERT_LE(sizes.size(), 10u);
        }
        EXPECT_EQ(sizes, c.batches);
        EXPECT_EQ(seen, want);
    }
}

// A partially written file is listed with its header plus the 1000 data bytes. A non-hex name
// inside a hex prefix directory is listed. A valid id under the non-hex "zz" directory and a file
// at the top level are not.
TEST(FileLocalWriteDisk, InventoryListsPartialAndOddFilesInHexDirectoriesOnly) {
    Rig rig;
    WriteDiskReq r = rig.block(1, 1, 0, 1000, 5000);
    rig.disk->addWriteDataMsg(r);
    rig.disk->handleWriteDataMsg();
    rig.plantFile(resId(1).substr(0, 2), "x.tmp", 5, 0);
    rig.plantFile("zz", resId(2), 5, 0);
    cachetest::writeWhole(rig.m_dir.path() + "/" + resId(3), "top");
    rig.disk->handleStatAllFile();
    std::vector<FileDetail> out;
    bool done = false;
    rig.disk->getPartialFileInfo(out, done);
    EXPECT_TRUE(done);
    std::map<std::string, int64_t> got;
    for (auto& d : out)
        got[d.name] = d.size;
    // headerBytes rebuilds the header the write path puts in front of the data, for the same id,
    // sha and file size.
    const int64_t head =
        static_cast<int64_t>(cachetest::headerBytes(resId(1), digest('a'), 5000).size());
    EXPECT_EQ(got, (std::map<std::string, int64_t>{{resId(1), head + 1000}, {"x.tmp", 5}}));
}

}  // namespace
}  // namespace zel_ru2d

namespace zel_ru2d {
namespace {

// Producers on another thread while the disk-write thread runs: every task
// completes exactly once with its bytes intact, a task failed half-way
// leaves no file, and the figures are read meanwhile.
TEST(FileLocalWriteDiskThreads, ProducersAndTheThreadMeetOnlyThroughTheQueues) {
    // Eight tasks of seven blocks each, the last of 17 bytes. Task 5 is failed after three blocks
    // with clearWriteMsg and delFile. The test waits for seven notes, then checks each surviving
    // file's bytes and that it completed once.
    TempDir dir;
    FileLocalMgr mgr;
    ASSERT_EQ(mgr.init(dir.path(), 2), 0);
    std::mutex mutex;
    std::map<uint32_t, std::vector<int32_t>> notes;
    FileLocalWriteDiskEnv env;
    env.fileMgr = &mgr;
    env.writeResult = [&](std::pair<uint32_t, int32_t> r) {
        std::lock_guard<std::mutex> lock(mutex);
        notes[r.first].push_back(r.second);
    };
    env.measure = [](const std::string&, uint64_t& t, uint64_t& f) {
        t = 100 * kGiB;
        f = 50 * kGiB;
        return true;
    };
    FileLocalWriteDisk disk(dir.path(), env);
    ASSERT_TRUE(disk.startThread());
    const long long size = 6 * kBlock + 17;
    std::atomic<bool> stop{false};
    // Reads the figures and the running set in a tight loop while the producer and the disk thread
    // work, until stop is set.
    std::thread reader([&] {
        while (!stop.load()) {
            (void)disk.getDiskFreeSize();
            (void)disk.getDiskDispathSize();
            (void)disk.isRunningRes(resId(1));
        }
    });
    std::thread producer([&] {
        for (uint32_t task = 1; task <= 8; ++task) {
            // Each task is marked running and its full size reserved with addSize before its
            // blocks are queued, then unmarked after them.
            disk.addRunningRes(resId(task));
            disk.addSize(size);
            for (long long off = 0; off < size; off += kBlock) {
                // Fails task 5 mid-stream the same way the protocol thread would, so none of its
                // queued blocks may complete it or rebuild its file.
                if (task == 5 && off == 3 * kBlock) {
                    disk.clearWriteMsg(task);
                    mgr.delFile(resId(task));
                    break;
                }
                WriteDiskReq r = blockOf(task, task, off, std::min(kBlock, size - off), size, 'c');
                EXPECT_EQ(disk.addWriteDataMsg(r), 0);
            }
            disk.removeRunningRes(resId(task));
        }
    });
    producer.join();
    // Seven notes means every task but the failed one has reported; task 5 must never appear.
    ASSERT_TRUE(support::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return notes.size() == 7;
    }));
    stop = true;
    reader.join();
    disk.stopThread();
    for (uint32_t task = 1; task <= 8; ++task) {
        SCOPED_TRACE(task);
        if (task == 5) {
            EXPECT_EQ(notes.count(task), 0u);
            EXPECT_FALSE(mgr.isFileExist(resId(task)));
            continue;
        }
        // Exactly one note of 0: a task is never reported twice, even with the blocks spread over
        // many cycles of the thread.
        EXPECT_EQ(notes[task], std::vector<int32_t>{0});
        std::string got(static_cast<size_t>(size), '\0');
        unsigned ms = 0;
        EXPECT_EQ(mgr.readData(resId(task), &got[0], size, 0, ms), size);
        EXPECT_EQ(got, dataOf(task, 0, size));
    }
}

}  // namespace
}  // namespace zel_ru2d
