// The download task table and its tasks, driven with fakes for the HTTP
// pool and the dispatcher and a write queue that writes real cache files
// in a temporary directory (the results are handed back the way the
// protocol thread delivers the disk-write thread's results).

#include "cache/task/task_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/utils.h"
#include "cache/file_local_mgr.h"
#include "cache/file_local_test_util.h"
#include "core/server_config.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {
namespace {

using cachetest::dataOf;
using cachetest::TempDir;

struct Answer {
    bool v2;
    uint64_t srcTaskId;
    std::string resId;
    int ret;
    std::string msg;
};

class FakeAnswer : public ITaskAnswer {
public:
    int sendDownloadUpdateReq(const std::string& resId, int ret, const std::string& msg) override {
        answers.push_back({false, 0, resId, ret, msg});
        return 1;
    }
    int sendDownloadUpdateReqV2(uint64_t id,
                                const std::string& resId,
                                int ret,
                                const std::string& msg) override {
        answers.push_back({true, id, resId, ret, msg});
        return 1;
    }
    std::vector<Answer> answers;
};

struct Range {
    uint32_t taskId;
    uint64_t start, end;
    std::string url;
};

class FakeDownloader : public ITaskDownloader {
public:
    bool isIdle() override { return busy < links; }
    int startRangeDownload(uint32_t taskId,
                           uint64_t start,
                           uint64_t end,
                           const std::string& url,
                           const std::string&,
                           uint32_t) override {
        started.push_back({taskId, start, end, url});
        ++busy;
        return 1;
    }
    void cleanHttpTask(uint32_t taskId) override {
        cleaned.push_back(taskId);
        if (busy > 0)
            --busy;
    }
    uint32_t links = 1;
    uint32_t busy = 0;
    std::vector<Range> started;
    std::vector<uint32_t> cleaned;
};

// Writes each block at once through the file cache and keeps the result as
// the disk-write thread would report it; deliver() hands them over. Like the
// disk-write thread it hands back a written block's buffer for the next
// block, here the one before last, still holding its old bytes: a task that
// appended to them would corrupt its file.
class SyncWriteQueue : public ITaskWriteQueue {
public:
    explicit SyncWriteQueue(FileLocalMgr* files) : m_files(files) {}
    int addWriteDataMsg(const std::string& resId,
                        const std::string& sha,
                        std::string& block,
                        int64_t offset,
                        int64_t fileSize,
                        uint32_t taskId) override {
        std::string data = std::move(block);
        block = std::move(m_written);
        const int64_t len = static_cast<int64_t>(data.size());
        blocks.push_back({offset, len});
        buffers.push_back(data.data());
        int queued = 0;
        if (refuse) {
            queued = -20056;
        } else {
            long long r = m_files->writeData(resId, data.data(), len, offset, fileSize, sha);
            if (failWrites != 0)
                r = failWrites;
            if (r != len) {
                results.push_back({taskId, static_cast<int>(r)});
                m_files->delFile(resId);
            } else if (offset + len == fileSize) {
                results.push_back({taskId, 0});
            }
        }
        m_written = std::move(data);
        return queued;
    }
    int clearWriteMsg(uint32_t taskId) override {
        cleared.push_back(taskId);
        return 0;
    }
    void addSize(int64_t size) override { reserved.push_back(size); }
    bool canHold(int64_t size) override { return holdLimit < 0 || size <= holdLimit; }
    void deliver(TaskMgr& mgr) {
        auto pending = std::move(results);
        results.clear();
        for (auto& r : pending) {
            if (r.second == 0)
                mgr.diskResults()->onSuccess(r.first);
            else
                mgr.diskResults()->onError(r.first, r.second);
        }
    }
    bool refuse = false;
    int failWrites = 0;
    int64_t holdLimit = -1;  // -1: the storage limits hold anything
    std::vector<std::pair<int64_t, int64_t>> blocks;
    std::vector<const char*> buffers;  // where each block's bytes were
    std::vector<std::pair<uint32_t, int>> results;
    std::vector<uint32_t> cleared;
    std::vector<int64_t> reserved;

private:
    FileLocalMgr* m_files;
    std::string m_written;  // the last block, handed back at the next one
};

const char kUrl[] = "http://10.0.0.1:8080/f.bin";

class TaskMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        StatsMgr::create();
        ASSERT_EQ(0, files.init(dir.path(), 2));
        config.initConfigs();
        env.files = &files;
        env.downloader = &http;
        env.writeQueue = &disk;
        env.answer = &answer;
        env.config = &config;
        mgr.reset(new TaskMgr(env));
    }
    void TearDown() override {
        mgr.reset();
        Utils::setTickOffset(0);
        StatsMgr::release();
    }
    void order(const std::string& resId,
               uint64_t size,
               const std::string& proto = "DownloadFileReq",
               uint64_t src = 0,
               const std::string& url = kUrl,
               uint64_t start = 0) {
        mgr->addTask(proto, src, 0, 0, resId, start, size - 1, size, sha, "movie.mp4", url, "",
                     false);
    }
    // Feeds `size` bytes of resource `seed` to the task in pieces of `piece`.
    int64_t feed(uint32_t taskId, unsigned seed, uint64_t size, uint64_t piece, uint64_t from = 0) {
        int64_t r = 0;
        for (uint64_t off = from; off < size; off += piece) {
            const uint64_t n = std::min(piece, size - off);
            const std::string bytes = dataOf(seed, off, n);
            r = mgr->onData(taskId, reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(n), off);
            if (r != static_cast<int64_t>(n))
                return r;
        }
        return r;
    }
    uint64_t stat(uint32_t id) { return StatsMgr::instance()->getPeerStat(id); }
    int errors(int code) {
        auto m = StatsMgr::instance()->getErrorCodes();
        return m.count(code) ? static_cast<int>(m[code]) : 0;
    }

    TempDir dir;
    FileLocalMgr files;
    ServerConfig config;
    FakeAnswer answer;
    FakeDownloader http;
    SyncWriteQueue disk{&files};
    TaskEnv env;
    std::unique_ptr<TaskMgr> mgr;
    const std::string sha = cachetest::digest('a');
};

TEST_F(TaskMgrTest, DownloadLandsInTheCacheByteForByteAndAnswersSuccess) {
    struct Case {
        const char* proto;
        uint64_t src;
        uint64_t size;
        uint64_t piece;
        size_t blocks;
    };
    const Case cases[] = {
        {"DownloadFileReq", 0, 300000, 65536, 3},     // last block 37856 at 262144
        {"DownloadFileReqV2", 77, 262144, 65536, 2},  // two full blocks, no short one
        {"DownloadFileReqV2", 78, 1000, 7, 1},        // tiny pieces, one short block
        {"DownloadFileReq", 0, 131073, 131073, 2},    // a piece longer than a block
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string id = cachetest::resId(seed);
        disk.blocks.clear();
        answer.answers.clear();
        order(id, c.size, c.proto, c.src);
        ASSERT_EQ(1u, mgr->taskCount());
        const uint32_t taskId = mgr->nextTaskId() - 1;
        ASSERT_EQ(taskId, http.started.back().taskId);
        EXPECT_EQ(c.size - 1, http.started.back().end);
        EXPECT_GT(feed(taskId, seed, c.size, c.piece), 0);
        EXPECT_EQ(c.blocks, disk.blocks.size());
        if (c.size == 300000) {
            EXPECT_EQ((std::pair<int64_t, int64_t>(262144, 37856)), disk.blocks.back());
        }
        EXPECT_TRUE(answer.answers.empty()) << "no answer before the disk reports the last byte";
        disk.deliver(*mgr);
        ASSERT_EQ(1u, answer.answers.size());
        EXPECT_EQ(std::string(c.proto) == "DownloadFileReqV2", answer.answers[0].v2);
        EXPECT_EQ(c.src, answer.answers[0].srcTaskId);
        EXPECT_EQ(0, answer.answers[0].ret);
        EXPECT_EQ("download success", answer.answers[0].msg);
        EXPECT_EQ(0u, mgr->taskCount());
        EXPECT_TRUE(files.checkFile(id, sha, static_cast<long long>(c.size)));
        std::string back(c.size, '\0');
        unsigned int ms = 0;
        EXPECT_EQ(static_cast<long long>(c.size),
                  files.readData(id, &back[0], static_cast<long long>(c.size), 0, ms));
        EXPECT_TRUE(back == dataOf(seed, 0, c.size));
        // The ended task's request is cancelled so the pool is free.
        EXPECT_EQ(taskId, http.cleaned.back());
        EXPECT_EQ(0u, http.busy);
        ++seed;
    }
    EXPECT_EQ(4u, stat(PS_DOWN_TASK_SUCCESS_CNT));
    EXPECT_EQ(4u, stat(PS_DOWN_TASK_TOTAL_CNT));
}

TEST_F(TaskMgrTest, BlocksLeaveWithoutACopyAndTheBufferHandedBackIsFilledNext) {
    const std::string id = cachetest::resId(9);
    const uint64_t size = 5 * Task::kBufferSize + 100;
    order(id, size);
    const uint32_t taskId = mgr->nextTaskId() - 1;
    EXPECT_GT(feed(taskId, 9, size, 40000), 0);
    // Block k's bytes are where the task gathered them, in the buffer the
    // queue gave back for block k-2: no block was copied or allocated anew
    // once two were in flight.
    ASSERT_EQ(6u, disk.buffers.size());
    for (size_t k = 2; k < disk.buffers.size(); ++k)
        EXPECT_EQ(disk.buffers[k - 2], disk.buffers[k]) << k;
    disk.deliver(*mgr);
    EXPECT_TRUE(files.checkFile(id, sha, static_cast<long long>(size)));
    std::string back(size, '\0');
    unsigned int ms = 0;
    ASSERT_EQ(static_cast<long long>(size),
              files.readData(id, &back[0], static_cast<long long>(size), 0, ms));
    EXPECT_TRUE(back == dataOf(9, 0, size));
}

TEST_F(TaskMgrTest, AdmissionTable) {
    const std::string a = cachetest::resId(1), b = cachetest::resId(2), c = cachetest::resId(3);
    // A complete file with the same digest is answered at once.
    order(c, 1000);
    feed(1, 3, 1000, 1000);
    disk.deliver(*mgr);
    answer.answers.clear();
    disk.reserved.clear();
    order(c, 1000, "DownloadFileReqV2", 9);
    ASSERT_EQ(1u, answer.answers.size());
    EXPECT_TRUE(answer.answers[0].v2);
    EXPECT_EQ(9u, answer.answers[0].srcTaskId);
    EXPECT_EQ(0, answer.answers[0].ret);
    EXPECT_EQ("downTask file exist and check fine", answer.answers[0].msg);
    EXPECT_EQ(0u, mgr->taskCount());
    EXPECT_TRUE(disk.reserved.empty()) << "no space reserved for a cached file";
    EXPECT_EQ(1, errors(-20055));

    // One task fills the default table; a duplicate is counted, unanswered.
    answer.answers.clear();
    order(a, 5000);
    order(a, 5000);
    EXPECT_TRUE(answer.answers.empty());
    EXPECT_EQ(1, errors(-20051));
    EXPECT_EQ(1u, mgr->taskCount());
    EXPECT_EQ(std::vector<int64_t>{5000}, disk.reserved);
    // Another resource is refused with the table's size in the text.
    order(b, 5000, "DownloadFileReq");
    ASSERT_EQ(1u, answer.answers.size());
    EXPECT_FALSE(answer.answers[0].v2);
    EXPECT_EQ(1, answer.answers[0].ret);
    EXPECT_EQ("download task greater than 1", answer.answers[0].msg);
    EXPECT_EQ(1, errors(-20052));

    // Setting 162 = 0 refuses everything not cached.
    config.setConfig(ServerConfig::KEY_HTTP_DOWNLOAD_MAX_TASK, 0);
    answer.answers.clear();
    order(b, 5000, "DownloadFileReqV2", 5);
    ASSERT_EQ(1u, answer.answers.size());
    EXPECT_EQ("download task greater than 0", answer.answers[0].msg);
    EXPECT_EQ(5u, answer.answers[0].srcTaskId);

    // Setting 162 = 2: a second task waits while the one link is busy,
    // and starts once the first ends.
    config.setConfig(ServerConfig::KEY_HTTP_DOWNLOAD_MAX_TASK, 2);
    answer.answers.clear();
    order(b, 5000);
    EXPECT_EQ(2u, mgr->taskCount());
    EXPECT_TRUE(answer.answers.empty());
    const size_t startedBefore = http.started.size();
    EXPECT_EQ(-20050, mgr->onSuccess(999));
    EXPECT_EQ(0, mgr->onError(2, -20054));
    EXPECT_EQ(startedBefore + 1, http.started.size());
    EXPECT_EQ(b, std::string(mgr->task(3)->getResId()));
    EXPECT_TRUE(mgr->task(3)->isStart());
}

TEST_F(TaskMgrTest, OrdersWithUnsafeUrlsOrIdsAreRefusedWithoutATask) {
    const struct {
        std::string resId;
        std::string url;
    } cases[] = {
        {cachetest::resId(1), "https://10.0.0.1/f.bin"},
        {cachetest::resId(2), "http://user:secret@evil.example@10.0.0.1/f.bin"},
        {cachetest::resId(3), "ftp://10.0.0.1/f.bin"},
        {cachetest::resId(4), "file:///etc/passwd"},
        {"../../etc/passwd", kUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        answer.answers.clear();
        mgr->addTask("DownloadFileReq", 0, 0, 0, c.resId, 0, 9, 10, sha, "n", c.url, "", false);
        EXPECT_EQ(0u, mgr->taskCount());
        EXPECT_TRUE(http.started.empty());
        ASSERT_EQ(1u, answer.answers.size());
        EXPECT_EQ(1, answer.answers[0].ret);
        EXPECT_EQ("download failed errcode:-20054", answer.answers[0].msg);
    }
}

// The user information travels with the URL to the HTTP channel, which turns it into the
// request's credentials.
TEST_F(TaskMgrTest, AnOrderWithCredentialsInItsUrlIsFetchedWithThem) {
    const std::string url = "http://user:secret@10.0.0.1/f.bin";
    mgr->addTask("DownloadFileReq", 0, 0, 0, cachetest::resId(6), 0, 9, 10, sha, "n", url, "",
                 false);
    EXPECT_EQ(1u, mgr->taskCount());
    EXPECT_TRUE(answer.answers.empty());
    ASSERT_EQ(1u, http.started.size());
    EXPECT_EQ(url, http.started[0].url);
}

TEST_F(TaskMgrTest, UrlsWithBytesAbove126AreFetchedAndControlBytesStillRefused) {
    const struct {
        std::string url;
        bool taken;
    } cases[] = {
        {"http://10.0.0.1/\xe8\xa7\x86\xe9\xa2\x91.mp4", true},
        {"http://10.0.0.1/f.bin?name=\x80\xff", true},
        {"http://10.0.0.1/f.bin\r\nX-Injected: 1", false},
        {"http://10.0.0.1/a b.bin", false},
        {"http://10.0.0.1/f\x01.bin", false},
        {"http://10.0.0.1/f\x7f.bin", false},
    };
    unsigned n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        answer.answers.clear();
        const size_t before = mgr->taskCount();
        mgr->addTask("DownloadFileReq", 0, 0, 0, cachetest::resId(n++), 0, 9, 10, sha, "n", c.url,
                     "", false);
        if (c.taken) {
            // Taken: a task, or (one task at a time) the full table's answer.
            if (mgr->taskCount() == before) {
                ASSERT_EQ(1u, answer.answers.size());
                EXPECT_EQ("download task greater than 1", answer.answers[0].msg);
            } else {
                EXPECT_TRUE(answer.answers.empty());
            }
        } else {
            EXPECT_EQ(before, mgr->taskCount());
            ASSERT_EQ(1u, answer.answers.size());
            EXPECT_EQ("download failed errcode:-20054", answer.answers[0].msg);
        }
    }
}

TEST_F(TaskMgrTest, AnOrderTheStorageLimitsCannotHoldFailsBeforeAnythingIsReserved) {
    disk.holdLimit = 1048576;
    const std::string big = cachetest::resId(30);
    mgr->addTask("DownloadFileReq", 0, 0, 0, big, 0, 3 * 1048576 - 1, 3 * 1048576, sha, "n", kUrl,
                 "", false);
    EXPECT_EQ(0u, mgr->taskCount());
    EXPECT_TRUE(disk.reserved.empty()) << "nothing may be evicted for it";
    EXPECT_TRUE(http.started.empty());
    ASSERT_EQ(1u, answer.answers.size());
    EXPECT_EQ(1, answer.answers[0].ret);
    // One that fits is taken; a second that fits alone but not beside the
    // running one is refused too.
    answer.answers.clear();
    mgr->addTask("DownloadFileReq", 0, 0, 0, cachetest::resId(31), 0, 699999, 700000, sha, "n",
                 kUrl, "", false);
    EXPECT_EQ(1u, mgr->taskCount());
    EXPECT_EQ(disk.reserved, (std::vector<int64_t>{700000}));
    EXPECT_TRUE(answer.answers.empty());
    mgr->addTask("DownloadFileReq", 0, 0, 0, cachetest::resId(32), 0, 399999, 400000, sha, "n",
                 kUrl, "", false);
    EXPECT_EQ(1u, mgr->taskCount());
    ASSERT_EQ(1u, answer.answers.size());
    EXPECT_EQ("download failed errcode:-20054", answer.answers[0].msg);
}

TEST_F(TaskMgrTest, FailureTable) {
    const std::string id = cachetest::resId(7);
    const uint64_t size = 300000;
    auto check = [&](const char* name, int code) {
        SCOPED_TRACE(name);
        ASSERT_EQ(1u, answer.answers.size());
        EXPECT_EQ(1, answer.answers[0].ret);
        EXPECT_EQ("download failed errcode:" + std::to_string(code), answer.answers[0].msg);
        EXPECT_EQ(0u, mgr->taskCount());
        EXPECT_FALSE(files.isFileExist(id)) << "the cache file is removed";
        EXPECT_FALSE(disk.cleared.empty()) << "queued blocks are dropped";
        EXPECT_EQ(0u, http.busy) << "the request is cancelled";
        answer.answers.clear();
        disk.cleared.clear();
        disk.results.clear();
    };
    // Wrong start: the first piece is not at 0.
    order(id, size);
    EXPECT_EQ(-20057, feed(mgr->nextTaskId() - 1, 7, size, 65536, 100));
    check("wrong start", -20057);
    // Repeated bytes after a good piece.
    order(id, size);
    feed(mgr->nextTaskId() - 1, 7, 140000, 140000);
    EXPECT_EQ(-20057, feed(mgr->nextTaskId() - 1, 7, 200000, 1000, 139000));
    check("repeat", -20057);
    // HTTP failure (404, cut body): the channel reports -20054.
    order(id, size);
    feed(mgr->nextTaskId() - 1, 7, 200000, 65536);
    EXPECT_EQ(0, mgr->onError(mgr->nextTaskId() - 1, -20054));
    check("http failure", -20054);
    // Write queue full.
    order(id, size);
    disk.refuse = true;
    EXPECT_EQ(-20056, feed(mgr->nextTaskId() - 1, 7, size, 65536));
    disk.refuse = false;
    check("queue full", -20056);
    // Disk write error, reported by the disk-write thread.
    order(id, size);
    disk.failWrites = -20008;
    feed(mgr->nextTaskId() - 1, 7, size, 65536);
    disk.failWrites = 0;
    disk.deliver(*mgr);
    check("disk error", -20008);
    EXPECT_EQ(2, errors(-20054)) << "the HTTP and the disk failure, each through onError";
    // Late results for a removed task change nothing.
    EXPECT_EQ(-20050, mgr->onSuccess(mgr->nextTaskId() - 1));
    EXPECT_EQ(-20050, mgr->onError(mgr->nextTaskId() - 1, -20054));
    const uint64_t before = stat(PS_DOWN_TASK_TOTAL_SIZE);
    EXPECT_EQ(-20050, mgr->onData(12345u, "abc", 3LL, 0LL));
    EXPECT_EQ(before + 3, stat(PS_DOWN_TASK_TOTAL_SIZE));
    EXPECT_TRUE(answer.answers.empty());
}

TEST_F(TaskMgrTest, TimeOutCountsFromCreationNotStart) {
    config.setConfig(ServerConfig::KEY_DOWNLOAD_TASK_TIMEOUT, 2);
    http.links = 0;  // the task never gets a connection
    const std::string id = cachetest::resId(9);
    order(id, 1000);
    ASSERT_EQ(1u, mgr->taskCount());
    EXPECT_FALSE(mgr->task(1)->isStart());
    // The test's own run time adds to the moved clock, so stay clear of the edge.
    Utils::setTickOffset(1500);
    mgr->onTimeout(1, 0);
    EXPECT_EQ(1u, mgr->taskCount()) << "younger than the limit";
    Utils::setTickOffset(2001);
    mgr->onTimeout(2, 0);
    EXPECT_EQ(0u, mgr->taskCount());
    ASSERT_EQ(1u, answer.answers.size());
    EXPECT_EQ("download failed errcode:-20053", answer.answers[0].msg);
    EXPECT_EQ(0, errors(-20053)) << "a time-out bumps no error code";
}

TEST_F(TaskMgrTest, TransferLogLineEscapesTheFileName) {
    struct Case {
        std::string name;
        std::string field;
    };
    const Case cases[] = {
        {"movie.mp4", "movie.mp4"},
        {"a,b.mp4", "a%2Cb.mp4"},
        {"x\ny\r.mp4", "x%0Ay%0D.mp4"},
        {"100%.mp4", "100%25.mp4"},
    };
    const std::string id = cachetest::resId(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        StatsMgr::instance()->takeUniLogs();
        mgr->addTask("DownloadFileReq", 0, 0, 0, id, 0, 262143, 262144, sha, c.name, kUrl, "",
                     false);
        const uint32_t taskId = mgr->nextTaskId() - 1;
        feed(taskId, 4, 262144, 65536);
        disk.deliver(*mgr);
        auto logs = StatsMgr::instance()->takeUniLogs();
        ASSERT_EQ(1u, logs.size());
        const std::string& got = logs.front();
        // Exactly seven fields.
        EXPECT_EQ(6, std::count(got.begin(), got.end(), ',')) << got;
        EXPECT_EQ(std::string::npos, got.find('\n'));
        EXPECT_EQ(0u, got.find(id + "," + c.field + ",262144,0,262143,")) << got;
        EXPECT_EQ(",2", got.substr(got.size() - 2));
        files.delFile(id);
    }
}

TEST(TaskTest, TransferLogSpeedFromReceivedBytes) {
    StatsMgr::create();
    TempDir dir;
    FileLocalMgr files;
    ASSERT_EQ(0, files.init(dir.path(), 2));
    SyncWriteQueue disk(&files);
    FakeDownloader http;
    TaskEnv env;
    env.files = &files;
    env.writeQueue = &disk;
    env.downloader = &http;
    TagTaskInfo info;
    info.protocol = "DownloadFileReq";
    info.resId = cachetest::resId(5);
    info.fileName = "movie.mp4";
    info.rangeEnd = 262143;
    info.fileSize = 262144;
    info.fileSha = cachetest::digest('b');
    {
        Task task(1, info, env);
        // The task reads the clock itself; on a busy machine the tick may
        // move while it starts, so the start lies between these two.
        const uint32_t before = Utils::getTickCount();
        task.start();
        const uint32_t start = Utils::getTickCount();
        const std::string bytes = dataOf(5, 0, 262144);
        EXPECT_EQ(262144, task.onData(bytes.data(), 262144, 0));
        EXPECT_EQ(0u, task.speed()) << "no short last block, no speed line";
        // Two full blocks, 2000 ms after `start`: 128 KB/s, or a little
        // less when the task's own start tick came before `start`.
        const std::string line = task.uniLogLine(start + 2000);
        const std::string head = info.resId + ",movie.mp4,262144,0,262143,";
        ASSERT_EQ(0u, line.find(head)) << line;
        ASSERT_EQ(",2", line.substr(line.size() - 2)) << line;
        const unsigned long speed = std::stoul(line.substr(head.size()));
        EXPECT_LE(speed, 128u) << line;
        EXPECT_GE(speed, 256u * 1000 / (2000 + (start - before))) << line;
        // A zero-length piece at the expected offset changes nothing.
        EXPECT_EQ(0, task.onData(bytes.data(), 0, 262144));
    }
    StatsMgr::release();
}

// A file left by a crash mid-download (perhaps of other bytes) never
// becomes part of a file reported complete: the new task starts from an
// empty file.
TEST_F(TaskMgrTest, PartialFileFromAnEarlierRunIsNotReused) {
    const std::string id = cachetest::resId(11);
    const uint64_t size = 400000;
    // The leftover: the first 262144 bytes of other content, same digest text.
    const std::string stale = dataOf(99, 0, 262144);
    ASSERT_EQ(262144, files.writeData(id, stale.data(), 262144, 0, size, sha));
    order(id, size);
    feed(mgr->nextTaskId() - 1, 11, size, 65536);
    disk.deliver(*mgr);
    ASSERT_EQ(1u, answer.answers.size());
    EXPECT_EQ(0, answer.answers[0].ret);
    std::string back(size, '\0');
    unsigned int ms = 0;
    ASSERT_EQ(static_cast<long long>(size), files.readData(id, &back[0], size, 0, ms));
    EXPECT_TRUE(back == dataOf(11, 0, size));
}

TEST_F(TaskMgrTest, ShutdownWritesLinesButSendsNoAnswers) {
    config.setConfig(ServerConfig::KEY_HTTP_DOWNLOAD_MAX_TASK, 3);
    order(cachetest::resId(1), 100);
    order(cachetest::resId(2), 100);
    StatsMgr::instance()->takeUniLogs();
    mgr.reset();
    EXPECT_TRUE(answer.answers.empty());
    EXPECT_EQ(2u, StatsMgr::instance()->takeUniLogs().size());
}

}  // namespace
}  // namespace zel_ru2d
