#include "net/net_connecion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include "base/peer_stats_id.h"
#include "net/frame_cutter.h"
#include "net/net_conn_mgr.h"
#include "support/engine.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace nettest {

using namespace support;
using namespace zelNetMod;
namespace {

class TcpConn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok);
        lfd = listenTcp();
        port = boundPort(lfd);
    }
    void TearDown() override {
        if (peer >= 0)
            close(peer);
        close(lfd);
    }
    // A connected engine connection and the server side of it.
    int connectPair(NetExtension* ext = nullptr) {
        int id = tcpConn(&handler, port, ext);
        EXPECT_GT(id, 0);
        EXPECT_EQ(NetConnConnect(id, 0, 0), 0);
        peer = acceptWithin(lfd);
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED));
        return id;
    }
    // Outlives the engine: the network thread may call it until the engine stops.
    RecordingHandler handler;
    EngineScope engine;
    int lfd = -1;
    int peer = -1;
    uint16_t port = 0;
};

TEST_F(TcpConn, ConnectPostsStateNoticesAroundTheConnectedEvent) {
    int id = connectPair();
    ASSERT_TRUE(handler.waitFor([&](const std::vector<Event>& ev) {
        for (auto& e : ev)
            if (e.connId == id && e.state == 10)
                return true;
        return false;
    }));
    std::vector<std::pair<int, int>> seq;
    for (auto& e : handler.events())
        if (e.connId == id)
            seq.push_back({e.type, e.state});
    std::vector<std::pair<int, int>> want = {{7, 0}, {7, 1}, {0, -1}, {7, 10}};
    EXPECT_EQ(seq, want);
    NetConnClose(id);
}

TEST_F(TcpConn, RefusedConnectFailsWithEventTwo) {
    int id = tcpConn(&handler, deadTcpPort());
    ASSERT_GT(id, 0);
    int r = NetConnConnect(id, 0, 0);
    // Loopback may refuse at once (the error number) or after the fact.
    EXPECT_TRUE(r == 0 || r == ECONNREFUSED) << r;
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_FAILED));
    EXPECT_EQ(RecordingHandler::countOf(handler.events(), id, NET_EVENT_CONNECTED), 0u);
    NetConnClose(id);
}

TEST_F(TcpConn, UnknownIdsAndIdZeroAreRefused) {
    EXPECT_EQ(NetConnClose(0), -1);
    EXPECT_EQ(NetConnConnect(987654, 0, 0), -1);
    NetConnSend(987654, PacketAlloc("x", 1));  // released, not leaked
    ConnAttr bad;
    bad.sockType = (SocketType)9;
    EXPECT_EQ(NetConnCreate(&bad), -1);
}

TEST_F(TcpConn, CutsFramesFromTheStream) {
    int id = connectPair();
    std::string a = frame(1, "first"), b = frame(2, std::string(3000, 'z')), c = frame(3, "");
    // Two frames in one write, then one frame byte by byte (the cutter's
    // own tests cover every chunking).
    int on = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    writeAll(peer, a + b);
    for (char ch : c)
        writeAll(peer, std::string(1, ch));
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_FRAME, 3));
    auto frames = handler.ofType(id, NET_EVENT_FRAME);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, a);
    EXPECT_EQ(frames[1].bytes, b);
    EXPECT_EQ(frames[2].bytes, c);
    EXPECT_NE(frames[0].recvTick, 0u);
    EXPECT_EQ(RecordingHandler::countOf(handler.events(), id, NET_EVENT_FAILED), 0u);
    NetConnClose(id);
}

TEST_F(TcpConn, BadStreamsFailTheConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"bad start mark", frameHead(32, 0x07)},
        {"declared total beyond the receive ceiling", frameHead(8388609)},
        {"wrong end mark", frame(1, "abc").replace(18, 1, "\x09")},
    };
    for (const Case& c : cases) {
        int id = connectPair();
        writeAll(peer, c.bytes);
        EXPECT_TRUE(handler.waitType(id, NET_EVENT_FAILED)) << c.what;
        EXPECT_EQ(RecordingHandler::countOf(handler.events(), id, NET_EVENT_FRAME), 0u) << c.what;
        NetConnClose(id);
        close(peer);
        peer = -1;
    }
}

TEST_F(TcpConn, PeerCloseFailsTheConnection) {
    int id = connectPair();
    close(peer);
    peer = -1;
    EXPECT_TRUE(handler.waitType(id, NET_EVENT_FAILED));
    NetConnClose(id);
}

TEST_F(TcpConn, SendsWrittenByCallerOrNetworkThreadSwitchableAtRunTime) {
    int id = connectPair();
    uint64_t before = engine.counters.get(PS_BYTES_SENT);
    std::string expect;
    for (int i = 0; i < 40; ++i) {
        engine.settings.asyncSend = (i / 10) % 2;  // 0, 1, 0, 1
        std::string f = frame((uint16_t)i, std::string(100 + i, 'a' + i % 26));
        expect += f;
        sendBytes(id, f);
    }
    std::string got;
    ASSERT_TRUE(readExactly(peer, &got, expect.size()));
    EXPECT_EQ(got, expect);
    // Counted once written (just after the bytes left the caller).
    waitUntil([&] { return engine.counters.get(PS_BYTES_SENT) - before == expect.size(); });
    EXPECT_EQ(engine.counters.get(PS_BYTES_SENT) - before, expect.size());
    NetConnClose(id);
}

TEST_F(TcpConn, FullSendQueueRefusesNewPacketsAndNeverDropsAQueuedOne) {
    // Fixed socket buffers on both ends: left to the kernel, they grow while
    // the test runs and would take in packets meant to be refused.
    int small = 65536;
    ASSERT_EQ(setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int id = connectPair();
    NetConnecion* conn = NetConnMgr::Current()->lookup(id);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(setsockopt(conn->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Every frame carries its number and has the same size.
    auto numbered = [](int n) {
        char num[16];
        snprintf(num, sizeof num, "%08d", n);
        return frame(7, num + std::string(1400, 'q'));
    };
    const size_t frameSize = numbered(0).size();
    // A peer that does not read: the socket buffers fill, then the queue.
    // Each of these finds room in the queue, so each is accepted.
    int sent = 0;
    for (; sent < 60000 && conn->queuedPackets() <= NetConnecion::kMaxQueued; ++sent)
        sendBytes(id, numbered(sent));
    ASSERT_GT(conn->queuedPackets(), NetConnecion::kMaxQueued);
    const int filled = sent;
    // The queue is full and its oldest packet is likely half written: new
    // packets are refused, never the queued ones dropped. The kernel may free
    // room meanwhile and let some through; the count tells which is which.
    for (int i = 0; i < 10000 && (i < 100 || conn->refusedPackets() == 0); ++i)
        sendBytes(id, numbered(sent++));
    const uint64_t refused = conn->refusedPackets();
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(conn->droppedPackets(), 0u);
    const size_t accepted = (size_t)sent - refused;
    // Drain everything; the network thread writes the rest as room appears.
    engine.settings.asyncSend = 1;
    std::string got;
    EXPECT_TRUE(readExactly(peer, &got, accepted * frameSize, 60000)) << got.size();
    // Nothing after them: the refused frames were never queued.
    std::string extra;
    EXPECT_FALSE(readExactly(peer, &extra, 1, 200)) << "refused frames were sent";
    // Every accepted frame arrived whole and in order: all those sent before
    // the queue was full, then the accepted ones among the rest.
    std::vector<int> numbers;
    FrameCutter::Cut cut =
        FrameCutter::cut(got.data(), (uint32_t)got.size(), [&](const char* f, uint32_t len) {
            EXPECT_EQ(len, frameSize);
            numbers.push_back(atoi(std::string(f + 15, 8).c_str()));
        });
    EXPECT_FALSE(cut.bad);
    EXPECT_EQ(cut.consumed, got.size());
    ASSERT_EQ(numbers.size(), accepted);
    for (int i = 0; i < filled; ++i)
        ASSERT_EQ(numbers[i], i);
    for (size_t i = filled; i < numbers.size(); ++i)
        ASSERT_GT(numbers[i], numbers[i - 1]);
    waitUntil([&] { return engine.counters.get(PS_BYTES_SENT) == got.size(); });
    EXPECT_EQ(engine.counters.get(PS_BYTES_SENT), got.size());
    NetConnClose(id);
}

TEST_F(TcpConn, HardSendErrorFailsTheConnection) {
    int id = connectPair();
    // Our own side can no longer write, while the read side stays healthy:
    // only the send path can notice.
    NetConnecion* c = NetConnMgr::Current()->lookup(id);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(shutdown(c->fd(), SHUT_WR), 0);
    uint64_t before = engine.counters.get(PS_BYTES_SENT);
    // Sends until the failure is noticed.
    EXPECT_TRUE(waitUntil([&] {
        sendBytes(id, frame(1, "after reset"));
        return !handler.ofType(id, NET_EVENT_FAILED).empty();
    }));
    EXPECT_EQ(RecordingHandler::countOf(handler.events(), id, NET_EVENT_FAILED), 1u);
    EXPECT_EQ(engine.counters.get(PS_BYTES_SENT), before);  // nothing was written
    NetConnClose(id);
}

TEST_F(TcpConn, CloseDuringTrafficDeletesAfterThePass) {
    // Several connections receive while other threads close them and keep
    // sending to the closed ids.
    std::vector<int> ids;
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i) {
        int id = tcpConn(&handler, port);
        ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
        int p = acceptWithin(lfd);
        ASSERT_GE(p, 0);
        ASSERT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED));
        ids.push_back(id);
        peers.push_back(p);
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        std::string f = frame(9, std::string(200, 'f'));
        while (!stop) {
            for (int p : peers)
                send(p, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    std::thread sender([&] {
        while (!stop)
            for (int id : ids)
                sendBytes(id, frame(5, "x"));
    });
    // Close while frames are arriving on every connection.
    ASSERT_TRUE(handler.waitFor([&](const std::vector<Event>& ev) {
        for (int id : ids)
            if (RecordingHandler::countOf(ev, id, NET_EVENT_FRAME) < 10)
                return false;
        return true;
    }));
    for (int id : ids)
        NetConnClose(id);
    // Deleted by the network thread at the end of a pass, while traffic
    // still arrives and senders still try the closed ids.
    waitUntil([] { return NetConnMgr::Current()->size() == 0; });
    stop = true;
    feeder.join();
    sender.join();
    EXPECT_EQ(NetConnMgr::Current()->size(), 0u);
    for (int p : peers)
        close(p);
}

TEST(EngineLimits, DescriptorBeyondSelectRangeIsRefused) {
    RecordingHandler h;  // outlives the engine
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    if (old.rlim_max < (rlim_t)FD_SETSIZE + 16)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = old;
    if (raised.rlim_cur < (rlim_t)FD_SETSIZE + 16)
        raised.rlim_cur = FD_SETSIZE + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Occupy every descriptor below FD_SETSIZE.
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0)
            break;
        if (fd >= FD_SETSIZE) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    int id = udpConn(&h, 0, 9);
    EXPECT_EQ(id, -1);
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_GT(udpConn(&h, 0, 9), 0);
}

}  // namespace
}  // namespace nettest
}  // namespace zel_ru2d
