// The STUN client and the dispatch of the node's UDP socket, over the real
// socket engine and protocol thread (driven pass by pass from the test
// thread), against plain loopback sockets playing the STUN server and a peer.
// The peer table and range admission are recording stand-ins of the two
// sink interfaces.

#include "core/node/stun_mgr.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/run_log_test_util.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/nat_link.h"
#include "core/nat_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/stun_link.h"
#include "core/node/stun_protocol_handler.h"
#include "core/server_config.h"
#include "core/trans_thread.h"
#include "net/net_mod.h"
#include "net/net_services.h"
#include "net/timer_pool.h"
#include "protocol/node/peer_msgs.h"
#include "protocol/node/stun_msgs.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

const uint64_t kMyId = 0x1122334455ull;

std::string bytesOf(BaseMsg& msg) {
    EXPECT_EQ(msg.encode(), 0);
    return std::string(reinterpret_cast<const char*>(msg.frame()),
                       static_cast<size_t>(msg.frameLength()));
}

// One datagram with its source port, or an empty text when none came.
struct Datagram {
    std::string bytes;
    uint16_t fromPort = 0;
};

Datagram recvWithin(int fd, int timeoutMs) {
    Datagram d;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return d;
    }
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) {
        d.bytes.assign(buf, static_cast<size_t>(n));
        d.fromPort = ntohs(from.sin_port);
    }
    return d;
}

void sendTo(int fd, const std::string& bytes, uint16_t port) {
    sockaddr_in to = support::loopbackAddr(port);
    ASSERT_EQ(
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(bytes.size()));
}

uint16_t commandOf(const std::string& frame) {
    if (frame.size() < 9)
        return 0;
    return static_cast<uint16_t>((static_cast<unsigned char>(frame[7]) << 8) |
                                 static_cast<unsigned char>(frame[8]));
}

// A UDP socket on 127.0.0.2 (a second server address; the list keys on it).
int bindUdpOnSecondLoopback() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002u);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct LoIdentity : INodeIdentity {
    std::string getWanIfName() override { return "lo"; }
};

struct Call {
    std::string what;
    uint64_t peerId = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t value = 0;
};

// Records every call; punched ids, where they are bound and refused leave
// notices are set by the test.
struct RecordingTable : IStunPeerTable {
    std::vector<Call> calls;
    std::vector<uint64_t> punched;
    // The port on loopback that punched ids are bound to.
    uint16_t boundPort = 0;
    bool refuseLeave = false;
    bool refusePunch = false;

    static PeerSender judge(const std::vector<uint64_t>& ids,
                            uint16_t bound,
                            uint64_t id,
                            uint32_t ip,
                            uint16_t port) {
        for (uint64_t p : ids)
            if (p == id)
                return ip == support::loopbackIp() && port == bound ? PeerSender::kBound
                                                                    : PeerSender::kElsewhere;
        return PeerSender::kNotPunched;
    }

    void onSomeoneCallYou(const PtlCmdSomeOneCallYou& m) override {
        calls.push_back({"callYou", m.peerId, m.natIp, m.natPort});
    }
    int onPeerPunchReq(const PtlPunchNodeReq& r, ILinkBase* l) override {
        calls.push_back({"punchReq", r.peerId, l->getRemoteIp(), l->getRemotePort()});
        return refusePunch ? 0 : 1;
    }
    int onPeerPunchRsp(const PtlPunchNodeRsp& r, ILinkBase* l) override {
        calls.push_back({"punchRsp", r.peerId, l->getRemoteIp(), l->getRemotePort()});
        return refusePunch ? 0 : 1;
    }
    void onRecvFromPeer(uint64_t id, uint16_t cmd) override {
        calls.push_back({"recvFrom", id, 0, 0, cmd});
    }
    int onPeerPingReq(const PeerPingReq& r) override {
        calls.push_back({"pingReq", r.peerId});
        return 1;
    }
    int onPeerPingRsp(const PeerPingRsp& r) override {
        calls.push_back({"pingRsp", r.peerId});
        return 1;
    }
    bool onPeerLeaveNotice(uint64_t id, ILinkBase* l) override {
        calls.push_back({"leave", id, l->getRemoteIp(), l->getRemotePort()});
        return !refuseLeave;
    }
    PeerSender senderOf(uint64_t id, uint32_t ip, uint16_t port, PeerBoundAddrs* bound) override {
        if (bound != nullptr) {
            bound->natIp = support::loopbackIp();
            bound->natPort = boundPort;
        }
        return judge(punched, boundPort, id, ip, port);
    }
    void notifyPartnerLeaveP2pNet(ILinkBase* l, uint32_t reason) override {
        calls.push_back({"notifyLeave", 0, l->getRemoteIp(), l->getRemotePort(), reason});
    }
    void updateLocalAddr(uint32_t ip, uint16_t port) override {
        calls.push_back({"localAddr", 0, ip, port});
    }
    void updateNatAddr(uint32_t ip, uint16_t port) override {
        calls.push_back({"natAddr", 0, ip, port});
    }
    size_t count(const std::string& what) const {
        size_t n = 0;
        for (const Call& c : calls)
            n += c.what == what ? 1 : 0;
        return n;
    }
};

struct RecordingAdmission : IStunRangeAdmission {
    std::vector<std::string> calls;
    void onPeerRangeReq(const PeerRangeReq&) override { calls.push_back("range"); }
    void onPeerRemoveRange(const PeerRemoveRange&) override { calls.push_back("remove"); }
    void onPeerDataAckMsg(const PeerDataAckMsg&) override { calls.push_back("ack"); }
    void onPeerLeaveNet(uint64_t) override { calls.push_back("leave"); }
};

class StunClient : public ::testing::Test {
protected:
    void SetUp() override {
        TimerPool::createInstance();
        ConfigMgr::create();
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(kMyId);
        NetServices::setIdentity(&m_identity);
        ASSERT_EQ(zelNetMod::NetModStart(), 0);
        m_trans = TransThread::create();
        m_server = support::bindUdp();
        m_peer = support::bindUdp();
        m_stranger = support::bindUdp();
        ASSERT_GE(m_server, 0);
        ASSERT_GE(m_peer, 0);
        ASSERT_GE(m_stranger, 0);
        m_table.boundPort = support::boundPort(m_peer);
        m_mgr.reset(new StunMgr());
        m_mgr->setPeerTable(&m_table);
        m_mgr->setRangeAdmission(&m_admission);
        m_mgr->setStunListFetcher([this] { ++m_fetches; });
    }
    void TearDown() override {
        m_mgr.reset();
        zelNetMod::NetModStop();
        close(m_server);
        close(m_peer);
        close(m_stranger);
        TransThread::release();
        NetServices::setIdentity(nullptr);
        SdkInfo::release();
        ConfigMgr::release();
        TimerPool::releaseInstance();
    }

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
    StunLink* link() { return m_mgr->getLink(); }
    UdpLink* udp() { return m_mgr->getLink()->udpLink(); }
    StunProtocolHandler* handler() { return m_mgr->getProtocolHandler(); }
    uint16_t serverPort() { return support::boundPort(m_server); }
    uint16_t nodePort() { return udp()->getLocalPort(); }

    void openToServer() {
        StunSvrInfo s;
        s.ip = support::loopbackIp();
        s.ports = {serverPort()};
        link()->onUpdateAddr({s});
        ASSERT_TRUE(pumpUntil([&] { return link()->isSendReady(); }));
    }
    // Sends from fd to the node and waits until the frame was handled: a
    // marker frame of a command nobody handles follows it on the same socket.
    void deliver(int fd, const std::string& bytes) {
        uint32_t before = countOf(kMarkerCmd);
        sendTo(fd, bytes, nodePort());
        sendTo(fd, markerFrame(), nodePort());
        ASSERT_TRUE(pumpUntil([&] { return countOf(kMarkerCmd) > before; }));
    }
    static constexpr uint16_t kMarkerCmd = 4410;
    static std::string markerFrame() {
        PeerRangeRsp rsp;
        return bytesOf(rsp);
    }
    // Counts of the handler's current statistics, the marker left out.
    uint32_t countOf(uint16_t cmd) {
        auto it = handler()->getMsgCmdStat().find(cmd);
        return it == handler()->getMsgCmdStat().end() ? 0 : it->second.count;
    }
    size_t statEntriesBesidesMarker() {
        size_t n = handler()->getMsgCmdStat().size();
        return handler()->getMsgCmdStat().count(kMarkerCmd) ? n - 1 : n;
    }

    LoIdentity m_identity;
    TransThread* m_trans = nullptr;
    int m_server = -1;
    int m_peer = -1;
    // Another sender on loopback: not where punched ids are bound.
    int m_stranger = -1;
    RecordingTable m_table;
    RecordingAdmission m_admission;
    int m_fetches = 0;
    std::unique_ptr<StunMgr> m_mgr;
};

TEST_F(StunClient, OpensOnTheFirstListPingsTheServerAndLearnsTheNodesAddresses) {
    EXPECT_FALSE(link()->isSendReady());
    EXPECT_TRUE(link()->isNeedGetStunAddr());
    openToServer();
    EXPECT_FALSE(link()->isNeedGetStunAddr());
    EXPECT_STREQ(udp()->getLinkName(), "StunUdpLink");
    EXPECT_EQ(udp()->getLocalIp(), support::loopbackIp());
    EXPECT_EQ(link()->getCurAddr().ip, support::loopbackIp());

    // Default key 105 (3 s): pings at the multiples of 3 only.
    EXPECT_EQ(m_mgr->sendPingReq(1, 0), 0);
    EXPECT_EQ(m_mgr->sendPingReq(2, 0), 0);
    EXPECT_EQ(m_mgr->sendPingReq(3, 0), 1);
    Datagram ping = recvWithin(m_server, 5000);
    ASSERT_FALSE(ping.bytes.empty());
    StunPingReq req;
    ASSERT_EQ(req.decode(reinterpret_cast<const unsigned char*>(ping.bytes.data()),
                         static_cast<int>(ping.bytes.size())),
              0);
    EXPECT_EQ(req.peerId, kMyId);
    EXPECT_EQ(ping.fromPort, nodePort());

    // A refusing answer changes nothing; a good one sets the WAN address and
    // hands both addresses to the peer table.
    StunPingRsp rsp;
    rsp.retCode = 1;
    rsp.natIp = Utils::ipFromOctets(9, 8, 7, 6);
    rsp.natPort = 5555;
    rsp.sendTime = req.sendTime;
    deliver(m_server, bytesOf(rsp));
    EXPECT_EQ(udp()->getWanIp(), 0u);
    EXPECT_EQ(m_table.count("natAddr"), 0u);
    rsp.retCode = 0;
    deliver(m_server, bytesOf(rsp));
    EXPECT_EQ(udp()->getWanIp(), Utils::ipFromOctets(9, 8, 7, 6));
    EXPECT_EQ(udp()->getWanPort(), 5555);
    ASSERT_EQ(m_table.count("localAddr"), 1u);
    ASSERT_EQ(m_table.count("natAddr"), 1u);
    for (const Call& c : m_table.calls) {
        if (c.what == "localAddr") {
            EXPECT_EQ(c.ip, support::loopbackIp());
            EXPECT_EQ(c.port, nodePort());
        }
    }
}

TEST_F(StunClient, PingsEveryThreeSecondsWhenTheIntervalIsZero) {
    ConfigMgr::instance()->getServerConfig()->setConfig(ServerConfig::KEY_STUN_PING_INTERVAL, 0);
    openToServer();
    std::vector<int> sent;
    for (uint32_t s = 1; s <= 9; ++s)
        sent.push_back(m_mgr->sendPingReq(s, 0));
    EXPECT_EQ(sent, (std::vector<int>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
}

// Every datagram goes through the frame check; what passes is counted under
// its command, and only a dispatched frame keeps the session alive.
TEST_F(StunClient, ChecksEveryDatagramCountsItAndRefreshesLivenessOnlyOnDispatch) {
    openToServer();
    PeerPingReq ping;
    ping.peerId = 77;
    const std::string good = bytesOf(ping);
    std::string shortFrame = good.substr(0, 15);
    std::string badHead = good;
    badHead[0] = 0x01;
    std::string badTail = good;
    badTail[badTail.size() - 1] = 0x04;
    PeerPacketData data;
    data.peerId = 77;
    // 600 bytes: longer than any message buffer, so it does not decode.
    std::string bigFrame = support::frame(PeerRangeReq::kCommand, std::string(584, '\0'));
    ASSERT_EQ(bigFrame.size(), 600u);
    StunPingRsp stunRsp;
    stunRsp.natIp = Utils::ipFromOctets(6, 6, 6, 6);
    stunRsp.natPort = 6;
    PtlCmdSomeOneCallYou call;
    call.peerId = 99;
    call.natIp = Utils::ipFromOctets(6, 6, 6, 7);
    call.natPort = 7;
    const std::string callFrame = bytesOf(call);

    struct Case {
        const char* name;
        std::string bytes;
        bool fromServer;
        uint16_t countedCmd;  // 0: not counted at all
        bool refreshes;
        const char* tableCall;  // a call the table must see, or null
    };
    const std::vector<Case> cases = {
        {"15 bytes", shortFrame, false, 0, false, nullptr},
        {"first byte not 0x02", badHead, false, 0, false, nullptr},
        {"last byte not 0x03", badTail, false, 0, false, nullptr},
        {"the node's own data packet", bytesOf(data), false, 4407, false, nullptr},
        {"range request over 512 bytes", bigFrame, false, 4409, true, nullptr},
        {"peer ping", good, false, 4403, true, "pingReq"},
        {"stun answer from a peer", bytesOf(stunRsp), false, 3402, false, nullptr},
        {"announcement from a peer", callFrame, false, 3405, false, nullptr},
        {"announcement from the server", callFrame, true, 3405, true, "callYou"},
    };
    uint64_t foreign = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler()->printMsgCmdStatInfo();
        m_table.calls.clear();
        m_admission.calls.clear();
        m_mgr->onStunRecv(1);
        deliver(c.fromServer ? m_server : m_peer, c.bytes);
        if (c.countedCmd == 0) {
            EXPECT_EQ(statEntriesBesidesMarker(), 0u);
        } else {
            EXPECT_EQ(statEntriesBesidesMarker(), 1u);
            EXPECT_EQ(countOf(c.countedCmd), 1u);
        }
        EXPECT_EQ(m_mgr->getLastRecvTick() != 1, c.refreshes);
        if (c.tableCall != nullptr) {
            EXPECT_EQ(m_table.count(c.tableCall), 1u);
        } else {
            EXPECT_TRUE(m_table.calls.empty());
        }
        EXPECT_TRUE(m_admission.calls.empty());
        if (c.countedCmd == 3402 || c.countedCmd == 3405)
            foreign += c.fromServer ? 0 : 1;
        EXPECT_EQ(handler()->getForeignStunFrames(), foreign);
    }
    // Nothing of a forged STUN answer reached the link.
    EXPECT_EQ(udp()->getWanIp(), 0u);
}

TEST_F(StunClient, SubscriptionTrafficOfAPeerNotPunchedGetsALeaveNoticeInstead) {
    openToServer();
    m_table.punched = {50};
    PeerRangeReq range;
    PeerRemoveRange remove;
    PeerDataAckMsg ack;
    struct Case {
        const char* name;
        std::function<std::string(uint64_t)> frame;
        const char* admitted;
    };
    const std::vector<Case> cases = {
        {"range",
         [&](uint64_t id) {
             range.srcPeerId = id;
             return bytesOf(range);
         },
         "range"},
        {"remove",
         [&](uint64_t id) {
             remove.peerId = id;
             return bytesOf(remove);
         },
         "remove"},
        {"ack",
         [&](uint64_t id) {
             ack.peerId = id;
             return bytesOf(ack);
         },
         "ack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_table.calls.clear();
        m_admission.calls.clear();
        deliver(m_peer, c.frame(51));
        ASSERT_EQ(m_table.count("notifyLeave"), 1u);
        EXPECT_EQ(m_table.calls[0].value, 3u);
        EXPECT_EQ(m_table.calls[0].ip, support::loopbackIp());
        EXPECT_EQ(m_table.calls[0].port, support::boundPort(m_peer));
        EXPECT_TRUE(m_admission.calls.empty());

        m_table.calls.clear();
        deliver(m_peer, c.frame(50));
        EXPECT_EQ(m_table.count("notifyLeave"), 0u);
        EXPECT_EQ(m_admission.calls, std::vector<std::string>{c.admitted});
    }
}

// Under a punched id from an address the id is not bound to, no message
// reaches the table or admission, none keeps the session alive, and each kind
// writes its own line (once a second at most) naming sender, id and bound
// addresses.
TEST_F(StunClient, MessagesUnderAPunchedIdFromElsewhereChangeNothing) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    openToServer();
    m_table.punched = {50};
    PeerRangeReq range;
    range.srcPeerId = 50;
    PeerRemoveRange remove;
    remove.peerId = 50;
    PeerDataAckMsg ack;
    ack.peerId = 50;
    PeerPingReq ping;
    ping.peerId = 50;
    PeerPingRsp pong;
    pong.peerId = 50;
    struct Case {
        uint16_t cmd;
        std::string bytes;
        std::vector<std::string> table;      // what the table hears from the peer itself
        std::vector<std::string> admission;  // what admission hears from the peer itself
    };
    const std::vector<Case> cases = {
        {PeerRangeReq::kCommand, bytesOf(range), {}, {"range"}},
        {PeerRemoveRange::kCommand, bytesOf(remove), {}, {"remove"}},
        {PeerDataAckMsg::kCommand, bytesOf(ack), {}, {"ack"}},
        {PeerPingReq::kCommand, bytesOf(ping), {"recvFrom", "pingReq"}, {}},
        {PeerPingRsp::kCommand, bytesOf(pong), {"recvFrom", "pingRsp"}, {}},
    };
    const std::string stranger = Utils::ipToString(support::loopbackIp()) + ":" +
                                 std::to_string(support::boundPort(m_stranger));
    uint64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        m_table.calls.clear();
        m_admission.calls.clear();
        m_mgr->onStunRecv(1);
        // Twice from elsewhere: refused and counted each time, one line.
        deliver(m_stranger, c.bytes);
        deliver(m_stranger, c.bytes);
        refused += 2;
        EXPECT_TRUE(m_table.calls.empty());
        EXPECT_TRUE(m_admission.calls.empty());
        EXPECT_EQ(m_mgr->getLastRecvTick(), 1u);
        EXPECT_EQ(countOf(c.cmd), 2u);
        EXPECT_EQ(handler()->getForeignPeerFrames(), refused);

        // The same from the peer's own address goes through.
        deliver(m_peer, c.bytes);
        std::vector<std::string> heard;
        for (const Call& call : m_table.calls)
            heard.push_back(call.what);
        EXPECT_EQ(heard, c.table);
        EXPECT_EQ(m_admission.calls, c.admission);
        EXPECT_NE(m_mgr->getLastRecvTick(), 1u);
        EXPECT_EQ(handler()->getForeignPeerFrames(), refused);
    }
    // The network thread logs too: it stops before the log is read and let go.
    m_mgr.reset();
    zelNetMod::NetModStop();
    const std::string text = log.finish();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        const std::string line = "drop peer cmd " + std::to_string(c.cmd) + " of peer 50 from " +
                                 stranger + ", bound to nat " +
                                 Utils::ipToString(support::loopbackIp()) + ":" +
                                 std::to_string(support::boundPort(m_peer)) + ", ";
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

// A table and an admission that answer on any thread, as the node's do; the
// admission notes on which thread each message arrived.
struct AnyThreadTable : RecordingTable {
    std::mutex lock;
    std::vector<uint64_t> anyThreadPunched;
    PeerSender senderOfOnAnyThread(uint64_t id, uint32_t ip, uint16_t port) override {
        std::lock_guard<std::mutex> g(lock);
        return judge(anyThreadPunched, boundPort, id, ip, port);
    }
};

struct AnyThreadAdmission : IStunRangeAdmission {
    std::atomic<bool> anyThread{true};
    std::mutex lock;
    std::vector<std::pair<std::string, std::thread::id>> calls;
    void note(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        calls.emplace_back(what, std::this_thread::get_id());
    }
    void onPeerRangeReq(const PeerRangeReq&) override { note("range"); }
    // With the number of windows: each acknowledgement carries its own only.
    void onPeerDataAckMsg(const PeerDataAckMsg& msg) override {
        note("ack of " + std::to_string(msg.m_pieceInfo.size()));
    }
    bool takesAcksOnAnyThread() const override { return anyThread.load(); }
    std::vector<std::pair<std::string, std::thread::id>> taken() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::pair<std::string, std::thread::id>> out;
        out.swap(calls);
        return out;
    }
};

TEST_F(StunClient, AcknowledgementsOfPunchedPeersAreHandedOnByTheNetworkThread) {
    AnyThreadTable table;
    AnyThreadAdmission admission;
    // The manager and its socket go before the two sinks it is wired to,
    // however the test ends.
    struct Unwire {
        std::unique_ptr<StunMgr>& mgr;
        ~Unwire() { mgr.reset(); }
    } unwire{m_mgr};
    table.punched = {50};
    table.anyThreadPunched = {50};
    table.boundPort = support::boundPort(m_peer);
    m_mgr->setPeerTable(&table);
    m_mgr->setRangeAdmission(&admission);
    openToServer();
    const std::thread::id protocol = std::this_thread::get_id();  // the test pumps its passes

    PeerDataAckMsg ack;
    ack.peerId = 50;
    ack.requestId = 3;
    ack.m_pieceInfo.push_back({0, 19, 0xFFFFFu});
    std::string acked = bytesOf(ack);
    // The body cut inside the piece list: a whole frame that does not decode.
    const std::string truncated =
        support::frame(PeerDataAckMsg::kCommand, acked.substr(15, acked.size() - 16 - 4));
    ack.peerId = 51;
    const std::string stranger = bytesOf(ack);
    PeerRangeReq range;
    range.srcPeerId = 50;

    struct Case {
        const char* name;
        std::string bytes;
        const char* admitted;  // what admission hears of it, or null
        bool onNetworkThread;
        size_t leaveNotices;
        bool fromElsewhere = false;  // sent from another socket than the peer's
    };
    const std::vector<Case> cases = {
        {"ack of a punched peer", acked, "ack of 1", true, 0},
        {"the same ack again", acked, "ack of 1", true, 0},
        {"ack that does not decode", truncated, nullptr, false, 0},
        {"ack of a punched peer after one that did not decode", acked, "ack of 1", true, 0},
        {"ack of a peer not punched", stranger, nullptr, false, 1},
        {"range request of a punched peer", bytesOf(range), "range", false, 0},
        {"ack under a punched id from elsewhere", acked, nullptr, false, 0, true},
        {"ack of a punched peer after one from elsewhere", acked, "ack of 1", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler()->printMsgCmdStatInfo();
        table.calls.clear();
        m_mgr->onStunRecv(1);
        const uint64_t refusedBefore = handler()->getForeignPeerFrames();
        deliver(c.fromElsewhere ? m_stranger : m_peer, c.bytes);
        auto calls = admission.taken();
        if (c.admitted == nullptr) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].first, c.admitted);
            EXPECT_EQ(calls[0].second != protocol, c.onNetworkThread);
        }
        EXPECT_EQ(table.count("notifyLeave"), c.leaveNotices);
        // Counted under its command either way; keeping the session alive
        // unless it was refused.
        EXPECT_EQ(statEntriesBesidesMarker(), 1u);
        EXPECT_EQ(m_mgr->getLastRecvTick() == 1u, c.fromElsewhere);
        EXPECT_EQ(handler()->getForeignPeerFrames() - refusedBefore, c.fromElsewhere ? 1u : 0u);
    }

    // An admission that takes acknowledgements on the protocol thread only
    // gets them there.
    admission.anyThread = false;
    deliver(m_peer, acked);
    auto calls = admission.taken();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls.empty() || calls[0].second == protocol);
}

TEST_F(StunClient, LeaveNoticesReachBothTablesUnlessThePeerTableRefusesTheSource) {
    openToServer();
    PeerLeaveNetwork leave;
    leave.peerId = 60;
    leave.reason = 7;
    deliver(m_peer, bytesOf(leave));
    EXPECT_EQ(m_table.count("leave"), 1u);
    EXPECT_EQ(m_admission.calls, std::vector<std::string>{"leave"});

    m_table.refuseLeave = true;
    m_admission.calls.clear();
    deliver(m_peer, bytesOf(leave));
    EXPECT_EQ(m_table.count("leave"), 2u);
    EXPECT_TRUE(m_admission.calls.empty());
}

// Whatever the peer table refuses as not the peer's keeps the session no
// more alive than the refused subscription traffic does.
TEST_F(StunClient, PunchMessagesAndLeaveNoticesTheTableRefusesDoNotKeepTheSessionAlive) {
    openToServer();
    PtlPunchNodeReq punch;
    punch.peerId = 73;
    PtlPunchNodeRsp answer;
    answer.peerId = 73;
    PeerLeaveNetwork leave;
    leave.peerId = 73;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"punchReq", bytesOf(punch)},
        {"punchRsp", bytesOf(answer)},
        {"leave", bytesOf(leave)},
    };
    for (const auto& c : cases) {
        for (bool refused : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (refused ? " refused" : " taken"));
            m_table.refusePunch = refused;
            m_table.refuseLeave = refused;
            m_table.calls.clear();
            m_mgr->onStunRecv(1);
            deliver(m_stranger, c.bytes);
            EXPECT_EQ(m_table.count(c.what), 1u);
            EXPECT_EQ(m_mgr->getLastRecvTick() == 1u, refused);
        }
    }
}

TEST_F(StunClient, PingsAndPunchMessagesGoToThePeerTableWithTheirSource) {
    openToServer();
    PeerPingRsp pong;
    pong.peerId = 70;
    PtlPunchNodeReq punch;
    punch.peerId = 71;
    PtlPunchNodeRsp answer;
    answer.peerId = 72;
    deliver(m_peer, bytesOf(pong));
    deliver(m_peer, bytesOf(punch));
    deliver(m_peer, bytesOf(answer));
    std::vector<std::string> order;
    for (const Call& c : m_table.calls)
        order.push_back(c.what);
    EXPECT_EQ(order, (std::vector<std::string>{"recvFrom", "pingRsp", "punchReq", "punchRsp"}));
    EXPECT_EQ(m_table.calls[0].value, 4404u);
    EXPECT_EQ(m_table.calls[2].port, support::boundPort(m_peer));
}

// The liveness window is key 105 in ms plus 10 s, checked every fifth second,
// on the unsigned difference across the tick wrap.
TEST_F(StunClient, ReopensExactlyWhenTheLivenessWindowHasPassed) {
    struct Case {
        uint32_t key105;
        uint32_t seconds;
        uint32_t last;
        uint32_t now;
        bool reopens;
    };
    const uint32_t nearWrap = 0xFFFFFFFFu - 4096 + 1;
    const std::vector<Case> cases = {
        {3, 5, 1000, 1000 + 12999, false}, {3, 5, 1000, 1000 + 13000, true},
        {3, 5, 1000, 1000 + 20000, true},  {3, 4, 1000, 1000 + 20000, false},  // not a fifth second
        {3, 10, nearWrap, 8903, false},    {3, 10, nearWrap, 8904, true},
        {3, 10, nearWrap, 9500, true},     {0, 5, 1000, 1000 + 9999, false},
        {0, 5, 1000, 1000 + 10000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key105 << " " << c.last << " " << c.now);
        ConfigMgr::instance()->getServerConfig()->setConfig(ServerConfig::KEY_STUN_PING_INTERVAL,
                                                            c.key105);
        m_mgr->onStunRecv(c.last);
        m_mgr->checkStun(c.seconds, c.now);
        EXPECT_EQ(m_mgr->getLastRecvTick(), c.reopens ? c.now : c.last);
    }
}

TEST_F(StunClient, AReopenOnAUsedUpListClearsItAndAsksTheLoginServiceAgain) {
    openToServer();
    m_mgr->onStunRecv(0);
    m_mgr->checkStun(5, 20000);
    EXPECT_FALSE(link()->isSendReady());
    EXPECT_EQ(udp()->getLinkStatus(), LINK_STATUS_CLOSED);
    EXPECT_EQ(m_fetches, 1);
    EXPECT_TRUE(link()->isNeedGetStunAddr());
    EXPECT_EQ(m_mgr->sendPingReq(3, 0), 0);
    PeerPingReq msg;
    EXPECT_FALSE(link()->sendMsg(msg, support::loopbackIp(), support::boundPort(m_peer)));

    // An empty list opens nothing; a list with an entry without ports skips
    // it and opens what is listed.
    link()->onUpdateAddr({});
    EXPECT_EQ(udp()->getLinkStatus(), LINK_STATUS_CLOSED);
    StunSvrInfo noPorts;
    noPorts.ip = Utils::ipFromOctets(10, 0, 0, 9);
    StunSvrInfo good;
    good.ip = support::loopbackIp();
    good.ports = {serverPort()};
    link()->onUpdateAddr({noPorts, good});
    EXPECT_FALSE(link()->hasServer(noPorts.ip));
    ASSERT_TRUE(pumpUntil([&] { return link()->isSendReady(); }));
    EXPECT_TRUE(link()->sendMsg(msg, support::loopbackIp(), support::boundPort(m_peer)));
    Datagram got = recvWithin(m_peer, 5000);
    EXPECT_EQ(commandOf(got.bytes), 4403);
}

TEST_F(StunClient, RebindsToTheGivenPortOnlyWhenItDiffers) {
    openToServer();
    uint16_t before = nodePort();
    uint32_t conn = udp()->getConnId();
    m_mgr->onStunRecv(5);
    m_mgr->reopenWithLocalPort(before, 1234);
    EXPECT_EQ(udp()->getConnId(), conn);
    EXPECT_EQ(m_mgr->getLastRecvTick(), 5u);

    int probe = support::bindUdp();
    uint16_t wanted = support::boundPort(probe);
    close(probe);
    // Rebinding moves on like any reopen: give it the server again.
    StunSvrInfo again;
    again.ip = support::loopbackIp();
    again.ports = {serverPort()};
    m_mgr->reopenWithLocalPort(wanted, 1234);
    EXPECT_EQ(m_mgr->getLastRecvTick(), 1234u);
    link()->onUpdateAddr({again});
    ASSERT_TRUE(pumpUntil([&] { return link()->isSendReady(); }));
    EXPECT_EQ(nodePort(), wanted);
}

// The UPnP manager asks for the rebind onto its mapped port right after its
// own detector closed the probe socket on that port, and the network thread
// releases a closed socket only a moment later: here a socket holding the
// port plays that probe. The socket first comes up on another port; the
// 10 ms tick binds the mapped port again on the same server once it is free,
// well within a second, with no server marked used and no list fetched.
TEST_F(StunClient, ARebindOntoAPortStillHeldGetsItWithinASecondOnTheSameServer) {
    struct Case {
        const char* name;
        size_t servers;       // entries of the list before the rebind
        bool listComesAgain;  // the rebind used the list up
    };
    const std::vector<Case> cases = {
        {"next server at once", 2, false},
        {"one server, list fetched anew", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_mgr.reset(new StunMgr());
        m_mgr->setPeerTable(&m_table);
        m_mgr->setStunListFetcher([this] { ++m_fetches; });
        m_fetches = 0;
        int other = bindUdpOnSecondLoopback();
        ASSERT_GE(other, 0);
        StunSvrInfo first;
        first.ip = support::loopbackIp();
        first.ports = {serverPort()};
        StunSvrInfo second;
        second.ip = Utils::ipFromOctets(127, 0, 0, 2);
        second.ports = {support::boundPort(other)};
        std::vector<StunSvrInfo> list = {first};
        if (c.servers == 2)
            list.push_back(second);
        link()->onUpdateAddr(list);
        ASSERT_TRUE(pumpUntil([&] { return link()->isSendReady(); }));

        int probe = support::bindUdp();
        ASSERT_GE(probe, 0);
        const uint16_t mapped = support::boundPort(probe);
        const uint32_t t0 = 50000;
        m_mgr->reopenWithLocalPort(mapped, t0);
        if (c.listComesAgain) {
            EXPECT_EQ(m_fetches, 1);
            link()->onUpdateAddr({first});
        }
        ASSERT_TRUE(pumpUntil([&] { return link()->isSendReady(); }));
        // The overlap: the port is still held, the socket is up elsewhere.
        EXPECT_NE(nodePort(), mapped);
        const NetAddr server = link()->getCurAddr();

        // Held for 300 ms more: the retries keep the session up meanwhile.
        uint32_t now = t0;
        for (; now < t0 + 300; now += 10) {
            m_mgr->onTaskTimer(now);
            m_trans->onThreadRun(Utils::getTickCount());
            ASSERT_NE(nodePort(), mapped);
        }
        close(probe);
        for (; now < t0 + StunMgr::kRebindRetryWindowMs; now += 10) {
            m_mgr->onTaskTimer(now);
            pumpUntil([&] { return link()->isSendReady(); }, 1000);
            if (nodePort() == mapped && link()->isSendReady())
                break;
        }
        EXPECT_EQ(nodePort(), mapped);
        EXPECT_LT(now, t0 + StunMgr::kRebindRetryWindowMs);
        EXPECT_TRUE(link()->isSendReady());
        EXPECT_EQ(link()->getCurAddr().ip, server.ip);
        EXPECT_EQ(m_fetches, c.listComesAgain ? 1 : 0);

        // Settled: the next ticks leave the socket alone, and the server
        // hears the pings from the mapped port.
        uint32_t conn = udp()->getConnId();
        for (int i = 0; i < 30; ++i)
            m_mgr->onTaskTimer(now += 10);
        EXPECT_EQ(udp()->getConnId(), conn);
        EXPECT_EQ(m_mgr->getPendingRebindPort(), 0);
        ASSERT_EQ(m_mgr->sendPingReq(3, now), 1);
        Datagram got = recvWithin(server.ip == first.ip ? m_server : other, 5000);
        EXPECT_EQ(commandOf(got.bytes), 3401);
        EXPECT_EQ(got.fromPort, mapped);
        m_mgr.reset();
        close(other);
    }
}

// The same overlap as it comes about in the node: the UPnP detector closes its
// probe socket on the mapped port and the rebind follows at once, before the
// network thread has released that socket.
TEST_F(StunClient, ARebindRightAfterTheProbeSocketOnThatPortClosedEndsOnThePort) {
    openToServer();
    NatMgr nat(NatMgr::Sources{});
    int probeHolder = support::bindUdp();
    const uint16_t mapped = support::boundPort(probeHolder);
    close(probeHolder);
    nat.SetLocalNatPort(mapped);
    NetAddr natServer;
    natServer.ip = support::loopbackIp();
    natServer.udpPorts = {support::boundPort(m_peer)};
    nat.getLink()->updateAddrs(natServer);
    ASSERT_TRUE(pumpUntil([&] { return nat.getLink()->getUdpLink()->isLinkReady(); }));
    ASSERT_EQ(nat.getLink()->getUdpLink()->getLocalPort(), mapped);

    StunSvrInfo again;
    again.ip = support::loopbackIp();
    again.ports = {serverPort()};
    // The network thread releases the probe in its own time: this test runs
    // on the real tick.
    const uint32_t t0 = Utils::getTickCount();
    nat.getLink()->closeChannel();
    m_mgr->reopenWithLocalPort(mapped, t0);
    link()->onUpdateAddr({again});
    ASSERT_TRUE(pumpUntil([&] { return link()->isSendReady(); }));
    // Retries end a second after the rebind: moving at all means in time.
    EXPECT_TRUE(support::waitUntil(
        [&] {
            uint32_t now = Utils::getTickCount();
            m_mgr->onTaskTimer(now);
            m_trans->onThreadRun(now);
            return nodePort() == mapped && link()->isSendReady();
        },
        3000));
    EXPECT_EQ(nodePort(), mapped);
    EXPECT_EQ(m_fetches, 1);
}

// A port that stays taken is not fought over: the retries stop after a
// second and the socket keeps the port it has; the UPnP manager asks again.
TEST_F(StunClient, ARebindWhosePortStaysTakenStopsRetryingAfterASecond) {
    openToServer();
    int holder = support::bindUdp();
    ASSERT_GE(holder, 0);
    const uint16_t mapped = support::boundPort(holder);
    StunSvrInfo again;
    again.ip = support::loopbackIp();
    again.ports = {serverPort()};
    const uint32_t t0 = 0xFFFFFFFFu - 500;  // across the tick wrap
    m_mgr->reopenWithLocalPort(mapped, t0);
    link()->onUpdateAddr({again});
    ASSERT_TRUE(pumpUntil([&] { return link()->isSendReady(); }));
    uint32_t now = t0;
    uint32_t reopens = 0;
    uint32_t conn = udp()->getConnId();
    for (uint32_t step = 0; step < 200; ++step) {
        m_mgr->onTaskTimer(now += 10);
        pumpUntil([&] { return link()->isSendReady(); }, 1000);
        if (udp()->getConnId() != conn) {
            ++reopens;
            conn = udp()->getConnId();
        }
    }
    EXPECT_NE(nodePort(), mapped);
    EXPECT_TRUE(link()->isSendReady());
    EXPECT_EQ(m_mgr->getPendingRebindPort(), 0);
    EXPECT_GE(reopens, 1u);
    EXPECT_LE(reopens, StunMgr::kRebindRetryWindowMs / StunMgr::kRebindRetryMs);
    close(holder);
}

// Upload workers send through the socket while the protocol thread reopens
// it: every send is either delivered or refused, and the state they read is
// never torn (the thread sanitizer build checks the reads).
TEST_F(StunClient, SendsFromOtherThreadsWhileTheSocketReopens) {
    openToServer();
    StunSvrInfo s;
    s.ip = support::loopbackIp();
    s.ports = {serverPort()};
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    uint16_t peerPort = support::boundPort(m_peer);
    std::thread worker([&] {
        while (!stop.load()) {
            PeerPingReq msg;
            msg.peerId = 1;
            if (link()->sendMsg(msg, support::loopbackIp(), peerPort))
                accepted.fetch_add(1);
            NetAddr a = link()->getCurAddr();
            (void)a;
        }
    });
    for (int i = 0; i < 20; ++i) {
        link()->closeChannel();
        link()->onUpdateAddr({s});
        m_trans->onThreadRun(Utils::getTickCount());
    }
    // A send accepted just before a close may be dropped with the connection;
    // on the socket that stays open the worker's sends arrive.
    bool arrived = !recvWithin(m_peer, 10000).bytes.empty();
    stop.store(true);
    worker.join();
    EXPECT_TRUE(arrived);
    EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace zel_ru2d
