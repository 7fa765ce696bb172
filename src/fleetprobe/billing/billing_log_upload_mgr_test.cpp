#include "fleetprobe/billing/billing_log_upload_mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

namespace fs = std::filesystem;

// A task that counts what reaches it through its callbacks.
class RecordingTask : public BillingLogTaskBase {
public:
    explicit RecordingTask(BillingLogUploadMgr* mgr) : BillingLogTaskBase(mgr) {}
    void onHttpRspTimeout(uint32_t msgSeq) override { timeouts.push_back(msgSeq); }
    void onHttpRsp(uint32_t msgSeq, HttpMsg& /*reply*/) override { replies.push_back(msgSeq); }
    std::vector<uint32_t> timeouts;
    std::vector<uint32_t> replies;
};

class BillingMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/billing_mgr_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_tmp = pattern;
        m_dir = m_tmp + "/billing";
        fs::create_directory(m_dir);
    }
    void TearDown() override {
        m_mgr.reset();
        Utils::setTickOffset(0);
        fs::remove_all(m_tmp);
    }

    BillingLogUploadMgr& mgr(const std::string& path) {
        BillingLogUploadMgr::Setup setup;
        setup.billingLogPath = path;
        setup.mac = [] { return std::string("00:11:22:33:44:55"); };
        setup.host = "billing.test.invalid";
        setup.startPauseMs = 0;
        setup.resolver.resolve = [this](const std::string& host, IDnsResolveCallBack*) {
            m_lookups.push_back(host);
        };
        m_mgr = std::make_unique<BillingLogUploadMgr>(std::move(setup));
        return *m_mgr;
    }

    void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << text;
    }

    // One read of the connection, handed over as the protocol thread does and
    // handled as the next cycle does.
    void respond(BillingLogUploadMgr& m, const std::string& bytes, uint32_t connId = 1) {
        m.onResponse(connId, bytes.data(), static_cast<uint32_t>(bytes.size()));
        m.handleReplies();
    }

    std::string m_tmp;
    std::string m_dir;
    std::vector<std::string> m_lookups;
    std::unique_ptr<BillingLogUploadMgr> m_mgr;
};

std::string reply(uint32_t seq) {
    return "HTTP/1.1 200 OK\r\nmsg_seq: " + std::to_string(seq) +
           "\r\nretcode: 0\r\nContent-Length: 2\r\n\r\nok";
}

TEST(BillingFileName, TheTwentySixByteRule) {
    struct Case {
        const char* name;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"dizu_charging_20240101.log", true},
        {"dizu_charging_99999999.log", true},
        {"dizu_charging_2024011.log", false},
        {"dizu_charging_2024010a.log", false},
        {"abcde_charging_20240101.lo", false},
        {"dizu_charging_20240101.log.bak", false},
        {"dizu_charging_20240101xlog", false},
        {"../dizu_charging_2024010.log", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BillingLogUploadMgr::checkBillingLogFileName(c.name), c.ok) << c.name;
    }
    EXPECT_EQ(BillingLogUploadMgr::getBillingLogtimeFromFileName("dizu_charging_20240101.log"),
              "20240101");
    EXPECT_EQ(BillingLogUploadMgr::makeBillingLogFileName("20240101"),
              "dizu_charging_20240101.log");
}

TEST_F(BillingMgrTest, DateRevisionsFollowTheServerOffset) {
    BillingLogUploadMgr& m = mgr(m_dir);
    struct Case {
        long long offset;
        const char* local;
        const char* revisedLocal;  // reviseLocalLogtime(local)
        const char* server;
        const char* revisedServer;  // reviseServerLogtime(server)
    };
    const std::vector<Case> cases = {
        {0, "20240101", "20240101", "20240101", "20240101"},
        {86400, "20240101", "20240102", "20240102", "20240101"},
        {-86400, "20240102", "20240101", "20240101", "20240102"},
        {-43200, "20240102", "20240101", "20240101", "20240102"},
        {30000, "20240101", "20240101", "20240101", "20240101"},  // below 12 h: kept as 0
    };
    for (const Case& c : cases) {
        m.setSvrTimeOffset(c.offset);
        EXPECT_EQ(m.reviseLocalLogtime(c.local), c.revisedLocal) << c.offset;
        EXPECT_EQ(m.reviseServerLogtime(c.server), c.revisedServer) << c.offset;
    }
    m.setSvrTimeOffset(86400);
    EXPECT_EQ(m.getNormalFileTask("dizu_charging_20240101.log")->m_reviseFileName,
              "dizu_charging_20240102.log");
}

TEST_F(BillingMgrTest, MsgSeqRunsToItsLimitThenWrapsToOne) {
    BillingLogUploadMgr& m = mgr(m_dir);
    EXPECT_EQ(m.getMsgSeq(), 1u);
    m.setLastMsgSeq(2147483646u);
    EXPECT_EQ(m.getMsgSeq(), 2147483647u);
    EXPECT_EQ(m.getMsgSeq(), 1u);
}

TEST_F(BillingMgrTest, RedoOrdersMapMissingNamesAndIgnoreDuplicates) {
    BillingLogUploadMgr& m = mgr(m_dir);
    m.setSvrTimeOffset(86400);
    m.addRedoFileTask("dizu_charging_20240102.log", 7);
    m.addRedoFileTask("dizu_charging_20240102.log", 8);
    ASSERT_EQ(m.redoTasks().size(), 1u);
    BillingLogFileTask& task = *m.redoTasks().begin()->second;
    EXPECT_EQ(task.m_fileName, "dizu_charging_20240101.log");
    EXPECT_EQ(task.m_reviseFileName, "dizu_charging_20240102.log");
    EXPECT_EQ(task.m_type, 7);
    // A file of the server's name that exists is taken as it is.
    write(m_dir + "/dizu_charging_20240305.log", "x\n");
    m.addRedoFileTask("dizu_charging_20240305.log", 1);
    EXPECT_EQ(m.redoTasks().count("dizu_charging_20240305.log"), 1u);
}

TEST_F(BillingMgrTest, RepliesAreCutAndMatchedEachOnce) {
    BillingLogUploadMgr& m = mgr(m_dir);
    RecordingTask task(&m);
    for (uint32_t seq : {5u, 6u, 7u}) {
        m.registerHttpCallback(
            seq, 5000, my_shared_ptr<BillingLogHttpCallback>(new BillingLogHttpCallback(&task)));
    }
    respond(m, reply(5) + reply(6));  // two replies in one read
    const std::string split = reply(7);
    respond(m, split.substr(0, 30));
    EXPECT_EQ(task.replies, (std::vector<uint32_t>{5, 6}));
    respond(m, split.substr(30));
    EXPECT_EQ(task.replies, (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_EQ(m.outstandingRequests(), 0u);
    // An unknown msg_seq, a repeated one, one without msg_seq and garbage change nothing.
    respond(m, reply(99) + reply(5) + "HTTP/1.1 200 OK\r\nretcode: 0\r\n\r\n" + "garbage\r\n\r\n");
    EXPECT_EQ(task.replies.size(), 3u);
}

TEST_F(BillingMgrTest, RepliesWithoutOrWithTooLongALengthLeaveLaterRepliesReadable) {
    BillingLogUploadMgr& m = mgr(m_dir);
    RecordingTask task(&m);
    for (uint32_t seq : {5u, 6u, 7u, 8u, 9u}) {
        m.registerHttpCallback(
            seq, 5000, my_shared_ptr<BillingLogHttpCallback>(new BillingLogHttpCallback(&task)));
    }
    // No Content-Length and a body of two lines: the next read is a reply of its own.
    respond(m, "HTTP/1.1 200 OK\r\nmsg_seq: 5\r\nretcode: 0\r\n\r\nok\r\nsecond\r\n");
    respond(m, reply(6));
    EXPECT_EQ(task.replies, (std::vector<uint32_t>{5, 6}));
    // A Content-Length beyond the body swallows what follows until a request expires.
    respond(m, "HTTP/1.1 200 OK\r\nmsg_seq: 7\r\nContent-Length: 900\r\n\r\nok");
    respond(m, reply(8));
    EXPECT_EQ(task.replies, (std::vector<uint32_t>{5, 6}));
    m.checkHttpReqTimeout(Utils::getTickCount() + 5000);
    EXPECT_EQ(task.timeouts, (std::vector<uint32_t>{7, 8, 9}));
    m.registerHttpCallback(
        10, 5000, my_shared_ptr<BillingLogHttpCallback>(new BillingLogHttpCallback(&task)));
    respond(m, reply(10));
    EXPECT_EQ(task.replies, (std::vector<uint32_t>{5, 6, 10}));
}

// At an expiry, a reply whose first bytes have just come for a request still
// waiting is read on; one for the expiring request, however young, is let go
// of, so the next reply reads cleanly.
TEST_F(BillingMgrTest, AnExpiryKeepsOnlyAFreshReplyToARequestStillWaiting) {
    BillingLogUploadMgr& m = mgr(m_dir);
    RecordingTask task(&m);
    auto request = [&](uint32_t seq) {
        m.registerHttpCallback(
            seq, 5000, my_shared_ptr<BillingLogHttpCallback>(new BillingLogHttpCallback(&task)));
    };
    auto later = [](uint32_t ms) { Utils::setTickOffset(Utils::getTickOffset() + ms); };
    // Cut inside its head, and after its head.
    for (size_t cut : {30u, 63u}) {
        request(5);
        later(5000);
        request(6);
        const std::string split = reply(6);
        respond(m, split.substr(0, cut));
        m.checkHttpReqTimeout(Utils::getTickCount());
        EXPECT_EQ(task.timeouts, std::vector<uint32_t>{5});
        respond(m, split.substr(cut));
        EXPECT_EQ(task.replies, std::vector<uint32_t>{6});
        EXPECT_EQ(m.outstandingRequests(), 0u);
        task.timeouts.clear();
        task.replies.clear();
    }

    request(7);
    later(4900);
    respond(m, "HTTP/1.1 200 OK\r\nmsg_seq: 7\r\nContent-Length: 900\r\n\r\nok");
    later(100);
    m.checkHttpReqTimeout(Utils::getTickCount());
    EXPECT_EQ(task.timeouts, std::vector<uint32_t>{7});
    request(8);
    respond(m, reply(8));
    EXPECT_EQ(task.replies, std::vector<uint32_t>{8});

    // A reply to a request still waiting whose rest has not come for the
    // stall limit is let go of at the next expiry.
    request(9);
    later(4000);
    request(10);
    respond(m, "HTTP/1.1 200 OK\r\nmsg_seq: 10\r\nContent-Length: 900\r\n\r\nok");
    later(BillingLogUploadMgr::kStalledReplyMs);
    m.checkHttpReqTimeout(Utils::getTickCount());
    EXPECT_EQ(task.timeouts, (std::vector<uint32_t>{7, 9}));
    respond(m, reply(10));
    EXPECT_EQ(task.replies, (std::vector<uint32_t>{8, 10}));
}

TEST_F(BillingMgrTest, RequestsExpireByUnsignedDifferenceAcrossTheTickWrap) {
    BillingLogUploadMgr& m = mgr(m_dir);
    RecordingTask task(&m);
    // The clock 2 s before the 32-bit tick wraps.
    Utils::setTickOffset(0u - Utils::getTickCount() + Utils::getTickOffset() - 2000u);
    // The request's own stamp lies between these two readings: on a busy machine they
    // may differ by a few milliseconds.
    const uint32_t before = Utils::getTickCount();
    m.registerHttpCallback(
        3, 5000, my_shared_ptr<BillingLogHttpCallback>(new BillingLogHttpCallback(&task)));
    const uint32_t after = Utils::getTickCount();
    m.checkHttpReqTimeout(before + 4999);  // after the wrap, at most 4999 ms later
    EXPECT_TRUE(task.timeouts.empty());
    EXPECT_LT(before + 5000, before);  // the tick has wrapped
    m.checkHttpReqTimeout(after + 5000);
    EXPECT_EQ(task.timeouts, std::vector<uint32_t>{3});
    EXPECT_EQ(m.outstandingRequests(), 0u);
    // A reply that comes after its time-out is dropped.
    respond(m, reply(3));
    EXPECT_TRUE(task.replies.empty());
}

TEST_F(BillingMgrTest, DirectoryEventsKeepOneTaskPerFile) {
    const std::string a = "dizu_charging_20240101.log";
    const std::string b = "dizu_charging_20240102.log";
    const std::string c = "dizu_charging_20240103.log";
    const std::string d = "dizu_charging_20240104.log";
    write(m_dir + "/" + a, "line\n");
    write(m_dir + "/notes.txt", "x\n");
    write(m_dir + "/dizu_charging_2024010a.log", "x\n");
    BillingLogUploadMgr& m = mgr(m_dir);
    m.tryWatchBillingLogPath();
    ASSERT_TRUE(m.watching());
    m.initBillingLogFileTask();
    ASSERT_EQ(m.normalTasks().size(), 1u);
    BillingLogFileTask* taskA = m.normalTasks()[a].get();
    EXPECT_GT(taskA->m_inode, 0);
    EXPECT_EQ(taskA->m_step, BILLING_LOG_STEP_GET_OFFSET);
    taskA->m_modified = 0;
    uint32_t now = Utils::getTickCount();

    write(m_dir + "/" + b, "");        // create
    write(m_dir + "/" + a, "more\n");  // modify
    m.tryReadInotifyEvent(now);
    ASSERT_EQ(m.normalTasks().size(), 2u);
    EXPECT_EQ(m.normalTasks()[b]->m_step, BILLING_LOG_STEP_STAT);
    EXPECT_EQ(taskA->m_modified, 1u);

    fs::rename(m_dir + "/" + a, m_dir + "/" + c);  // rename inside: the task moves
    m.tryReadInotifyEvent(now);
    ASSERT_EQ(m.normalTasks().count(a), 0u);
    ASSERT_EQ(m.normalTasks()[c].get(), taskA);
    EXPECT_EQ(taskA->m_fileName, c);
    EXPECT_EQ(m.pendingCookies(), 0u);

    fs::rename(m_dir + "/" + c, m_dir + "/renamed.log");  // to a name failing the rule
    write(m_tmp + "/" + d, "in\n");
    fs::rename(m_tmp + "/" + d, m_dir + "/" + d);  // in from outside
    fs::rename(m_dir + "/" + b, m_tmp + "/" + b);  // out of the directory
    m.tryReadInotifyEvent(now);
    EXPECT_EQ(m.normalTasks().count(c), 1u);
    EXPECT_EQ(m.normalTasks().count(d), 1u);
    EXPECT_EQ(m.normalTasks().count(b), 1u);
    EXPECT_EQ(m.pendingCookies(), 1u);
    m.checkInotifyCookieTimeout(now + 4999);
    EXPECT_EQ(m.pendingCookies(), 1u);
    m.checkInotifyCookieTimeout(now + 5000);
    EXPECT_EQ(m.pendingCookies(), 0u);

    // A lost event queue rescans and keeps the tasks that run.
    write(m_dir + "/dizu_charging_20240105.log", "x\n");
    struct inotify_event overflow = {};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    m.tryReadInotifyEvent(now);
    m.normalTasks().erase("dizu_charging_20240105.log");
    m.handleInotifyEvent(now, &overflow);
    EXPECT_EQ(m.normalTasks().count("dizu_charging_20240105.log"), 1u);
    EXPECT_EQ(m.normalTasks()[d].get() != nullptr, true);

    // The directory goes: every task goes with the watch; it comes back with a rescan.
    fs::remove_all(m_dir);
    m.tryReadInotifyEvent(now);
    EXPECT_FALSE(m.watching());
    EXPECT_TRUE(m.normalTasks().empty());
    fs::create_directory(m_dir);
    write(m_dir + "/" + a, "again\n");
    m.tryWatchBillingLogPath();
    ASSERT_TRUE(m.watching());
    m.initBillingLogFileTask();
    EXPECT_EQ(m.normalTasks().count(a), 1u);
}

TEST_F(BillingMgrTest, ADirectoryGivenAsSymbolicLinkIsScanned) {
    write(m_dir + "/dizu_charging_20240101.log", "line\n");
    fs::create_directory_symlink(m_dir, m_tmp + "/link");
    BillingLogUploadMgr& m = mgr(m_tmp + "/link");
    m.tryWatchBillingLogPath();
    ASSERT_TRUE(m.watching());
    m.initBillingLogFileTask();
    EXPECT_EQ(m.normalTasks().size(), 1u);
}

TEST_F(BillingMgrTest, StatusArrayListsNormalThenRedoTasks) {
    BillingLogUploadMgr& m = mgr(m_dir);
    std::string text;
    m.getFileTaskStat(text);
    EXPECT_EQ(text, "[]");
    m.getNormalFileTask("dizu_charging_20240101.log");
    m.addRedoFileTask("dizu_charging_20231231.log", 2);
    m.getFileTaskStat(text);
    EXPECT_EQ(text,
              "[{\"filename\":\"dizu_charging_20240101.log\","
              "\"revise_filename\":\"dizu_charging_20240101.log\",\"type\":\"1\","
              "\"inode\":\"-1\",\"logtime\":\"20240101\",\"revise_logtime\":\"20240101\","
              "\"file_size\":\"0\",\"range_end\":\"0\",\"state\":\"0\"},"
              "{\"filename\":\"dizu_charging_20231231.log\","
              "\"revise_filename\":\"dizu_charging_20231231.log\",\"type\":\"2\","
              "\"inode\":\"-1\",\"logtime\":\"20231231\",\"revise_logtime\":\"20231231\","
              "\"file_size\":\"0\",\"range_end\":\"0\",\"state\":\"0\"}]");
}

TEST_F(BillingMgrTest, TheCycleTouchesTheLinkOnlyThroughPostedWork) {
    std::vector<std::function<void()>> posted;
    BillingLogUploadMgr::Setup setup;
    setup.billingLogPath = m_dir;
    setup.host = "billing.test.invalid";
    setup.startPauseMs = 0;
    setup.resolver.resolve = [this](const std::string& host, IDnsResolveCallBack*) {
        m_lookups.push_back(host);
    };
    setup.postToLinkThread = [&posted](std::function<void()> fn) { posted.push_back(fn); };
    m_mgr = std::make_unique<BillingLogUploadMgr>(std::move(setup));
    // The heartbeat finds the link down: the opening waits for the link's thread.
    m_mgr->runCycle(Utils::getTickCount());
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(m_lookups.empty());
    posted[0]();
    EXPECT_EQ(m_lookups, std::vector<std::string>{"billing.test.invalid"});
    EXPECT_FALSE(m_mgr->getLink()->ready());
}

TEST_F(BillingMgrTest, TheProtocolThreadHandsAReplyOverWhileACycleIsBusy) {
    // The running thread's first cycle stops inside its send (the opening it posts
    // waits here) while another thread hands over a read, as the protocol thread does
    // at any time: the hand-over must not wait for the cycle.
    std::atomic<bool> inCycle{false};
    std::atomic<bool> release{false};
    BillingLogUploadMgr::Setup setup;
    setup.billingLogPath = m_dir;
    setup.host = "billing.test.invalid";
    setup.startPauseMs = 0;
    setup.postToLinkThread = [&](std::function<void()>) {
        inCycle = true;
        support::waitUntil([&] { return release.load(); }, 60000);
    };
    m_mgr = std::make_unique<BillingLogUploadMgr>(std::move(setup));
    ASSERT_TRUE(m_mgr->startThread());
    ASSERT_TRUE(support::waitUntil([&] { return inCycle.load(); }));
    std::atomic<bool> handedOver{false};
    {
        support::JoiningThread protocol([&] {
            const std::string bytes = reply(9);
            m_mgr->onResponse(1, bytes.data(), static_cast<uint32_t>(bytes.size()));
            handedOver = true;
        });
        EXPECT_TRUE(support::waitUntil([&] { return handedOver.load(); }, 2000));
        release = true;
    }
    m_mgr.reset();
}

TEST_F(BillingMgrTest, NoDirectoryMeansNoTrafficAtAll) {
    BillingLogUploadMgr& m = mgr("");
    m.runCycle(Utils::getTickCount() + 120000);
    EXPECT_TRUE(m_lookups.empty());
    // With a directory, the first cycle's heartbeat finds the link down and asks the
    // resolver for the server's name.
    BillingLogUploadMgr& n = mgr(m_dir);
    n.runCycle(Utils::getTickCount());
    EXPECT_EQ(m_lookups, std::vector<std::string>{"billing.test.invalid"});
    EXPECT_FALSE(n.heartbeatOk());
}

}  // namespace
}  // namespace zel_ru2d
