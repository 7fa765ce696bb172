// Links on real loopback sockets, driven by the real protocol thread and its
// timers: readiness, pings, time-outs, the next port after a failure, the
// failure limit and the local port choice of the UDP link.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lab_support.h"
#include "net/net_conn_mgr.h"
#include "net/net_connecion.h"
#include "net/net_io_engine.h"
#include "net/tcp_link.h"
#include "net/tcp_link_direct.h"
#include "net/udp_link.h"
#include "support/frame_server.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using lab::Owner;
using support::ProtocolThreadLab;

std::vector<std::string> without(const std::vector<std::string>& seq, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& s : seq)
        if (s.compare(0, prefix.size(), prefix) != 0)
            out.push_back(s);
    return out;
}

// A TcpLinkDirect of `owner`'s, made on the lab's protocol thread and
// connected to `server`, a socket listening on loopback; `accepted` is the
// server's side of the connection.
void openDirect(ProtocolThreadLab& lab,
                int server,
                Owner& owner,
                std::unique_ptr<TcpLinkDirect>& link,
                int& accepted) {
    const uint16_t port = support::boundPort(server);
    lab.run([&] {
        link.reset(new TcpLinkDirect(&owner, &owner));
        link->open(support::loopbackIp(), {port}, false);
    });
    accepted = support::acceptWithin(server);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(lab.waitUntil([&] { return link->isLinkReady(); }));
}

// At least `size` bytes of "0,1,2,...": a stream whose every byte has its
// place.
std::string countingPattern(size_t size) {
    std::string pattern;
    for (uint32_t i = 0; pattern.size() < size; ++i)
        pattern += std::to_string(i) + ",";
    return pattern;
}

TEST(UdpLinkLab, IsReadyInsideOpenAndPingsEveryThreeSecondsUntilClosed) {
    ProtocolThreadLab lab;
    Owner owner;
    std::unique_ptr<UdpLink> link;
    lab.run([&] {
        link.reset(new UdpLink(&owner, &owner));
        link->setLinkName("StunUdpLink");
        EXPECT_TRUE(link->open(support::loopbackIp(), {7001}, false));
        // Bound, opened and made ready by the owner before open returned.
        EXPECT_TRUE(link->isLinkReady());
        EXPECT_EQ(owner.sequence(), (std::vector<std::string>{"connected:7001", "ping:7001"}));
        EXPECT_TRUE(link->getPorts().empty());
        EXPECT_EQ(link->getServerPort(), 7001);
        EXPECT_EQ(link->getRemoteIp(), support::loopbackIp());
        EXPECT_EQ(link->getLocalIp(), support::loopbackIp());  // the address of "lo"
    });
    // Three seconds on: the ping timer is due.
    lab.advanceClock(LinkBase::kPingIntervalMs);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("ping") >= 2; }));
    int pings = 0;
    lab.run([&] {
        EXPECT_GE(owner.events[2].tick - owner.events[1].tick, LinkBase::kPingIntervalMs - 100);
        link->close();
        EXPECT_EQ(link->getLinkStatus(), LINK_STATUS_CLOSED);
        EXPECT_EQ(lab.timersBesidesTheLab(), 0u);  // no timer of the link is left
        pings = owner.count("ping");
    });
    // Past the next ping, and a whole pass of the protocol thread after it.
    lab.advanceClock(LinkBase::kPingIntervalMs + 500);
    lab.run([] {});
    lab.run([&] {
        EXPECT_EQ(owner.count("ping"), pings);
        EXPECT_EQ(owner.count("closed"), 0);  // closing is the owner's own doing
        link.reset();
    });
}

TEST(UdpLinkLab, RecordsTheAddressOfTheWanInterfaceAsItsOwn) {
    struct Case {
        const char* wanIfName;
        uint32_t expected;
    };
    // Inside the lab loopback is the only interface, so it is also the local
    // host address taken when no WAN interface is configured.
    const Case cases[] = {
        {"lo", support::loopbackIp()}, {"", support::loopbackIp()}, {"wan-missing", 0}};
    ProtocolThreadLab lab;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanIfName);
        Owner owner;
        lab.run([&] {
            lab.identity.wanIfName = c.wanIfName;
            UdpLink link(&owner, &owner);
            EXPECT_TRUE(link.open(support::loopbackIp(), {7006}, false));
            EXPECT_EQ(link.getLocalIp(), c.expected);
        });
    }
}

TEST(UdpLinkLab, ExchangesDatagramsAndLearnsEachSender) {
    ProtocolThreadLab lab;
    Owner owner;
    std::unique_ptr<UdpLink> link;
    int server = support::bindUdp(7002);
    int peer = support::bindUdp(7003);
    ASSERT_GE(server, 0);
    ASSERT_GE(peer, 0);
    uint16_t localPort = 0;
    lab.run([&] {
        link.reset(new UdpLink(&owner, &owner));
        ASSERT_TRUE(link->open(support::loopbackIp(), {7002}, false));
        localPort = link->getLocalPort();
        EXPECT_EQ(link->send("hello", 5), 0);
        support::FrameMsg msg{support::frame(4403, "ping")};
        link->send(msg, support::loopbackIp(), 7003);
    });
    EXPECT_EQ(support::readWithin(server, 5), "hello");
    EXPECT_EQ(support::readWithin(peer, 20), support::frame(4403, "ping"));

    // The engine passes on datagrams that hold exactly one frame.
    const std::string fromServer = support::frame(3402, "server");
    const std::string fromPeer = support::frame(4404, "peer");
    sockaddr_in to = support::loopbackAddr(localPort);
    sendto(server, fromServer.data(), fromServer.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.data.size() == 1; }));
    lab.run([&] { EXPECT_EQ(owner.lastRemotePort, 7002); });
    sendto(peer, fromPeer.data(), fromPeer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.data.size() == 2; }));
    lab.run([&] {
        EXPECT_EQ(owner.data, (std::vector<std::string>{fromServer, fromPeer}));
        EXPECT_EQ(owner.lastRemoteIp, support::loopbackIp());
        EXPECT_EQ(owner.lastRemotePort, 7003);
        link.reset();
    });
    // Counted once, by the engine, as the datagrams were written.
    const uint64_t expectedSent = 5u + support::frame(4403, "ping").size();
    EXPECT_TRUE(lab.waitUntil([&] { return lab.counters.get(PS_BYTES_SENT) >= expectedSent; }));
    EXPECT_EQ(lab.counters.get(PS_BYTES_SENT), expectedSent);
    EXPECT_EQ(lab.counters.get(PS_BYTES_RECEIVED), fromServer.size() + fromPeer.size());
    close(server);
    close(peer);
}

TEST(UdpLinkLab, WorkersKeepSendingWhileTheProtocolThreadReopensTheLink) {
    ProtocolThreadLab lab;
    int server = support::bindUdp(7005);
    ASSERT_GE(server, 0);
    Owner owner;
    std::unique_ptr<UdpLink> link;
    lab.run([&] {
        link.reset(new UdpLink(&owner, &owner));
        ASSERT_TRUE(link->open(support::loopbackIp(), {7005}, true));
    });
    // An upload worker sends on the link from its own thread; the connection
    // id and the addresses it reads change under it.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        support::FrameMsg msg{support::frame(4408, "data")};
        while (!stop.load()) {
            link->send(msg, support::loopbackIp(), 7005);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 20; ++i) {
        lab.run([&] {
            link->close();
            EXPECT_TRUE(link->open(support::loopbackIp(), {7005}, true));
        });
    }
    stop.store(true);
    worker.join();
    EXPECT_FALSE(support::readWithin(server, 1, 2000).empty());
    lab.run([&] { link.reset(); });
    close(server);
}

TEST(UdpLinkLab, ChoosesItsLocalPortAsConfiguredAndFallsBackWhenTaken) {
    struct Case {
        const char* name;
        int fixedPort;    // -1: none
        bool holdFixed;   // someone else holds the fixed port
        bool holdNarrow;  // someone else holds all of 4979..4988
        bool randomLocal;
        uint16_t low, high;  // where the bound port must lie
    };
    const Case cases[] = {
        {"fixed port free", 20000, false, false, false, 20000, 20000},
        {"fixed port taken, narrow range", 20001, true, false, false, 4979, 4988},
        {"fixed port taken, wide range", 20002, true, false, true, 10000, 44999},
        {"no fixed port, narrow range", -1, false, false, false, 4979, 4988},
        {"no fixed port, wide range", -1, false, false, true, 10000, 44999},
        {"narrow range all taken: any port", -1, false, true, false, 0, 0},
    };
    ProtocolThreadLab lab;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> held;
        if (c.holdFixed)
            held.push_back(support::bindUdp(static_cast<uint16_t>(c.fixedPort)));
        if (c.holdNarrow)
            for (uint16_t p = 4979; p <= 4988; ++p)
                held.push_back(support::bindUdp(p));
        Owner owner;
        std::unique_ptr<UdpLink> link;
        uint16_t bound = 0;
        lab.run([&] {
            link.reset(new UdpLink(&owner, &owner));
            if (c.fixedPort >= 0)
                link->doSetLocalPort(static_cast<uint16_t>(c.fixedPort));
            EXPECT_TRUE(link->open(support::loopbackIp(), {7004}, c.randomLocal));
            EXPECT_TRUE(link->isLinkReady());
            bound = link->getLocalPort();
        });
        EXPECT_GE(bound, c.low);
        EXPECT_LE(bound, c.high);
        if (bound != 0) {
            EXPECT_TRUE(support::udpPortTaken(bound));
        }
        lab.run([&] { link.reset(); });
        // The network thread closes the socket after its current pass.
        if (bound != 0) {
            EXPECT_TRUE(support::waitUntil([&] { return !support::udpPortTaken(bound); }));
        }
        for (int fd : held)
            close(fd);
    }
}

TEST(TcpLinkLab, GivesUpAfterTwoRefusedPortsWhateverPortsRemain) {
    ProtocolThreadLab lab;
    Owner owner;
    std::unique_ptr<TcpLink> link;
    lab.run([&] {
        link.reset(new TcpLink(&owner, &owner));
        link->setLinkName("TrackerTcpLink");
        EXPECT_TRUE(link->open(support::loopbackIp(), std::vector<uint16_t>{7101, 7102, 7103}));
        EXPECT_TRUE(link->isLinkOpening());
    });
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") == 1; }));
    // No further attempt can start: no connection, no timer of the link.
    lab.run([&] {
        EXPECT_FALSE(link->isValidLink());
        EXPECT_EQ(lab.timersBesidesTheLab(), 0u);
        EXPECT_EQ(owner.count("failed"), 2);
        EXPECT_EQ(owner.count("closed"), 1);
        EXPECT_EQ(owner.count("connected"), 0);
        EXPECT_EQ(link->getPorts().size(), 1u);
        EXPECT_EQ(link->getLinkStatus(), LINK_STATUS_CLOSED);
        EXPECT_FALSE(link->isValidLink());
        link.reset();
    });
}

TEST(TcpLinkLab, TriesTheNextPortAfterAFailureAndReadyResetsTheCount) {
    ProtocolThreadLab lab;
    int server = support::listenTcp(7202);
    ASSERT_GE(server, 0);
    Owner owner;
    owner.order = {7201, 7202, 7203};  // refused, listening, refused
    std::unique_ptr<TcpLink> link;
    lab.run([&] {
        link.reset(new TcpLink(&owner, &owner));
        link->open(support::loopbackIp(), std::vector<uint16_t>{7201, 7202, 7203, 7204});
    });
    int accepted = support::acceptWithin(server);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(lab.waitUntil([&] { return link->isLinkReady(); }));
    lab.run([&] { EXPECT_EQ(link->getErrorCount(), 0); });
    // The server drops the connection: one failure since ready, so one more
    // attempt starts, and its refusal is the second.
    close(accepted);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") == 1; }));
    lab.run([&] {
        EXPECT_EQ(without(owner.sequence(), "ping"),
                  (std::vector<std::string>{"failed:7201", "connected:7202", "failed:7202",
                                            "failed:7203", "closed:7203"}));
        EXPECT_EQ(link->getPorts(), std::vector<uint16_t>{7204});
        link.reset();
    });
    close(server);
}

TEST(TcpLinkLab, AConnectThatHangsTimesOutAndMovesOnToTheNextPort) {
    ProtocolThreadLab lab;
    support::SilentListener first(7301), second(7302);
    Owner owner;
    owner.order = {7301, 7302};
    std::unique_ptr<TcpLink> link;
    uint32_t start = 0;
    lab.run([&] {
        link.reset(new TcpLink(&owner, &owner));
        start = Utils::getTickCount();
        link->open(support::loopbackIp(), std::vector<uint16_t>{7301, 7302, 7303});
    });
    // The clock moves on by one connect time-out at a time: each attempt
    // hangs until then and fails at its time-out, not before.
    lab.run([&] { EXPECT_TRUE(owner.events.empty()); });
    lab.advanceClock(TcpLink::kConnectTimeoutMs);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("failed") == 1; }));
    lab.run([&] { EXPECT_EQ(owner.sequence(), std::vector<std::string>{"failed:7301"}); });
    lab.advanceClock(TcpLink::kConnectTimeoutMs);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") == 1; }));
    lab.run([&] {
        EXPECT_EQ(owner.sequence(),
                  (std::vector<std::string>{"failed:7301", "failed:7302", "closed:7302"}));
        // Each attempt lasted its whole connect time-out.
        EXPECT_GE(owner.events[0].tick - start, TcpLink::kConnectTimeoutMs - 50);
        EXPECT_GE(owner.events[1].tick - owner.events[0].tick, TcpLink::kConnectTimeoutMs - 50);
        link.reset();
    });
}

TEST(TcpLinkLab, CarriesFramesBothWaysAndNothingReachesItAfterClose) {
    ProtocolThreadLab lab;
    const std::string request = support::frame(1401, "request");
    const std::string answer = support::frame(1402, "answer");
    // The server answers the request in pieces; the link hands on one frame.
    using Server = support::ScriptedFrameServer;
    Server server(
        Server::Transport::Tcp,
        [&](const Server::Request&, size_t) { return Server::Reply::sendInPieces(answer, 5); },
        7401);
    ASSERT_TRUE(server.ok());
    Owner owner;
    std::unique_ptr<TcpLink> link;
    lab.run([&] {
        link.reset(new TcpLink(&owner, &owner));
        link->open(support::loopbackIp(), std::vector<uint16_t>{7401});
    });
    ASSERT_TRUE(lab.waitUntil([&] { return link->isLinkReady(); }));
    lab.run([&] {
        support::FrameMsg msg{request};
        link->send(msg);
    });
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests()[0].frame, request);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.data.size() == 1; }));
    int pings = 0;
    uint32_t connId = 0;
    lab.run([&] {
        EXPECT_EQ(owner.data[0], answer);
        connId = link->getConnId();
        link->close();
        EXPECT_EQ(lab.timersBesidesTheLab(), 0u);
        pings = owner.count("ping");
    });
    EXPECT_TRUE(lab.waitUntil([&] { return lab.counters.get(PS_BYTES_SENT) >= request.size(); }));
    EXPECT_EQ(lab.counters.get(PS_BYTES_SENT), request.size());
    EXPECT_EQ(lab.counters.get(PS_BYTES_RECEIVED), answer.size());

    server.push(Server::Reply::send(answer));
    // Once the engine has deleted the connection nothing more can come of
    // it; a pass of the protocol thread after that handles whatever came
    // before. The clock moves past the next ping meanwhile.
    ASSERT_TRUE(support::waitUntil([&] {
        return zelNetMod::NetConnMgr::Current()->lookup(static_cast<int>(connId)) == nullptr;
    }));
    lab.advanceClock(LinkBase::kPingIntervalMs + 500);
    lab.run([] {});
    lab.run([&] {
        EXPECT_EQ(owner.data.size(), 1u);
        EXPECT_EQ(owner.count("ping"), pings);
        EXPECT_EQ(owner.count("closed"), 0);
        EXPECT_EQ(owner.count("failed"), 0);
        // A closed link sends and counts nothing.
        EXPECT_EQ(link->send("late", 4), -1);
        link.reset();
    });
    EXPECT_EQ(lab.counters.get(PS_BYTES_SENT), request.size());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TcpLinkDirectLab, DeliversTheRawStreamAsItComes) {
    ProtocolThreadLab lab;
    int server = support::listenTcp(7501);
    Owner owner;
    std::unique_ptr<TcpLinkDirect> link;
    int accepted = -1;
    ASSERT_NO_FATAL_FAILURE(openDirect(lab, server, owner, link, accepted));
    lab.run([&] { EXPECT_EQ(link->send("GET / HTTP/1.1\r\n\r\n", 18), 0); });
    EXPECT_EQ(support::readWithin(accepted, 18), "GET / HTTP/1.1\r\n\r\n");
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    send(accepted, reply.data(), reply.size(), 0);
    std::string got;
    ASSERT_TRUE(lab.waitUntil([&] {
        got.clear();
        for (const std::string& d : owner.data)
            got += d;
        return got.size() >= reply.size();
    }));
    EXPECT_EQ(got, reply);
    lab.run([&] { link.reset(); });
    close(accepted);
    close(server);
}

// A stream moved to the protocol thread (as the HTTP client moves its
// connections once connected) is read there from then on: the network
// thread's read interest is gone, no byte is lost, doubled or reordered
// across the move, however many had come before it, and the server's close
// still ends the link once.
TEST(TcpLinkDirectLab, AStreamMovedToTheProtocolThreadKeepsEveryByteInOrder) {
    const std::string pattern = countingPattern(4u << 20);
    struct Case {
        const char* name;
        size_t before;  // bytes received before the move
    };
    const Case cases[] = {{"moved before the first byte", 0}, {"moved mid-stream", 64u << 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolThreadLab lab;
        int server = support::listenTcp();
        Owner owner;
        std::unique_ptr<TcpLinkDirect> link;
        int accepted = -1;
        ASSERT_NO_FATAL_FAILURE(openDirect(lab, server, owner, link, accepted));
        auto received = [&] {
            size_t n = 0;
            for (const std::string& d : owner.data)
                n += d.size();
            return n;
        };
        // The server writes the first `before` bytes and, mid-stream, one
        // more piece that is on its way while the move lands; the rest
        // only once the stream has moved; then it closes.
        std::atomic<bool> moveDone{false};
        support::JoiningThread writer([&] {
            size_t at = 0;
            auto writeUpTo = [&](size_t end) {
                for (; at < end; at += std::min<size_t>(16384, end - at))
                    support::writeAll(accepted,
                                      pattern.substr(at, std::min<size_t>(16384, end - at)));
            };
            writeUpTo(c.before);
            if (c.before > 0)
                writeUpTo(c.before + (64u << 10));
            support::waitUntil([&] { return moveDone.load(); });
            writeUpTo(pattern.size());
            close(accepted);
        });
        if (c.before > 0) {
            ASSERT_TRUE(lab.waitUntil([&] { return received() >= c.before; }));
        }
        bool moved = false;
        int fd = -1;
        lab.run([&] {
            moved = link->readOnProtocolThread();
            zelNetMod::NetConnecion* conn =
                zelNetMod::NetConnMgr::Current()->lookup(static_cast<int>(link->getConnId()));
            fd = conn != nullptr ? conn->fd() : -1;
        });
        moveDone = true;
        ASSERT_NE(fd, -1) << "the connection is still there";
        ASSERT_TRUE(moved);
        EXPECT_FALSE(zelNetMod::NetIoEngine::Current()->hasReadInterest(fd))
            << "the network thread no longer reads the stream";
        ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") > 0; }, 30000));
        lab.run([&] {
            std::string got;
            for (const std::string& d : owner.data)
                got += d;
            EXPECT_EQ(pattern.size(), got.size());
            EXPECT_TRUE(got == pattern) << "bytes lost, doubled or reordered";
            EXPECT_EQ(1, owner.count("closed"));
            link.reset();
        });
        close(server);
    }
}

// Stands in the protocol thread's place for the links, handing everything on
// to it, so that the test decides how long that thread's reads of a moved
// stream take: each of the first `slowReads` stream packets handed over on
// the protocol thread (only a moved stream's read does that) first moves
// the clock on by `readMs`, as a read of that length would. The reads are
// the engine's own, on the real socket.
class SlowReadsOnProtocolThread : public IProtocolThread, public zelNetMod::INetEventHandler {
public:
    SlowReadsOnProtocolThread(ProtocolThreadLab& lab, int slowReads, uint32_t readMs)
        : m_real(lab.thread), m_readMs(readMs), m_left(slowReads) {
        lab.run([this] { m_protocolThread = std::this_thread::get_id(); });
        NetServices::setProtocolThread(this);
    }
    ~SlowReadsOnProtocolThread() override { NetServices::setProtocolThread(m_real); }

    // Reads slowed so far. Any thread.
    int slowed() const { return m_slowed.load(); }

    zelNetMod::INetEventHandler* netEventHandler() override { return this; }
    void addConnection(uint32_t connId, ILinkBase* link) override {
        m_real->addConnection(connId, link);
    }
    void deleteConnection(uint32_t connId) override { m_real->deleteConnection(connId); }
    void notifyDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override {
        m_real->notifyDnsResolved(host, ips);
    }
    zelNetMod::NetCallerReads* callerReads() override { return m_real->callerReads(); }

    void OnEvent(zelNetMod::CNetEvent* event, zelNetMod::NetPacket* packet) override {
        if (event != nullptr && event->type == zelNetMod::NET_EVENT_RAW &&
            std::this_thread::get_id() == m_protocolThread.load() && m_left.load() > 0) {
            m_left.fetch_sub(1);
            Utils::setTickOffset(Utils::getTickOffset() + m_readMs);
            m_slowed.fetch_add(1);
        }
        m_real->OnEvent(event, packet);
    }
    bool TakeDatagram(int32_t connId,
                      const char* data,
                      uint32_t len,
                      uint32_t ip,
                      uint16_t port) override {
        return m_real->TakeDatagram(connId, data, len, ip, port);
    }

private:
    TransThread* const m_real;
    const uint32_t m_readMs;
    std::atomic<std::thread::id> m_protocolThread{};
    std::atomic<int> m_left;
    std::atomic<int> m_slowed{0};
};

// The protocol thread's time (what the main-thread keys report) counts the
// reads of the streams moved to it: a pass whose read took a second records
// at least that second. (The network thread no longer reads such a stream,
// so a read missing here would be counted nowhere.)
TEST(TcpLinkDirectLab, AMovedStreamsReadsCountInTheProtocolThreadsTime) {
    const int kSlowReads = 3;
    const uint32_t kReadMs = 1000;
    const std::string pattern = countingPattern(1u << 20);
    ProtocolThreadLab lab;
    SlowReadsOnProtocolThread slowReads(lab, kSlowReads, kReadMs);
    int server = support::listenTcp();
    Owner owner;
    std::unique_ptr<TcpLinkDirect> link;
    int accepted = -1;
    ASSERT_NO_FATAL_FAILURE(openDirect(lab, server, owner, link, accepted));
    bool moved = false;
    lab.run([&] { moved = link->readOnProtocolThread(); });
    ASSERT_TRUE(moved);
    for (size_t at = 0; at < pattern.size(); at += 16384)
        support::writeAll(accepted, pattern.substr(at, 16384));
    close(accepted);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") > 0; }, 30000));
    // Past the pass that saw the end: every pass before it has recorded its time.
    lab.run([] {});
    lab.run([] {});
    lab.run([&] {
        std::string got;
        for (const std::string& d : owner.data)
            got += d;
        EXPECT_TRUE(got == pattern) << "bytes lost, doubled or reordered";
        link.reset();
    });
    ASSERT_EQ(slowReads.slowed(), kSlowReads) << "the protocol thread read the moved stream";
    const std::vector<uint64_t> times = lab.counters.sets(PS_WIN_MAIN_THREAD_TIME);
    const long long slowPasses =
        std::count_if(times.begin(), times.end(), [&](uint64_t ms) { return ms >= kReadMs; });
    EXPECT_GE(slowPasses, kSlowReads)
        << "a read of " << kReadMs << " ms is missing from the protocol thread's time";
    close(server);
}

TEST(TcpLinkDirectLab, TriesEveryPortBeforeTellingItsOwner) {
    ProtocolThreadLab lab;
    Owner owner;
    std::unique_ptr<TcpLinkDirect> link;
    lab.run([&] {
        link.reset(new TcpLinkDirect(&owner, &owner));
        EXPECT_EQ(link->getConnectTimeoutMs(), 5000u);
        link->open(support::loopbackIp(), {7511, 7512, 7513}, false);
    });
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") == 1; }));
    // No further attempt can start: no connection, no timer of the link.
    lab.run([&] {
        EXPECT_FALSE(link->isValidLink());
        EXPECT_EQ(lab.timersBesidesTheLab(), 0u);
        EXPECT_EQ(owner.count("closed"), 1);
        EXPECT_TRUE(link->getPorts().empty());
        link.reset();
    });
}

}  // namespace
}  // namespace zel_ru2d
