// UDP connections of the engine over loopback: bind, exact-frame datagrams,
// sender addresses and the send path.

#include <gtest/gtest.h>
#include <poll.h>

#include "base/peer_stats_id.h"
#include "net/net_conn_mgr.h"
#include "net/net_connecion.h"
#include "net/net_mem_pool.h"
#include "support/engine.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace nettest {

using namespace support;
using namespace zelNetMod;
namespace {

uint16_t localPortOf(int id) {
    NetConnecion* c = NetConnMgr::Current()->lookup(id);
    if (!c)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(c->fd(), (sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

void sendTo(int fd, const std::string& s, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, s.data(), s.size(), 0, (sockaddr*)&to, sizeof to);
}

class UdpConn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok);
        plain = bindUdp();
        plainPort = boundPort(plain);
        id = udpConn(&handler, 0, plainPort);
        ASSERT_GT(id, 0);
        ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
        ASSERT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED));
        enginePort = localPortOf(id);
        ASSERT_NE(enginePort, 0);
    }
    void TearDown() override {
        NetConnClose(id);
        close(plain);
    }
    // Outlives the engine: the network thread may call it until the engine stops.
    RecordingHandler handler;
    EngineScope engine;
    int plain = -1;
    uint16_t plainPort = 0;
    uint16_t enginePort = 0;
    int id = -1;
};

TEST_F(UdpConn, PostsOnlyDatagramsThatAreExactlyOneFrame) {
    std::string good = frame(4401, "punch");
    sendTo(plain, good + good, enginePort);         // two frames
    sendTo(plain, good + "x", enginePort);          // a spare byte
    sendTo(plain, good.substr(0, 10), enginePort);  // short
    sendTo(plain, "", enginePort);                  // empty
    sendTo(plain, good, enginePort);
    // The good one went last and one socket keeps the order: once it is
    // posted, every datagram before it has been judged.
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_FRAME));
    auto frames = handler.ofType(id, NET_EVENT_FRAME);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, good);
    EXPECT_EQ(frames[0].fromIp, loopbackIp());
    EXPECT_EQ(frames[0].fromPort, plainPort);
    EXPECT_EQ(RecordingHandler::countOf(handler.events(), id, NET_EVENT_FAILED), 0u);
}

TEST_F(UdpConn, DrainsEveryQueuedDatagram) {
    const int n = 200;
    for (int i = 0; i < n; ++i)
        sendTo(plain, frame((uint16_t)i, std::string(1000, 'd')), enginePort);
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_FRAME, n));
    auto frames = handler.ofType(id, NET_EVENT_FRAME);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ((unsigned char)frames[i].bytes[8], (unsigned char)i);
}

// A handler that takes the datagrams whose body begins with "take" in the
// network thread's call, as the protocol thread's acknowledgement path does.
class TakingHandler : public RecordingHandler {
public:
    struct Taken {
        std::string bytes;
        uint32_t ip;
        uint16_t port;
    };
    bool TakeDatagram(int32_t, const char* d, uint32_t len, uint32_t ip, uint16_t port) override {
        std::string bytes(d, len);
        if (bytes.find("take") == std::string::npos)
            return false;
        std::lock_guard<std::mutex> g(m_lock);
        m_taken.push_back({bytes, ip, port});
        return true;
    }
    std::vector<Taken> taken() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_taken;
    }

private:
    std::mutex m_lock;
    std::vector<Taken> m_taken;
};

TEST(UdpTake, ADatagramTakenWhereItLiesIsNotPostedAndTheRestKeepTheirOrder) {
    TakingHandler h;  // outlives the engine
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    const int plain = bindUdp();
    ASSERT_GE(plain, 0);
    const uint16_t plainPort = boundPort(plain);
    const int id = udpConn(&h, 0, plainPort);
    ASSERT_GT(id, 0);
    ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
    ASSERT_TRUE(h.waitType(id, NET_EVENT_CONNECTED));
    const uint16_t enginePort = localPortOf(id);
    const std::string take1 = frame(4408, "take 1");
    const std::string take2 = frame(4408, "take 2");
    sendTo(plain, frame(4401, "keep 1"), enginePort);
    sendTo(plain, take1, enginePort);
    sendTo(plain, take2 + "x", enginePort);  // not one whole frame: neither
    sendTo(plain, frame(4401, "keep 2"), enginePort);
    sendTo(plain, take2, enginePort);
    sendTo(plain, frame(4401, "keep 3"), enginePort);
    // One socket keeps the order: once the last is posted, each before it
    // was taken, posted or refused.
    ASSERT_TRUE(h.waitType(id, NET_EVENT_FRAME, 3));
    auto frames = h.ofType(id, NET_EVENT_FRAME);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, frame(4401, "keep 1"));
    EXPECT_EQ(frames[1].bytes, frame(4401, "keep 2"));
    EXPECT_EQ(frames[2].bytes, frame(4401, "keep 3"));
    const auto taken = h.taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].bytes, take1);
    EXPECT_EQ(taken[1].bytes, take2);
    for (const auto& t : taken) {
        EXPECT_EQ(t.ip, loopbackIp());
        EXPECT_EQ(t.port, plainPort);
    }
    NetConnClose(id);
    close(plain);
}

// A read takes several datagrams at once: each is taken whole, the longest
// one IPv4 carries too, and in order with those around it.
TEST_F(UdpConn, TheLongestDatagramArrivesWholeAmongShortOnes) {
    const std::string longest = frame(2, std::string(65507 - 16, 'L'));
    ASSERT_EQ(longest.size(), 65507u);
    const std::vector<std::string> sent = {frame(1, "before"), longest, frame(3, "after"), longest,
                                           frame(4, "last")};
    for (const std::string& d : sent)
        sendTo(plain, d, enginePort);
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_FRAME, sent.size()));
    auto frames = handler.ofType(id, NET_EVENT_FRAME);
    ASSERT_EQ(frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_TRUE(frames[i].bytes == sent[i]) << i << ": " << frames[i].bytes.size() << " bytes";
}

TEST_F(UdpConn, SendsToThePacketAddressOrTheRemoteAddress) {
    uint16_t otherPort = 0;
    int other = bindUdp();
    otherPort = boundPort(other);
    uint64_t before = engine.counters.get(PS_BYTES_SENT);
    for (uint32_t async : {0u, 1u}) {
        engine.settings.asyncSend = async;
        std::string toRemote = frame(1, "remote" + std::to_string(async));
        std::string toOther = frame(2, "other" + std::to_string(async));
        sendBytes(id, toRemote);
        sendBytes(id, toOther, loopbackIp(), otherPort);
        std::string got;
        ASSERT_TRUE(readExactly(plain, &got, toRemote.size()));
        EXPECT_EQ(got, toRemote);
        ASSERT_TRUE(readExactly(other, &got, toOther.size()));
        EXPECT_EQ(got, toOther);
        before += toRemote.size() + toOther.size();
    }
    // Counted just after each write, so possibly a moment after arrival.
    waitUntil([&] { return engine.counters.get(PS_BYTES_SENT) == before; });
    EXPECT_EQ(engine.counters.get(PS_BYTES_SENT), before);
    close(other);
}

// Bytes the caller keeps: written from the caller's buffer when the socket
// takes them at once, else copied into the queue. Either way the caller may
// reuse the buffer as soon as the call returns, the datagram goes to the
// given address or the remote one, and its bytes are counted once.
TEST_F(UdpConn, SendBytesLeavesTheCallersBufferFreeOnEveryPath) {
    int other = bindUdp();
    uint16_t otherPort = boundPort(other);
    uint64_t expected = engine.counters.get(PS_BYTES_SENT);
    struct Case {
        uint32_t async;  // 0: the caller writes; 1: the network thread does
        bool toOther;    // an address of its own, or the remote one
    } cases[] = {{0, false}, {0, true}, {1, false}, {1, true}};
    for (const Case& c : cases) {
        engine.settings.asyncSend = c.async;
        const std::string want =
            frame(9, "bytes" + std::to_string(c.async) + (c.toOther ? "o" : "r"));
        std::string buffer = want;
        sockaddrv46 to;
        if (c.toOther)
            to.setsockaddrsv46(loopbackIp(), otherPort);
        NetConnSendBytes(id, buffer.data(), (uint32_t)buffer.size(), to);
        buffer.assign(buffer.size(), 'X');
        std::string got;
        ASSERT_TRUE(readExactly(c.toOther ? other : plain, &got, want.size())) << c.async;
        EXPECT_EQ(got, want);
        expected += want.size();
    }
    waitUntil([&] { return engine.counters.get(PS_BYTES_SENT) == expected; });
    EXPECT_EQ(engine.counters.get(PS_BYTES_SENT), expected);
    // Nothing leaves a closed connection.
    NetConnClose(id);
    std::string late = frame(9, "late");
    NetConnSendBytes(id, late.data(), (uint32_t)late.size(), sockaddrv46());
    pollfd p{plain, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);
    close(other);
}

TEST_F(UdpConn, SendAfterCloseReleasesThePacket) {
    NetConnClose(id);
    // Released at once, so it can never be written: the pool has it back.
    size_t freeBefore = NetMemPool::Instance()->freeCount(256);
    sendBytes(id, frame(1, "late"));
    EXPECT_EQ(NetMemPool::Instance()->freeCount(256), freeBefore);
    pollfd p{plain, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST(UdpQueue, AFullQueueDropsItsOldestDatagramAndCountsIt) {
    RecordingHandler h;  // outlives the engine
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    int plain = bindUdp();
    ASSERT_GE(plain, 0);
    int big = 4 << 20;
    setsockopt(plain, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    // Not bound yet: every datagram waits in the queue.
    int id = udpConn(&h, 0, boundPort(plain));
    ASSERT_GT(id, 0);
    NetConnecion* conn = NetConnMgr::Current()->lookup(id);
    ASSERT_NE(conn, nullptr);
    const int sent = (int)NetConnecion::kMaxQueued + 50;
    for (int i = 0; i < sent; ++i)
        sendBytes(id, frame(7, std::to_string(i)));
    const int kept = (int)NetConnecion::kMaxQueued + 1;
    EXPECT_EQ(conn->queuedPackets(), (size_t)kept);
    EXPECT_EQ(conn->droppedPackets(), (uint64_t)(sent - kept));
    EXPECT_EQ(conn->refusedPackets(), 0u);
    // Once bound the queue goes out, the oldest kept first.
    ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
    const std::string oldestKept = frame(7, std::to_string(sent - kept));
    EXPECT_EQ(readWithin(plain, oldestKept.size()), oldestKept);  // one datagram
    NetConnClose(id);
    close(plain);
}

// Before the bind nothing may be written: the bytes wait as a copy, behind
// the packets queued before them, and go out in order once bound.
TEST(UdpQueue, BytesSentBeforeTheBindWaitInOrderAsCopies) {
    RecordingHandler h;  // outlives the engine
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    int plain = bindUdp();
    ASSERT_GE(plain, 0);
    int id = udpConn(&h, 0, boundPort(plain));
    ASSERT_GT(id, 0);
    sendBytes(id, frame(1, "first"));
    std::string buffer = frame(2, "second");
    NetConnSendBytes(id, buffer.data(), (uint32_t)buffer.size(), sockaddrv46());
    buffer.assign(buffer.size(), 'X');
    EXPECT_EQ(NetConnMgr::Current()->lookup(id)->queuedPackets(), 2u);
    ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
    EXPECT_EQ(readWithin(plain, frame(1, "first").size()), frame(1, "first"));
    EXPECT_EQ(readWithin(plain, frame(2, "second").size()), frame(2, "second"));
    NetConnClose(id);
    close(plain);
}

TEST(UdpBind, BindFailureReturnsMinusOneWithoutConnecting) {
    RecordingHandler h;  // outlives the engine
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    uint16_t taken = 0;
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(holder, (sockaddr*)&a, sizeof a);  // wildcard, any port
    socklen_t len = sizeof a;
    getsockname(holder, (sockaddr*)&a, &len);
    taken = ntohs(a.sin_port);
    int id = udpConn(&h, taken, 9);
    ASSERT_GT(id, 0);
    EXPECT_EQ(NetConnConnect(id, 0, 0), -1);
    // Out of the loop at once: no readiness, so no connected event, can follow.
    NetConnecion* conn = NetConnMgr::Current()->lookup(id);
    ASSERT_NE(conn, nullptr);
    EXPECT_FALSE(NetIoEngine::Current()->hasReadInterest(conn->fd()));
    EXPECT_FALSE(NetIoEngine::Current()->hasWriteInterest(conn->fd()));
    EXPECT_EQ(RecordingHandler::countOf(h.events(), id, NET_EVENT_CONNECTED), 0u);
    NetConnClose(id);
    close(holder);
}

TEST(Engine, FacadeIsInertWhenNotStarted) {
    EXPECT_EQ(NetModStop(), 0);
    EXPECT_EQ(NetConnCreate(nullptr), -1);
}

}  // namespace
}  // namespace nettest
}  // namespace zel_ru2d
