/*
 * Tests the client transport against a loopback listener. Each Lab records callbacks with user
 * value 7, so a close reads as 207. The tests check that packets arriving in one read are cut
 * apart by BER framing and tagged with the connection id. They check that sends arrive in order
 * and whole, and that a peer close or an idle sweep is reported exactly once. They also check that
 * CloseClient reports nothing and that ids skip 0.
 */
#include "agent/lib/network_multi_client.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/lib/network_test_util.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::acceptWithin;
using zel_ru2d::support::boundPort;
using zel_ru2d::support::deadTcpPort;
using zel_ru2d::support::listenTcp;
using zel_ru2d::support::readExactly;
using zel_ru2d::support::waitUntil;
using zel_ru2d::support::writeAll;

std::mutex g_closedLock;
// Kept across tests in one process; Lab's constructor clears it.
std::vector<std::pair<unsigned int, int>> g_closed;  // (id, type * 100 + user value)

// Folds type and user value into one number: type 2 with user value 7 gives 207.
void recordEvent(unsigned int id, GOSK_NET_CALLBACK_TYPE type, int userData) {
    std::lock_guard<std::mutex> guard(g_closedLock);
    g_closed.emplace_back(id, type * 100 + userData);
}

// Counts only code 207, so connected events or other user values never match.
int countEvents(unsigned int id) {
    std::lock_guard<std::mutex> guard(g_closedLock);
    int n = 0;
    for (const auto& e : g_closed)
        n += e.first == id && e.second == 207 ? 1 : 0;
    return n;
}

// The loop reads this through m_pNowFunc, so a test can jump the clock forward instead of waiting
// ten minutes.
std::atomic<time_t> g_fakeNow{0};
time_t fakeNow() {
    return g_fakeNow.load();
}

// Exposes the loop's clock so that the idle sweep can be driven directly.
class SweptClient : public CNetworkMultiClientGosk {
public:
    using CNetworkMultiClientGosk::CNetworkMultiClientGosk;
    // Writes the loop's clock directly; the test using it starts no thread, so nothing else reads
    // it at the same time.
    void setNow(time_t now) { m_nNow = now; }
};

// A transport with a default framing, a listener to connect to, and helpers
// to take what arrives. User value 7 in every callback.
struct Lab {
    // A 64-byte buffer makes larger packets test buffer growth; the callback and user value are
    // set before any connect or Start.
    Lab() : recv(true, 0), send(false, 0), client(recv, send, 64), listenFd(listenTcp()) {
        std::lock_guard<std::mutex> guard(g_closedLock);
        g_closed.clear();
        client.m_pCallback = recordEvent;
        client.m_nUserData = 7;
    }
    // Connects one link: the transport's id, the far end's descriptor.
    unsigned int connect(Fd* peer) {
        // The connect completes through the listener's backlog, so accept can follow it on the
        // same thread.
        unsigned int id = 0;
        std::atomic<unsigned int> running{1};
        EXPECT_EQ(client.ConnectToServer(id, running, "127.0.0.1", boundPort(listenFd.fd), 5000),
                  0);
        peer->fd = acceptWithin(listenFd.fd);
        return id;
    }
    std::string take(int* id) {
        unsigned int len = 0, speed = 0;
        // The third tag receives the connection id and the speed is discarded; an empty string
        // means nothing arrived in time.
        void* block = recv.GetFrontAndPop3(len, speed, *id, 10000);
        std::string bytes = block ? std::string(static_cast<char*>(block), len) : std::string();
        CDataBufferSTLDeque::FreePopData(block);
        return bytes;
    }
    void push(const std::string& bytes, unsigned int id) {
        // The id goes in as the block's second tag, which chooses the carrying connection.
        ASSERT_EQ(send.Push2(const_cast<char*>(bytes.data()), bytes.size(), static_cast<int>(id)),
                  0);
    }
    CDataBufferSTLDeque recv;
    CDataBufferSTLDeque send;
    SweptClient client;
    Fd listenFd;
};

TEST(LibNetworkMultiClient, ConnectsAndCutsTwoPacketsOfOneReadInOrder) {
    Lab lab;
    ASSERT_EQ(lab.client.Start(), 0);
    Fd peer(-1);
    const unsigned int id = lab.connect(&peer);
    ASSERT_NE(id, 0u);
    ASSERT_GE(peer.fd, 0);
    std::string ip;
    unsigned short port = 0;
    EXPECT_EQ(lab.client.GetConnectedIpPort(ip, port, id), 0);
    EXPECT_EQ(ip, "127.0.0.1");

    // a is 5 bytes (0x30, length 3, three bytes) and b is 102; both are written in one call, so
    // one read may carry both.
    const std::string a = berPacket(3, 'a'), b = berPacket(100, 'b');
    writeAll(peer.fd, a + b);
    int tag = 0;
    EXPECT_EQ(lab.take(&tag), a);
    EXPECT_EQ(tag, static_cast<int>(id));
    tag = 0;
    EXPECT_EQ(lab.take(&tag), b);
    EXPECT_EQ(tag, static_cast<int>(id));
    // Larger than the 64-byte first buffer: it grew and the packet came whole.
    const std::string big = berPacket(1000, 'g');
    writeAll(peer.fd, big);
    EXPECT_EQ(lab.take(&tag), big);
}

TEST(LibNetworkMultiClient, ConnectFailuresEnterNothing) {
    Lab lab;
    unsigned int id = 0;
    std::atomic<unsigned int> running{1};
    // The connect error comes back unchanged, and the client thread is not needed for connecting.
    EXPECT_EQ(lab.client.ConnectToServer(id, running, "127.0.0.1", deadTcpPort(), 2000),
              ECONNREFUSED);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(lab.client.GetConnectNum(), 0u);
    // An id that was never entered gives -1.
    EXPECT_EQ(lab.client.CloseClient(12345), -1);
}

TEST(LibNetworkMultiClient, APeerCloseGivesOneCallbackAndLaterBlocksAreDropped) {
    Lab lab;
    ASSERT_EQ(lab.client.Start(), 0);
    Fd gone(-1), stays(-1);
    const unsigned int goneId = lab.connect(&gone);
    const unsigned int staysId = lab.connect(&stays);
    ASSERT_NE(goneId, staysId);
    // Closing the far end lets the loop see end of file on goneId.
    gone.reset();
    ASSERT_TRUE(waitUntil([&] { return countEvents(goneId) == 1; }));
    const std::string p = berPacket(5, 'p');
    lab.push(p, goneId);
    lab.push(p, staysId);
    std::string got;
    ASSERT_TRUE(readExactly(stays.fd, &got, p.size()));
    EXPECT_EQ(got, p);
    // The stays block arrived after the gone block was pushed, so an empty queue shows the gone
    // block was taken and dropped, not left waiting.
    EXPECT_EQ(lab.send.GetDataNum(), 0);
    EXPECT_EQ(countEvents(goneId), 1);
    EXPECT_EQ(countEvents(staysId), 0);
    // CloseClient reports nothing.
    EXPECT_EQ(lab.client.CloseClient(staysId), 0);
    std::string rest;
    // The peer reads end of file, while no 207 is recorded for staysId.
    EXPECT_FALSE(readExactly(stays.fd, &rest, 1));
    EXPECT_EQ(countEvents(staysId), 0);
}

// More blocks than one pass takes: the rest go in the next pass, which the
// re-set queue event triggers.
TEST(LibNetworkMultiClient, FifteenHundredBlocksAreAllSentInOrder) {
    Lab lab;
    ASSERT_EQ(lab.client.Start(), 0);
    Fd peer(-1);
    const unsigned int id = lab.connect(&peer);
    std::string expected;
    for (int i = 0; i < 1500; ++i) {
        // Each block carries its index, so any loss or reordering changes the joined string.
        std::string block = std::to_string(i) + ",";
        expected += block;
        lab.push(block, id);
    }
    std::string got;
    ASSERT_TRUE(readExactly(peer.fd, &got, expected.size()));
    EXPECT_EQ(got, expected);
}

TEST(LibNetworkMultiClient, APartlyWrittenBlockIsFinishedBeforeTheNext) {
    Lab lab;
    ASSERT_EQ(lab.client.Start(), 0);
    Fd peer(-1);
    const unsigned int id = lab.connect(&peer);
    // 8 MiB is far more than a socket takes at once, so the first write is partial and "after"
    // must wait for the rest of it.
    const std::string big(8 << 20, 'B');
    const std::string small = "after";
    lab.push(big, id);
    lab.push(small, id);
    std::string got;
    ASSERT_TRUE(readExactly(peer.fd, &got, big.size() + small.size(), 30000));
    EXPECT_TRUE(got == big + small);
}

TEST(LibNetworkMultiClient, IdleSweepClosesAfterTheLimitAndIgnoresAClockSetBack) {
    Lab lab;  // thread not started: the sweep is driven directly
    // Set before connecting, so the connection's idle time starts from 1000.
    lab.client.setNow(1000);
    Fd peer(-1);
    const unsigned int id = lab.connect(&peer);
    struct Step {
        time_t now;
        bool open;
    };
    // The closing step at 1100 is 600 s after the restart at 500, and 1099 is 599 s after it, so
    // the limit lies between 599 and 600 seconds.
    const Step steps[] = {
        {1599, true},  // 599 s idle
        {500, true},   // clock went back: idle time restarts here
        {1099, true},  // 599 s after the restart
        {1100, false},
    };
    for (const Step& s : steps) {
        lab.client.setNow(s.now);
        lab.client.AutoCloseNoAccessConnect();
        EXPECT_EQ(lab.client.GetConnectNum(), s.open ? 1u : 0u) << "at " << s.now;
    }
    // Four sweeps, but only the one that closed the connection reported it.
    EXPECT_EQ(countEvents(id), 1);
}

// The loop runs the sweep on a quiet pass with its own clock.
TEST(LibNetworkMultiClient, TheLoopSweepsIdleConnectionsByItsClock) {
    Lab lab;
    // Set before Start, so the connection's start time and the loop's clock agree from the first
    // pass.
    g_fakeNow = 5000;
    lab.client.m_pNowFunc = fakeNow;
    ASSERT_EQ(lab.client.Start(), 0);
    Fd peer(-1);
    const unsigned int id = lab.connect(&peer);
    const std::string p = berPacket(2, 'x');
    writeAll(peer.fd, p);  // a pass with the connection in its sets
    int tag = 0;
    ASSERT_EQ(lab.take(&tag), p);
    // 601 s idle, past the limit seen in the direct sweep test; the loop must sweep by itself.
    g_fakeNow = 5000 + 601;
    ASSERT_TRUE(waitUntil([&] { return countEvents(id) == 1; }));
    std::string rest;
    // The far end sees the close.
    EXPECT_FALSE(readExactly(peer.fd, &rest, 1));
}

TEST(LibNetworkMultiClient, ConnectionIdsAreNeverZeroAcrossTheWrap) {
    // A local counter exercises the wrap without touching the process-wide one.
    unsigned int counter = 0xFFFFFFFEu;
    EXPECT_EQ(NextConnectID(counter), 0xFFFFFFFFu);
    // After 0xFFFFFFFF the counter skips 0 and yields 1.
    EXPECT_EQ(NextConnectID(counter), 1u);
    const unsigned int a = getConnectID(), b = getConnectID();
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace gosk_lib
