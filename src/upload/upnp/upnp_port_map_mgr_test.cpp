#include "upload/upnp/upnp_port_map_mgr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/peer_stats_id.h"
#include "base/run_log_test_util.h"
#include "core/config_mgr.h"
#include "stats/store/stats_mgr.h"
#include "support/wait.h"
#include "upload/upnp/upnp_gateway_test_util.h"

namespace zel_ru2d {
namespace {

using support::waitUntil;

const uint32_t kFullCone = 9;
const uint32_t kOpenFullCone = 8;
const uint32_t kPortRestrict = 5;
const uint32_t kSymmetric = 3;

// One request queued on the worker; recorded is true for the argument-less addMsg and false for
// the one with ip and ports.
struct Posted {
    UpnpHandlerIndex index;
    unsigned ip;
    unsigned localPort;
    unsigned mappingPort;
    bool recorded;
};

// The worker as the manager sees it; the test plays the worker's results.
class FakeWorker : public IUpnpWorker {
public:
    bool startThread() override { return true; }
    void stopThread() override { ++stops; }
    void addMsg(UpnpHandlerIndex index) override { posted.push_back({index, 0, 0, 0, true}); }
    void addMsg(UpnpHandlerIndex index,
                unsigned int ip,
                unsigned short lp,
                unsigned short mp) override {
        posted.push_back({index, ip, lp, mp, false});
    }
    uint32_t getLeaseDuration() const override { return lease; }

    std::vector<Posted> posted;
    // 0xFFFFFFFF is at or above 86400, so a lease check with the default lease never renews.
    uint32_t lease = 0xFFFFFFFFu;
    int stops = 0;
};

// The test sets status and type directly and reads the counters of resets, starts and ticks.
class FakeDetector : public IUpnpNatDetector {
public:
    void resetNatMgr() override {
        ++resets;
        // A reset clears the status, so verification waits for a new finished detection.
        status = 0;
    }
    void SetLocalNatPort(uint16_t port) override { localPort = port; }
    void startNatDetect() override { ++starts; }
    void checkGetNatType(uint32_t) override { ++ticks; }
    uint32_t getNatStatus() override { return status; }
    uint32_t getNatType() override { return type; }

    int resets = 0, starts = 0, ticks = 0;
    uint16_t localPort = 0;
    uint32_t status = 0;
    uint32_t type = 0;
};

class FakeStun : public IUpnpStunLink {
public:
    bool hasUdpLink() override { return hasLink; }
    uint16_t getLocalPort() override { return port; }
    bool isLinkReady() override { return ready; }
    void reopenWithLocalPort(uint16_t p, uint32_t) override { reopens.push_back(p); }

    bool hasLink = true;
    // Port 40000 lies outside the mapping range 6000..32766, so verification reopens the link
    // until a test moves port.
    uint16_t port = 40000;
    bool ready = true;
    std::vector<uint16_t> reopens;
};

// The process-wide configuration and statistics the manager reads and counts into.
class UpnpMgrTestBase : public ::testing::Test {
protected:
    // Fresh process-wide configuration and statistics per test; after initConfigs UPnP is off,
    // which OffByDefaultPostsNothing relies on.
    void SetUp() override {
        ConfigMgr::create();
        StatsMgr::create();
        config()->initConfigs();
    }
    void TearDown() override {
        StatsMgr::release();
        ConfigMgr::release();
    }
    static ServerConfig* config() { return ConfigMgr::instance()->getServerConfig(); }
    static void setEnable(uint32_t on) { config()->setConfig(176, on); }
    static void setInterval(uint32_t ms) { config()->setConfig(177, ms); }
    static uint64_t stat(uint32_t id) { return StatsMgr::instance()->getPeerStat(id); }
};

class UpnpMgrTest : public UpnpMgrTestBase {
protected:
    // Both manager stamps start at kStart; kInterval equals the default interval.
    const uint32_t kStart = 1000000;
    const uint32_t kInterval = 600000;

    void SetUp() override {
        UpnpMgrTestBase::SetUp();
        build();
    }
    // A fresh manager with fresh doubles.
    void build() {
        // The old manager goes first, so its worker stops before new doubles replace the raw
        // pointers.
        mgr.reset();
        mainType = kPortRestrict;
        UpnpMgrParts parts;
        auto w = std::make_unique<FakeWorker>();
        auto d = std::make_unique<FakeDetector>();
        auto s = std::make_unique<FakeStun>();
        worker = w.get();
        detector = d.get();
        stun = s.get();
        parts.worker = std::move(w);
        parts.natDetector = std::move(d);
        parts.stunLink = std::move(s);
        // Read through this, so a test may change mainType after building.
        parts.mainNatType = [this] { return mainType; };
        parts.localIp = [] { return inet_addr("192.168.1.20"); };
        mgr.reset(new UpnpPortMapMgr(std::move(parts), kStart));
        now = kStart;
    }
    void TearDown() override {
        mgr.reset();
        UpnpMgrTestBase::TearDown();
    }
    // One interval check needs 601 of these steps beyond the stamp.
    void second() {
        now += 1000;
        mgr->onTimeout(0, now);
    }
    void tick() { mgr->onTaskTimer(now); }
    // Hands back and clears the requests posted so far.
    std::vector<Posted> take() {
        std::vector<Posted> out;
        out.swap(worker->posted);
        return out;
    }
    // Switch on, map, verify: the manager ends usable on port `port`.
    uint16_t reachUsable() {
        // Switches on, lets the map succeed, finishes detection as full cone with the link already
        // on the port, so the next onTimeout turns the result usable.
        setEnable(1);
        second();
        auto posted = take();
        EXPECT_EQ(1u, posted.size());
        uint16_t port = static_cast<uint16_t>(posted.at(0).localPort);
        mgr->upnpResultSearchAndMapping(true, port, port);
        tick();
        detector->status = IUpnpNatDetector::kNatStatusDone;
        detector->type = kFullCone;
        stun->port = port;
        second();
        EXPECT_EQ(1u, mgr->getUpnpResult());
        return port;
    }
    void leaseCheck(bool ok, uint32_t lease) {
        // Set before posting, since the manager reads the lease inside
        // upnpResultSpecificPortMapping.
        worker->lease = lease;
        mgr->upnpResultSpecificPortMapping(ok);
        tick();
    }

    std::unique_ptr<UpnpPortMapMgr> mgr;
    FakeWorker* worker = nullptr;
    FakeDetector* detector = nullptr;
    FakeStun* stun = nullptr;
    uint32_t mainType = kPortRestrict;
    uint32_t now = 0;
};

TEST_F(UpnpMgrTest, OffByDefaultPostsNothing) {
    // 10800 steps cover three hours, past the 7200000 ms failure check too, and still nothing is
    // posted.
    for (int i = 0; i < 3 * 3600; ++i)
        second();
    tick();
    EXPECT_TRUE(worker->posted.empty());
    EXPECT_EQ(0u, mgr->getUpnpResult());
}

TEST_F(UpnpMgrTest, SwitchOnPostsOneMapWithEqualPortsInRange) {
    setEnable(1);
    second();
    // The switch is already on, so this call posts nothing more.
    second();
    auto posted = take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_MAP, posted[0].index);
    EXPECT_EQ(inet_addr("192.168.1.20"), posted[0].ip);
    EXPECT_EQ(posted[0].localPort, posted[0].mappingPort);
    EXPECT_GE(posted[0].localPort, 6000u);
    EXPECT_LE(posted[0].localPort, 32766u);
}

TEST_F(UpnpMgrTest, FullConeOnMappedPortMovesStunLinkThenBecomesUsable) {
    setEnable(1);
    second();
    uint16_t port = static_cast<uint16_t>(take().at(0).localPort);
    mgr->upnpResultSearchAndMapping(true, port, port);
    EXPECT_EQ(0, detector->starts);  // applied on the protocol thread only
    tick();
    EXPECT_EQ(port, detector->localPort);
    EXPECT_EQ(1, detector->starts);
    EXPECT_EQ(port, mgr->getMappedLocalPort());

    // The status is still 0, so nothing is reopened.
    second();  // detection still running
    EXPECT_TRUE(stun->reopens.empty());
    detector->status = IUpnpNatDetector::kNatStatusDone;
    detector->type = kFullCone;
    second();
    // The first finished full-cone detection, with the link on 40000, reopens it on the mapped
    // port; the result is still none.
    EXPECT_EQ((std::vector<uint16_t>{port}), stun->reopens);
    EXPECT_EQ(0u, mgr->getUpnpResult());

    stun->port = port;
    stun->ready = false;
    second();  // on the port, not ready yet: waits
    EXPECT_EQ(0u, mgr->getUpnpResult());
    stun->ready = true;
    uint64_t ok = stat(PS_UPNP_OK_CNT);
    second();
    EXPECT_EQ(1u, mgr->getUpnpResult());
    EXPECT_EQ(ok + 1, stat(PS_UPNP_OK_CNT));
    EXPECT_EQ(kFullCone, mgr->getUpnpNatType());
}

TEST_F(UpnpMgrTest, VerificationFailures) {
    struct Case {
        const char* name;
        uint32_t ownType;
        uint32_t mainType;
        bool stunLink;
    } cases[] = {
        {"own detector not full cone", kSymmetric, kPortRestrict, true},
        {"main detector already full cone", kFullCone, kOpenFullCone, true},
        {"no STUN UDP link", kOpenFullCone, kPortRestrict, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager per case; mainType is set after build, which resets it.
        build();
        mainType = c.mainType;
        stun->hasLink = c.stunLink;
        setEnable(1);
        second();
        uint16_t port = static_cast<uint16_t>(take().at(0).localPort);
        mgr->upnpResultSearchAndMapping(true, port, port);
        tick();
        detector->status = IUpnpNatDetector::kNatStatusDone;
        detector->type = c.ownType;
        second();
        EXPECT_EQ(2u, mgr->getUpnpResult());
        EXPECT_TRUE(stun->reopens.empty());
    }
}

TEST_F(UpnpMgrTest, StunLinkThatNeverMovesGivesUpAfterTheReopenLimit) {
    setEnable(1);
    second();
    uint16_t port = static_cast<uint16_t>(take().at(0).localPort);
    mgr->upnpResultSearchAndMapping(true, port, port);
    tick();
    detector->status = IUpnpNatDetector::kNatStatusDone;
    detector->type = kFullCone;
    // Five calls reopen five times; the sixth exceeds kReopenLimit and fails without another
    // reopen.
    for (uint32_t i = 0; i < UpnpPortMapMgr::kReopenLimit; ++i)
        second();
    EXPECT_EQ(UpnpPortMapMgr::kReopenLimit, stun->reopens.size());
    EXPECT_EQ(0u, mgr->getUpnpResult());
    second();
    EXPECT_EQ(2u, mgr->getUpnpResult());
    EXPECT_EQ(UpnpPortMapMgr::kReopenLimit, stun->reopens.size());
}

TEST_F(UpnpMgrTest, LeaseCheckEveryIntervalWhileUsableAndRenewByLease) {
    reachUsable();
    take();
    // The stamp is still kStart: a difference of 600000 is not beyond the interval, 600001 is and
    // posts the lease check.
    now = kStart + kInterval;  // not yet beyond the interval
    mgr->onTimeout(0, now);
    EXPECT_TRUE(take().empty());
    now += 1;
    mgr->onTimeout(0, now);
    auto posted = take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_LEASE_CHECK, posted[0].index);
    EXPECT_TRUE(posted[0].recorded);

    struct Case {
        uint32_t lease;
        bool renew;
    } cases[] = {{40000, true},  {1, true},  {43199, true},  {43200, false},      {50000, false},
                 {86399, false}, {0, false}, {86400, false}, {0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        uint64_t renews = stat(PS_UPNP_RENEW_CNT);
        leaseCheck(true, c.lease);
        auto p = take();
        if (c.renew) {
            ASSERT_EQ(1u, p.size()) << c.lease;
            EXPECT_EQ(UPNP_HANDLER_RENEW, p[0].index);
            EXPECT_TRUE(p[0].recorded);
            EXPECT_EQ(renews + 1, stat(PS_UPNP_RENEW_CNT));
        } else {
            EXPECT_TRUE(p.empty()) << c.lease;
        }
        EXPECT_EQ(1u, mgr->getUpnpResult()) << c.lease;
    }
}

TEST_F(UpnpMgrTest, FailedLeaseCheckDeletesAndMapsANewPort) {
    reachUsable();
    take();
    uint64_t resets = stat(PS_UPNP_RESET_CNT);
    // Expected: the delete before the new map, one reset counted and the detector reset once.
    leaseCheck(false, 0);
    auto posted = take();
    ASSERT_EQ(2u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_DELETE, posted[0].index);
    EXPECT_EQ(UPNP_HANDLER_MAP, posted[1].index);
    EXPECT_EQ(posted[1].localPort, posted[1].mappingPort);
    EXPECT_EQ(resets + 1, stat(PS_UPNP_RESET_CNT));
    EXPECT_EQ(0u, mgr->getUpnpResult());
    EXPECT_EQ(1, detector->resets);
}

TEST_F(UpnpMgrTest, LeaseCheckFindsStunLinkMovedAndVerifiesAgain) {
    uint16_t port = reachUsable();
    take();
    // Off the mapped port, the lease check drops the result to none and the next onTimeout reopens
    // the link on the mapped port.
    stun->port = static_cast<uint16_t>(port + 1);
    leaseCheck(true, 80000);
    EXPECT_EQ(0u, mgr->getUpnpResult());
    EXPECT_EQ(1u, stat(PS_UPNP_STUN_RETRY_CNT));
    second();
    EXPECT_EQ((std::vector<uint16_t>{port}), stun->reopens);
}

TEST_F(UpnpMgrTest, SwitchingOffDeletesTheMapping) {
    reachUsable();
    take();
    setEnable(0);
    second();
    auto posted = take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_DELETE, posted[0].index);
    EXPECT_EQ(0u, mgr->getUpnpResult());
    second();
    EXPECT_TRUE(take().empty());
    setEnable(1);
    second();
    posted = take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_MAP, posted[0].index);
}

TEST_F(UpnpMgrTest, FailedResultIsResetAtTheFailureCheck) {
    setEnable(1);
    second();
    uint16_t port = static_cast<uint16_t>(take().at(0).localPort);
    mgr->upnpResultSearchAndMapping(true, port, port);
    tick();
    // Detection finishes with a symmetric type, so the result fails.
    now = kStart + 60000;
    detector->status = IUpnpNatDetector::kNatStatusDone;
    detector->type = kSymmetric;
    mgr->onTimeout(0, now);
    ASSERT_EQ(2u, mgr->getUpnpResult());
    // The failure check comes twelve intervals after creation.
    now = kStart + 12 * kInterval;
    // 12 × 600000 = 7200000 ms is not yet beyond the failure span; only an interval check runs,
    // which does nothing for a failed result.
    mgr->onTimeout(0, now);
    EXPECT_EQ(2u, mgr->getUpnpResult());
    take();
    now += 1;
    // 7200001 ms is beyond it: the reset posts the delete and clears the switch, so the following
    // second maps again.
    mgr->onTimeout(0, now);
    EXPECT_EQ(0u, mgr->getUpnpResult());
    auto posted = take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_DELETE, posted[0].index);
    second();
    posted = take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_MAP, posted[0].index);
}

TEST_F(UpnpMgrTest, RefusedOrLostMapIsRetriedAtTheIntervalCheck) {
    setEnable(1);
    second();
    take();
    mgr->upnpResultSearchAndMapping(false, 0, 0);
    tick();
    // A second later the refused map is still not retried.
    second();
    EXPECT_TRUE(take().empty());  // not at once
    now = kStart + kInterval + 1;
    mgr->onTimeout(0, now);
    auto posted = take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_MAP, posted[0].index);

    // No gateway found: the worker reports nothing. One interval check may
    // come while the action still runs; a second one tries again.
    now += kInterval + 1;
    // The posted-check count reaches 1 here and 2 at the next check, which retries.
    mgr->onTimeout(0, now);
    EXPECT_TRUE(take().empty());
    now += kInterval + 1;
    mgr->onTimeout(0, now);
    posted = take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(UPNP_HANDLER_MAP, posted[0].index);
}

TEST_F(UpnpMgrTest, PushedIntervalTakesEffectAfterTheCurrentOne) {
    reachUsable();
    take();
    // The pushed 20000 is read only at the check ending the current 600000 span; the next check
    // then comes 20001 ms later.
    setInterval(20000);
    now = kStart + kInterval + 1;
    mgr->onTimeout(0, now);
    EXPECT_EQ(1u, take().size());
    EXPECT_EQ(20000u, mgr->getDurationInterval());
    now += 20001;
    mgr->onTimeout(0, now);
    EXPECT_EQ(1u, take().size());
}

TEST_F(UpnpMgrTest, PushedIntervalIsBounded) {
    struct Case {
        uint32_t pushed;
        uint32_t used;
    } cases[] = {{0, 10000},       {1000, 10000},        {10000, 10000},
                 {600000, 600000}, {86400000, 86400000}, {0xFFFFFFFFu, 86400000}};
    for (const Case& c : cases)
        EXPECT_EQ(c.used, UpnpPortMapMgr::boundedInterval(c.pushed)) << c.pushed;

    // A pushed 1000 ms does not make the lease check run every second, and
    // twelve of the largest interval still fit in the tick arithmetic.
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    reachUsable();
    take();
    // 1000 becomes 10000 at the next interval check; ten steps reach exactly 10000 ms, not beyond,
    // so no lease check is posted.
    setInterval(1000);
    now = kStart + kInterval + 1;
    mgr->onTimeout(0, now);
    take();
    for (int i = 0; i < 10; ++i)
        second();
    EXPECT_TRUE(take().empty());
    // The value is read again at every interval but said once; another
    // out-of-range value is said once in its turn.
    for (int i = 0; i < 25; ++i)
        second();
    // The 25 steps before crossed interval checks that re-read 1000 without logging; 0 is a new
    // value and logged once.
    setInterval(0);
    for (int i = 0; i < 25; ++i)
        second();
    const std::string text = log.finish();
    const std::string line1000 = "SysUpnpDurationInterval 1000 out of range, using 10000";
    const std::string line0 = "SysUpnpDurationInterval 0 out of range, using 10000";
    ASSERT_NE(text.find(line1000), std::string::npos) << text;
    // Equal first and last positions mean the line appears exactly once.
    EXPECT_EQ(text.find(line1000), text.rfind(line1000)) << text;
    ASSERT_NE(text.find(line0), std::string::npos) << text;
    EXPECT_EQ(text.find(line0), text.rfind(line0)) << text;
}

TEST_F(UpnpMgrTest, StopAndDestructionStopTheWorker) {
    // Only this call is counted; TearDown's destruction calls stopThread again afterwards.
    mgr->stopThread();
    EXPECT_EQ(1, worker->stops);
}

// The manager with the real worker against the gateway stand-in; the node's
// ticks are played by the test.
class UpnpMgrLabTest : public UpnpMgrTestBase {
protected:
    // Hands the worker's results to the manager and counts them, so that the
    // test knows when a result waits to be applied.
    struct Forward : IUpnpOperatorOwner {
        // Set after the manager is built, since the worker needs its owner before the manager
        // exists.
        UpnpPortMapMgr* to = nullptr;
        std::atomic<int> leaseResults{0};
        void upnpResultSearchAndMapping(bool ok, unsigned short lp, unsigned short mp) override {
            to->upnpResultSearchAndMapping(ok, lp, mp);
        }
        void upnpResultSpecificPortMapping(bool ok) override {
            to->upnpResultSpecificPortMapping(ok);
            // Counted after forwarding, so a count of n means result n already sits in the
            // manager's inbox.
            ++leaseResults;
        }
        void upnpResultGenericPortMapping(bool ok) override {
            to->upnpResultGenericPortMapping(ok);
        }
    };

    void SetUp() override {
        UpnpMgrTestBase::SetUp();
        gw.setSsdpAnswers({test::FakeGateway::ssdpAnswer(gw.locationUrl())});
        gw.setDescription(test::FakeGateway::description(
            "", test::FakeGateway::service("WANIPConnection", "/ctl/IPConn")));
        UpnpMgrParts parts;
        auto d = std::make_unique<FakeDetector>();
        auto s = std::make_unique<FakeStun>();
        detector = d.get();
        stun = s.get();
        parts.natDetector = std::move(d);
        parts.stunLink = std::move(s);
        parts.mainNatType = [] { return kPortRestrict; };
        parts.localIp = [] { return inet_addr("127.0.0.1"); };
        auto w = std::make_unique<UpnpPortMapOperator>(&forward);
        w->setSsdpTarget(test::FakeGateway::loopbackIp(), gw.ssdpPort());
        parts.worker = std::move(w);
        mgr.reset(new UpnpPortMapMgr(std::move(parts), now));
        forward.to = mgr.get();
        mgr->startThread();
    }
    void TearDown() override {
        mgr.reset();
        UpnpMgrTestBase::TearDown();
    }
    // Switches UPnP on and waits until the mapping is made.
    uint16_t mapOnce() {
        setEnable(1);
        mgr->onTimeout(0, now += 1000);
        EXPECT_TRUE(waitUntil(
            [&] {
                // The map result is only applied in onTaskTimer, so the poll runs it.
                mgr->onTaskTimer(now);
                return mgr->getMappedLocalPort() != 0;
            },
            20000));
        return mgr->getMappedLocalPort();
    }

    test::FakeGateway gw;
    Forward forward;
    std::unique_ptr<UpnpPortMapMgr> mgr;
    FakeDetector* detector = nullptr;
    FakeStun* stun = nullptr;
    uint32_t now = 5000000;
};

TEST_F(UpnpMgrLabTest, MapsVerifiesRenewsAndDeletes) {
    uint16_t port = mapOnce();
    ASSERT_NE(0, port);
    auto adds = gw.requestsFor("AddPortMapping");
    ASSERT_EQ(1u, adds.size());
    EXPECT_EQ(std::to_string(port), test::FakeGateway::arg(adds[0].text, "NewExternalPort"));
    EXPECT_EQ(std::to_string(port), test::FakeGateway::arg(adds[0].text, "NewInternalPort"));
    EXPECT_EQ(1u, gw.requestsFor("GetExternalIPAddress").size());
    EXPECT_EQ(port, detector->localPort);

    detector->status = IUpnpNatDetector::kNatStatusDone;
    detector->type = kFullCone;
    mgr->onTimeout(0, now += 1000);
    EXPECT_EQ((std::vector<uint16_t>{port}), stun->reopens);
    stun->port = port;
    mgr->onTimeout(0, now += 1000);
    ASSERT_EQ(1u, mgr->getUpnpResult());

    // One lease check per interval; its result is applied before the next.
    auto leaseRound = [&](const std::string& lease, int checks) {
        gw.setLease(lease);
        // Each round steps just beyond the current interval so exactly one lease check is posted,
        // waits for its result, then applies it.
        mgr->onTimeout(0, now += mgr->getDurationInterval() + 1);
        ASSERT_TRUE(waitUntil([&] { return forward.leaseResults.load() == checks; }, 10000));
        mgr->onTaskTimer(now);
    };
    // 50000 and 80000 lie in the quiet range; only 40000 is below 43200 and renews.
    leaseRound("50000", 1);
    leaseRound("40000", 2);
    leaseRound("80000", 3);
    ASSERT_TRUE(waitUntil([&] { return gw.requestsFor("AddPortMapping").size() >= 2; }));
    std::vector<std::string> order;
    for (const auto& r : gw.requests())
        if (r.action == "AddPortMapping" || r.action == "GetSpecificPortMappingEntry")
            order.push_back(r.action);
    // The renew follows the lease of 40000 only.
    EXPECT_EQ((std::vector<std::string>{"AddPortMapping", "GetSpecificPortMappingEntry",
                                        "GetSpecificPortMappingEntry", "AddPortMapping",
                                        "GetSpecificPortMappingEntry"}),
              order);
    // The renew sends the same AddPortMapping request as the first map.
    EXPECT_EQ(adds[0].text, gw.requestsFor("AddPortMapping")[1].text);
    EXPECT_EQ(1u, mgr->getUpnpResult());

    // Switching off deletes the mapping on the gateway; the stop then has
    // nothing left to delete.
    setEnable(0);
    mgr->onTimeout(0, now += 1000);
    ASSERT_TRUE(waitUntil([&] { return gw.requestsFor("DeletePortMapping").size() == 1; }));
    EXPECT_EQ(
        std::to_string(port),
        test::FakeGateway::arg(gw.requestsFor("DeletePortMapping")[0].text, "NewExternalPort"));
    // The mapping was already deleted at switch-off, so stopping sends no second delete.
    mgr->stopThread();
    EXPECT_EQ(1u, gw.requestsFor("DeletePortMapping").size());
}

TEST_F(UpnpMgrLabTest, StopDeletesTheMapping) {
    uint16_t port = mapOnce();
    ASSERT_NE(0, port);
    EXPECT_TRUE(gw.requestsFor("DeletePortMapping").empty());
    mgr->stopThread();
    // The delete is sent without waiting for the answer: the stand-in may
    // record it a little later.
    ASSERT_TRUE(waitUntil([&] { return gw.requestsFor("DeletePortMapping").size() == 1; }));
    EXPECT_EQ(
        std::to_string(port),
        test::FakeGateway::arg(gw.requestsFor("DeletePortMapping")[0].text, "NewExternalPort"));
}

}  // namespace
}  // namespace zel_ru2d
