// Links on real loopback sockets, driven by the real protocol thread and its
// timers: readiness, pings, time-outs, the next port after a failure, the
// failure limit and the local port choice of the UDP link.

#include <gtest/gtest.h>

#include <memory>

#include "lab_support.h"
#include "net/tcp_link.h"
#include "net/tcp_link_direct.h"
#include "net/udp_link.h"

namespace zel_ru2d {
namespace {

using lab::Owner;
using lab::ProtocolThreadLab;

std::vector<std::string> without(const std::vector<std::string>& seq, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& s : seq)
        if (s.compare(0, prefix.size(), prefix) != 0)
            out.push_back(s);
    return out;
}

TEST(UdpLinkLab, IsReadyInsideOpenAndPingsEveryThreeSecondsUntilClosed) {
    ProtocolThreadLab lab;
    Owner owner;
    std::unique_ptr<UdpLink> link;
    lab.run([&] {
        link.reset(new UdpLink(&owner, &owner));
        link->setLinkName("StunUdpLink");
        EXPECT_TRUE(link->open(lab::loopback(), {7001}, false));
        // Bound, opened and made ready by the owner before open returned.
        EXPECT_TRUE(link->isLinkReady());
        EXPECT_EQ(owner.sequence(), (std::vector<std::string>{"connected:7001", "ping:7001"}));
        EXPECT_TRUE(link->getPorts().empty());
        EXPECT_EQ(link->getServerPort(), 7001);
        EXPECT_EQ(link->getRemoteIp(), lab::loopback());
        EXPECT_EQ(link->getLocalIp(), lab::loopback());  // the address of "lo"
    });
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("ping") >= 2; }));
    int pings = 0;
    lab.run([&] {
        EXPECT_GE(owner.events[2].tick - owner.events[1].tick, 2900u);
        link->close();
        EXPECT_EQ(link->getLinkStatus(), LINK_STATUS_CLOSED);
        pings = owner.count("ping");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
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
    const Case cases[] = {{"lo", lab::loopback()}, {"", lab::loopback()}, {"wan-missing", 0}};
    ProtocolThreadLab lab;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanIfName);
        Owner owner;
        lab.run([&] {
            lab.identity.wanIfName = c.wanIfName;
            UdpLink link(&owner, &owner);
            EXPECT_TRUE(link.open(lab::loopback(), {7006}, false));
            EXPECT_EQ(link.getLocalIp(), c.expected);
        });
    }
}

TEST(UdpLinkLab, ExchangesDatagramsAndLearnsEachSender) {
    ProtocolThreadLab lab;
    Owner owner;
    std::unique_ptr<UdpLink> link;
    int server = lab::udpOn(7002);
    int peer = lab::udpOn(7003);
    ASSERT_GE(server, 0);
    ASSERT_GE(peer, 0);
    uint16_t localPort = 0;
    lab.run([&] {
        link.reset(new UdpLink(&owner, &owner));
        ASSERT_TRUE(link->open(lab::loopback(), {7002}, false));
        localPort = link->getLocalPort();
        EXPECT_EQ(link->send("hello", 5), 0);
        lab::FrameMsg msg{lab::frame(4403, "ping")};
        link->send(msg, lab::loopback(), 7003);
    });
    EXPECT_EQ(lab::readWithin(server, 5), "hello");
    EXPECT_EQ(lab::readWithin(peer, 20), lab::frame(4403, "ping"));

    // The engine passes on datagrams that hold exactly one frame.
    const std::string fromServer = lab::frame(3402, "server");
    const std::string fromPeer = lab::frame(4404, "peer");
    sockaddr_in to = lab::addrOf(localPort);
    sendto(server, fromServer.data(), fromServer.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.data.size() == 1; }));
    lab.run([&] { EXPECT_EQ(owner.lastRemotePort, 7002); });
    sendto(peer, fromPeer.data(), fromPeer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(lab.waitUntil([&] { return owner.data.size() == 2; }));
    lab.run([&] {
        EXPECT_EQ(owner.data, (std::vector<std::string>{fromServer, fromPeer}));
        EXPECT_EQ(owner.lastRemoteIp, lab::loopback());
        EXPECT_EQ(owner.lastRemotePort, 7003);
        link.reset();
    });
    // Counted once, by the engine, as the datagrams were written.
    const uint64_t expectedSent = 5u + lab::frame(4403, "ping").size();
    EXPECT_TRUE(lab.waitUntil([&] { return lab.counters.sent.load() >= expectedSent; }));
    EXPECT_EQ(lab.counters.sent.load(), expectedSent);
    EXPECT_EQ(lab.counters.received.load(), fromServer.size() + fromPeer.size());
    close(server);
    close(peer);
}

TEST(UdpLinkLab, WorkersKeepSendingWhileTheProtocolThreadReopensTheLink) {
    ProtocolThreadLab lab;
    int server = lab::udpOn(7005);
    ASSERT_GE(server, 0);
    Owner owner;
    std::unique_ptr<UdpLink> link;
    lab.run([&] {
        link.reset(new UdpLink(&owner, &owner));
        ASSERT_TRUE(link->open(lab::loopback(), {7005}, true));
    });
    // An upload worker sends on the link from its own thread; the connection
    // id and the addresses it reads change under it.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        lab::FrameMsg msg{lab::frame(4408, "data")};
        while (!stop.load()) {
            link->send(msg, lab::loopback(), 7005);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 20; ++i) {
        lab.run([&] {
            link->close();
            EXPECT_TRUE(link->open(lab::loopback(), {7005}, true));
        });
    }
    stop.store(true);
    worker.join();
    EXPECT_FALSE(lab::readWithin(server, 1, 2000).empty());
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
            held.push_back(lab::udpOn(static_cast<uint16_t>(c.fixedPort)));
        if (c.holdNarrow)
            for (uint16_t p = 4979; p <= 4988; ++p)
                held.push_back(lab::udpOn(p));
        Owner owner;
        std::unique_ptr<UdpLink> link;
        uint16_t bound = 0;
        lab.run([&] {
            link.reset(new UdpLink(&owner, &owner));
            if (c.fixedPort >= 0)
                link->doSetLocalPort(static_cast<uint16_t>(c.fixedPort));
            EXPECT_TRUE(link->open(lab::loopback(), {7004}, c.randomLocal));
            EXPECT_TRUE(link->isLinkReady());
            bound = link->getLocalPort();
        });
        EXPECT_GE(bound, c.low);
        EXPECT_LE(bound, c.high);
        if (bound != 0)
            EXPECT_TRUE(lab::udpPortTaken(bound));
        lab.run([&] { link.reset(); });
        // The network thread closes the socket after its current pass.
        if (bound != 0)
            EXPECT_TRUE(lab::eventually([&] { return !lab::udpPortTaken(bound); }));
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
        EXPECT_TRUE(link->open(lab::loopback(), std::vector<uint16_t>{7101, 7102, 7103}));
        EXPECT_TRUE(link->isLinkOpening());
    });
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lab.run([&] {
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
    int server = lab::listenOn(7202);
    ASSERT_GE(server, 0);
    Owner owner;
    owner.order = {7201, 7202, 7203};  // refused, listening, refused
    std::unique_ptr<TcpLink> link;
    lab.run([&] {
        link.reset(new TcpLink(&owner, &owner));
        link->open(lab::loopback(), std::vector<uint16_t>{7201, 7202, 7203, 7204});
    });
    int accepted = lab::acceptWithin(server);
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
    lab::SilentListener first(7301), second(7302);
    Owner owner;
    owner.order = {7301, 7302};
    std::unique_ptr<TcpLink> link;
    uint32_t start = 0;
    lab.run([&] {
        link.reset(new TcpLink(&owner, &owner));
        start = Utils::getTickCount();
        link->open(lab::loopback(), std::vector<uint16_t>{7301, 7302, 7303});
    });
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") == 1; }, 30000));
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
    int server = lab::listenOn(7401);
    Owner owner;
    std::unique_ptr<TcpLink> link;
    lab.run([&] {
        link.reset(new TcpLink(&owner, &owner));
        link->open(lab::loopback(), std::vector<uint16_t>{7401});
    });
    int accepted = lab::acceptWithin(server);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(lab.waitUntil([&] { return link->isLinkReady(); }));

    const std::string answer = lab::frame(1402, "answer");
    send(accepted, answer.data(), answer.size(), 0);
    lab.run([&] {
        lab::FrameMsg msg{lab::frame(1401, "request")};
        link->send(msg);
    });
    EXPECT_EQ(lab::readWithin(accepted, lab::frame(1401, "request").size()),
              lab::frame(1401, "request"));
    ASSERT_TRUE(lab.waitUntil([&] { return owner.data.size() == 1; }));
    int pings = 0;
    lab.run([&] {
        EXPECT_EQ(owner.data[0], answer);
        link->close();
        pings = owner.count("ping");
    });
    const uint64_t sent = lab::frame(1401, "request").size();
    EXPECT_TRUE(lab.waitUntil([&] { return lab.counters.sent.load() >= sent; }));
    EXPECT_EQ(lab.counters.sent.load(), sent);
    EXPECT_EQ(lab.counters.received.load(), answer.size());

    send(accepted, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    lab.run([&] {
        EXPECT_EQ(owner.data.size(), 1u);
        EXPECT_EQ(owner.count("ping"), pings);
        EXPECT_EQ(owner.count("closed"), 0);
        EXPECT_EQ(owner.count("failed"), 0);
        // A closed link sends and counts nothing.
        EXPECT_EQ(link->send("late", 4), -1);
        link.reset();
    });
    EXPECT_EQ(lab.counters.sent.load(), sent);
    close(accepted);
    close(server);
}

TEST(TcpLinkDirectLab, DeliversTheRawStreamAsItComes) {
    ProtocolThreadLab lab;
    int server = lab::listenOn(7501);
    Owner owner;
    std::unique_ptr<TcpLinkDirect> link;
    lab.run([&] {
        link.reset(new TcpLinkDirect(&owner, &owner));
        link->open(lab::loopback(), {7501}, false);
    });
    int accepted = lab::acceptWithin(server);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(lab.waitUntil([&] { return link->isLinkReady(); }));
    lab.run([&] { EXPECT_EQ(link->send("GET / HTTP/1.1\r\n\r\n", 18), 0); });
    EXPECT_EQ(lab::readWithin(accepted, 18), "GET / HTTP/1.1\r\n\r\n");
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

TEST(TcpLinkDirectLab, TriesEveryPortBeforeTellingItsOwner) {
    ProtocolThreadLab lab;
    Owner owner;
    std::unique_ptr<TcpLinkDirect> link;
    lab.run([&] {
        link.reset(new TcpLinkDirect(&owner, &owner));
        EXPECT_EQ(link->getConnectTimeoutMs(), 5000u);
        link->open(lab::loopback(), {7511, 7512, 7513}, false);
    });
    ASSERT_TRUE(lab.waitUntil([&] { return owner.count("closed") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lab.run([&] {
        EXPECT_EQ(owner.count("closed"), 1);
        EXPECT_TRUE(link->getPorts().empty());
        link.reset();
    });
}

}  // namespace
}  // namespace zel_ru2d
