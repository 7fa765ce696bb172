/*
 * Tests the client against loopback listeners. They cover server-list checks, failover between a
 * refusing port and a listening one with counted attempts, and packet exchange both ways. They
 * also cover a reconnect to the same server that keeps the queues, a move to another server that
 * empties them, a failed reconnect that must not look connected, growing and shrinking the receive
 * buffer, a loop run on the caller's thread, and a stop while the server list is empty. Callbacks
 * land in a global array indexed by the client's user value, so each test reads its own slot.
 * Short retry and switch intervals keep failover within the waits.
 */
#include "agent/lib/network_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "agent/lib/network_test_util.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::acceptWithin;
using zel_ru2d::support::boundPort;
using zel_ru2d::support::deadTcpPort;
using zel_ru2d::support::JoiningThread;
using zel_ru2d::support::listenTcp;
using zel_ru2d::support::readExactly;
using zel_ru2d::support::waitUntil;
using zel_ru2d::support::writeAll;

// Callbacks land here, indexed by the client's user value.
struct Seen {
    // Counts GOSK_NET_CONNECTED callbacks.
    std::atomic<int> connected{0};
    // Counts every other callback type.
    std::atomic<int> closed{0};
    // The id passed with the last callback, which the client sets to the socket descriptor.
    std::atomic<unsigned int> lastId{0};
};
// Slots 0 to 6 are used, one per test with a running client.
Seen g_seen[8];

// userData must be below 8, the size of g_seen.
void recordEvent(unsigned int id, GOSK_NET_CALLBACK_TYPE type, int userData) {
    Seen& s = g_seen[userData];
    s.lastId = id;
    (type == GOSK_NET_CONNECTED ? s.connected : s.closed).fetch_add(1);
}

// A client with short intervals, reporting to g_seen[slot].
struct Client {
    // The queues are declared before the client, so they are built first and destroyed after it;
    // the client's destructor stops the loop while its queues still exist. The slot's counters are
    // reset because g_seen lives for the whole run.
    explicit Client(int slot) : recv(false, 0), send(false, 0), client(recv, send) {
        g_seen[slot].connected = 0;
        g_seen[slot].closed = 0;
        client.m_pCallback = recordEvent;
        client.m_nUserData = slot;
        client.SetRetryMilliSecond(20);
        client.SetServerSwitchMilliSecond(60);  // three attempts per server
        // The connect timeout only matters if a loopback connect hangs; refused ports fail at
        // once.
        client.SetConnectTimeoutMilliSecond(2000);
    }
    unsigned short remotePort() {
        std::string ip;
        unsigned short port = 0;
        // 0 means the client holds no connection.
        return client.GetRemoteIpPort(ip, port) == 0 ? port : 0;
    }
    CDataBufferSTLDeque recv;
    CDataBufferSTLDeque send;
    CNetworkClientGosk client;
};

TEST(LibNetworkClient, ServerListKeepsEachAddressOnceAndRefusesNonAddresses) {
    CDataBufferSTLDeque recv(false, 0), send(false, 0);
    CNetworkClientGosk client(recv, send);
    struct Case {
        const char* ip;
        int result;
    };
    // A repeated address succeeds; a name, a three-part address, an empty string and an octet
    // above 255 are all refused.
    const Case adds[] = {{"127.0.0.1", 0}, {"127.0.0.1", 0}, {"localhost", -1},
                         {"1.2.3", -1},    {"", -1},         {"10.0.0.256", -1}};
    for (const Case& c : adds)
        EXPECT_EQ(client.AddServer(c.ip, 4000), c.result) << c.ip;
    EXPECT_EQ(client.DelServer("127.0.0.1", 4000), 0);
    // The first delete removed the only copy, proving that the repeated add did not list the
    // server twice.
    EXPECT_EQ(client.DelServer("127.0.0.1", 4000), -1) << "a repeated add listed the server twice";
    EXPECT_EQ(client.DelServer("127.0.0.1", 4001), -1);
    client.AddServer("127.0.0.1", 1);
    client.ClearServer();
    EXPECT_EQ(client.DelServer("127.0.0.1", 1), -1);
    // Never started, so no socket is held.
    EXPECT_FALSE(client.IsConnected());
}

// With 60 and 20 ms, the refusing port gets three attempts; the index then moves to the listener,
// which is reached on the first try.
TEST(LibNetworkClient, FailsOverFromARefusingServerToTheNext) {
    const unsigned short refusing = deadTcpPort();
    Fd listener(listenTcp());
    ASSERT_GE(listener.fd, 0);
    Client c(0);
    ASSERT_EQ(c.client.AddServer("127.0.0.1", refusing), 0);
    ASSERT_EQ(c.client.AddServer("127.0.0.1", boundPort(listener.fd)), 0);
    ASSERT_EQ(c.client.Start(true), 0);

    Fd peer(acceptWithin(listener.fd));
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(waitUntil([&] { return c.client.IsConnected() && g_seen[0].connected == 1; }));
    EXPECT_EQ(c.remotePort(), boundPort(listener.fd));
    EXPECT_EQ(c.client.GetConnectAttempts(), 4u)
        << "three attempts on the refusing server, one on the next";
    std::string ip;
    unsigned short local = 0;
    EXPECT_EQ(c.client.GetLocalIpPort(ip, local), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    c.client.Stop();
    // Expects the socket to be closed by the time Stop returns.
    EXPECT_FALSE(c.client.IsConnected());
}

TEST(LibNetworkClient, ExchangesPacketsAndReconnectsToTheSameServerKeepingItsQueues) {
    Fd listener(listenTcp());
    ASSERT_GE(listener.fd, 0);
    Client c(1);
    c.client.AddServer("127.0.0.1", boundPort(listener.fd));
    ASSERT_EQ(c.client.Start(true), 0);
    Fd peer(acceptWithin(listener.fd));
    ASSERT_GE(peer.fd, 0);

    // Every block goes to the one connection, whatever its tag.
    const std::string out = berPacket(10, 'o');
    // Tag 77 has no effect on where the block goes: the client writes every block to its one
    // connection.
    ASSERT_EQ(c.send.Push2(const_cast<char*>(out.data()), out.size(), 77), 0);
    std::string got;
    ASSERT_TRUE(readExactly(peer.fd, &got, out.size()));
    EXPECT_EQ(got, out);

    // Two packets in one write come out as two blocks, tag 0.
    const std::string a = berPacket(5, 'a'), b = berPacket(300, 'b');
    // One write of two packets makes the framing loop cut both from one read, moving the 300-byte
    // packet to the front after the 5-byte one.
    writeAll(peer.fd, a + b);
    ASSERT_TRUE(waitUntil([&] { return c.recv.GetDataNum() == 2; }));
    for (const std::string* want : {&a, &b}) {
        unsigned int len = 0, speed = 0;
        int tag = -1;
        void* block = c.recv.GetFrontAndPop3(len, speed, tag, 0);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(static_cast<char*>(block), len), *want);
        EXPECT_EQ(tag, 0);
        CDataBufferSTLDeque::FreePopData(block);
    }

    // The server drops the connection: the client comes back to it, and
    // what waits in the receive queue stays.
    const std::string kept = berPacket(3, 'k');
    // A block pushed by hand shows whether the reconnect emptied the receive queue.
    c.recv.Push(const_cast<char*>(kept.data()), kept.size());
    // Closing the peer makes recv return 0, so the client reconnects to the only server, which is
    // the same peer.
    peer.reset();
    Fd again(acceptWithin(listener.fd));
    ASSERT_GE(again.fd, 0);
    ASSERT_TRUE(waitUntil([&] { return g_seen[1].connected == 2 && c.client.IsConnected(); }));
    // The same peer means nothing is dropped, and the second connect callback confirms a new
    // connection.
    EXPECT_EQ(c.recv.GetDataNum(), 1);
    writeAll(again.fd, a);
    EXPECT_TRUE(waitUntil([&] { return c.recv.GetDataNum() == 2; }));
}

TEST(LibNetworkClient, MovingToAnotherServerEmptiesBothQueues) {
    Fd first(listenTcp()), second(listenTcp());
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    Client c(2);
    c.client.AddServer("127.0.0.1", boundPort(first.fd));
    c.client.AddServer("127.0.0.1", boundPort(second.fd));
    ASSERT_EQ(c.client.Start(true), 0);
    Fd peer(acceptWithin(first.fd));
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(waitUntil([&] { return c.client.IsConnected(); }));

    const std::string stale = berPacket(4, 's');
    c.recv.Push(const_cast<char*>(stale.data()), stale.size());
    // Connect-next sends the loop to the second listener. A different peer port is what empties
    // the queues, which removes the stale block.
    c.client.SetFlag(CNetworkClientGosk::NET_FLAG_CONNECT_NEXT);
    Fd next(acceptWithin(second.fd));
    ASSERT_GE(next.fd, 0);
    EXPECT_TRUE(waitUntil(
        [&] { return c.remotePort() == boundPort(second.fd) && c.recv.GetDataNum() == 0; }));
    EXPECT_EQ(g_seen[2].connected, 2);
}

// A reconnect whose every attempt fails must not hand back the socket it
// abandoned as a fresh connection.
TEST(LibNetworkClient, AnAbandonedSocketIsNotReportedAsConnected) {
    Fd listener(listenTcp());
    ASSERT_GE(listener.fd, 0);
    const unsigned short port = boundPort(listener.fd);
    Client c(3);
    c.client.AddServer("127.0.0.1", port);
    c.client.AddServer("127.0.0.1", deadTcpPort());
    ASSERT_EQ(c.client.Start(true), 0);
    Fd peer(acceptWithin(listener.fd));
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(waitUntil([&] { return c.client.IsConnected(); }));

    // With the listener gone as well, both servers refuse from now on.
    listener.reset();
    peer.reset();
    ASSERT_TRUE(waitUntil([&] { return !c.client.IsConnected(); }));
    const unsigned int before = c.client.GetConnectAttempts();
    // Two full rounds over both servers, every attempt refused.
    ASSERT_TRUE(waitUntil([&] { return c.client.GetConnectAttempts() >= before + 12; }));
    EXPECT_FALSE(c.client.IsConnected());
    // No connect callback follows the failed reconnects, and the closed socket is not reported as
    // held.
    EXPECT_EQ(g_seen[3].connected, 1);
}

TEST(LibNetworkClient, AdjustFlagShrinksAGrownBufferOnceItIsEmpty) {
    Fd listener(listenTcp());
    ASSERT_GE(listener.fd, 0);
    Client c(4);
    c.client.AddServer("127.0.0.1", boundPort(listener.fd));
    ASSERT_EQ(c.client.Start(true), 0);
    Fd peer(acceptWithin(listener.fd));
    ASSERT_GE(peer.fd, 0);

    // Nothing to shrink yet: the flag is only logged away.
    c.client.SetFlag(CNetworkClientGosk::NET_FLAG_ADJUST_BUFFER);
    // The buffer is at its default size, so the flag is cleared without a change.
    ASSERT_TRUE(waitUntil([&] { return c.client.GetFlag() == 0; }));
    EXPECT_EQ(c.client.GetRecvBufSize(), 131072u);
    // A packet of over 200000 bytes does not fit in 131072, so the buffer doubles once, to 262144.
    const std::string big = berPacket(200000, 'g');
    writeAll(peer.fd, big);
    ASSERT_TRUE(waitUntil([&] { return c.recv.GetDataNum() == 1; }));
    EXPECT_EQ(c.client.GetRecvBufSize(), 262144u);
    unsigned int len = 0;
    void* block = c.recv.GetFrontAndPop(len, 0);
    EXPECT_EQ(len, big.size());
    CDataBufferSTLDeque::FreePopData(block);

    // The buffer is empty again after the pop, so the flag now brings it back to the default.
    c.client.SetFlag(CNetworkClientGosk::NET_FLAG_ADJUST_BUFFER);
    EXPECT_TRUE(waitUntil([&] { return c.client.GetRecvBufSize() == 131072u; }));
    writeAll(peer.fd, berPacket(20, 'z'));
    EXPECT_TRUE(waitUntil([&] { return c.recv.GetDataNum() == 1; }))
        << "the new buffer still receives";
}

TEST(LibNetworkClient, RunsOnTheCallersThreadUntilStopped) {
    Fd listener(listenTcp());
    ASSERT_GE(listener.fd, 0);
    Client c(5);
    c.client.AddServer("127.0.0.1", boundPort(listener.fd));
    std::atomic<int> result{-99};
    {
        // Start(false) blocks this thread until Stop. The scope's end waits for the thread before
        // result is read.
        JoiningThread caller([&] { result = c.client.Start(false); });
        Fd peer(acceptWithin(listener.fd));
        ASSERT_GE(peer.fd, 0);
        ASSERT_TRUE(waitUntil([&] { return c.client.IsConnected(); }));
        EXPECT_EQ(c.client.GetThreadID(), 0u) << "no thread of its own";
        // The loop is already running with m_bThread false, so the second call returns without
        // entering Run.
        EXPECT_EQ(c.client.Start(false), 0) << "a running loop is not entered twice";
        c.client.Stop();
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(c.client.IsConnected());
}

// The loop waits on the empty list, and Stop must end that wait. No connect is ever attempted.
TEST(LibNetworkClient, StopsWhileItsServerListIsEmpty) {
    Client c(6);
    ASSERT_EQ(c.client.Start(true), 0);
    EXPECT_EQ(c.client.Stop(), 0);
    EXPECT_EQ(c.client.GetConnectAttempts(), 0u);
}

}  // namespace
}  // namespace gosk_lib
