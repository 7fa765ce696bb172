// The dispatcher's orders as the protocol handler carries them out: download
// orders become tasks (or immediate answers), delete orders are done at once
// or handed to the disk-write thread, the inventory goes out in batches. The
// dispatcher client has no address, so every answer waits in its short-link
// queue, where the test reads it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <thread>

#include "base/inbox.h"
#include "cache/distribution/distribution_link.h"
#include "cache/distribution/distribution_mgr.h"
#include "cache/distribution/distribution_protocol_handler.h"
#include "cache/file_local_mgr.h"
#include "cache/file_local_test_util.h"
#include "cache/file_local_write_disk.h"
#include "cache/task/task_mgr.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "net/timer_pool.h"
#include "protocol/node/distribution_protocol.h"
#include "stats/store/stats_mgr.h"
#include "support/messages.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using cachetest::TempDir;

std::string frameOf(BaseMsg& msg) {
    msg.encode();
    const support::Bytes f = support::frame(msg);
    return std::string(f.begin(), f.end());
}

class FakeDownloader : public ITaskDownloader {
public:
    bool isIdle() override { return true; }
    int startRangeDownload(uint32_t taskId,
                           uint64_t,
                           uint64_t,
                           const std::string&,
                           const std::string&,
                           uint32_t) override {
        started.push_back(taskId);
        return 1;
    }
    void cleanHttpTask(uint32_t) override {}
    std::vector<uint32_t> started;
};

class FakeDisk : public IDistributionDiskOrders {
public:
    int addDeleteFileMsg(DeleteFileReqV2& req) override {
        deletes.push_back(req);
        return 0;
    }
    // Answers at once, on the caller's thread; or, deferred, when the test
    // says the walk is done.
    void requestInventory(InventoryAnswer answer) override {
        ++scans;
        if (deferred) {
            pending.push_back(std::move(answer));
            return;
        }
        answer(batches());
    }
    void finishWalk() {
        ASSERT_FALSE(pending.empty());
        InventoryAnswer answer = std::move(pending.front());
        pending.erase(pending.begin());
        answer(batches());
    }
    std::vector<std::vector<SingleReportFileInfoReq>> batches() const {
        std::vector<std::vector<SingleReportFileInfoReq>> out(1);
        for (const auto& r : inventory) {
            if (out.back().size() == 150)
                out.emplace_back();
            out.back().push_back(r);
        }
        return out;
    }
    std::vector<DeleteFileReqV2> deletes;
    std::vector<SingleReportFileInfoReq> inventory;
    int scans = 0;
    bool deferred = false;
    std::vector<InventoryAnswer> pending;
};

class DistributionOrders : public ::testing::Test {
protected:
    void SetUp() override {
        TimerPool::createInstance();
        ConfigMgr::create();
        StatsMgr::create();
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(0x554433221100ull);
        ASSERT_EQ(0, files.init(dir.path(), 2));
        mgr.reset(new DistributionMgr());
        mgr->init();
        answer.reset(new DistributionTaskAnswer(mgr.get()));
        TaskEnv env;
        env.files = &files;
        env.downloader = &http;
        env.answer = answer.get();
        env.config = ConfigMgr::instance()->getServerConfig();
        tasks.reset(new TaskMgr(env));
        mgr->getProtocolHandler()->setOrderTargets(tasks.get(), &files, &disk);
    }
    void TearDown() override {
        tasks.reset();
        mgr.reset();
        SdkInfo::release();
        StatsMgr::release();
        ConfigMgr::release();
        TimerPool::releaseInstance();
    }
    void deliver(BaseMsg& msg) {
        const std::string f = frameOf(msg);
        mgr->getProtocolHandler()->handle(f.data(), static_cast<uint32_t>(f.size()), 0,
                                          mgr->getLink()->getTcpLink(), 55);
    }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        std::string f;
        while (mgr->getShortLinkHepler()->getMessage(f))
            out.push_back(f);
        return out;
    }
    static uint16_t cmdOf(const std::string& f) {
        return static_cast<uint16_t>((static_cast<uint8_t>(f[7]) << 8) |
                                     static_cast<uint8_t>(f[8]));
    }
    template <class Msg>
    static Msg decoded(const std::string& frame) {
        Msg m;
        EXPECT_EQ(0, m.decode(reinterpret_cast<const unsigned char*>(frame.data()),
                              static_cast<int>(frame.size())));
        return m;
    }
    static SingleDownloadFileReq file(unsigned n) {
        SingleDownloadFileReq f;
        f.resId = cachetest::resId(n);
        f.fileSize = 1000;
        f.rangeEnd = 999;
        f.fileSha = cachetest::digest('c');
        f.fileName = "f" + std::to_string(n);
        f.url = "http://10.0.0.1/f" + std::to_string(n);
        return f;
    }

    TempDir dir;
    FileLocalMgr files;
    FakeDownloader http;
    FakeDisk disk;
    std::unique_ptr<DistributionMgr> mgr;
    std::unique_ptr<DistributionTaskAnswer> answer;
    std::unique_ptr<TaskMgr> tasks;
};

TEST_F(DistributionOrders, DownloadOrderOfTwoFilesWithOneTaskSlot) {
    DownloadFileReq order;
    order.reqId = 4;
    order.files = {file(1), file(2)};
    deliver(order);
    ASSERT_EQ(1u, tasks->taskCount());
    const Task* t = tasks->task(1);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("DownloadFileReq", t->info().protocol);
    EXPECT_EQ(0u, t->info().srcTaskId);
    EXPECT_EQ(cachetest::resId(1), t->info().resId);
    EXPECT_EQ(std::vector<uint32_t>{1}, http.started);
    EXPECT_EQ(55u, mgr->getLastStamp());
    auto out = drain();
    ASSERT_EQ(1u, out.size());
    ASSERT_EQ(DownloadUpdateReq::kCommand, cmdOf(out[0]));
    auto rsp = decoded<DownloadUpdateReq>(out[0]);
    ASSERT_EQ(1u, rsp.files.size());
    EXPECT_EQ(cachetest::resId(2), rsp.files[0].resId);
    EXPECT_EQ(SingleDownUpdateReq::kFailed, rsp.files[0].retCode);
    EXPECT_EQ("download task greater than 1", rsp.files[0].msg);

    // With two slots both files of a V2 order become tasks carrying the
    // order's id.
    ConfigMgr::instance()->getServerConfig()->setConfig(ServerConfig::KEY_HTTP_DOWNLOAD_MAX_TASK,
                                                        3);
    DownloadFileReqV2 v2;
    v2.taskId = 0x1122334455ull;
    v2.files = {file(3), file(1), file(4)};  // file 1 is already a task: ignored
    deliver(v2);
    EXPECT_EQ(3u, tasks->taskCount());
    EXPECT_EQ("DownloadFileReqV2", tasks->task(2)->info().protocol);
    EXPECT_EQ(0x1122334455ull, tasks->task(2)->info().srcTaskId);
    EXPECT_EQ(cachetest::resId(4), tasks->task(3)->info().resId);
    EXPECT_TRUE(drain().empty()) << "a duplicate gets no answer";

    // A V2 task answers with the V2 message and the order's id.
    tasks->onError(2, -20054);
    out = drain();
    ASSERT_EQ(1u, out.size());
    ASSERT_EQ(DownloadUpdateReqV2::kCommand, cmdOf(out[0]));
    auto rsp2 = decoded<DownloadUpdateReqV2>(out[0]);
    EXPECT_EQ(0x1122334455ull, rsp2.taskId);
    ASSERT_EQ(1u, rsp2.files.size());
    EXPECT_EQ("download failed errcode:-20054", rsp2.files[0].msg);
}

TEST_F(DistributionOrders, DeleteOrderIsDoneAtOnceAndAnsweredInOrder) {
    const std::string a = cachetest::resId(1), b = cachetest::resId(2), c = cachetest::resId(3);
    const std::string data(100, 'x');
    ASSERT_EQ(100, files.writeData(a, data.data(), 100, 0, 100, cachetest::digest('a')));
    ASSERT_EQ(100, files.writeData(c, data.data(), 100, 0, 100, cachetest::digest('a')));
    DeleteFileReq order;
    order.resIds = {a, b, c};
    deliver(order);
    EXPECT_FALSE(files.isFileExist(a));
    EXPECT_FALSE(files.isFileExist(c));
    auto out = drain();
    ASSERT_EQ(1u, out.size());
    ASSERT_EQ(DeleteFileRsp::kCommand, cmdOf(out[0]));
    auto rsp = decoded<DeleteFileRsp>(out[0]);
    ASSERT_EQ(3u, rsp.results.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(order.resIds[i], rsp.results[i].resId);
        EXPECT_EQ(0, rsp.results[i].result);
    }
    // A second-version order goes to the disk-write thread untouched.
    DeleteFileReqV2 v2;
    v2.taskId = 99;
    v2.resIds = {b, a};
    deliver(v2);
    ASSERT_EQ(1u, disk.deletes.size());
    EXPECT_EQ(99u, disk.deletes[0].taskId);
    EXPECT_EQ(v2.resIds, disk.deletes[0].resIds);
    EXPECT_TRUE(drain().empty());

    // An order naming more files than 512 bytes hold is carried out too.
    DeleteFileReqV2 big;
    big.taskId = 100;
    for (unsigned i = 0; i < 40; ++i)
        big.resIds.push_back(cachetest::resId(1000 + i));
    ASSERT_GT(frameOf(big).size(), 512u);
    deliver(big);
    ASSERT_EQ(2u, disk.deletes.size());
    EXPECT_EQ(big.resIds, disk.deletes[1].resIds);
}

TEST_F(DistributionOrders, InventoryGoesOutInBatchesOfAtMost150) {
    struct Case {
        size_t files;
        std::vector<size_t> batches;
    };
    const Case cases[] = {{301, {150, 150, 1}}, {300, {150, 150}}, {0, {0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        disk.inventory.clear();
        for (size_t i = 0; i < c.files; ++i) {
            SingleReportFileInfoReq r;
            r.resId = cachetest::resId(static_cast<unsigned>(i));
            r.fileSize = 1000 + i;
            disk.inventory.push_back(r);
        }
        GetFileInfoReq order;
        deliver(order);
        auto out = drain();
        ASSERT_EQ(c.batches.size(), out.size());
        size_t seen = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(ReportFileInfoReq::kCommand, cmdOf(out[i]));
            auto rep = decoded<ReportFileInfoReq>(out[i]);
            ASSERT_EQ(c.batches[i], rep.files.size());
            for (auto& f : rep.files) {
                EXPECT_EQ(cachetest::resId(static_cast<unsigned>(seen)), f.resId);
                EXPECT_EQ(1000 + seen, f.fileSize);
                ++seen;
            }
        }
    }
    EXPECT_EQ(3, disk.scans);
}

// The inventory's answers belong to the connection that carried the order:
// it stays open while the walk runs off the protocol thread, whatever else
// is answered meanwhile, and once the n batches are queued it closes as
// soon as n - 1 of them are answered (with nothing else outstanding).
TEST_F(DistributionOrders, AnInventoryOrderHoldsItsConnectionUntilItsBatchesAreQueued) {
    disk.deferred = true;
    ShortLinkHelper& link = *mgr->getShortLinkHepler();
    auto files = [&](size_t n) {
        disk.inventory.clear();
        for (size_t i = 0; i < n; ++i) {
            SingleReportFileInfoReq r;
            r.resId = cachetest::resId(static_cast<unsigned>(i));
            disk.inventory.push_back(r);
        }
    };
    HelloDispatcherRsp helloRsp;
    ReportFileInfoRsp reportRsp;
    GetFileInfoReq order;

    // A hello outstanding; its answer comes while the walk runs.
    mgr->sendHelloReq(DistributionMgr::kDefaultHelloPeriod, 1000);
    deliver(order);
    EXPECT_FALSE(link.isCanClose()) << "the order's connection closed before its answers";
    deliver(helloRsp);
    EXPECT_FALSE(link.isCanClose()) << "the walk does not hold the connection";
    files(151);
    disk.finishWalk();
    auto out = drain();
    ASSERT_EQ(3u, out.size());  // the hello, then the two batches
    EXPECT_EQ(ReportFileInfoReq::kCommand, cmdOf(out[1]));
    EXPECT_EQ(ReportFileInfoReq::kCommand, cmdOf(out[2]));
    EXPECT_FALSE(link.isCanClose());
    deliver(reportRsp);
    EXPECT_TRUE(link.isCanClose()) << "two batches: the connection closes after one answer";

    // Nothing else outstanding and one batch: it closes once the batch is queued.
    deliver(order);
    EXPECT_FALSE(link.isCanClose());
    files(0);
    disk.finishWalk();
    EXPECT_EQ(1u, drain().size());
    EXPECT_TRUE(link.isCanClose());

    // The connection is lost while the walk runs: the batches go out on a new
    // one, which owes the order nothing and closes after all of them.
    deliver(order);
    mgr->resetShortLink();
    files(151);
    disk.finishWalk();
    EXPECT_EQ(2u, drain().size());
    deliver(reportRsp);
    EXPECT_FALSE(link.isCanClose());
    deliver(reportRsp);
    EXPECT_TRUE(link.isCanClose());
    EXPECT_TRUE(disk.pending.empty());

    // A walk that outlives its connection lets go of nothing on the next one:
    // an order that came there still holds it until its own batches are queued.
    deliver(order);
    mgr->resetShortLink();
    deliver(order);
    files(0);
    disk.finishWalk();  // the first order's batch, on the new connection
    EXPECT_EQ(1u, drain().size());
    deliver(reportRsp);
    EXPECT_FALSE(link.isCanClose()) << "the first order's walk let go of the second's hold";
    disk.finishWalk();
    EXPECT_EQ(1u, drain().size());
    EXPECT_TRUE(link.isCanClose());
    EXPECT_TRUE(disk.pending.empty());
}

// The walk of the whole cache runs on the running disk-write thread, never on
// the thread that handles the order (the protocol thread), which only sends
// the reports once the walk's answer is posted back to it.
TEST_F(DistributionOrders, InventoryWalkRunsOnTheDiskThreadAndIsSentFromTheProtocolThread) {
    const std::string sub = dir.path() + "/ab";
    ASSERT_TRUE(mkdir(sub.c_str(), 0755) == 0 || errno == EEXIST);
    const unsigned kFiles = 160;
    for (unsigned i = 0; i < kFiles; ++i)
        cachetest::writeWhole(sub + "/" + cachetest::resId(i), std::string(i + 1, 'x'));

    FileLocalWriteDiskEnv env;
    env.fileMgr = &files;
    FileLocalWriteDisk writer(dir.path(), env);
    WriteDiskQueue diskOrders(&writer);
    mgr->getProtocolHandler()->setOrderTargets(tasks.get(), &files, &diskOrders);

    // The test's thread stands for the protocol thread: posted work waits in
    // an inbox until it runs it.
    const std::thread::id protocolThread = std::this_thread::get_id();
    std::atomic<bool> postedElsewhere{false};
    Inbox<std::function<void()>> posted;
    mgr->setPoster([&](std::function<void()> fn) {
        postedElsewhere.store(std::this_thread::get_id() != protocolThread);
        posted.post(std::move(fn));
    });
    ASSERT_TRUE(writer.startThread());

    GetFileInfoReq order;
    deliver(order);
    EXPECT_TRUE(drain().empty());  // nothing is sent while the order is handled
    std::deque<std::function<void()>> work;
    ASSERT_TRUE(support::waitUntil([&] {
        work = posted.takeAll();
        return !work.empty();
    }));
    writer.stopThread();
    EXPECT_TRUE(postedElsewhere.load());
    for (auto& fn : work)
        fn();

    auto out = drain();
    ASSERT_EQ(2u, out.size());
    std::vector<std::string> seen;
    for (const std::string& f : out) {
        ASSERT_EQ(ReportFileInfoReq::kCommand, cmdOf(f));
        for (auto& r : decoded<ReportFileInfoReq>(f).files) {
            EXPECT_EQ(std::stoul(r.resId.substr(0, 8), nullptr, 16) + 1, r.fileSize);
            seen.push_back(r.resId);
        }
    }
    EXPECT_EQ(150u, decoded<ReportFileInfoReq>(out[0]).files.size());
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want;
    for (unsigned i = 0; i < kFiles; ++i)
        want.push_back(cachetest::resId(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, seen);
    mgr->getProtocolHandler()->setOrderTargets(tasks.get(), &files, &disk);
}

}  // namespace
}  // namespace zel_ru2d
