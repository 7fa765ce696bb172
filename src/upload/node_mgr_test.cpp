// The peer table driven by explicit ticks: a fixed clock, a capturing sender
// in place of the socket, and a link object that only carries a datagram's
// source address, as the STUN socket does when it hands a message over.

#include "upload/node_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/peer_stats_id.h"
#include "base/run_log_test_util.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "net/net_services.h"
#include "net/udp_link.h"
#include "protocol/node/peer_msgs.h"
#include "protocol/node/stun_msgs.h"
#include "support/engine.h"

namespace zel_ru2d {
namespace {

const uint64_t kMyId = 0xAB01;

uint32_t ip(int a, int b, int c, int d) {
    return Utils::ipFromOctets(a, b, c, d);
}

struct Sent {
    uint16_t cmd;
    uint32_t ip;
    uint16_t port;
    std::string frame;
};

// The datagram's source as the socket hands it over.
struct Source {
    UdpLink link{nullptr, nullptr};
    Source(uint32_t ip, uint16_t port) {
        link.setRemoteIp(ip);
        link.setRemotePort(port);
    }
};

struct KickingAssessor : IPeerAssessor {
    NodeMgr* table = nullptr;
    uint64_t victim = 0;
    int kicks = 0;
    std::vector<std::pair<uint32_t, uint32_t>> measures;  // loss, rtt
    bool forceKickBadestPeers(uint32_t) override {
        ++kicks;
        if (victim == 0)
            return false;
        table->notifyPartnerLeaveP2pNet(victim, PeerLeaveNetwork::kKickPeer);
        table->onPeerLeaveNetwork(victim);
        return true;
    }
    void updateBadPeerInfo(uint64_t, uint32_t loss, uint32_t rtt, uint32_t) override {
        measures.push_back({loss, rtt});
    }
};

struct RecordingRate : IUploadRateControl {
    struct Update {
        uint64_t peer;
        bool lan;
        uint32_t sent, recv, rtt;
    };
    std::vector<Update> updates;
    void update(uint64_t peer, bool lan, uint32_t sent, uint32_t recv, uint32_t rtt) override {
        updates.push_back({peer, lan, sent, recv, rtt});
    }
};

class PeerTable : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigMgr::create();
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(kMyId);
        NetServices::setCounters(&m_stats);
        m_table.setClock([this] { return m_now; });
        m_table.setSender([this](BaseMsg& msg, uint32_t ip, uint16_t port) {
            msg.encode();
            m_sent.push_back({msg.command(), ip, port,
                              std::string(reinterpret_cast<const char*>(msg.frame()),
                                          static_cast<size_t>(msg.frameLength()))});
            return m_sendOk;
        });
    }
    void TearDown() override {
        NetServices::setCounters(nullptr);
        SdkInfo::release();
        ConfigMgr::release();
    }
    void setKey(uint32_t key, uint32_t value) {
        ConfigMgr::instance()->getServerConfig()->setConfig(key, value);
    }
    void announce(uint64_t id,
                  uint32_t localIp,
                  uint16_t localPort,
                  uint32_t natIp,
                  uint16_t natPort) {
        PtlCmdSomeOneCallYou m;
        m.peerId = id;
        m.localIp = localIp;
        m.localPort = localPort;
        m.natIp = natIp;
        m.natPort = natPort;
        m_table.onSomeoneCallYou(m);
    }
    // A peer punches the node from ip:port, claiming localIp:localPort.
    int punchFrom(uint64_t id,
                  uint32_t srcIp,
                  uint16_t srcPort,
                  uint32_t localIp = 0,
                  uint16_t localPort = 0) {
        PtlPunchNodeReq req;
        req.peerId = id;
        req.localIp = localIp;
        req.localPort = localPort;
        req.dstPeerId = kMyId;
        Source src(srcIp, srcPort);
        return m_table.onPeerPunchReq(req, &src.link);
    }
    int answerFrom(uint64_t id, uint8_t permit, uint32_t srcIp, uint16_t srcPort) {
        PtlPunchNodeRsp rsp;
        rsp.peerId = id;
        rsp.dstPeerId = kMyId;
        rsp.isPermit = permit;
        Source src(srcIp, srcPort);
        return m_table.onPeerPunchRsp(rsp, &src.link);
    }
    // Runs the 10 ms timer over ms milliseconds.
    void runFor(uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += 10) {
            m_now += 10;
            m_table.onTaskTimer(m_now);
        }
    }
    std::vector<Sent> sentOf(uint16_t cmd) {
        std::vector<Sent> out;
        for (const Sent& s : m_sent)
            if (s.cmd == cmd)
                out.push_back(s);
        return out;
    }
    template <class Msg>
    Msg decoded(const Sent& s) {
        Msg m;
        EXPECT_EQ(m.decode(reinterpret_cast<const unsigned char*>(s.frame.data()),
                           static_cast<int>(s.frame.size())),
                  0);
        return m;
    }

    support::CountingStats m_stats;
    NodeMgr m_table;
    uint32_t m_now = 100000;
    bool m_sendOk = true;
    std::vector<Sent> m_sent;
};

TEST_F(PeerTable, AnAnnouncedPeerThatNeverAnswersGetsFourPunchesThenFailsForKey103) {
    setKey(ServerConfig::KEY_CLEAR_PUNCH_FAIL_INTERVAL, 60000);
    announce(5, ip(10, 0, 0, 5), 5000, ip(1, 2, 3, 4), 6000);
    ASSERT_NE(m_table.findPunching(5), nullptr);
    std::vector<uint32_t> punchTicks;
    for (int i = 0; i < 1500 && m_table.findPunching(5) != nullptr; ++i) {
        size_t before = m_sent.size();
        runFor(10);
        if (m_sent.size() != before)
            punchTicks.push_back(m_now);
    }
    ASSERT_EQ(punchTicks.size(), 4u);
    for (size_t i = 1; i < punchTicks.size(); ++i)
        EXPECT_GT(punchTicks[i] - punchTicks[i - 1], 3000u);
    EXPECT_TRUE(m_table.isPunchFailed(5));
    EXPECT_EQ(m_stats.get(PS_PUNCH_FAIL_CNT), 1u);
    EXPECT_LT(m_now - punchTicks.back(), 200u);

    // Blocked while the failure is remembered; punched again once it expired.
    announce(5, ip(10, 0, 0, 5), 5000, ip(1, 2, 3, 4), 6000);
    EXPECT_EQ(m_table.findPunching(5), nullptr);
    m_table.checkClearPunchFailedPeerNode(m_now + 60000);
    EXPECT_TRUE(m_table.isPunchFailed(5));
    m_table.checkClearPunchFailedPeerNode(m_now + 60001);
    EXPECT_FALSE(m_table.isPunchFailed(5));
    announce(5, ip(10, 0, 0, 5), 5000, ip(1, 2, 3, 4), 6000);
    EXPECT_NE(m_table.findPunching(5), nullptr);
}

TEST_F(PeerTable, APunchGoesToThePublicAddressAndToADifferentLocalOne) {
    struct Case {
        const char* name;
        uint32_t localIp;
        std::vector<uint32_t> targets;
    };
    const std::vector<Case> cases = {
        {"behind a NAT", ip(10, 0, 0, 7), {ip(1, 2, 3, 4), ip(10, 0, 0, 7)}},
        {"local equals public", ip(1, 2, 3, 4), {ip(1, 2, 3, 4)}},
        {"no local address", 0, {ip(1, 2, 3, 4)}},
    };
    uint64_t id = 100;
    m_table.updateLocalAddr(ip(192, 168, 0, 9), 4980);
    m_table.updateNatAddr(ip(8, 8, 4, 4), 4990);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sent.clear();
        announce(++id, c.localIp, 7000, ip(1, 2, 3, 4), 8000);
        runFor(200);
        ASSERT_EQ(m_sent.size(), c.targets.size());
        for (size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(m_sent[i].ip, c.targets[i]);
            PtlPunchNodeReq req = decoded<PtlPunchNodeReq>(m_sent[i]);
            EXPECT_EQ(req.peerId, kMyId);
            EXPECT_EQ(req.dstPeerId, id);
            EXPECT_EQ(req.localIp, ip(192, 168, 0, 9));
            EXPECT_EQ(req.localPort, 4980);
            EXPECT_EQ(req.natIp, ip(8, 8, 4, 4));
            EXPECT_EQ(req.natPort, 4990);
        }
        // Punch requests are not counted as messages to the peer.
        EXPECT_EQ(m_table.findPunching(id)->sentCount.load(), 0u);
    }
}

TEST_F(PeerTable, APassPunchesAtMostFifteenPeersInAscendingId) {
    for (uint64_t id = 1; id <= 20; ++id)
        announce(id, ip(1, 1, 1, 1), 1, ip(1, 1, 1, 1), static_cast<uint16_t>(id));
    m_now += 101;
    m_table.checkPeerPunch(m_now);
    ASSERT_EQ(m_sent.size(), 15u);
    EXPECT_EQ(m_sent.back().port, 15);
    m_sent.clear();
    m_now += 101;
    m_table.checkPeerPunch(m_now);
    ASSERT_EQ(m_sent.size(), 5u);
    EXPECT_EQ(m_sent.front().port, 16);
}

TEST_F(PeerTable, ARepeatedAnnouncementRefreshesAddressesAndKeepsCountAndFirstCall) {
    uint32_t first = m_now;
    announce(9, ip(10, 0, 0, 1), 1, ip(1, 1, 1, 1), 1);
    runFor(200);
    m_now = first + 4000;
    announce(9, ip(10, 0, 0, 2), 2, ip(2, 2, 2, 2), 2);
    const PeerNodeInfo* p = m_table.findPunching(9);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->natIp, ip(2, 2, 2, 2));
    EXPECT_EQ(p->localPort, 2);
    EXPECT_EQ(p->punchTimes, 1u);
    uint32_t tick = 0;
    ASSERT_TRUE(m_table.getFirstCallTick(9, tick));
    EXPECT_EQ(tick, first);
    m_now = first + 10000;
    announce(9, ip(10, 0, 0, 2), 2, ip(2, 2, 2, 2), 2);
    ASSERT_TRUE(m_table.getFirstCallTick(9, tick));
    EXPECT_EQ(tick, first + 10000);
}

TEST_F(PeerTable, APunchAnswerPunchesThePeerOrEndsPunchingWithoutAFailure) {
    // Permit from the local address: the peer is in the node's network.
    announce(11, ip(10, 0, 0, 11), 1100, ip(1, 1, 1, 11), 1111);
    runFor(200);
    m_now += 250;
    answerFrom(11, 1, ip(10, 0, 0, 11), 1199);
    const PeerNodeInfo* p = m_table.findPunched(11);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isWan, 0);
    EXPECT_EQ(p->localPort, 1199);
    EXPECT_EQ(p->punchTimes, 1u);
    EXPECT_TRUE(m_table.isLanNode(11));
    EXPECT_EQ(m_table.findPunching(11), nullptr);
    EXPECT_EQ(m_stats.get(PS_PUNCH_SUC_CNT), 1u);
    EXPECT_EQ(m_stats.get(PS_PUNCH_TIME_CNT), 1u);
    EXPECT_GE(m_stats.get(PS_PUNCH_TIME), 250u);

    // A refusal: no failure entry, so the next announcement punches again.
    announce(12, 0, 0, ip(1, 1, 1, 12), 1212);
    answerFrom(12, 0, ip(1, 1, 1, 12), 1212);
    EXPECT_EQ(m_table.findPunching(12), nullptr);
    EXPECT_FALSE(m_table.isPunchFailed(12));
    EXPECT_EQ(m_stats.get(PS_PUNCH_REJECT_CNT), 1u);
    announce(12, 0, 0, ip(1, 1, 1, 12), 1212);
    EXPECT_NE(m_table.findPunching(12), nullptr);
}

// The 10 ms tick is wanted only for the punch pass (every 100 ms) while
// peers are punched, and the ping pass (every 200 ms) while peers are punched.
TEST_F(PeerTable, TheTickIsWantedForThePunchAndPingPassesOnly) {
    EXPECT_EQ(m_table.msToTimedWork(m_now), NodeMgr::kNoTimedWork);
    announce(11, ip(10, 0, 0, 11), 1100, ip(1, 1, 1, 11), 1111);
    EXPECT_EQ(m_table.msToTimedWork(m_now), 0u);
    m_table.onTaskTimer(m_now);  // both passes run
    EXPECT_EQ(m_table.msToTimedWork(m_now), 101u);
    EXPECT_EQ(m_table.msToTimedWork(m_now + 100), 1u);
    EXPECT_EQ(m_table.msToTimedWork(m_now + 101), 0u);

    answerFrom(11, 1, ip(10, 0, 0, 11), 1199);
    ASSERT_NE(m_table.findPunched(11), nullptr);
    EXPECT_EQ(m_table.msToTimedWork(m_now), 201u);
    EXPECT_EQ(m_table.msToTimedWork(m_now + 201), 0u);
    m_table.onPeerLeaveNetwork(11);
    EXPECT_EQ(m_table.msToTimedWork(m_now), NodeMgr::kNoTimedWork);
}

TEST_F(PeerTable, PunchTimeIsMeasuredFromTheFirstCallWithinTenSeconds) {
    struct Case {
        uint32_t after;
        uint64_t added;  // 0: not measured
    };
    const std::vector<Case> cases = {{250, 250}, {0, 1}, {9999, 9999}, {10000, 0}};
    uint64_t id = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        uint64_t time = m_stats.get(PS_PUNCH_TIME);
        uint64_t cnt = m_stats.get(PS_PUNCH_TIME_CNT);
        announce(++id, 0, 0, ip(1, 1, 1, 30), 3000);
        m_now += c.after;
        answerFrom(id, 1, ip(1, 1, 1, 30), 3000);
        ASSERT_NE(m_table.findPunched(id), nullptr);
        EXPECT_EQ(m_stats.get(PS_PUNCH_TIME) - time, c.added);
        EXPECT_EQ(m_stats.get(PS_PUNCH_TIME_CNT) - cnt, c.added == 0 ? 0u : 1u);
        EXPECT_EQ(m_table.firstCallCount(), 0u);
    }
}

TEST_F(PeerTable, APeersOwnPunchRequestAdmitsItAtOnceUnlessTheDeviceIsOverloaded) {
    setKey(ServerConfig::KEY_CLEAR_PUNCH_FAIL_INTERVAL, 600000);
    announce(20, ip(10, 0, 0, 20), 2000, ip(1, 1, 1, 20), 2020);
    // Its punching failed earlier: its own request still admits it.
    runFor(13000);
    ASSERT_TRUE(m_table.isPunchFailed(20));
    m_sent.clear();
    punchFrom(20, ip(5, 5, 5, 20), 5020, ip(10, 0, 0, 20), 2000);
    const PeerNodeInfo* p = m_table.findPunched(20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->natIp, ip(5, 5, 5, 20));
    EXPECT_EQ(p->natPort, 5020);
    EXPECT_EQ(p->isWan, 1);
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0].ip, ip(5, 5, 5, 20));
    EXPECT_EQ(decoded<PtlPunchNodeRsp>(m_sent[0]).isPermit, 1);
    EXPECT_EQ(decoded<PtlPunchNodeRsp>(m_sent[0]).dstPeerId, 20u);
    // Again from the same source: permitted again, punched once.
    punchFrom(20, ip(5, 5, 5, 20), 5020, ip(10, 0, 0, 20), 2000);
    EXPECT_EQ(decoded<PtlPunchNodeRsp>(m_sent.back()).isPermit, 1);
    EXPECT_EQ(m_stats.get(PS_PUNCH_SUC_CNT), 1u);
    EXPECT_EQ(p->sentCount.load(), 0u);

    setKey(ServerConfig::KEY_SYS_BAD_DEVICE_PUNCH_SWITCH, 1);
    m_table.setSysOverloadSource([] { return true; });
    punchFrom(21, ip(5, 5, 5, 21), 5021);
    EXPECT_EQ(m_table.findPunched(21), nullptr);
    EXPECT_EQ(decoded<PtlPunchNodeRsp>(m_sent.back()).isPermit, 0);
    announce(22, 0, 0, ip(1, 1, 1, 22), 1);
    EXPECT_EQ(m_table.findPunching(22), nullptr);
    EXPECT_EQ(m_stats.get(PS_PUNCH_REJECT_CNT), 2u);
}

TEST_F(PeerTable, PingsEveryThreeSecondsAndAnswersWithTheSentAndReceivedCounts) {
    RecordingRate rate;
    m_table.setUploadRateControl(&rate);
    KickingAssessor assessor;
    m_table.setBadPeerAssess(&assessor);
    setKey(ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM, 7);
    punchFrom(40, ip(4, 4, 4, 40), 4040);
    m_sent.clear();
    uint32_t punchedAt = m_now;
    runFor(3000);
    EXPECT_TRUE(sentOf(4403).empty());
    runFor(210);
    std::vector<Sent> pings = sentOf(4403);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_GT(m_now - punchedAt, 3000u);
    PeerPingReq ping = decoded<PeerPingReq>(pings[0]);
    EXPECT_EQ(ping.sentTotal, 1u);  // the ping itself
    EXPECT_EQ(ping.wanUploadUsableSubstreamNum, 7);
    EXPECT_EQ(ping.lanUploadUsableSubstreamNum, 0);

    // The peer's pings: 100, then 120 with three ping messages in between
    // (the second request included).
    struct Step {
        uint32_t carried;
        int extraPongs;  // ping answers received before this request
        uint32_t sent, recv;
    };
    const std::vector<Step> steps = {
        {100, 0, 100, 1}, {120, 2, 20, 3}, {110, 0, 0, 0}, {0, 0, 0, 0}, {5, 1, 5, 2}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.carried);
        for (int i = 0; i < s.extraPongs; ++i)
            m_table.onRecvFromPeer(40, PeerPingRsp::kCommand);
        PeerPingReq req;
        req.peerId = 40;
        req.sendTime = 777;
        req.sentTotal = s.carried;
        m_table.onRecvFromPeer(40, PeerPingReq::kCommand);
        EXPECT_EQ(m_table.onPeerPingReq(req), 1);
        PeerPingRsp rsp = decoded<PeerPingRsp>(sentOf(4404).back());
        EXPECT_EQ(rsp.sendTime, 777u);
        EXPECT_EQ(rsp.sent, s.sent);
        EXPECT_EQ(rsp.recv, s.recv);
    }

    // Answers to the node's pings: rtt from the echoed stamp, loss in percent.
    PeerPingRsp pong;
    pong.peerId = 40;
    pong.sendTime = m_now - 35;
    pong.sent = 10;
    pong.recv = 9;
    EXPECT_EQ(m_table.onPeerPingRsp(pong), 1);
    pong.sendTime = 0;
    pong.sent = 0;
    pong.recv = 0;
    EXPECT_EQ(m_table.onPeerPingRsp(pong), 1);
    ASSERT_EQ(rate.updates.size(), 2u);
    EXPECT_EQ(rate.updates[0].rtt, 35u);
    EXPECT_EQ(rate.updates[1].rtt, 0u);
    ASSERT_EQ(assessor.measures.size(), 2u);
    EXPECT_EQ(assessor.measures[0].first, 10u);
    EXPECT_EQ(assessor.measures[1].first, 0u);
    EXPECT_EQ(m_stats.sets(PS_WIN_PEER_RTT), (std::vector<uint64_t>{35, 0}));

    // Strangers are neither answered nor measured.
    PeerPingReq stranger;
    stranger.peerId = 41;
    size_t before = m_sent.size();
    EXPECT_EQ(m_table.onPeerPingReq(stranger), 0);
    pong.peerId = 41;
    EXPECT_EQ(m_table.onPeerPingRsp(pong), 0);
    EXPECT_EQ(m_sent.size(), before);
}

TEST_F(PeerTable, APeerSilentForMoreThanSevenSecondsIsDroppedWithoutNotice) {
    punchFrom(50, ip(5, 0, 0, 50), 50);
    m_sent.clear();
    uint32_t last = m_now;
    m_table.checkPeerTimeout(last + 7000);
    EXPECT_NE(m_table.findPunched(50), nullptr);
    m_table.checkPeerTimeout(last + 7001);
    EXPECT_EQ(m_table.findPunched(50), nullptr);
    EXPECT_TRUE(m_sent.empty());
}

// Only ping messages are signs of life: a peer that stopped answering the
// node's pings but still asks for ranges is dropped all the same, while its
// range requests keep counting for the full-table rule.
TEST_F(PeerTable, RangeRequestsProveAPeerButDoNotKeepItAlive) {
    punchFrom(50, ip(5, 0, 0, 50), 50);
    punchFrom(51, ip(5, 0, 0, 51), 51);
    m_table.onRecvFromPeer(51, PeerPingRsp::kCommand);  // proven by an answer
    const uint32_t punched = m_now;
    for (uint32_t s = 1; s <= 7; ++s) {
        m_now = punched + s * 1000;
        m_table.onPeerAskedForRange(50);
        if (s == 6)
            m_table.onRecvFromPeer(51, PeerPingReq::kCommand);
        m_table.checkPeerTimeout(m_now);
    }
    ASSERT_NE(m_table.findPunched(50), nullptr) << "7000 ms since its punch: not yet";
    EXPECT_TRUE(m_table.findPunched(50)->proven);
    EXPECT_EQ(m_table.findPunched(50)->lastRecvTick, punched);
    m_now = punched + 7001;
    m_table.onPeerAskedForRange(50);
    m_table.checkPeerTimeout(m_now);
    EXPECT_EQ(m_table.findPunched(50), nullptr);
    ASSERT_NE(m_table.findPunched(51), nullptr) << "its own ping, once proven, is a sign of life";
    EXPECT_EQ(m_table.findPunched(51)->lastRecvTick, punched + 6000);
}

TEST_F(PeerTable, LeaveTellsEveryPunchedPeerAndEmptiesAllTables) {
    punchFrom(61, ip(6, 0, 0, 61), 61);
    punchFrom(62, ip(6, 0, 0, 62), 62, ip(6, 0, 0, 62), 62);
    punchFrom(63, ip(6, 0, 0, 63), 63);
    announce(64, 0, 0, ip(6, 0, 0, 64), 64);
    announce(65, 0, 0, ip(6, 0, 0, 65), 65);
    runFor(13000);
    announce(66, 0, 0, ip(6, 0, 0, 66), 66);
    ASSERT_EQ(m_table.punchedCount(), 3u);
    ASSERT_TRUE(m_table.isPunchFailed(65));
    m_sent.clear();
    m_table.leave();
    std::vector<Sent> notices = sentOf(4412);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[1].ip, ip(6, 0, 0, 62));
    for (const Sent& s : notices) {
        PeerLeaveNetwork n = decoded<PeerLeaveNetwork>(s);
        EXPECT_EQ(n.peerId, kMyId);
        EXPECT_EQ(n.reason, 0);
    }
    EXPECT_EQ(m_table.punchedCount(), 0u);
    EXPECT_EQ(m_table.punchingCount(), 0u);
    EXPECT_EQ(m_table.punchFailedCount(), 0u);
    EXPECT_EQ(m_table.firstCallCount(), 0u);
}

TEST_F(PeerTable, ANoticeToASourceGoesOnlyWhereThereIsAnAddress) {
    Source src(ip(7, 7, 7, 7), 77);
    m_table.notifyPartnerLeaveP2pNet(&src.link, PeerLeaveNetwork::kInvalidNode);
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0].port, 77);
    EXPECT_EQ(decoded<PeerLeaveNetwork>(m_sent[0]).reason, 3);
    Source none(0, 77);
    m_table.notifyPartnerLeaveP2pNet(&none.link, PeerLeaveNetwork::kInvalidNode);
    EXPECT_EQ(m_sent.size(), 1u);
}

TEST_F(PeerTable, TheNodesOwnAddressesKeepTheFallbackAndCountPublicAddressChanges) {
    m_table.updateLocalAddr(0, 0);
    EXPECT_EQ(m_table.getMyNodeInfo().localIp, ip(192, 168, 1, 2));
    EXPECT_EQ(m_table.getMyNodeInfo().localPort, 4979);
    m_table.updateNatAddr(ip(3, 3, 3, 3), 0);
    EXPECT_EQ(m_table.getMyNodeInfo().natIp, 0u);
    m_table.updateNatAddr(ip(3, 3, 3, 3), 30);
    m_table.updateNatAddr(ip(3, 3, 3, 3), 31);
    EXPECT_EQ(m_stats.get(PS_PUNCH_NAT_IP_CHANGE_CNT), 0u);
    m_table.updateNatAddr(ip(3, 3, 3, 4), 31);
    EXPECT_EQ(m_stats.get(PS_PUNCH_NAT_IP_CHANGE_CNT), 1u);
    EXPECT_EQ(m_table.getMyNodeInfo().natPort, 31);
}

TEST_F(PeerTable, SendsToPunchedPeersOnlyAndCountsEvenWhatTheSocketRefuses) {
    punchFrom(70, ip(7, 0, 0, 70), 70);
    m_sent.clear();
    PeerRangeRsp rsp;
    m_table.sendMsg(71, rsp);
    EXPECT_TRUE(m_sent.empty());
    m_sendOk = false;
    m_table.sendMsg(70, rsp);
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0].ip, ip(7, 0, 0, 70));
    EXPECT_EQ(m_table.findPunched(70)->sentCount.load(), 1u);
}

// ---- a hostile peer

TEST_F(PeerTable, APunchedIdCannotBeRepointedOrRemovedFromAnotherSource) {
    punchFrom(80, ip(8, 0, 0, 80), 8080, ip(192, 168, 3, 80), 8081);
    m_sent.clear();
    // A forged punch request: no re-pointing, no answer.
    punchFrom(80, ip(9, 9, 9, 9), 9999, ip(9, 9, 9, 9), 9999);
    const PeerNodeInfo* p = m_table.findPunched(80);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->natIp, ip(8, 0, 0, 80));
    EXPECT_EQ(p->natPort, 8080);
    EXPECT_EQ(p->isWan, 1);
    EXPECT_TRUE(m_sent.empty());
    // A forged leave notice is refused; the peer's own one is taken.
    Source forger(ip(9, 9, 9, 9), 9999);
    EXPECT_FALSE(m_table.onPeerLeaveNotice(80, &forger.link));
    EXPECT_NE(m_table.findPunched(80), nullptr);
    Source real(ip(8, 0, 0, 80), 8080);
    EXPECT_TRUE(m_table.onPeerLeaveNotice(80, &real.link));
    EXPECT_EQ(m_table.findPunched(80), nullptr);
    // A notice for an id no table holds still goes through.
    EXPECT_TRUE(m_table.onPeerLeaveNotice(81, &forger.link));
}

// Where each kind of punch binds an id: the address it was seen to punch
// from, and the local address only where something vouches for it.
TEST_F(PeerTable, AnIdSpeaksOnlyFromTheAddressesItIsBoundTo) {
    // Announced by the STUN server, answered from its public address.
    announce(90, ip(10, 0, 0, 90), 900, ip(9, 0, 0, 90), 901);
    runFor(200);
    answerFrom(90, 1, ip(9, 0, 0, 90), 902);
    // Its own punch from across a NAT, claiming another host as its local
    // address (what anyone punching with a forged source would claim).
    punchFrom(91, ip(8, 0, 0, 91), 910, ip(7, 7, 7, 7), 777);
    // Its own punch from inside the node's network: the local address is
    // the source's host.
    punchFrom(92, ip(192, 168, 1, 92), 920, ip(192, 168, 1, 92), 921);
    ASSERT_NE(m_table.findPunched(90), nullptr);
    ASSERT_NE(m_table.findPunched(91), nullptr);
    ASSERT_NE(m_table.findPunched(92), nullptr);

    struct Case {
        uint64_t id;
        uint32_t ip;
        uint16_t port;
        PeerSender want;
    };
    const Case cases[] = {
        {90, ip(9, 0, 0, 90), 902, PeerSender::kBound},       // where its answer came from
        {90, ip(9, 0, 0, 90), 901, PeerSender::kElsewhere},   // the announced port it left
        {90, ip(10, 0, 0, 90), 900, PeerSender::kBound},      // the announced local address
        {90, ip(6, 6, 6, 6), 902, PeerSender::kElsewhere},    // another host, same port
        {91, ip(8, 0, 0, 91), 910, PeerSender::kBound},       // its punch's source
        {91, ip(7, 7, 7, 7), 777, PeerSender::kElsewhere},    // the local address it claimed
        {91, ip(8, 0, 0, 91), 911, PeerSender::kElsewhere},   // its host, another port
        {92, ip(192, 168, 1, 92), 920, PeerSender::kBound},   // its punch's source
        {92, ip(192, 168, 1, 92), 921, PeerSender::kBound},   // the local port on that host
        {93, ip(8, 0, 0, 91), 910, PeerSender::kNotPunched},  // nobody's id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " from " + Utils::ipToString(c.ip) + ":" +
                     std::to_string(c.port));
        PeerBoundAddrs bound;
        EXPECT_EQ(m_table.senderOf(c.id, c.ip, c.port, &bound), c.want);
        EXPECT_EQ(m_table.senderOfOnAnyThread(c.id, c.ip, c.port), c.want);
    }
    PeerBoundAddrs bound;
    m_table.senderOf(91, 0, 0, &bound);
    EXPECT_EQ(bound.natIp, ip(8, 0, 0, 91));
    EXPECT_EQ(bound.natPort, 910);
    EXPECT_EQ(bound.localIp, 0u);
    EXPECT_EQ(bound.localPort, 0);

    // Leave notices and punches follow the same binding: the claimed local
    // address can neither remove the peer nor re-point it.
    m_sent.clear();
    punchFrom(91, ip(7, 7, 7, 7), 777, ip(7, 7, 7, 7), 777);
    EXPECT_TRUE(m_sent.empty());
    EXPECT_EQ(m_table.findPunched(91)->isWan, 1);
    Source claimed(ip(7, 7, 7, 7), 777);
    EXPECT_FALSE(m_table.onPeerLeaveNotice(91, &claimed.link));
    EXPECT_NE(m_table.findPunched(91), nullptr);
}

TEST_F(PeerTable, APunchAnswerCountsOnlyFromTheHostThatWasPunched) {
    announce(85, ip(10, 0, 0, 85), 85, ip(8, 5, 8, 5), 85);
    runFor(200);
    answerFrom(85, 1, ip(9, 9, 9, 9), 85);
    EXPECT_EQ(m_table.findPunched(85), nullptr);
    EXPECT_NE(m_table.findPunching(85), nullptr);
    // The public address with another port (a NAT that maps anew) is the peer.
    answerFrom(85, 1, ip(8, 5, 8, 5), 86);
    ASSERT_NE(m_table.findPunched(85), nullptr);
    EXPECT_EQ(m_table.findPunched(85)->natPort, 86);
}

// The node's own network is the subnet of the interface that holds its local
// address, with that interface's mask; no other interface counts.
TEST_F(PeerTable, TheNodesOwnNetworkIsTheSubnetOfTheInterfaceHoldingItsLocalAddress) {
    int reads = 0;
    m_table.setInterfaceMask([&reads](uint32_t at, uint32_t& mask) {
        ++reads;
        const struct {
            uint32_t addr, mask;
        } interfaces[] = {
            {ip(192, 168, 1, 5), ip(255, 255, 255, 0)},
            {ip(10, 9, 0, 1), ip(255, 0, 0, 0)},
        };
        for (const auto& i : interfaces) {
            if (i.addr == at) {
                mask = i.mask;
                return true;
            }
        }
        return false;
    });
    struct Case {
        uint32_t mine;
        uint32_t peer;
        bool own;
    };
    const Case cases[] = {
        {0, ip(192, 168, 1, 77), false},  // no local address known yet
        {ip(192, 168, 1, 5), ip(192, 168, 1, 77), true},
        {ip(192, 168, 1, 5), ip(192, 168, 2, 77), false},
        {ip(192, 168, 1, 5), ip(10, 9, 3, 3), false},  // another interface's subnet
        {ip(10, 9, 0, 1), ip(10, 200, 0, 1), true},
        {ip(10, 9, 0, 1), ip(192, 168, 1, 77), false},
        {ip(172, 16, 0, 1), ip(172, 16, 0, 2), false},  // no interface holds it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utils::ipToString(c.mine) + " and " + Utils::ipToString(c.peer));
        if (c.mine != 0)
            m_table.updateLocalAddr(c.mine, 4979);
        EXPECT_EQ(m_table.isInOwnNetwork(c.peer), c.own);
    }
    // A flood of questions reads the interfaces once a second.
    reads = 0;
    m_now += NodeMgr::kOwnNetworkRereadMs;
    for (int i = 0; i < 100; ++i)
        m_table.isInOwnNetwork(ip(172, 16, 0, 2));
    EXPECT_EQ(reads, 1);

    // This host as it is: loopback is its own network, a far address is not.
    NodeMgr host;
    host.updateLocalAddr(ip(127, 0, 0, 1), 4979);
    EXPECT_TRUE(host.isInOwnNetwork(ip(127, 0, 0, 2)));
    EXPECT_FALSE(host.isInOwnNetwork(ip(203, 0, 113, 250)));
}

// Each way a punched record comes to be or changes, with the node at
// 192.168.1.5/24: which sources count for the id afterwards, where the node's
// messages to it go, and where the last step was answered.
TEST_F(PeerTable, WhereAPeerIsBoundAndServedFollowsHowItPunched) {
    m_table.setInterfaceMask([](uint32_t at, uint32_t& mask) {
        mask = ip(255, 255, 255, 0);
        return at == ip(192, 168, 1, 5);
    });
    m_table.updateLocalAddr(ip(192, 168, 1, 5), 4979);
    struct Addr {
        uint32_t ip;
        uint16_t port;
        std::string text() const { return Utils::ipToString(ip) + ":" + std::to_string(port); }
    };
    const Addr lan{ip(192, 168, 1, 20), 6007};      // the peer in the node's network
    const Addr router{ip(203, 0, 113, 7), 7015};    // its router's public side
    const Addr remapped{ip(203, 0, 113, 7), 7016};  // the router, another mapping
    const Addr nearby{ip(192, 168, 2, 20), 6007};   // a LAN that is not the node's
    const Addr attacker{ip(198, 51, 100, 9), 4000};
    const Addr victim{ip(100, 64, 0, 9), 5000};
    const Addr lone{ip(8, 0, 0, 1), 5000};  // a peer on a public address
    const Addr none{0, 0};

    uint64_t id = 300;
    auto punch = [&](const Addr& from, const Addr& local) {
        return punchFrom(id, from.ip, from.port, local.ip, local.port);
    };
    auto answer = [&](const Addr& from) { answerFrom(id, 1, from.ip, from.port); };
    auto announced = [&](const Addr& local, const Addr& pub) {
        announce(id, local.ip, local.port, pub.ip, pub.port);
        runFor(200);
    };
    struct Row {
        const char* name;
        std::function<void()> before;
        std::function<void()> step;
        Addr answeredAt;  // a permitting punch answer of the step; none: no answer
        std::vector<Addr> count;
        std::vector<Addr> refused;
        Addr sendsTo;
    };
    const Row rows[] = {
        {"its punch from its own host",
         [] {},
         [&] { punch(lone, lone); },
         lone,
         {lone},
         {{lone.ip, 5001}},
         lone},
        {"its punch through its router",
         [] {},
         [&] { punch(router, lan); },
         router,
         {router},
         {lan},
         router},
        {"announced, answering from its public address",
         [&] { announced(lan, router); },
         [&] { answer(router); },
         none,
         {router, lan},
         {remapped},
         router},
        {"announced, answering from its local address",
         [&] { announced(lan, router); },
         [&] { answer(lan); },
         none,
         {lan, router},
         {remapped},
         lan},
        {"announced, its own punch first",
         [&] { announced(lan, router); },
         [&] { punch(remapped, lan); },
         remapped,
         {remapped, lan},
         {router},
         remapped},
        {"announced, its own punch first naming another local address",
         [&] { announced(lan, router); },
         [&] { punch(remapped, nearby); },
         remapped,
         {remapped},
         {nearby, lan},
         remapped},
        {"the switch to its local address in the node's network",
         [&] { punch(router, lan); },
         [&] { punch(lan, lan); },
         lan,
         {lan, router},
         {},
         lan},
        {"the switch from another port of its local host",
         [&] { punch(router, lan); },
         [&] {
             punch({lan.ip, 6008}, {lan.ip, 6008});
         },
         none,
         {router},
         {lan, {lan.ip, 6008}},
         router},
        {"the switch outside the node's network",
         [&] { punch(router, nearby); },
         [&] { punch(nearby, nearby); },
         none,
         {router},
         {nearby},
         router},
        {"its router's punch on a peer in the node's network",
         [&] {
             announced(lan, router);
             answer(lan);
         },
         [&] { punch(router, lan); },
         router,
         {lan, router},
         {},
         lan},
        {"its router's punch after its switch",
         [&] {
             punch(router, lan);
             punch(lan, lan);
         },
         [&] { punch(router, lan); },
         router,
         {lan, router},
         {},
         lan},
        {"a forged switch towards a victim outside",
         [&] { punch(attacker, victim); },
         [&] { punch(victim, victim); },
         none,
         {attacker},
         {victim},
         attacker},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++id;
        row.before();
        m_sent.clear();
        row.step();
        const std::vector<Sent> answers = sentOf(PtlPunchNodeRsp::kCommand);
        if (row.answeredAt.ip == 0) {
            EXPECT_TRUE(answers.empty());
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(Addr({answers[0].ip, answers[0].port}).text(), row.answeredAt.text());
            EXPECT_EQ(decoded<PtlPunchNodeRsp>(answers[0]).isPermit, 1);
        }
        ASSERT_NE(m_table.findPunched(id), nullptr);
        for (const Addr& a : row.count) {
            EXPECT_EQ(m_table.senderOf(id, a.ip, a.port, nullptr), PeerSender::kBound) << a.text();
            EXPECT_EQ(m_table.senderOfOnAnyThread(id, a.ip, a.port), PeerSender::kBound)
                << a.text();
        }
        for (const Addr& a : row.refused) {
            EXPECT_EQ(m_table.senderOf(id, a.ip, a.port, nullptr), PeerSender::kElsewhere)
                << a.text();
        }
        m_sent.clear();
        PeerRangeRsp rsp;
        m_table.sendMsg(id, rsp);
        PeerRoute route;
        ASSERT_TRUE(m_table.routeTo(id, route));
        ASSERT_EQ(m_sent.size(), 1u);
        EXPECT_EQ(Addr({m_sent[0].ip, m_sent[0].port}).text(), row.sendsTo.text());
        EXPECT_EQ(Addr({route.ip, route.port}).text(), row.sendsTo.text());
    }
    // The STUN handler hears which punch messages were refused as not the
    // peer's: the last row's forged switch, and an answer from a host that
    // was not punched.
    EXPECT_EQ(punch(victim, victim), 0);
    EXPECT_EQ(punch(attacker, victim), 1);
    ++id;
    announced(lan, router);
    EXPECT_EQ(answerFrom(id, 1, attacker.ip, attacker.port), 0);
    EXPECT_EQ(answerFrom(id, 1, router.ip, router.port), 1);
}

// Refusals a peer can repeat at will write one line a second per kind,
// naming the sender, and the next line counts the ones left out.
TEST_F(PeerTable, RepeatedRefusalsAreLoggedOnceASecondWithTheirCount) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    setKey(ServerConfig::KEY_MAX_SERVICE_PEER_NUM, 1);
    punchFrom(80, ip(8, 0, 0, 80), 8080);
    m_table.onPeerAskedForRange(80);  // proven: nobody makes room
    announce(85, 0, 0, ip(8, 5, 8, 5), 85);
    runFor(200);
    const struct {
        const char* line;
        std::function<void(int)> refuse;
    } kinds[] = {
        {"refuse PtlPunchNodeReq of punched peer 80 from [9.9.9.9]:",
         [&](int i) { punchFrom(80, ip(9, 9, 9, 9), static_cast<uint16_t>(1000 + i)); }},
        {"refuse PtlPunchNodeRsp of peer 85 from [9.9.9.8]:",
         [&](int i) { answerFrom(85, 1, ip(9, 9, 9, 8), static_cast<uint16_t>(1000 + i)); }},
        {"punched table full (1), refuse peer ",
         [&](int i) { punchFrom(500 + i, ip(9, 9, 9, 7), static_cast<uint16_t>(1000 + i)); }},
        {"refuse leave notice of punched peer 80 from [9.9.9.6]:",
         [&](int i) {
             Source forger(ip(9, 9, 9, 6), static_cast<uint16_t>(1000 + i));
             m_table.onPeerLeaveNotice(80, &forger.link);
         }},
    };
    for (const auto& k : kinds)
        for (int i = 0; i < 50; ++i)
            k.refuse(i);
    m_now += 999;
    for (const auto& k : kinds)
        k.refuse(50);
    m_now += 1;
    for (const auto& k : kinds)
        k.refuse(51);
    EXPECT_EQ(m_table.punchedCount(), 1u);
    const std::string text = log.finish();
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.line);
        std::vector<std::string> lines;
        for (size_t at = text.find(k.line); at != std::string::npos; at = text.find(k.line, at + 1))
            lines.push_back(text.substr(at, text.find('\n', at) - at));
        ASSERT_EQ(lines.size(), 2u) << text;
        EXPECT_NE(lines[0].find(":1000"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(", 0 more since the last line"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(":1051"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(", 50 more since the last line"), std::string::npos) << lines[1];
    }
}

TEST_F(PeerTable, TheTablesStayBoundedUnderAFloodOfForgedPunches) {
    setKey(ServerConfig::KEY_MAX_SERVICE_PEER_NUM, 3);
    KickingAssessor assessor;
    assessor.table = &m_table;
    m_table.setBadPeerAssess(&assessor);
    for (uint64_t id = 1000; id < 1200; ++id) {
        punchFrom(id, ip(6, 6, 6, 6), static_cast<uint16_t>(id));
        announce(id + 1000, 0, 0, ip(6, 6, 6, 7), static_cast<uint16_t>(id));
    }
    // Unproven ids make room for each other: the table holds the newest.
    EXPECT_EQ(m_table.punchedCount(), 3u);
    EXPECT_NE(m_table.findPunched(1199), nullptr);
    EXPECT_EQ(decoded<PtlPunchNodeRsp>(sentOf(4402).back()).isPermit, 1);
    EXPECT_LE(m_table.punchingCount(), 3u);
    EXPECT_LE(m_table.firstCallCount(), 3u * NodeMgr::kSideTableFactor);
    EXPECT_EQ(m_stats.get(PS_PUNCH_FORCE_KICK_CNT), 0u);
    for (int i = 0; i < 300; ++i)
        runFor(1000);
    EXPECT_LE(m_table.punchFailedCount(), 3u * NodeMgr::kSideTableFactor);

    // A table of proven peers: the newcomer takes the kicked one's place.
    assessor.victim = 1000;
    m_now += 1;
    m_table.checkPeerTimeout(m_now);  // the flood went silent long ago
    for (uint64_t id : {1, 2, 3}) {
        punchFrom(id, ip(6, 6, 6, static_cast<int>(id)), static_cast<uint16_t>(id));
        m_table.onPeerAskedForRange(id);
    }
    assessor.victim = 1;
    punchFrom(4, ip(6, 6, 6, 4), 4);
    EXPECT_EQ(m_table.punchedCount(), 3u);
    EXPECT_EQ(m_table.findPunched(1), nullptr);
    EXPECT_NE(m_table.findPunched(4), nullptr);
    EXPECT_EQ(decoded<PeerLeaveNetwork>(sentOf(4412).back()).reason, 1);
    EXPECT_EQ(m_stats.get(PS_PUNCH_FORCE_KICK_CNT), 1u);
}

// Making room for a peer that answers the node's punch may kick that very
// peer (the assessor may still hold a record of it from an earlier visit):
// the kick drops its punching entry, and the answer's handling must not use
// the entry afterwards.
TEST_F(PeerTable, AKickOfThePeerWhosePunchAnswerIsHandledLeavesTheTableSound) {
    setKey(ServerConfig::KEY_MAX_SERVICE_PEER_NUM, 3);
    KickingAssessor assessor;
    assessor.table = &m_table;
    m_table.setBadPeerAssess(&assessor);
    for (uint64_t id : {1, 2, 3}) {
        punchFrom(id, ip(6, 6, 6, static_cast<int>(id)), static_cast<uint16_t>(id));
        m_table.onPeerAskedForRange(id);
    }
    announce(9, 0, 0, ip(6, 6, 6, 9), 9);
    ASSERT_EQ(m_table.punchingCount(), 1u);
    assessor.victim = 9;
    answerFrom(9, 1, ip(6, 6, 6, 9), 9);
    EXPECT_EQ(assessor.kicks, 1);
    EXPECT_EQ(m_table.punchingCount(), 0u);
    EXPECT_EQ(m_table.punchedCount(), 3u);
    EXPECT_EQ(m_table.findPunched(9), nullptr);
}

TEST_F(PeerTable, ACrowdOfFreshIdsNeitherPushesOutNorLocksOutAServedPeer) {
    setKey(ServerConfig::KEY_MAX_SERVICE_PEER_NUM, 10);
    KickingAssessor assessor;
    assessor.table = &m_table;
    assessor.victim = 7;  // the assessor's pick: the one peer with a record
    m_table.setBadPeerAssess(&assessor);
    const uint32_t servedIp = ip(7, 7, 7, 7);
    punchFrom(7, servedIp, 7000);
    m_table.onPeerAskedForRange(7);  // asked for a range: proven
    // 500 fresh ids within a tenth of a second, each pinging as well.
    for (uint64_t id = 5000; id < 5500; ++id) {
        punchFrom(id, ip(9, 9, static_cast<int>(id >> 8) & 255, static_cast<int>(id) & 255),
                  static_cast<uint16_t>(id));
        m_table.onRecvFromPeer(id, PeerPingReq::kCommand);
    }
    EXPECT_NE(m_table.findPunched(7), nullptr);
    EXPECT_EQ(m_table.punchedCount(), 10u);
    EXPECT_EQ(m_stats.get(PS_PUNCH_FORCE_KICK_CNT), 0u);
    // The fakes keep pinging every 2 s and never answer a ping; the served
    // peer answers the node's pings. After the silence rule the fakes are gone.
    for (int s = 0; s < 8; ++s) {
        runFor(1000);
        m_table.onTimeout(static_cast<uint32_t>(s + 1), m_now);
        m_table.onRecvFromPeer(7, PeerPingRsp::kCommand);
        if (s % 2 == 0) {
            for (uint64_t id = 5490; id < 5500; ++id)
                m_table.onRecvFromPeer(id, PeerPingReq::kCommand);
        }
    }
    EXPECT_EQ(m_table.punchedCount(), 1u);
    ASSERT_NE(m_table.findPunched(7), nullptr);
    // Refill the table with fakes: the served peer's re-punch is answered,
    // and a new peer is let in at a fake's expense.
    for (uint64_t id = 6000; id < 6020; ++id)
        punchFrom(id, ip(9, 8, 0, static_cast<int>(id & 255)), static_cast<uint16_t>(id));
    punchFrom(7, servedIp, 7000);
    EXPECT_EQ(decoded<PtlPunchNodeRsp>(sentOf(4402).back()).isPermit, 1);
    punchFrom(8, ip(7, 7, 7, 8), 7008);
    EXPECT_EQ(decoded<PtlPunchNodeRsp>(sentOf(4402).back()).isPermit, 1);
    EXPECT_NE(m_table.findPunched(7), nullptr);
    EXPECT_NE(m_table.findPunched(8), nullptr);
    EXPECT_EQ(m_table.punchedCount(), 10u);
    EXPECT_EQ(m_stats.get(PS_PUNCH_FORCE_KICK_CNT), 0u);
}

// Upload workers send to punched peers while the protocol thread punches,
// pings and drops them (the thread sanitizer build checks the locking).
TEST_F(PeerTable, WorkersSendWhileTheProtocolThreadChangesTheTable) {
    std::atomic<uint32_t> sent{0};
    m_table.setSender([&](BaseMsg& msg, uint32_t, uint16_t) {
        msg.encode();
        sent.fetch_add(1);
        return true;
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                for (uint64_t id = 1; id <= 8; ++id) {
                    PeerPacketData pkt;
                    pkt.peerId = kMyId;
                    m_table.sendMsg(id, pkt);
                }
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        uint64_t id = static_cast<uint64_t>(round % 8) + 1;
        punchFrom(id, ip(1, 0, 0, static_cast<int>(id)), static_cast<uint16_t>(id));
        punchFrom(id, ip(1, 0, 0, static_cast<int>(id)), static_cast<uint16_t>(id),
                  ip(1, 0, 0, static_cast<int>(id)), static_cast<uint16_t>(id));
        runFor(50);
        if (round % 3 == 0)
            m_table.onPeerLeaveNetwork(id);
    }
    stop.store(true);
    for (std::thread& t : workers)
        t.join();
    EXPECT_GT(sent.load(), 0u);
}

}  // namespace
}  // namespace zel_ru2d
