// The tracker client against a scripted tracker on loopback (the test
// support's frame server), over the real socket engine and protocol thread.
// The test thread plays the protocol thread: it drives TransThread passes
// and hands onTimeout its own second counts and ticks.

#include "core/node/tracker_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/tracker_link.h"
#include "core/node/tracker_protocol_handler.h"
#include "core/server_config.h"
#include "core/trans_thread.h"
#include "net/net_mod.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "net/timer_pool.h"
#include "protocol/node/tracker_msgs.h"
#include "protocol/node/tracker_stat_msgs.h"
#include "support/frame_server.h"
#include "support/messages.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using support::ScriptedFrameServer;
using Reply = ScriptedFrameServer::Reply;
using Request = ScriptedFrameServer::Request;

const uint64_t kPeerId = 0x554433221100ull;
// The first four bytes of the MD5 of the peer id's eight bytes (least
// significant first), read least significant first.
const uint32_t kSeqOfPeerId = 1551452020u;

// Encodes the message and wraps it in the support library's frame, as a string the scripted server
// can send as a reply.
std::string frameOf(BaseMsg& msg) {
    msg.encode();
    const support::Bytes f = support::frame(msg);
    return std::string(f.begin(), f.end());
}

// A code of 0 is an accepted login; the tests use 3 as a refusal.
std::string loginRsp(uint32_t code) {
    TrackerLoginRsp rsp;
    rsp.retCode = code;
    rsp.msg = code == 0 ? "ok" : "no";
    return frameOf(rsp);
}
std::string pingRsp(uint32_t code, uint32_t ts = 0) {
    PeerHeartBeatRsp rsp;
    rsp.retCode = code;
    rsp.msg = "m";
    rsp.timestamp = ts;
    return frameOf(rsp);
}
std::string statRsp(uint32_t code) {
    QorKeyStatRsp rsp;
    rsp.retCode = code;
    rsp.msg = "s";
    return frameOf(rsp);
}
// Builds the tracker's settings push. The header fields are fixed, so only the key/value map
// varies between tests.
std::string push(const std::map<uint32_t, uint32_t>& configs) {
    ConfigControlReq req;
    req.sdkVersion = 1;
    req.appId = 2;
    req.peerId = 3;
    req.configs = configs;
    return frameOf(req);
}

// Answers login, heartbeat and statistics requests with code 0. Any other command, the exit notice
// among them, gets silence and is only recorded.
Reply answerAll(const Request& r, size_t) {
    switch (r.cmd) {
        case TrackerLoginReq::kCommand:
            return Reply::send(loginRsp(0));
        case PeerHeartBeatReq::kCommand:
            return Reply::send(pingRsp(0));
        case QorKeyStatReq::kCommand:
            return Reply::send(statRsp(0));
    }
    return Reply::silence();
}

std::string bytesOf(const support::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A decode result other than 0 is recorded as a test failure, but the message is still returned so
// the caller's checks also run.
template <class Msg>
Msg decodeAs(const Request& r) {
    Msg msg;
    EXPECT_EQ(msg.decode(reinterpret_cast<const unsigned char*>(r.frame.data()),
                         static_cast<int>(r.frame.size())),
              0);
    return msg;
}

class TrackerClient : public ::testing::Test {
protected:
    // The singletons come up in the order the manager needs them, with a fixed app id, peer id and
    // uuid, so sessions and sequence numbers are predictable. fetchTracker only counts the calls,
    // so tests can assert that a list was asked for. init runs after the peer id is set, so the
    // sequence comes from kPeerId.
    void SetUp() override {
        TimerPool::createInstance();
        ConfigMgr::create();
        SdkInfo::create();
        SdkInfo::instance()->setAppid(5114);
        SdkInfo::instance()->setPeerid(kPeerId);
        SdkInfo::instance()->setUuid("uuid-1");
        SdkInfo::instance()->generateSession();
        ASSERT_EQ(zelNetMod::NetModStart(), 0);
        m_trans = TransThread::create();
        m_mgr.reset(new TrackerMgr());
        m_mgr->sources().fetchTracker = [this] { ++m_fetches; };
        m_mgr->init();
    }
    // Tears down in reverse of SetUp: the manager and its link go before the servers, the net
    // module and the singletons they use.
    void TearDown() override {
        m_mgr.reset();
        m_server.reset();
        m_server2.reset();
        zelNetMod::NetModStop();
        TransThread::release();
        SdkInfo::release();
        ConfigMgr::release();
        TimerPool::releaseInstance();
    }
    ServerConfig* config() { return ConfigMgr::instance()->getServerConfig(); }

    void startServer(ScriptedFrameServer::Script script) {
        m_server.reset(
            new ScriptedFrameServer(ScriptedFrameServer::Transport::Tcp, std::move(script)));
        ASSERT_TRUE(m_server->ok());
    }
    TrackerSvrInfo entry(uint16_t port) {
        TrackerSvrInfo t;
        t.ip = support::loopbackIp();
        t.ports = {port};
        return t;
    }
    // One pass of the protocol thread's loop at the current tick.
    void pass() { m_trans->onThreadRun(Utils::getTickCount()); }
    // Checks the condition, runs one pass and checks again, repeating through waitUntil until it
    // holds or ms elapse (10 s by default).
    bool pumpUntil(const std::function<bool()>& cond, int ms = 10000) {
        return support::waitUntil(
            [&] {
                if (cond())
                    return true;
                pass();
                return cond();
            },
            ms);
    }
    TcpLink* tcp() { return m_mgr->getLink()->getTcpLink(); }
    // The link counts as closed only in LINK_STATUS_CLOSED, not while it is opening.
    bool linkClosed() { return tcp()->getLinkStatus() == LINK_STATUS_CLOSED; }
    ShortLinkHelper* helper() { return m_mgr->getShortLinkHepler(); }
    // The heartbeat of second `s` (the period is 5 by default).
    void heartbeat(uint32_t s) { ASSERT_EQ(m_mgr->sendPingReq(s, Utils::getTickCount()), 1); }

    TransThread* m_trans = nullptr;
    std::unique_ptr<ScriptedFrameServer> m_server;
    std::unique_ptr<ScriptedFrameServer> m_server2;
    std::unique_ptr<TrackerMgr> m_mgr;
    int m_fetches = 0;
};

// A second manager built on the same SdkInfo gets the same sequence, and seqFromPeerId(1) fixes
// the byte order and the digest bytes used.
TEST_F(TrackerClient, TheSequenceComesFromThePeerIdAlone) {
    EXPECT_EQ(m_mgr->getSeq(), kSeqOfPeerId);
    EXPECT_EQ(TrackerMgr::seqFromPeerId(kPeerId), kSeqOfPeerId);
    EXPECT_EQ(TrackerMgr::seqFromPeerId(1), 3438071091u);
    TrackerMgr other;
    other.init();
    EXPECT_EQ(other.getSeq(), kSeqOfPeerId);
}

TEST_F(TrackerClient,
       TheQueuedHeartbeatGoesBeforeTheLoginAndTheConnectionClosesWhenBothAreAnswered) {
    // The heartbeat queued while no list exists goes out first once the connection opens. The
    // login follows on the same connection, and when both are answered the client closes it.
    startServer(answerAll);
    heartbeat(5);
    EXPECT_TRUE(linkClosed());  // no list yet: queued, and the login client asked
    EXPECT_EQ(m_fetches, 1);
    // With a one-entry list the link opens, and the pump below carries both requests.
    m_mgr->getLink()->onUpdateAddr({entry(m_server->port())});
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 2 && linkClosed(); }));
    auto reqs = m_server->requests();
    EXPECT_EQ(reqs[0].cmd, PeerHeartBeatReq::kCommand);
    EXPECT_EQ(reqs[1].cmd, TrackerLoginReq::kCommand);
    // Both requests share one connection.
    EXPECT_EQ(reqs[0].conn, reqs[1].conn);
    EXPECT_TRUE(helper()->isCanClose());
    EXPECT_TRUE(support::waitUntil([&] { return m_server->closedByClient() == 1; }));

    // The login carries the session and uuid set in SetUp, with enable_p2p and flag both 1.
    auto login = decodeAs<TrackerLoginReq>(reqs[1]);
    EXPECT_EQ(login.session.appId, 5114u);
    EXPECT_EQ(login.session.peerId, kPeerId);
    EXPECT_EQ(login.enable_p2p, 1);
    EXPECT_EQ(login.uuid, "uuid-1");
    EXPECT_EQ(login.flag, 1);

    // The next heartbeat opens a new connection to the same tracker, without a login.
    heartbeat(10);
    // The statistics report travels the same way and is answered by 2414.
    QorKeyStatReq stat;
    // The statistics report takes the manager's sequence through getSeq.
    stat.seq = m_mgr->getSeq();
    m_mgr->sendMsg(stat);
    // The second round needs a second accepted connection and no new login, since the login flag
    // stays set.
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 4 && linkClosed(); }));
    reqs = m_server->requests();
    EXPECT_EQ(reqs[2].cmd, PeerHeartBeatReq::kCommand);
    EXPECT_EQ(reqs[3].cmd, QorKeyStatReq::kCommand);
    EXPECT_EQ(m_server->accepted(), 2);
    // The tracker in use stays the loopback entry across the close and reopen.
    EXPECT_EQ(m_mgr->getLink()->getCurAddr().ip, support::loopbackIp());

    // Every request carries the same sequence number.
    for (const Request& r : reqs)
        EXPECT_EQ(getU32(reinterpret_cast<const unsigned char*>(r.frame.data()) + 9), kSeqOfPeerId);
}

// Each case sets only its own sources and checks the decoded heartbeat, so the unset defaults and
// each set source are covered separately.
TEST_F(TrackerClient, TheHeartbeatCarriesEachSourceAndTheirDefaultsWhenUnset) {
    struct Case {
        const char* name;
        std::function<void(TrackerMgr::Sources&)> set;
        std::function<void(const PeerHeartBeatReq&)> check;
    };
    const std::vector<Case> cases = {
        {"unset", [](TrackerMgr::Sources&) {},
         [](const PeerHeartBeatReq& r) {
             EXPECT_EQ(r.localIp, 0u);
             EXPECT_EQ(r.natIp, 0u);
             EXPECT_EQ(r.natType, 0);
             EXPECT_EQ(r.stunIp, 0u);
             EXPECT_EQ(r.stunPort, 0);
             // The initial budget of the settings.
             EXPECT_EQ(r.wanUploadUsableSubstreamNum, 30);
             EXPECT_EQ(r.lanUploadUsableSubstreamNum, 30);
             EXPECT_EQ(r.overload, 0);
         }},
        {"all set",
         [](TrackerMgr::Sources& s) {
             s.myAddrs = [] {
                 TrackerMgr::NodeAddrs a;
                 a.localIp = Utils::ipFromOctets(192, 168, 1, 2);
                 a.localPort = 4000;
                 a.natIp = Utils::ipFromOctets(8, 8, 4, 4);
                 a.natPort = 5000;
                 return a;
             };
             s.stunIp = [] { return Utils::ipFromOctets(9, 9, 9, 9); };
             s.stunPort = [] { return uint16_t(3478); };
             s.natType = [] { return 5u; };
             s.upnpResult = [] { return 0u; };
             s.upnpNatType = [] { return 9u; };
             s.usableSubstreamNum = [] { return 17u; };
             s.sysOverload = [] { return true; };
         },
         [](const PeerHeartBeatReq& r) {
             EXPECT_EQ(r.localIp, Utils::ipFromOctets(192, 168, 1, 2));
             EXPECT_EQ(r.localPort, 4000);
             EXPECT_EQ(r.natIp, Utils::ipFromOctets(8, 8, 4, 4));
             EXPECT_EQ(r.natPort, 5000);
             EXPECT_EQ(r.natType, 5);  // the UPnP result is not 1
             EXPECT_EQ(r.stunIp, Utils::ipFromOctets(9, 9, 9, 9));
             EXPECT_EQ(r.stunPort, 3478);
             EXPECT_EQ(r.wanUploadUsableSubstreamNum, 17);
             EXPECT_EQ(r.lanUploadUsableSubstreamNum, 17);
             EXPECT_EQ(r.overload, 1);
         }},
        {"mapped by UPnP",
         [](TrackerMgr::Sources& s) {
             s.natType = [] { return 5u; };
             s.upnpResult = [] { return 1u; };
             s.upnpNatType = [] { return 8u; };
         },
         [](const PeerHeartBeatReq& r) { EXPECT_EQ(r.natType, 8); }},
    };
    startServer(answerAll);
    m_mgr->getLink()->onUpdateAddr({entry(m_server->port())});
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh Sources that keeps only fetchTracker, so values set in an
        // earlier case do not leak into the next.
        TrackerMgr::Sources keep = m_mgr->sources();
        TrackerMgr::Sources fresh;
        fresh.fetchTracker = keep.fetchTracker;
        c.set(fresh);
        m_mgr->sources() = fresh;
        uint32_t now = Utils::getTickCount();
        // Second 5 matches the default period, so the heartbeat is always sent.
        ASSERT_EQ(m_mgr->sendPingReq(5, now), 1);
        // Waiting for the closed link as well lets the next case start from a closed connection.
        ASSERT_TRUE(pumpUntil([&] {
            return m_server->requests(PeerHeartBeatReq::kCommand).size() == seen + 1 &&
                   linkClosed();
        }));
        auto hb =
            decodeAs<PeerHeartBeatReq>(m_server->requests(PeerHeartBeatReq::kCommand)[seen++]);
        EXPECT_EQ(hb.session.peerId, kPeerId);
        EXPECT_EQ(hb.enable_p2p, 1);
        // The timestamp is the nowMs passed in, unchanged.
        EXPECT_EQ(hb.timestamp, now);
        c.check(hb);
    }
}

TEST_F(TrackerClient, HeartbeatsFollowThePeriodAndAPeriodOf0CountsAs5) {
    struct Case {
        uint32_t period;
        std::vector<uint32_t> seconds;  // of 1..15 with a heartbeat
    };
    // The last case shows a period that is not the default: every multiple of 3 up to 15.
    const Case cases[] = {{5, {5, 10, 15}}, {0, {5, 10, 15}}, {3, {3, 6, 9, 12, 15}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        // The period is read on every call, so changing the setting takes effect on the next
        // second without a new manager.
        config()->setConfig(ServerConfig::KEY_TRACKER_PING_INTERVAL, c.period);
        std::vector<uint32_t> sent;
        // The ticks advance 1000 per second; only the second count decides whether a heartbeat
        // goes out.
        for (uint32_t s = 1; s <= 15; ++s)
            if (m_mgr->sendPingReq(s, 1000 * s) == 1)
                sent.push_back(s);
        EXPECT_EQ(sent, c.seconds);
    }
    // No list: everything was queued, nothing opened, and a list was asked for.
    EXPECT_TRUE(linkClosed());
    EXPECT_FALSE(helper()->isMessageQueueEmpty());
    EXPECT_GE(m_fetches, 1);
}

TEST_F(TrackerClient, SilenceReopensAfterTheWindowAndAPeriodOf0ShrinksIt) {
    struct Case {
        uint32_t period;
        uint32_t window;
    };
    // Period 5 gives 5000 + 15000, and period 0 gives only the 15000 margin, because the window
    // does not apply the heartbeat's 0-as-5 rule.
    for (const Case& c : {Case{5, 20000}, Case{0, 15000}}) {
        SCOPED_TRACE(c.period);
        config()->setConfig(ServerConfig::KEY_TRACKER_PING_INTERVAL, c.period);
        // A fresh manager per case, so the silence clock starts at 0 again.
        m_mgr.reset(new TrackerMgr());
        const uint32_t base = 0xFFFFF000u;  // the window crosses the tick wrap
        m_mgr->checkTracker(4, base);       // not a fifth second
        EXPECT_EQ(m_mgr->getLastRecvTick(), 0u);
        m_mgr->checkTracker(5, base);  // the first check starts the clock
        EXPECT_EQ(m_mgr->getLastRecvTick(), base);
        uint32_t reopenedAfter = 0;
        // Checks on every fifth second from 10, with now advancing 5000 per check. A reopen shows
        // as lastRecvTick leaving base, because the reopen restarts the clock at now. Period 5
        // first reopens at 20000 elapsed, period 0 at 15000.
        for (uint32_t s = 10; s <= 40 && reopenedAfter == 0; s += 5) {
            uint32_t now = base + (s - 5) * 1000;
            m_mgr->checkTracker(s, now);
            if (m_mgr->getLastRecvTick() != base)
                reopenedAfter = now - base;
        }
        EXPECT_EQ(reopenedAfter, c.window);
    }
}

TEST_F(TrackerClient, TheLivenessReopenDropsTheQueueMovesOnAndLogsInAgain) {
    startServer(answerAll);
    m_mgr->getLink()->onUpdateAddr({entry(m_server->port())});
    heartbeat(5);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 2 && linkClosed(); }));
    EXPECT_TRUE(m_mgr->isLoginSent());
    uint32_t now = Utils::getTickCount();
    // The first check starts the clock at now; 25000 later is past the 20000 window of the default
    // period, so the second check reopens.
    m_mgr->checkTracker(5, now);
    m_mgr->checkTracker(30, now + 25000);
    EXPECT_FALSE(m_mgr->isLoginSent());
    EXPECT_TRUE(helper()->isMessageQueueEmpty());
    EXPECT_TRUE(helper()->isCanClose());
    // The only tracker is used up: the list is emptied and a new one asked for.
    EXPECT_TRUE(m_mgr->getLink()->isNeedGetTrackerAddr());
    EXPECT_EQ(m_fetches, 1);
    // A new list (after the rotation) is taken, and the session logs in again.
    m_mgr->getLink()->onUpdateAddr({entry(m_server->port())});
    heartbeat(35);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 4 && linkClosed(); }));
    // There were two logins across the two sessions.
    EXPECT_EQ(m_server->requests(TrackerLoginReq::kCommand).size(), 2u);
}

TEST_F(TrackerClient, AnswersAndRefusalsFollowTheTable) {
    struct Case {
        const char* name;
        std::string frame;  // pushed after the heartbeat's answer, or as its answer
        bool accepted;      // else the connection is reopened to the same tracker
    };
    const std::vector<Case> cases = {
        {"heartbeat refused", pingRsp(3), false},
        {"unknown command", bytesOf(support::frameOf(2499, {})), false},
        {"answer that does not decode", bytesOf(support::frameOf(PeerHeartBeatRsp::kCommand, {})),
         false},
        {"stat answer with a non-zero code", statRsp(7), true},
        {"heartbeat answered", pingRsp(0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = c.frame;
        // The login is always accepted; every other request gets the case's frame as its answer.
        startServer([answer](const Request& r, size_t) {
            if (r.cmd == TrackerLoginReq::kCommand)
                return Reply::send(loginRsp(0));
            return Reply::send(answer);
        });
        // A fresh manager per case, so the login flag and counts of the previous case do not carry
        // over.
        m_mgr.reset(new TrackerMgr());
        m_mgr->init();
        m_mgr->getLink()->onUpdateAddr({entry(m_server->port())});
        heartbeat(5);
        // An accepted answer lets the connection close after both requests, and the answer
        // restarts the silence clock.
        if (c.accepted) {
            ASSERT_TRUE(
                pumpUntil([&] { return m_server->requests().size() == 2 && linkClosed(); }));
            EXPECT_EQ(m_server->accepted(), 1);
            EXPECT_NE(m_mgr->getLastRecvTick(), 0u);
        } else {
            // Rejected: reconnect to the same tracker, no second login.
            // The server may take the second connection before it reads the first one's
            // login: wait for both.
            ASSERT_TRUE(pumpUntil([&] {
                return m_server->accepted() >= 2 &&
                       !m_server->requests(TrackerLoginReq::kCommand).empty();
            }));
            // A rejected answer reconnects to the same tracker and keeps the list, and the login
            // is not sent again.
            EXPECT_EQ(m_server->requests(TrackerLoginReq::kCommand).size(), 1u);
            EXPECT_EQ(m_mgr->getLink()->getCurAddr().ip, support::loopbackIp());
            EXPECT_FALSE(m_mgr->getLink()->isListEmpty());
        }
    }
}

TEST_F(TrackerClient, ARefusedLoginIsNotSentAgainUntilTheLivenessReopen) {
    // Logins are refused with code 3, and every other request is answered with 0.
    startServer([](const Request& r, size_t) {
        if (r.cmd == TrackerLoginReq::kCommand)
            return Reply::send(loginRsp(3));
        return Reply::send(pingRsp(0));
    });
    m_mgr->getLink()->onUpdateAddr({entry(m_server->port())});
    heartbeat(5);
    // The refused login reconnects, so the test waits for the second connection to be ready.
    ASSERT_TRUE(pumpUntil([&] { return m_server->accepted() >= 2 && tcp()->isLinkReady(); }));
    // The new connection starts with a clean count: the next heartbeat's
    // answer closes it (the refused login of the old one is forgotten).
    heartbeat(10);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 3 && linkClosed(); }));
    // The flag stays set after the refusal, so no second login is sent.
    EXPECT_EQ(m_server->requests(TrackerLoginReq::kCommand).size(), 1u);
    EXPECT_TRUE(m_mgr->isLoginSent());
    EXPECT_TRUE(helper()->isCanClose());
}

TEST_F(TrackerClient, APushIsAppliedInAscendingKeysAndEveryValueIsStored) {
    // The heartbeat stays unanswered: the push is what answers it.
    startServer([](const Request& r, size_t) {
        // Only the login is answered; the heartbeat waits for the push below.
        return r.cmd == TrackerLoginReq::kCommand ? Reply::send(loginRsp(0)) : Reply::silence();
    });
    m_mgr->getLink()->onUpdateAddr({entry(m_server->port())});
    heartbeat(5);
    ASSERT_TRUE(
        pumpUntil([&] { return m_server->requests().size() == 2 && tcp()->isLinkReady(); }));
    // The login's answer sets lastRecvTick, which shows it was handled before the push arrives.
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->getLastRecvTick() != 0; }));  // the login answer
    // 180 after 105; 104 beyond what milliseconds hold; 177 an interval of 0;
    // 126 above its cap of 50; 125 alone below the budget: each is stored.
    ASSERT_TRUE(m_server->push(Reply::send(
        push({{180, 2}, {105, 7}, {104, 3000000}, {177, 0}, {126, 60}, {128, 9000}, {127, 0}}))));
    // The push answers the heartbeat, so the connection closes once the values are applied.
    ASSERT_TRUE(pumpUntil([&] { return config()->getStunPingInterval() == 7 && linkClosed(); }));
    EXPECT_EQ(config()->getValue(180), 2u);
    EXPECT_EQ(config()->getValue(128), 9000u);
    EXPECT_EQ(config()->getValue(127), 0u);
    EXPECT_EQ(config()->getTrackerPingInterval(), 3000000u);
    EXPECT_EQ(config()->getSysUpnpDurationInterval(), 0u);
    EXPECT_EQ(config()->getUpLinkDefaultSupportSubStreamNum(), 60u);
    // 104 as used: bounded where it becomes milliseconds.
    EXPECT_EQ(ServerConfig::secondsAsMs(ServerConfig::KEY_TRACKER_PING_INTERVAL,
                                        config()->getTrackerPingInterval(),
                                        TrackerMgr::kLivenessMarginMs),
              2147468u * 1000u + TrackerMgr::kLivenessMarginMs);
    // Restores the default period, so the later heartbeat and any liveness check use 5 again.
    config()->setConfig(ServerConfig::KEY_TRACKER_PING_INTERVAL, 5);
    EXPECT_TRUE(helper()->isCanClose());
    config()->setConfig(ServerConfig::KEY_LOG_LEVEL, 1);

    // An empty push still answers: the next unanswered heartbeat's connection closes.
    heartbeat(10);
    ASSERT_TRUE(
        pumpUntil([&] { return m_server->requests().size() == 3 && tcp()->isLinkReady(); }));
    ASSERT_TRUE(m_server->push(Reply::send(push({}))));
    // A push with no keys still counts as an answer and closes the connection.
    ASSERT_TRUE(pumpUntil([&] { return linkClosed(); }));
    EXPECT_TRUE(helper()->isCanClose());
}

TEST_F(TrackerClient, AListIsTakenOnlyIntoAnEmptyListAndEntriesWithoutPortsAreSkipped) {
    TrackerSvrInfo noPorts;
    noPorts.ip = Utils::ipFromOctets(10, 1, 1, 1);
    // An empty list leaves the link still needing a list, and so does a list whose only entry has
    // no ports.
    m_mgr->getLink()->onUpdateAddr({});
    EXPECT_TRUE(m_mgr->getLink()->isNeedGetTrackerAddr());
    m_mgr->getLink()->onUpdateAddr({noPorts});
    EXPECT_TRUE(m_mgr->getLink()->isNeedGetTrackerAddr());
    startServer(answerAll);
    // A list with a port-less entry and a usable one is taken, and the usable entry becomes
    // current.
    m_mgr->getLink()->onUpdateAddr({noPorts, entry(m_server->port())});
    EXPECT_FALSE(m_mgr->getLink()->isNeedGetTrackerAddr());
    EXPECT_EQ(m_mgr->getLink()->getCurAddr().ip, support::loopbackIp());
    TrackerSvrInfo other = entry(1);
    other.ip = Utils::ipFromOctets(10, 2, 2, 2);
    // A list that arrives while one is held is ignored, so the current tracker does not change.
    m_mgr->getLink()->onUpdateAddr({other});
    EXPECT_EQ(m_mgr->getLink()->getCurAddr().ip, support::loopbackIp());
}

TEST_F(TrackerClient, TheCurrentAddressIsReadSafelyFromAnotherThread) {
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // Reads the current address in a loop while the test thread keeps replacing and emptying the
    // list. Any non-zero ip must arrive with its ports, which would fail if the read caught a
    // half-written address.
    std::thread reader([&] {
        while (!stop.load()) {
            NetAddr a = m_mgr->getLink()->getCurAddr();
            if (a.ip != 0) {
                EXPECT_FALSE(a.tcpPorts.empty());
            }
            ++reads;
        }
    });
    // Each round takes a one-entry list at a new ip and reopens after a close, which uses the
    // entry up and empties the list.
    for (int i = 0; i < 200; ++i) {
        TrackerSvrInfo t = entry(support::deadTcpPort());
        t.ip = Utils::ipFromOctets(127, 0, 1, static_cast<uint8_t>(1 + i % 200));
        m_mgr->getLink()->onUpdateAddr({t});
        m_mgr->getLink()->closeChannel(true);
        m_mgr->getLink()->openChannel();  // all used: emptied
    }
    // At least a few reads must overlap the updates before the reader is stopped.
    ASSERT_TRUE(support::waitUntil([&] { return reads.load() > 10; }));
    stop.store(true);
    reader.join();
}

TEST_F(TrackerClient, TheExitNoticeReachesTheTrackerOnItsOwnAndABlackHoleIsBounded) {
    startServer(answerAll);
    m_mgr->getLink()->onUpdateAddr({entry(m_server->port())});
    heartbeat(5);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 2 && linkClosed(); }));
    // The protocol thread no longer runs: nobody pumps from here on.
    EXPECT_TRUE(m_mgr->leave());
    ASSERT_TRUE(m_server->waitForRequests(3));
    auto exits = m_server->requests(PeerExitReq::kCommand);
    ASSERT_EQ(exits.size(), 1u);
    auto exit = decodeAs<PeerExitReq>(exits[0]);
    EXPECT_EQ(exit.session.peerId, kPeerId);
    // The exit notice carries the same sequence as every other request.
    EXPECT_EQ(exit.seq, kSeqOfPeerId);

    // Nobody listens: the notice is given up, quickly.
    m_mgr.reset(new TrackerMgr());
    m_mgr->getLink()->onUpdateAddr({entry(support::deadTcpPort())});
    uint32_t before = Utils::getTickCount();
    EXPECT_FALSE(m_mgr->leave(300));
    EXPECT_LT(Utils::getTickCount() - before, static_cast<uint32_t>(support::scaledMs(2000)));
    // No tracker known at all.
    m_mgr.reset(new TrackerMgr());
    EXPECT_FALSE(m_mgr->leave(300));
}

}  // namespace
}  // namespace zel_ru2d
