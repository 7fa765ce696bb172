#include "net/net_io_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_conn_mgr.h"
#include "net/net_connecion.h"
#include "support/engine.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace zelNetMod {
namespace {

using namespace support;

class FakeConn : public IConn {
public:
    void onRecv() override {}
    void onError() override {}
    void onSend() override {}
    bool isActive() override { return active; }
    bool active = true;
};

TEST(InterestSets, AddClearAndRemoveFollowTheFlags) {
    NetIoEngine* e = NetIoEngine::Instance();
    FakeConn a, b;
    const int fd = 7;
    e->setEvent(&a, fd, NET_EV_READ | NET_EV_WRITE, true);
    EXPECT_TRUE(e->hasReadInterest(fd));
    EXPECT_TRUE(e->hasWriteInterest(fd));
    EXPECT_EQ(e->connOf(fd), &a);

    // Clearing write leaves read interest and the owner.
    e->setEvent(&a, fd, NET_EV_WRITE, false);
    EXPECT_TRUE(e->hasReadInterest(fd));
    EXPECT_FALSE(e->hasWriteInterest(fd));
    EXPECT_EQ(e->connOf(fd), &a);

    // A second owner for a watched descriptor does not replace the first.
    e->setEvent(&b, fd, NET_EV_WRITE, true);
    EXPECT_EQ(e->connOf(fd), &a);

    // Remove drops everything, whatever `add` says.
    e->setEvent(&a, fd, NET_EV_REMOVE, true);
    EXPECT_FALSE(e->hasReadInterest(fd));
    EXPECT_FALSE(e->hasWriteInterest(fd));
    EXPECT_EQ(e->connOf(fd), nullptr);

    // An inactive connection, or a descriptor select cannot hold, is not added.
    a.active = false;
    e->setEvent(&a, fd, NET_EV_READ, true);
    EXPECT_FALSE(e->hasReadInterest(fd));
    b.active = true;
    e->setEvent(&b, FD_SETSIZE, NET_EV_READ, true);
    EXPECT_FALSE(e->hasReadInterest(FD_SETSIZE));
    EXPECT_EQ(e->connOf(FD_SETSIZE), nullptr);
    NetIoEngine::Release();
}

TEST(ConnTable, DeferredRemovalOfAnUnknownIdIsHarmless) {
    NetConnMgr* m = NetConnMgr::Instance();
    m->delayRemove(4242);
    m->checkDelayRemove();
    EXPECT_EQ(m->size(), 0u);
    EXPECT_EQ(m->close(4242), -1);
    EXPECT_EQ(m->connect(4242, 0, 0), -1);
    NetConnMgr::Release();
}

// ---- the running loop, on real sockets (net_tests.fallbacks: with select) ----

// How often the kernel's epoll instance holds each descriptor, with the
// events of the last entry seen: what the wait really waits on.
struct Held {
    int count = 0;
    uint32_t events = 0;
};
Held heldByEpoll(int epfd, int fd) {
    Held h;
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string line;
    while (std::getline(in, line)) {
        int tfd = -1;
        unsigned events = 0;
        if (sscanf(line.c_str(), "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd) {
            ++h.count;
            h.events = events;
        }
    }
    return h;
}

// Bytes waiting in the receive queue of the UDP socket bound to `port`, as
// the kernel accounts them (/proc/net/udp).
long udpQueued(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned slot, ip, localPort, rip, rport, state;
        unsigned long tx, rx;
        if (sscanf(line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &ip, &localPort, &rip,
                   &rport, &state, &tx, &rx) == 8 &&
            localPort == port)
            return (long)rx;
    }
    return -1;
}

int fdOf(int connId) {
    NetConnecion* c = NetConnMgr::Current()->lookup(connId);
    return c ? c->fd() : -1;
}

uint16_t localPort(int connId) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fdOf(connId), (sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

void sendTo(int fd, const std::string& bytes, uint16_t port) {
    sockaddr_in to = loopbackAddr(port);
    sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&to, sizeof to);
}

// A connected UDP connection of the engine whose remote end is `remotePort`.
int openUdp(RecordingHandler* handler, uint16_t remotePort) {
    int id = udpConn(handler, 0, remotePort);
    EXPECT_GT(id, 0);
    EXPECT_EQ(NetConnConnect(id, 0, 0), 0);
    EXPECT_TRUE(handler->waitType(id, NET_EVENT_CONNECTED));
    return id;
}

// The running engine, its connections' events and a plain socket for the far
// end.
class EngineOnSockets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok);
        e = NetIoEngine::Current();
        plain = bindUdp();
        ASSERT_GE(plain, 0);
    }
    void TearDown() override { close(plain); }
    RecordingHandler handler;  // outlives the engine
    EngineScope engine;
    NetIoEngine* e = nullptr;
    int plain = -1;
};
using EngineDrain = EngineOnSockets;
using EngineWaitsOnSockets = EngineOnSockets;

// The datagrams a socket holds are handed on in one drain: all of them, in
// the order they came, before the loop serves the next ready socket.
TEST_F(EngineDrain, AQueuedBurstIsHandedOnWholeAndInOrderBeforeTheNextSocket) {
    int burst = openUdp(&handler, boundPort(plain));
    int next = openUdp(&handler, boundPort(plain));
    // The loop serves the lower descriptor first.
    if (fdOf(burst) > fdOf(next))
        std::swap(burst, next);
    const int n = 100;  // many times what one read takes
    std::vector<std::string> sent;
    for (int i = 0; i < n; ++i)
        sent.push_back(frame((uint16_t)i, std::string(200 + i, (char)('a' + i % 26))));
    {
        // Everything is queued before the network thread may hand anything
        // on: its dispatch needs the lock first.
        NetAdaptGuard stall;
        sendTo(plain, sent[0], localPort(burst));
        ASSERT_TRUE(
            waitUntil("the first datagram", [&] { return udpQueued(localPort(burst)) > 0; }));
        const long one = udpQueued(localPort(burst));
        // Datagrams of these sizes take the same room each in the queue.
        for (int i = 1; i < n; ++i)
            sendTo(plain, sent[i], localPort(burst));
        ASSERT_TRUE(waitUntil("the burst", [&] { return udpQueued(localPort(burst)) >= n * one; }));
        sendTo(plain, frame(999, "next"), localPort(next));
        ASSERT_TRUE(waitUntil("the next socket's datagram",
                              [&] { return udpQueued(localPort(next)) > 0; }));
    }
    ASSERT_TRUE(handler.waitType(next, NET_EVENT_FRAME));
    ASSERT_TRUE(handler.waitType(burst, NET_EVENT_FRAME, n));
    std::vector<std::string> got;
    bool nextSeen = false;
    for (const Event& e : handler.events()) {
        if (e.type != NET_EVENT_FRAME)
            continue;
        if (e.connId == next) {
            nextSeen = true;
        } else if (e.connId == burst) {
            EXPECT_FALSE(nextSeen) << "datagram " << got.size() << " came after the next socket's";
            got.push_back(e.bytes);
            EXPECT_EQ(e.fromPort, boundPort(plain));
        }
    }
    EXPECT_EQ(got, sent);
    NetConnClose(burst);
    NetConnClose(next);
}

// The wait holds a socket from its connect to its close, and a descriptor
// number used again (while the old socket lives on elsewhere, as in a child
// that inherited it) is the new socket's alone.
TEST_F(EngineWaitsOnSockets, HoldWhatConnectionsOpenAndLetGoOfWhatTheyClose) {
    const int epfd = e->epollFd();
    int first = openUdp(&handler, boundPort(plain));
    const int fd = fdOf(first);
    // Connected: read interest only, the connect's write interest gone.
    ASSERT_TRUE(waitUntil("read interest only", [&] { return e->waitsOn(fd) == NET_EV_READ; }));
    if (epfd >= 0) {
        Held h = heldByEpoll(epfd, fd);
        EXPECT_EQ(h.count, 1);
        EXPECT_EQ(h.events & (EPOLLIN | EPOLLOUT), (uint32_t)EPOLLIN);
    }
    const uint16_t oldPort = localPort(first);
    int inherited = dup(fd);

    NetConnClose(first);
    ASSERT_TRUE(waitUntil("the closed connection deleted",
                          [&] { return NetConnMgr::Current()->lookup(first) == nullptr; }));
    EXPECT_EQ(e->waitsOn(fd), 0);
    EXPECT_FALSE(e->hasReadInterest(fd));
    if (epfd >= 0) {
        EXPECT_EQ(heldByEpoll(epfd, fd).count, 0);
    }

    // The lowest free number is the old one, unless another thread (the log
    // writer, the resolver) took it meanwhile: open again, a few times.
    int second = openUdp(&handler, boundPort(plain));
    std::vector<int> others;
    for (int tries = 0; fdOf(second) != fd && tries < 8; ++tries) {
        others.push_back(second);
        second = openUdp(&handler, boundPort(plain));
    }
    for (int other : others)
        NetConnClose(other);
    if (fdOf(second) != fd)
        GTEST_SKIP() << "descriptor " << fd << " was taken by another thread";
    ASSERT_TRUE(waitUntil("read interest only", [&] { return e->waitsOn(fd) == NET_EV_READ; }));
    if (epfd >= 0) {
        EXPECT_EQ(heldByEpoll(epfd, fd).count, 1);
    }
    const std::string toOld = frame(1, "old socket");
    const std::string toNew = frame(2, "new socket");
    sendTo(plain, toOld, oldPort);
    sendTo(plain, toNew, localPort(second));
    ASSERT_TRUE(handler.waitType(second, NET_EVENT_FRAME));
    auto frames = handler.ofType(second, NET_EVENT_FRAME);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, toNew);
    // Nobody took the old socket's datagram.
    EXPECT_EQ(readWithin(inherited, toOld.size()), toOld);
    EXPECT_TRUE(handler.ofType(first, NET_EVENT_FRAME).empty());
    NetConnClose(second);
    close(inherited);
}

// Writes that must wait for the socket keep write interest exactly as long
// as packets wait, and go out whole and in order through write readiness.
TEST_F(EngineWaitsOnSockets, WriteReadinessCarriesWhatTheSocketCouldNotTakeAtOnce) {
    int lfd = listenTcp();
    int id = tcpConn(&handler, boundPort(lfd));
    ASSERT_GT(id, 0);
    ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
    int peer = acceptWithin(lfd);
    ASSERT_GE(peer, 0);
    // The connect is reported through write readiness.
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED));
    const int fd = fdOf(id);
    ASSERT_TRUE(waitUntil("read interest only", [&] { return e->waitsOn(fd) == NET_EV_READ; }));

    // The network thread writes, and more than the sockets hold while the
    // peer does not read.
    engine.settings.asyncSend = 1;
    std::string all;
    for (int i = 0; i < 256; ++i) {
        std::string chunk(65536, (char)i);
        sendBytes(id, chunk);
        all += chunk;
    }
    ASSERT_TRUE(waitUntil("write interest while packets wait",
                          [&] { return e->waitsOn(fd) == (NET_EV_READ | NET_EV_WRITE); }));
    if (e->epollFd() >= 0) {
        EXPECT_NE(heldByEpoll(e->epollFd(), fd).events & EPOLLOUT, 0u);
    }
    std::string got;
    ASSERT_TRUE(readExactly(peer, &got, all.size(), 30000));
    EXPECT_TRUE(got == all);
    ASSERT_TRUE(waitUntil("read interest only once all is written",
                          [&] { return e->waitsOn(fd) == NET_EV_READ; }));
    NetConnClose(id);
    close(peer);
    close(lfd);
}

// A socket is waited on only once the thread that asked for it is done with
// it under the lock: a connect not yet made would pass for one that is done.
TEST(EngineWaits, AConnectUnderWayIsNotTakenForDone) {
    // The connect's first notice comes between the socket's interest and
    // the connect itself; lingering there gives a wait that saw the socket
    // at once the time to take it for writable, as it is before a connect.
    class LingeringHandler : public RecordingHandler {
    public:
        void OnEvent(CNetEvent* ev, NetPacket* p) override {
            if (ev->type == NET_EVENT_STATE && static_cast<CNetStateEvent*>(ev)->state == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            RecordingHandler::OnEvent(ev, p);
        }
    };
    LingeringHandler handler;  // outlives the engine
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    const uint16_t port = deadTcpPort();
    SilentListener silent(port);
    std::vector<int> ids;
    for (int i = 0; i < 20; ++i) {
        int id = tcpConn(&handler, port);
        ASSERT_GT(id, 0);
        ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
        ids.push_back(id);
    }
    EXPECT_TRUE(staysFalse(
        [&] {
            for (const Event& e : handler.events()) {
                if (e.type == NET_EVENT_CONNECTED || e.type == NET_EVENT_FAILED)
                    return true;
            }
            return false;
        },
        300));
    for (int id : ids)
        NetConnClose(id);
}

// A connection of the loop over one end of a pipe; it empties the pipe at
// each readiness.
class PipeConn : public IConn {
public:
    PipeConn() {
        int fds[2] = {-1, -1};
        if (pipe(fds) == 0) {
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~PipeConn() override {
        close(rd);
        close(wr);
    }
    void onRecv() override {
        char buf[16];
        while (read(rd, buf, sizeof buf) > 0) {
        }
        reads.fetch_add(1);
    }
    void onError() override {}
    void onSend() override {}
    bool isActive() override { return true; }
    int rd = -1;
    int wr = -1;
    std::atomic<int> reads{0};
};

// Of more readable descriptors than a pass serves, the lowest are served;
// one of them leaving lets the next in.
TEST(EngineWaits, APassServesTheLowestListedDescriptors) {
    std::vector<std::unique_ptr<PipeConn>> conns;  // outlive the engine
    for (int i = 0; i <= NetIoEngine::kMaxListed; ++i) {
        conns.emplace_back(new PipeConn);
        ASSERT_GE(conns.back()->rd, 0);
    }
    std::sort(conns.begin(), conns.end(),
              [](const std::unique_ptr<PipeConn>& a, const std::unique_ptr<PipeConn>& b) {
                  return a->rd < b->rd;
              });
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    NetIoEngine* e = NetIoEngine::Current();
    for (auto& c : conns)
        e->setEvent(c.get(), c->rd, NET_EV_READ, true);
    PipeConn& beyond = *conns.back();
    ASSERT_TRUE(waitUntil("the listed descriptors held",
                          [&] { return e->waitsOn(conns[conns.size() - 2]->rd) == NET_EV_READ; }));
    EXPECT_EQ(e->waitsOn(beyond.rd), 0);
    for (auto& c : conns)
        ASSERT_EQ(write(c->wr, "x", 1), 1);
    ASSERT_TRUE(waitUntil("the listed descriptors served", [&] {
        for (size_t i = 0; i + 1 < conns.size(); ++i) {
            if (conns[i]->reads.load() == 0)
                return false;
        }
        return true;
    }));
    EXPECT_EQ(beyond.reads.load(), 0);
    e->setEvent(conns.front().get(), conns.front()->rd, NET_EV_REMOVE, false);
    EXPECT_EQ(e->waitsOn(conns.front()->rd), 0);
    ASSERT_TRUE(waitUntil("the next in line served", [&] { return beyond.reads.load() > 0; }));
    EXPECT_EQ(e->waitsOn(beyond.rd), NET_EV_READ);
    // A lower descriptor coming back pushes it out again.
    e->setEvent(conns.front().get(), conns.front()->rd, NET_EV_READ, true);
    EXPECT_EQ(e->waitsOn(beyond.rd), 0);
    ASSERT_TRUE(waitUntil("the lowest held again",
                          [&] { return e->waitsOn(conns.front()->rd) == NET_EV_READ; }));
    for (auto& c : conns)
        e->setEvent(c.get(), c->rd, NET_EV_REMOVE, false);
}

// A connection of the loop whose descriptor is not open.
class ClosedConn : public IConn {
public:
    void onRecv() override {}
    void onError() override {
        errors.fetch_add(1);
        NetIoEngine::Current()->setEvent(this, fd, NET_EV_REMOVE, false);
    }
    void onSend() override {}
    bool isActive() override { return true; }
    int fd = FD_SETSIZE - 1;
    std::atomic<int> errors{0};
};

// A descriptor the wait cannot hold fails its connection, and the loop
// goes on serving the others.
TEST(EngineWaits, ADescriptorThatIsNotOpenFailsItsConnection) {
    RecordingHandler handler;  // outlives the engine
    ClosedConn bad;
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    ASSERT_EQ(fcntl(bad.fd, F_GETFD), -1);
    NetIoEngine* e = NetIoEngine::Current();
    e->setEvent(&bad, bad.fd, NET_EV_READ | NET_EV_WRITE, true);
    ASSERT_TRUE(waitUntil("the failure", [&] { return bad.errors.load() > 0; }));
    EXPECT_EQ(bad.errors.load(), 1);
    EXPECT_FALSE(e->hasReadInterest(bad.fd));
    EXPECT_EQ(e->connOf(bad.fd), nullptr);
    EXPECT_EQ(e->waitsOn(bad.fd), 0);
    int plain = bindUdp();
    int id = openUdp(&handler, boundPort(plain));
    sendTo(plain, frame(3, "still served"), localPort(id));
    EXPECT_TRUE(handler.waitType(id, NET_EVENT_FRAME));
    NetConnClose(id);
    close(plain);
}

}  // namespace
}  // namespace zelNetMod
}  // namespace zel_ru2d
