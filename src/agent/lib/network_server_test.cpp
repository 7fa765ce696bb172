/*
 * Tests the server against plain loopback clients on an ephemeral port. Events are recorded as
 * type × 100 + user value 5, so 105 marks a connection and 205 a close. The tests cover a Run
 * without a listener, refused binds and per-connection ids. They also cover echoes through the
 * send queue, a peer close reported once, CloseClient with no callback, partial writes finished in
 * order, and Stop releasing everything.
 */
#include "agent/lib/network_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/lib/network_test_util.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::JoiningThread;
using zel_ru2d::support::loopbackAddr;
using zel_ru2d::support::readExactly;
using zel_ru2d::support::waitUntil;
using zel_ru2d::support::writeAll;

// The server's events, in the order they came.
std::mutex g_eventsLock;
// Cleared by each Server's constructor, since it outlives single tests.
std::vector<std::pair<unsigned int, int>> g_events;

// Folds type and user value into one code: connected with user value 5 gives 105.
void recordEvent(unsigned int id, GOSK_NET_CALLBACK_TYPE type, int userData) {
    std::lock_guard<std::mutex> guard(g_eventsLock);
    g_events.emplace_back(id, type * 100 + userData);
}

int countEvents(unsigned int id, int code) {
    std::lock_guard<std::mutex> guard(g_eventsLock);
    int n = 0;
    for (const auto& e : g_events)
        n += (e.first == id && e.second == code) ? 1 : 0;
    return n;
}

// A blocking connect, so a result of -1 also shows that the listener is gone.
int connectTo(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopbackAddr(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A started server on an ephemeral loopback port, reporting with user value 5.
struct Server {
    // The 64-byte buffer is smaller than most packets used here.
    Server() : recv(true, 0), send(false, 0), server(recv, send, 64) {
        {
            std::lock_guard<std::mutex> guard(g_eventsLock);
            g_events.clear();
        }
        server.m_pCallback = recordEvent;
        server.m_nUserData = 5;
    }
    // Port 0 lets the system pick a free port; GetListenPort tells which.
    bool start() { return server.CreateServer("127.0.0.1", 0) == 0 && server.Start() == 0; }
    // Takes one packet: its bytes, and its connection id in *id.
    std::string take(int* id) {
        unsigned int len = 0, speed = 0;
        // The third tag gets the connection id; the speed is not used.
        void* block = recv.GetFrontAndPop3(len, speed, *id, 10000);
        std::string bytes = block ? std::string(static_cast<char*>(block), len) : std::string();
        CDataBufferSTLDeque::FreePopData(block);
        return bytes;
    }
    CDataBufferSTLDeque recv;
    CDataBufferSTLDeque send;
    CNetworkServerGosk server;
};

TEST(LibNetworkServer, RunWithoutAListeningSocketReturnsAtOnce) {
    Server s;
    ASSERT_EQ(s.server.Start(), 0);
    // Without CreateServer, Run returns and the thread's id goes back to 0.
    EXPECT_TRUE(waitUntil([&] { return s.server.GetThreadID() == 0; }));
}

TEST(LibNetworkServer, CreateServerRefusesAPortInUseAndABadAddress) {
    Server a;
    ASSERT_EQ(a.server.CreateServer("127.0.0.1", 0), 0);
    Server b;
    // The first server still holds the port, so the second bind fails.
    EXPECT_NE(b.server.CreateServer("127.0.0.1", a.server.GetListenPort()), 0);
    EXPECT_NE(b.server.CreateServer("not-an-address", 0), 0);
}

// Two clients each get a new non-zero id, announced before any of their
// packets, and what the owner pushes back with an id reaches that client.
TEST(LibNetworkServer, AcceptsClientsAndEchoesOverLoopback) {
    Server s;
    ASSERT_TRUE(s.start());
    Fd one(connectTo(s.server.GetListenPort())), two(connectTo(s.server.GetListenPort()));
    ASSERT_GE(one.fd, 0);
    ASSERT_GE(two.fd, 0);

    std::set<int> ids;
    for (Fd* c : {&one, &two}) {
        // The first client's packet is 5 bytes and the second's is 205 (0x30 0x83 0x00 0x00 0xC8
        // and 200 bytes).
        const std::string ask = berPacket(c == &one ? 3 : 200, c == &one ? '1' : '2');
        writeAll(c->fd, ask);
        int id = 0;
        ASSERT_EQ(s.take(&id), ask);
        EXPECT_NE(id, 0);
        // The connected event must already be recorded when the connection's first packet is
        // taken.
        EXPECT_EQ(countEvents(static_cast<unsigned int>(id), 105), 1)
            << "connected event before the packet";
        ids.insert(id);
        // Echo it back on the same connection.
        ASSERT_EQ(s.send.Push2(const_cast<char*>(ask.data()), ask.size(), id), 0);
        std::string echoed;
        ASSERT_TRUE(readExactly(c->fd, &echoed, ask.size()));
        EXPECT_EQ(echoed, ask);
    }
    // Two connections, two different ids.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(s.server.GetConnectNum(), 2u);
    std::string ip;
    unsigned short port = 0;
    EXPECT_EQ(s.server.GetConnectedIpPort(ip, port, static_cast<unsigned int>(*ids.begin())), 0);
    EXPECT_EQ(ip, "127.0.0.1");
}

TEST(LibNetworkServer, APeerThatClosesIsReportedOnceAndItsLaterBlocksAreDropped) {
    Server s;
    ASSERT_TRUE(s.start());
    Fd gone(connectTo(s.server.GetListenPort())), stays(connectTo(s.server.GetListenPort()));
    ASSERT_GE(gone.fd, 0);
    ASSERT_GE(stays.fd, 0);
    const std::string p = berPacket(4, 'p');
    writeAll(gone.fd, p);
    int goneId = 0;
    // Each side sends one packet first so the test learns both ids.
    ASSERT_EQ(s.take(&goneId), p);
    writeAll(stays.fd, p);
    int staysId = 0;
    ASSERT_EQ(s.take(&staysId), p);

    gone.reset();
    ASSERT_TRUE(
        waitUntil([&] { return countEvents(static_cast<unsigned int>(goneId), 205) == 1; }));
    ASSERT_EQ(s.send.Push2(const_cast<char*>(p.data()), p.size(), goneId), 0);
    ASSERT_EQ(s.send.Push2(const_cast<char*>(p.data()), p.size(), staysId), 0);
    std::string got;
    ASSERT_TRUE(readExactly(stays.fd, &got, p.size())) << "the other connection goes on";
    // The block for the closed id was taken off the queue and dropped, not left waiting.
    EXPECT_EQ(s.send.GetDataNum(), 0);
    EXPECT_EQ(countEvents(static_cast<unsigned int>(goneId), 205), 1);
    // Only the closed connection left the table.
    EXPECT_EQ(s.server.GetConnectNum(), 1u);
}

TEST(LibNetworkServer, CloseClientClosesWithoutACallback) {
    Server s;
    ASSERT_TRUE(s.start());
    Fd c(connectTo(s.server.GetListenPort()));
    ASSERT_GE(c.fd, 0);
    const std::string p = berPacket(4, 'c');
    writeAll(c.fd, p);
    int id = 0;
    ASSERT_EQ(s.take(&id), p);
    int fd = -1;
    EXPECT_EQ(s.server.GetConnectedSocket(fd, static_cast<unsigned int>(id)), 0);
    EXPECT_GE(fd, 0);
    // An id that is not in the table gives -1 and closes nothing.
    EXPECT_EQ(s.server.CloseClient(static_cast<unsigned int>(id) + 1000), -1);
    EXPECT_EQ(s.server.CloseClient(static_cast<unsigned int>(id)), 0);
    // The peer sees the close; the owner hears nothing of it.
    std::string rest;
    EXPECT_FALSE(readExactly(c.fd, &rest, 1));
    EXPECT_EQ(countEvents(static_cast<unsigned int>(id), 205), 0);
    // Once closed, the id no longer maps to a socket.
    EXPECT_EQ(s.server.GetConnectedSocket(fd, static_cast<unsigned int>(id)), -1);
}

// A block larger than the socket takes at once is finished through the write
// set, whole and before the next block of that connection.
TEST(LibNetworkServer, APartlyWrittenBlockIsFinishedBeforeTheNext) {
    Server s;
    ASSERT_TRUE(s.start());
    Fd c(connectTo(s.server.GetListenPort()));
    ASSERT_GE(c.fd, 0);
    const std::string hello = berPacket(2, 'h');
    writeAll(c.fd, hello);
    int id = 0;
    ASSERT_EQ(s.take(&id), hello);

    // 8388608 content bytes need the long form, making 8388613 bytes, so the socket takes only
    // part at once.
    const std::string big = berPacket(8 << 20, 'B');
    const std::string small = berPacket(10, 's');
    ASSERT_EQ(s.send.Push2(const_cast<char*>(big.data()), big.size(), id), 0);
    ASSERT_EQ(s.send.Push2(const_cast<char*>(small.data()), small.size(), id), 0);
    std::string got;
    // Allows up to 30000 for the whole 8 MiB to drain through the write set.
    ASSERT_TRUE(readExactly(c.fd, &got, big.size() + small.size(), 30000));
    EXPECT_TRUE(got == big + small);
}

TEST(LibNetworkServer, StopReleasesConnectionsAndTheListeningSocket) {
    Server s;
    ASSERT_TRUE(s.start());
    const unsigned short port = s.server.GetListenPort();
    Fd c(connectTo(port));
    ASSERT_GE(c.fd, 0);
    // Waits for the accept to reach the table before stopping.
    ASSERT_TRUE(waitUntil([&] { return s.server.GetConnectNum() == 1; }));
    // Stop tears down the connections as well as the thread, so the count is 0 right after it.
    EXPECT_EQ(s.server.Stop(), 0);
    EXPECT_EQ(s.server.GetConnectNum(), 0u);
    std::string rest;
    EXPECT_FALSE(readExactly(c.fd, &rest, 1));
    // The listening socket was closed too, so a new connect is refused.
    EXPECT_LT(connectTo(port), 0);
}

}  // namespace
}  // namespace gosk_lib
