// The manager's own rules, driven by explicit ticks and decoded replies: the
// reply's mode table, the report text, the waiting frame and the NAT
// re-detection schedule. No connection stands here: every message waits in
// the link, where the test reads it back.

#include "fleetprobe/routerstat/router_stats_mgr.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/nat_mgr.h"
#include "fleetprobe/protocol/node_report_msgs.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

struct StubSpeedtest : ISpeedtestSource {
    int requests = 0;
    void start(const std::string&) override {}
    void stop() override {}
    void requestTest() override { ++requests; }
    void getAndResetSpeedtestResult(double& u, double& n) override { u = n = 0; }
};

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/router_stats_mgr_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;  // an empty tree: every file is missing
    }
    void TearDown() override { fs::remove_all(m_root); }

    RouterStatsSources sources() {
        RouterStatsSources s;
        s.box.root = m_root;
        s.box.logPath = [this] { return m_root; };
        s.box.macAddr = [] { return std::string("00:11:22:33:44:55"); };
        s.box.wanHost = [] { return 0u; };
        s.box.lanHost = [] { return 0u; };
        s.box.nicSpeed = [](const std::string&) { return 99; };
        s.speedtest = &m_speedtest;
        s.resolve = [this](const std::string&, IDnsResolveCallBack*) { ++m_resolves; };
        s.host = "stat.test.invalid";
        s.monotonicMs = [this] { return m_monotonic; };
        return s;
    }

    // The frame waiting in the link, decoded.
    static CNodeReportReq waiting(RouterStatsMgr& mgr) {
        CNodeReportReq req;
        const std::string& f = mgr.getLink()->pendingFrame();
        EXPECT_EQ(req.decode(reinterpret_cast<const unsigned char*>(f.data()),
                             static_cast<int>(f.size())),
                  0);
        return req;
    }
    static CNodeReportRsp reply(uint32_t mark,
                                std::vector<uint8_t> items,
                                uint32_t echo = 5,
                                uint32_t manufacture = 0) {
        CNodeReportRsp rsp;
        rsp.m_mark = mark;
        rsp.m_items = std::move(items);
        rsp.m_echoValue = echo;
        rsp.m_manufacture = manufacture;
        return rsp;
    }
    // The report text's members, in order.
    static std::vector<std::string> keys(const std::string& text) {
        std::vector<std::string> out;
        json_object* obj = json_tokener_parse(text.c_str());
        EXPECT_NE(obj, nullptr) << text;
        if (obj == nullptr)
            return out;
        json_object_object_foreach(obj, key, value) {
            (void)value;
            out.push_back(key);
        }
        json_object_put(obj);
        return out;
    }

    std::string m_root;
    StubSpeedtest m_speedtest;
    int m_resolves = 0;
    uint64_t m_monotonic = 5000000;
};

// Every router status (reached by earlier replies) against every mode, with
// and without items: the report set, the new status and the mark of the
// acknowledgement.
TEST_F(ManagerFixture, ModeTableDecidesSetStatusAndAcknowledgementMark) {
    const std::set<uint8_t> all = [] {
        std::set<uint8_t> s;
        for (int i = 0; i < 45; ++i)
            if (i != 31)
                s.insert(static_cast<uint8_t>(i));
        return s;
    }();
    const std::set<uint8_t> before = {1, 2};   // the set after reaching status 1 or 2
    const std::set<uint8_t> items = {4, 200};  // the reply's items
    enum Set { kUnchanged, kReplaced, kEmptied };
    struct Case {
        uint8_t status;
        uint32_t mode;
        bool withItems;
        Set set;
        uint8_t newStatus;
        uint32_t ackMark;
    } cases[] = {
        {0, 0, true, kUnchanged, 0, 0}, {0, 2, true, kUnchanged, 0, 0},
        {0, 1, true, kReplaced, 1, 1},  {0, 1, false, kEmptied, 1, 1},
        {0, 3, true, kReplaced, 2, 3},  {0, 3, false, kEmptied, 2, 3},
        {1, 0, true, kUnchanged, 1, 0}, {1, 2, false, kUnchanged, 1, 0},
        {1, 1, true, kReplaced, 1, 1},  {1, 1, false, kEmptied, 1, 1},
        {1, 3, true, kReplaced, 2, 3},  {1, 3, false, kUnchanged, 2, 3},
        {2, 0, true, kUnchanged, 2, 0}, {2, 2, true, kUnchanged, 2, 0},
        {2, 1, true, kUnchanged, 2, 0}, {2, 1, false, kUnchanged, 2, 0},
        {2, 3, true, kReplaced, 2, 3},  {2, 3, false, kUnchanged, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " mode " << c.mode
                                        << (c.withItems ? " items" : " no items"));
        RouterStatsMgr mgr(sources());
        if (c.status == 1)
            mgr.sendRouterStatsAck(reply(1, {1, 2}));
        if (c.status == 2)
            mgr.sendRouterStatsAck(reply(3, {1, 2}));
        ASSERT_EQ(mgr.routerStatus(), c.status);
        std::set<uint8_t> start = c.status == 0 ? all : before;
        // The high bits of the mark do not count.
        mgr.sendRouterStatsAck(
            reply(0xFC | c.mode,
                  c.withItems ? std::vector<uint8_t>{4, 200, 4} : std::vector<uint8_t>{}, 77));
        std::set<uint8_t> want = c.set == kUnchanged  ? start
                                 : c.set == kReplaced ? items
                                                      : std::set<uint8_t>{};
        EXPECT_EQ(mgr.reportSet(), want);
        EXPECT_EQ(mgr.routerStatus(), c.newStatus);
        CNodeReportReq ack = waiting(mgr);
        EXPECT_EQ(ack.m_mark, c.ackMark);
        EXPECT_EQ(ack.m_echoValue, 77u);
        EXPECT_EQ(ack.m_version, 10008u);
        EXPECT_EQ(ack.m_mac, "00:11:22:33:44:55");
        EXPECT_EQ(ack.m_routerInfo, "");
        EXPECT_EQ(mgr.lastEchoValue(), 77u);
    }
}

// The first report carries all 36 figures (31 as its two speeds) and
// "agent_id" -1 while the transport manager never set it; seq 0, mark 0.
TEST_F(ManagerFixture, FirstReportCarriesEveryFigureAndTheRunningTime) {
    RouterStatsMgr mgr(sources());
    m_monotonic += 601999;
    mgr.sendRouterStatsReq();
    CNodeReportReq req = waiting(mgr);
    EXPECT_EQ(req.seq, 0u);
    EXPECT_EQ(req.m_mark, 0u);
    EXPECT_EQ(req.m_echoValue, 0u);
    EXPECT_EQ(req.m_version, 10008u);
    std::vector<std::string> got = keys(req.m_routerInfo);
    ASSERT_EQ(got.size(), 36u + 1 + 2);
    EXPECT_EQ(got[0], "mac");
    EXPECT_EQ(got[30], "upload_speed");
    EXPECT_EQ(got[31], "upload_NIC_speed");
    EXPECT_EQ(got[36], "mem_rate");
    EXPECT_NE(req.m_routerInfo.find(",\"agent_id\":-1,\"runningTime\":601}"), std::string::npos)
        << req.m_routerInfo;
    EXPECT_EQ(m_speedtest.requests, 0);  // 31 was not asked for
    mgr.m_agentId = 117;
    mgr.sendRouterStatsReq();
    EXPECT_NE(waiting(mgr).m_routerInfo.find("\"agent_id\":117,"), std::string::npos);
}

// An emptied set still reports 31, 34, 35 and 36; ids without a figure write
// nothing; 31 asks for one test and then leaves the set; status 2 marks
// every report 2 and the reply's echo value goes back.
TEST_F(ManagerFixture, ReportTextFollowsTheReplysItems) {
    RouterStatsMgr mgr(sources());
    mgr.m_agentId = 117;
    mgr.sendRouterStatsAck(reply(3, {}, 42));
    std::string text;
    mgr.getRouterInfo(text);
    EXPECT_EQ(keys(text),
              (std::vector<std::string>{"upload_speed", "upload_NIC_speed", "pid", "manufacture",
                                        "mem_rate", "agent_id", "runningTime"}));
    EXPECT_EQ(text.rfind("{\"upload_speed\":-1,\"upload_NIC_speed\":-1,\"pid\":" +
                             std::to_string(getpid()) + ",\"manufacture\":0,\"mem_rate\":0,",
                         0),
              0u)
        << text;

    mgr.sendRouterStatsAck(reply(3, {0, 37, 200, 31, 4}, 43, 9));
    mgr.sendRouterStatsReq();
    CNodeReportReq req = waiting(mgr);
    EXPECT_EQ(req.m_mark, 2u);
    EXPECT_EQ(req.m_echoValue, 43u);
    EXPECT_EQ(keys(req.m_routerInfo),
              (std::vector<std::string>{"cpu_corenum", "upload_speed", "upload_NIC_speed", "pid",
                                        "manufacture", "mem_rate", "agent_id", "runningTime"}));
    EXPECT_NE(req.m_routerInfo.find("\"manufacture\":9"), std::string::npos);
    EXPECT_EQ(m_speedtest.requests, 1);
    EXPECT_EQ(mgr.reportSet(), (std::set<uint8_t>{0, 4, 34, 35, 36, 37, 200}));
    mgr.sendRouterStatsReq();
    EXPECT_EQ(m_speedtest.requests, 1);
}

// A report that finds the link not ready waits; a newer one replaces it.
// Messages are numbered in the order they are made.
TEST_F(ManagerFixture, AWaitingFrameIsReplacedByANewerOne) {
    RouterStatsMgr mgr(sources());
    mgr.sendRouterStatsReq();
    EXPECT_EQ(waiting(mgr).seq, 0u);
    mgr.sendRouterStatsAck(reply(1, {4}));
    EXPECT_EQ(waiting(mgr).seq, 1u);
    mgr.sendRouterStatsReq();
    CNodeReportReq req = waiting(mgr);
    EXPECT_EQ(req.seq, 2u);
    EXPECT_EQ(keys(req.m_routerInfo).front(), "cpu_corenum");
    EXPECT_EQ(mgr.nextSeq(), 3u);
    EXPECT_GE(m_resolves, 1);  // no address yet: the name was asked for
}

// The two counters take additions from any thread, each by its byte offset
// (others are ignored), and every report sets both to 0; what a thread adds
// after the report stays. Run under ThreadSanitizer this also checks that
// both are under the lock.
TEST_F(ManagerFixture, CountersAddFromAnyThreadAndEveryReportClearsBoth) {
    RouterStatsMgr mgr(sources());
    auto add = [&](uint32_t offset) {
        for (int i = 0; i < 1000; ++i)
            mgr.routerStatsInc(offset, 2);
    };
    std::thread first(add, 0u);
    std::thread second(add, 8u);
    std::thread ignored(add, 4u);
    mgr.sendRouterStatsReq();  // a reset racing the additions
    first.join();
    second.join();
    ignored.join();
    EXPECT_LE(mgr.counter(0), 2000u);
    EXPECT_LE(mgr.counter(1), 2000u);
    mgr.sendRouterStatsReq();
    EXPECT_EQ(mgr.counter(0), 0u);
    EXPECT_EQ(mgr.counter(1), 0u);
    add(0);
    add(8);
    add(8);
    EXPECT_EQ(mgr.counter(0), 2000u);
    EXPECT_EQ(mgr.counter(1), 4000u);
}

// The 300 s gate is on the absolute tick: no report before 300,000; after a
// wrap the gate restarts from the wrapped tick.
TEST_F(ManagerFixture, ReportsEveryFiveMinutesOnTheTickAcrossItsWrap) {
    RouterStatsMgr mgr(sources());
    mgr.onTimeout(299999);
    EXPECT_FALSE(mgr.getLink()->hasPendingFrame());
    mgr.onTimeout(300000);
    EXPECT_EQ(waiting(mgr).seq, 0u);
    mgr.onTimeout(599999);
    EXPECT_EQ(mgr.nextSeq(), 1u);
    mgr.onTimeout(600000);
    EXPECT_EQ(mgr.nextSeq(), 2u);
    mgr.onTimeout(4294967000u);
    EXPECT_EQ(mgr.nextSeq(), 3u);
    mgr.onTimeout(1000);  // wrapped: no report, the gate starts here
    mgr.onTimeout(300999);
    EXPECT_EQ(mgr.nextSeq(), 3u);
    mgr.onTimeout(301000);
    EXPECT_EQ(mgr.nextSeq(), 4u);
}

// While the type is unknown or blocked each of the first five reports starts
// a detection; the periodic check (72 h, 2 h in status 1, 24 h in status 2
// while unknown or blocked) starts one and five more reports may again.
TEST_F(ManagerFixture, NatDetectionScheduleOnInjectedTicks) {
    struct Case {
        uint8_t status;
        uint32_t natType;
        uint32_t period;
    } cases[] = {
        {0, NAT_UNKOWN, 259200000u},
        {1, NAT_UNKOWN, 7200000u},
        {2, NAT_UDP_BLOCKED, 86400000u},
        {1, NAT_FULL_CONE, 259200000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " type " << c.natType);
        int detections = 0;
        NatMgr::Sources natSources;
        natSources.resolve = [&](const std::string&, IDnsResolveCallBack*) { ++detections; };
        NatMgr nat(natSources);
        RouterStatsMgr mgr(sources());
        mgr.setNatMgr(&nat);
        if (c.status == 1)
            mgr.sendRouterStatsAck(reply(1, {4}));
        if (c.status == 2)
            mgr.sendRouterStatsAck(reply(3, {4}));
        if (c.natType != NAT_UNKOWN)
            nat.setNatType(c.natType);
        bool blocked = c.natType == NAT_UNKOWN || c.natType == NAT_UDP_BLOCKED;
        uint32_t t = 1000000;
        for (int report = 1; report <= 7; ++report, t += 300000) {
            mgr.onTimeout(t);
            EXPECT_EQ(detections, blocked ? std::min(report, 5) : 0) << "report " << report;
        }
        // The last detection after a report was at the fifth one, 1,000,000 +
        // 4 x 300,000; nothing else starts one before the period is over.
        uint32_t lastCheck = blocked ? 1000000 + 4 * 300000 : 0;
        int before = detections;
        mgr.onTimeout(lastCheck + c.period - 1);
        EXPECT_EQ(detections, before);
        mgr.onTimeout(lastCheck + c.period);
        EXPECT_EQ(detections, before + 1);
        EXPECT_EQ(mgr.natDetectTries(), 0u);
        // After the periodic check the next report may start one again.
        t = lastCheck + c.period + 300000;
        mgr.onTimeout(t);
        EXPECT_EQ(detections, before + 1 + (blocked ? 1 : 0));
    }
}

// The periodic check counts with the unsigned difference, across the wrap.
TEST_F(ManagerFixture, PeriodicNatCheckAcrossTheTickWrap) {
    int detections = 0;
    NatMgr::Sources natSources;
    natSources.resolve = [&](const std::string&, IDnsResolveCallBack*) { ++detections; };
    NatMgr nat(natSources);
    nat.setNatType(NAT_FULL_CONE);
    RouterStatsMgr mgr(sources());
    mgr.setNatMgr(&nat);
    mgr.onTimeout(4294000000u);  // 72 h and more since the start: a check
    EXPECT_EQ(detections, 1);
    uint32_t due = 4294000000u + 259200000u;  // wraps
    mgr.onTimeout(due - 1);
    EXPECT_EQ(detections, 1);
    mgr.onTimeout(due);
    EXPECT_EQ(detections, 2);
}

TEST_F(ManagerFixture, ProcessInstanceIsMadeOnceAndReleased) {
    EXPECT_EQ(RouterStatsMgr::instance(), nullptr);
    RouterStatsMgr* made = RouterStatsMgr::create(sources());
    EXPECT_EQ(RouterStatsMgr::create(sources()), made);
    EXPECT_EQ(RouterStatsMgr::instance(), made);
    RouterStatsMgr::release();
    EXPECT_EQ(RouterStatsMgr::instance(), nullptr);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
