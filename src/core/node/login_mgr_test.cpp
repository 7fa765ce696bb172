// The login client against a scripted login server on loopback (the test
// support's frame server), over the real socket engine, resolver thread and
// protocol thread. The test thread plays the protocol thread: it drives
// TransThread passes itself and calls the manager between them, and it hands
// onTimeout its own tick counts and ticks.

#include "core/node/login_mgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_base_file.h"
#include "base/log_file.h"
#include "base/run_log_test_util.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/login_link.h"
#include "core/node/login_protocol_handler.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "core/trans_thread.h"
#include "net/dns_manager.h"
#include "net/net_mod.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "net/timer_pool.h"
#include "protocol/node/login_msgs.h"
#include "support/frame_server.h"
#include "support/messages.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

const char* const kToken = "tok-5fd2e7";

std::string frameOf(BaseMsg& msg) {
    msg.encode();
    const support::Bytes f = support::frame(msg);
    return std::string(f.begin(), f.end());
}

std::string loginAnswer(int32_t code, const std::string& token = kToken) {
    PeerLoginRsp rsp;
    rsp.retCode = code;
    rsp.msg = code == 0 ? "ok" : "refused";
    rsp.token = token;
    rsp.isp = 4;
    rsp.province = 9;
    TrackerSvrInfo t;
    t.ip = Utils::ipFromOctets(1, 2, 3, 4);
    t.ports = {80, 81};
    rsp.trackerList = {t};
    StunSvrInfo s;
    s.ip = Utils::ipFromOctets(5, 6, 7, 8);
    s.ports = {3478};
    rsp.stunList = {s, s};
    rsp.stunList[1].ip = Utils::ipFromOctets(5, 6, 7, 9);
    return frameOf(rsp);
}

std::string trackerAnswer(int32_t code) {
    TrackerQueryRsp rsp;
    rsp.retCode = code;
    rsp.msg = "m";
    TrackerSvrInfo t;
    t.ip = Utils::ipFromOctets(1, 2, 3, 5);
    t.ports = {90};
    rsp.trackerList = {t};
    return frameOf(rsp);
}

std::string stunAnswer(int32_t code) {
    StunQueryRsp rsp;
    rsp.retCode = code;
    rsp.msg = "m";
    StunSvrInfo s;
    s.ip = Utils::ipFromOctets(5, 6, 7, 10);
    s.ports = {3479};
    rsp.stunList = {s};
    return frameOf(rsp);
}

using support::ScriptedFrameServer;
using Reply = ScriptedFrameServer::Reply;
using Request = ScriptedFrameServer::Request;

// Answers every request as its kind's success.
Reply answerAll(const Request& r, size_t) {
    switch (r.cmd) {
        case PeerLoginReq::kCommand:
            return Reply::send(loginAnswer(0));
        case TrackerQueryReq::kCommand:
            return Reply::send(trackerAnswer(0));
        case StunQueryReq::kCommand:
            return Reply::send(stunAnswer(0));
    }
    return Reply::silence();
}

struct Users : ITrackerAddrUser, IStunAddrUser, IDistributionAddrUser {
    bool needTracker = false;
    bool needStun = false;
    std::vector<std::vector<TrackerSvrInfo>> trackerLists;
    std::vector<std::vector<StunSvrInfo>> stunLists;
    std::vector<std::vector<TrackerSvrInfo>> distLists;
    bool isNeedGetTrackerAddr() override { return needTracker; }
    bool isNeedGetStunAddr() override { return needStun; }
    void onUpdateAddr(const std::vector<TrackerSvrInfo>& l) override { trackerLists.push_back(l); }
    void onUpdateAddr(const std::vector<StunSvrInfo>& l) override { stunLists.push_back(l); }
};
struct DistUser : IDistributionAddrUser {
    std::vector<std::vector<TrackerSvrInfo>> lists;
    void onUpdateAddr(const std::vector<TrackerSvrInfo>& l) override { lists.push_back(l); }
};

class LoginClient : public ::testing::Test {
protected:
    void SetUp() override {
        TimerPool::createInstance();
        ConfigMgr::create();
        SdkInfo::create();
        info()->setAppid(5114);
        info()->setPeerid(0x554433221100ull);
        m_threadsStarted = true;
        ASSERT_EQ(zelNetMod::NetModStart(), 0);
        m_trans = TransThread::create();
        m_dns = new DnsManager();
        m_dns->startThread();
        m_trans->setDnsManager(m_dns);
    }
    void TearDown() override {
        stopThreads();
        TransThread::release();
        SdkInfo::release();
        ConfigMgr::release();
        TimerPool::releaseInstance();
    }
    // The client, its server and the threads that log (network, resolver).
    void stopThreads() {
        m_mgr.reset();
        m_server.reset();
        if (m_dns != nullptr) {
            m_trans->setDnsManager(nullptr);
            m_dns->stopThread();
            delete m_dns;
            m_dns = nullptr;
            zelNetMod::NetModStop();
        }
    }

    // Registers the run log. The log registry has no lock: a registration
    // while the network or resolver thread may log is a data race, so it
    // must come before SetUp starts them (a fixture's SetUp calls it first).
    void putLog(TransEngineLogLevel level) {
        if (m_threadsStarted) {
            fprintf(stderr, "putLog after the threads that log have started\n");
            std::abort();
        }
        m_runLog.reset(new logtest::RunLogCapture(level, true));
        ASSERT_TRUE(m_runLog->ok());
    }

    static SdkInfo* info() { return SdkInfo::instance(); }

    // portCopies > 1 lists the server's port that often, so that the link's
    // own retry on "the next port" reaches the same server again.
    void startServer(ScriptedFrameServer::Script script, size_t portCopies = 1) {
        m_server.reset(
            new ScriptedFrameServer(ScriptedFrameServer::Transport::Tcp, std::move(script)));
        ASSERT_TRUE(m_server->ok());
        m_mgr.reset(
            new LoginMgr(m_dns, "127.0.0.1", std::vector<uint16_t>(portCopies, m_server->port())));
        m_mgr->setTrackerAddrUser(&m_users);
        m_mgr->setStunAddrUser(&m_users);
        m_mgr->setDistributionAddrUser(&m_dist);
    }

    // Runs protocol-thread passes until the condition holds (generous bound).
    bool pumpUntil(const std::function<bool()>& cond, int ms = 10000) {
        return support::waitUntil(
            [&] {
                if (cond())
                    return true;
                m_trans->onThreadRun(Utils::getTickCount());
                return cond();
            },
            ms);
    }
    TcpLink* tcp() { return m_mgr->getLink()->getTcpLink(); }
    bool linkClosed() { return tcp()->getLinkStatus() == LINK_STATUS_CLOSED; }
    // Sending is synchronous: a request either leaves on the ready link or
    // waits while the link opens. With the link closed and nothing waiting
    // or outstanding, nothing was sent and nothing will be.
    bool nothingSent() {
        ShortLinkHelper* h = m_mgr->getShortLinkHelper();
        return linkClosed() && h->isMessageQueueEmpty() && h->isCanClose();
    }
    void loginNow() {
        m_mgr->getLink()->login();
        ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined(); }));
        ASSERT_TRUE(pumpUntil([&] { return linkClosed() && m_server->closedByClient() >= 1; }));
    }

    bool m_threadsStarted = false;
    std::unique_ptr<logtest::RunLogCapture> m_runLog;
    TransThread* m_trans = nullptr;
    DnsManager* m_dns = nullptr;
    std::unique_ptr<ScriptedFrameServer> m_server;
    std::unique_ptr<LoginMgr> m_mgr;
    Users m_users;
    DistUser m_dist;
};

TEST_F(LoginClient, LogsInStoresTheAnswerHandsTheListsOnAndClosesTheConnection) {
    startServer(answerAll);
    loginNow();

    auto reqs = m_server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    PeerLoginReq req;
    ASSERT_EQ(req.decode(reinterpret_cast<const unsigned char*>(reqs[0].frame.data()),
                         static_cast<int>(reqs[0].frame.size())),
              0);
    EXPECT_EQ(req.sdkVersion, 5050011u);
    EXPECT_EQ(req.appId, 5114u);
    EXPECT_EQ(req.peerId, 0x554433221100ull);
    EXPECT_EQ(req.devType, 10);
    EXPECT_TRUE(req.flag0);

    EXPECT_EQ(info()->getAccessToken(), kToken);
    EXPECT_EQ(info()->getIsp(), 4);
    EXPECT_EQ(info()->getProvince(), 9);
    EXPECT_EQ(info()->getSession().accessToken, kToken);
    EXPECT_EQ(info()->getSession().peerId, 0x554433221100ull);

    ASSERT_EQ(m_users.stunLists.size(), 1u);
    ASSERT_EQ(m_users.stunLists[0].size(), 2u);
    EXPECT_EQ(m_users.stunLists[0][1].ip, Utils::ipFromOctets(5, 6, 7, 9));
    ASSERT_EQ(m_users.trackerLists.size(), 1u);
    EXPECT_EQ(m_users.trackerLists[0][0].ports, (std::vector<uint16_t>{80, 81}));
    ASSERT_EQ(m_dist.lists.size(), 1u);
    EXPECT_EQ(m_dist.lists[0][0].ip, Utils::ipFromOctets(1, 2, 3, 4));
    EXPECT_EQ(m_mgr->getShortLinkHelper()->isCanClose(), true);

    // Logged in for the run: the fifth-second tick sends no login any more.
    m_mgr->onTimeout(5, Utils::getTickCount());
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(m_server->requests().size(), 1u);
}

TEST_F(LoginClient, ARefusalStoresNothingAndTheLoginIsRetriedOnEveryFifthTick) {
    startServer([](const Request&, size_t i) { return Reply::send(loginAnswer(i < 2 ? -5 : 0)); });
    m_mgr->getLink()->login();
    ASSERT_TRUE(pumpUntil([&] { return linkClosed() && m_server->requests().size() == 1; }));
    EXPECT_FALSE(m_mgr->isLogined());
    EXPECT_EQ(info()->getAccessToken(), "");
    EXPECT_TRUE(m_users.trackerLists.empty() && m_users.stunLists.empty() && m_dist.lists.empty());
    EXPECT_FALSE(m_mgr->isForbidQuery());

    uint32_t now = Utils::getTickCount();
    for (uint32_t count = 1; count <= 4; ++count)
        m_mgr->onTimeout(count, now + count * 1000);
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(m_server->requests().size(), 1u);
    m_mgr->onTimeout(5, now + 5000);
    ASSERT_TRUE(pumpUntil([&] { return linkClosed() && m_server->requests().size() == 2; }));
    EXPECT_FALSE(m_mgr->isLogined());
    m_mgr->onTimeout(10, now + 10000);
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined() && linkClosed(); }));
    EXPECT_EQ(info()->getAccessToken(), kToken);
}

TEST_F(LoginClient, ListQueriesWaitForLoginAreThrottledPerKindAndCarryTheNewToken) {
    startServer(answerAll);
    uint32_t t0 = Utils::getTickCount() + 5000;
    m_mgr->fetchTracker(t0);
    m_mgr->fetchStun(t0);
    EXPECT_TRUE(nothingSent()) << "a query before login";
    EXPECT_EQ(m_server->accepted(), 0);

    loginNow();
    m_mgr->fetchTracker(t0);
    m_mgr->fetchTracker(t0 + 999);
    m_mgr->fetchStun(t0 + 500);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 3 && linkClosed(); }));
    m_mgr->fetchTracker(t0 + 1000);
    m_mgr->fetchStun(t0 + 1499);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 4 && linkClosed(); }));
    m_mgr->fetchStun(t0 + 1500);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 5 && linkClosed(); }));
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(m_server->requests(TrackerQueryReq::kCommand).size(), 2u);
    EXPECT_EQ(m_server->requests(StunQueryReq::kCommand).size(), 2u);

    auto q = m_server->requests(TrackerQueryReq::kCommand)[0];
    TrackerQueryReq treq;
    ASSERT_EQ(treq.decode(reinterpret_cast<const unsigned char*>(q.frame.data()),
                          static_cast<int>(q.frame.size())),
              0);
    EXPECT_EQ(treq.session.accessToken, kToken);
    EXPECT_EQ(treq.session.sdkVersion, 5050011u);
    EXPECT_TRUE(treq.flag0);
    // Answers reach the links: trackers to tracker and dispatcher, STUN to STUN.
    EXPECT_EQ(m_users.trackerLists.size(), 3u);
    EXPECT_EQ(m_dist.lists.size(), 3u);
    EXPECT_EQ(m_users.stunLists.size(), 3u);
    EXPECT_EQ(m_users.trackerLists.back()[0].ip, Utils::ipFromOctets(1, 2, 3, 5));

    // The fifth-second tick asks for what the links wait for, and only that.
    m_users.needStun = true;
    m_mgr->onTimeout(4, t0 + 9000);
    m_mgr->onTimeout(5, t0 + 10000);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 6 && linkClosed(); }));
    EXPECT_EQ(m_server->requests().back().cmd, StunQueryReq::kCommand);
}

TEST_F(LoginClient, ForbiddingCodesStopListQueriesForTheRestOfTheRun) {
    struct Case {
        const char* name;
        int32_t loginCode;
        int32_t trackerCode;
    };
    const Case cases[] = {
        {"tracker answer -10001", 0, -10001},
        {"tracker answer -1006", 0, -1006},
        {"login answer -1006", -1006, 0},
        {"login answer -10001", -10001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startServer([c](const Request& r, size_t i) {
            if (r.cmd == PeerLoginReq::kCommand)
                return Reply::send(loginAnswer(i == 0 ? c.loginCode : 0));
            return Reply::send(r.cmd == TrackerQueryReq::kCommand ? trackerAnswer(c.trackerCode)
                                                                  : stunAnswer(0));
        });
        m_mgr->getLink()->login();
        if (c.loginCode != 0) {
            ASSERT_TRUE(
                pumpUntil([&] { return linkClosed() && m_server->requests().size() == 1; }));
            EXPECT_TRUE(m_mgr->isForbidQuery());
            m_mgr->onTimeout(5, Utils::getTickCount());
        }
        ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined() && linkClosed(); }));
        // A later login still stores the token and hands the lists on.
        EXPECT_EQ(info()->getAccessToken(), kToken);
        uint32_t t = Utils::getTickCount() + 100000;
        if (c.trackerCode != 0) {
            m_mgr->fetchTracker(t);
            ASSERT_TRUE(
                pumpUntil([&] { return linkClosed() && m_server->requests().size() == 2; }));
        }
        EXPECT_TRUE(m_mgr->isForbidQuery());
        size_t before = m_server->requests().size();
        m_mgr->fetchTracker(t + 5000);
        m_mgr->fetchStun(t + 5000);
        EXPECT_TRUE(nothingSent());
        EXPECT_EQ(m_server->requests().size(), before);
        m_mgr.reset();
        info()->setAccessToken("");
    }
}

TEST_F(LoginClient, BadFramesForeignCommandsAndUndecodableAnswersReopenTheConnection) {
    // Four bad frames, each on a connection of its own (1 to 4), are not
    // answered; the fifth connection's login is, however soon it comes after
    // the last bad frame (the link may reopen and ask before this thread
    // looks again).
    const int kBadFrames = 4;
    startServer([](const Request& r, size_t i) {
        return r.conn > kBadFrames ? answerAll(r, i) : Reply::silence();
    });
    m_mgr->getLink()->login();
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 1; }));

    PeerLoginReq foreign;
    std::string truncated = loginAnswer(0);
    truncated.erase(truncated.size() - 5, 4);  // the last list ends early
    truncated[4] = static_cast<char>(truncated.size());
    std::string noEndMark = loginAnswer(0);
    noEndMark.back() = 0x04;
    const std::pair<const char*, std::string> cases[] = {
        {"short", std::string("\x02\x00\x00\x00\x05\x01\x01\x05\x7a\x00", 10)},
        {"no end mark", noEndMark},
        {"foreign command", frameOf(foreign)},
        {"answer that does not decode", truncated},
    };
    static_assert(sizeof(cases) / sizeof(cases[0]) == kBadFrames, "one connection per case");
    int accepted = m_server->accepted();
    ASSERT_EQ(accepted, 1);
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_TRUE(pumpUntil([&] { return tcp()->isLinkReady(); }));
        m_mgr->getProtocolHandler()->handle(c.second.data(), static_cast<uint32_t>(c.second.size()),
                                            Utils::getTickCount(), tcp(), Utils::getTickCount());
        // Dropped, then opened again (the one address was used, so resolved again).
        ASSERT_TRUE(pumpUntil([&] { return m_server->accepted() == accepted + 1; }));
        ++accepted;
        EXPECT_FALSE(m_mgr->isLogined());
    }
    // The new connection logs in; the lost request does not keep it open.
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined() && linkClosed(); }));
}

TEST_F(LoginClient, ALostConnectionsRequestDoesNotKeepTheNextConnectionOpen) {
    // The link reconnects by itself on its next port, without giving up.
    startServer(
        [](const Request& r, size_t i) { return i == 0 ? Reply::close() : answerAll(r, i); }, 2);
    m_mgr->getLink()->login();
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined(); }));
    EXPECT_EQ(m_server->requests(PeerLoginReq::kCommand).size(), 2u);
    EXPECT_TRUE(pumpUntil([&] { return linkClosed() && m_server->closedByClient() == 1; }));
}

TEST_F(LoginClient, AQueryLostWithItsConnectionLeavesNoIdleConnectionBehind) {
    startServer([](const Request& r, size_t i) {
        return r.cmd == TrackerQueryReq::kCommand ? Reply::close() : answerAll(r, i);
    });
    loginNow();
    m_mgr->fetchTracker(Utils::getTickCount() + 100000);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 2; }));
    // The link opens again, finds nothing to send and closes.
    ASSERT_TRUE(pumpUntil(
        [&] { return m_server->accepted() == 3 && linkClosed() && !m_server->connected(); }));
    EXPECT_TRUE(m_mgr->getShortLinkHelper()->isCanClose());
    EXPECT_EQ(m_server->requests().size(), 2u);
}

TEST_F(LoginClient, UnansweredRequestsOnTheSameConnectionKeepItOpenUntilAllAreAnswered) {
    // Three logins go unanswered, then all three are answered at once.
    startServer([](const Request&, size_t i) {
        if (i < 2)
            return Reply::silence();
        return Reply::send(loginAnswer(-5) + loginAnswer(0) + loginAnswer(0));
    });
    m_mgr->getLink()->login();
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 1; }));
    uint32_t now = Utils::getTickCount();
    m_mgr->onTimeout(5, now);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 2; }));
    EXPECT_TRUE(tcp()->isLinkReady());
    m_mgr->onTimeout(10, now + 5000);
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined() && linkClosed(); }));
    EXPECT_EQ(m_server->accepted(), 1);
    EXPECT_TRUE(m_mgr->getShortLinkHelper()->isCanClose());
}

TEST_F(LoginClient, ASecondResolverAnswerKeepsTheLiveConnection) {
    startServer([](const Request&, size_t) { return Reply::silence(); });
    m_mgr->getLink()->login();
    ASSERT_TRUE(
        pumpUntil([&] { return m_server->requests().size() == 1 && tcp()->isLinkReady(); }));
    uint32_t connId = tcp()->getConnId();
    m_mgr->getLink()->onDnsResolved("127.0.0.1", {Utils::ipFromOctets(127, 0, 0, 1)});
    m_mgr->getLink()->onDnsResolved("127.0.0.1", {Utils::ipFromOctets(127, 0, 0, 2)});
    // Opening is synchronous: a new connection would have replaced this one
    // (or be opening) by now.
    EXPECT_TRUE(tcp()->isLinkReady());
    EXPECT_EQ(tcp()->getConnId(), connId);
    // The live connection still carries the conversation.
    m_server->setScript(answerAll);
    m_mgr->onTimeout(5, Utils::getTickCount());
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 2; }));
    EXPECT_EQ(m_server->accepted(), 1);
}

TEST_F(LoginClient, AnEmptyResolverAnswerWaitsForTheNextRequestToResolveAgain) {
    startServer(answerAll);
    m_mgr->getLink()->onDnsResolved("127.0.0.1", {});
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(m_dns->pendingCount(), 0u);  // nothing asked of the resolver either
    // The fifth-second retry finds no address and asks the resolver.
    m_mgr->onTimeout(5, Utils::getTickCount());
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined() && linkClosed(); }));
}

TEST_F(LoginClient, RefusedPortsMoveOnToTheNextAddress) {
    startServer(answerAll);
    // 127.0.0.3 refuses every port; the link gives it up and tries the next.
    m_mgr->getLink()->onDnsResolved(
        "lab", {Utils::ipFromOctets(127, 0, 0, 3), Utils::ipFromOctets(127, 0, 0, 1)});
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined() && linkClosed(); }));
    EXPECT_EQ(m_server->accepted(), 1);
}

// A service whose every port refuses at once: after each round over its
// addresses the name is resolved again, and the resolver answers a known name
// at once, so without a pause the rounds would follow one another as fast as
// the refusals come back. One port, so each round is one attempt; the third
// attempt comes no sooner than two pauses after the login's resolution.
TEST_F(LoginClient, RoundsOverAddressesThatAllRefuseArePacedBetweenResolutions) {
    startServer(answerAll);
    m_server.reset();  // nothing listens on the port any more: every attempt is refused
    const uint32_t start = Utils::getTickCount();
    m_mgr->getLink()->login();
    std::vector<uint32_t> attempts;  // tick at which each connection was first seen
    uint32_t lastId = LinkBase::kInvalidConnId;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const uint32_t id = tcp()->getConnId();
            if (id != LinkBase::kInvalidConnId && id != lastId) {
                lastId = id;
                attempts.push_back(Utils::getTickCount());
            }
            return attempts.size() >= 3;
        },
        20000));
    EXPECT_GE(attempts[2] - start, 2 * LoginLink::kResolveAgainMs);
    EXPECT_FALSE(m_mgr->isLogined());
}

TEST_F(LoginClient, ASilentServerIsLeftForTheNextAddressAfterTwentySeconds) {
    // The first address accepts and never answers; the second answers.
    startServer([](const Request&, size_t) { return Reply::silence(); });
    ScriptedFrameServer second(answerAll, 0x7F000002u, m_server->port());
    ASSERT_TRUE(second.ok());
    m_mgr->getLink()->onDnsResolved(
        "lab", {Utils::ipFromOctets(127, 0, 0, 1), Utils::ipFromOctets(127, 0, 0, 2)});
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 1u; }));
    const uint32_t start = Utils::getTickCount();
    // Within the silence the login is resent on the same connection.
    for (uint32_t s = 5; s <= 15; s += 5)
        m_mgr->onTimeout(s, start + s * 1000);
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 4u; }));
    EXPECT_EQ(m_server->accepted(), 1);
    EXPECT_EQ(second.accepted(), 0);
    EXPECT_TRUE(tcp()->isLinkReady());
    // 20 s without a word: given up like a failed connection, the next
    // address takes the login.
    m_mgr->onTimeout(21, start + 21000);
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined() && linkClosed(); }));
    EXPECT_EQ(second.accepted(), 1);
    EXPECT_EQ(m_server->accepted(), 1);
    EXPECT_EQ(second.requests().size(), 1u);
}

// The same client with the run log registered before the threads start.
class LoginClientWithRunLog : public LoginClient {
protected:
    void SetUp() override {
        putLog(TRANS_LOG_INFO);
        LoginClient::SetUp();
    }
    // Stops every thread that logs, then reads the run log.
    std::string finishLog() {
        stopThreads();
        return m_runLog->finish();
    }
};

// The dispatcher link asks for addresses when its list is used up; the
// dispatcher listens on the tracker servers, so that is the tracker query.
TEST_F(LoginClient, TheDispatchersListRequestIsTheTrackerQueryAndItsAnswerReachesTheLink) {
    startServer(answerAll);
    m_mgr->fetchDistribution();
    EXPECT_TRUE(nothingSent()) << "a query before login";
    loginNow();
    const size_t listsBefore = m_dist.lists.size();
    m_mgr->fetchDistribution();
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 2 && linkClosed(); }));
    EXPECT_EQ(m_server->requests().back().cmd, TrackerQueryReq::kCommand);
    ASSERT_EQ(m_dist.lists.size(), listsBefore + 1);
    EXPECT_EQ(m_dist.lists.back()[0].ip, Utils::ipFromOctets(1, 2, 3, 5));
}

// A message left for later waits for the connection, goes out after what
// was queued and keeps the connection open until it is answered.
TEST_F(LoginClient, AMessageSentLaterGoesOutOnceConnectedAndIsCountedUntilAnswered) {
    startServer(answerAll);
    loginNow();
    StunQueryReq later;
    later.session = info()->getSession();
    ASSERT_TRUE(m_mgr->getLink()->sendMsgLater(later));
    EXPECT_TRUE(m_mgr->getLink()->hasPendingFrame());
    EXPECT_TRUE(tcp()->isLinkOpening());
    ASSERT_TRUE(pumpUntil([&] { return m_server->requests().size() == 2 && linkClosed(); }));
    EXPECT_EQ(m_server->requests().back().cmd, StunQueryReq::kCommand);
    EXPECT_FALSE(m_mgr->getLink()->hasPendingFrame());
    EXPECT_TRUE(m_mgr->getShortLinkHelper()->isCanClose());
    EXPECT_EQ(m_users.stunLists.size(), 2u);

    // One that cannot be encoded whole is refused and opens nothing.
    StunQueryReq tooLong;
    tooLong.session.accessToken.assign(70000, 't');
    EXPECT_FALSE(m_mgr->getLink()->sendMsgLater(tooLong));
    EXPECT_FALSE(m_mgr->getLink()->hasPendingFrame());
    EXPECT_TRUE(nothingSent());
}

TEST_F(LoginClientWithRunLog, TheAccessTokenNeverReachesTheRunLogEvenAtDebugLevel) {
    LogFile* logs = LogFile::instance();
    // The pushed log level reaches the run log at once.
    ConfigMgr::instance()->getServerConfig()->setConfig(ServerConfig::KEY_LOG_LEVEL, 0);
    EXPECT_EQ(logs->getLogLevel(0), TRANS_LOG_DEBUG);

    startServer([](const Request& r, size_t i) {
        return i == 0 ? Reply::send(loginAnswer(-1006)) : answerAll(r, i);
    });
    m_mgr->getLink()->login();
    ASSERT_TRUE(pumpUntil([&] { return linkClosed() && m_server->requests().size() == 1; }));
    m_mgr->onTimeout(5, Utils::getTickCount());
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->isLogined() && linkClosed(); }));
    m_mgr->fetchTracker();
    const std::string text = finishLog();
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_NE(text.find("token len: 10"), std::string::npos) << text;
    EXPECT_NE(text.find("login success"), std::string::npos);
    EXPECT_NE(text.find("set forbid query from 0 to 1"), std::string::npos);
    EXPECT_NE(text.find("LoginMgr::fetchTracker do nothing"), std::string::npos);
}

TEST_F(LoginClient, RegisteringTheRunLogAfterTheThreadsStartedEndsTheTestProgram) {
    // Set by the cross-build test run.
    if (getenv("ZEL_QEMU_USER"))
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(putLog(TRANS_LOG_INFO), "putLog after the threads that log have started");
}

}  // namespace
}  // namespace zel_ru2d
