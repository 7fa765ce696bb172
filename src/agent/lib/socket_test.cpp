#include "agent/lib/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/log.h"
#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::JoiningThread;

long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A loopback port where nothing listens (bound once by the system, then freed).
unsigned short closedPort() {
    CSocket s;
    EXPECT_EQ(s.Create(), 0);
    EXPECT_EQ(s.Bind("127.0.0.1", 0), 0);
    std::string ip;
    unsigned short port = 0;
    EXPECT_EQ(s.GetSockName(ip, port), 0);
    return port;
}

unsigned short portOf(CSocket& s) {
    std::string ip;
    unsigned short port = 0;
    EXPECT_EQ(s.GetSockName(ip, port), 0);
    return port;
}

// A loopback listener whose accept queue is full, so that further connects
// get no answer: the kernel drops their handshakes.
struct SilentListener {
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd, 0);
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Fill the queue: connects until one stays unanswered.
        for (int i = 0; i < 8; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            fillers.push_back(c);
            pollfd pfd{c, POLLOUT, 0};
            if (poll(&pfd, 1, 200) == 0) {
                full = true;
                break;
            }
        }
    }
    ~SilentListener() {
        for (int c : fillers)
            close(c);
        close(fd);
    }
    int fd = -1;
    unsigned short port = 0;
    bool full = false;
    std::vector<int> fillers;
};

TEST(LibSocket, ARefusedConnectLeavesTheObjectAsItWas) {
    unsigned short port = closedPort();
    std::atomic<unsigned int> running{1};
    CSocket s;
    EXPECT_EQ(s.ConnectToServerNonBlock("127.0.0.1", port, running, 1000), ECONNREFUSED);
    EXPECT_EQ(s.GetSocket(), -1);

    ASSERT_EQ(s.Create(), 0);
    int held = s.GetSocket();
    EXPECT_EQ(s.ConnectToServerNonBlock("127.0.0.1", port, running, 1000), ECONNREFUSED);
    EXPECT_EQ(s.GetSocket(), held);
    EXPECT_EQ(s.ConnectToServerBlock("127.0.0.1", port, 0), ECONNREFUSED);
    EXPECT_EQ(s.GetSocket(), held);
    EXPECT_EQ(s.ConnectToServerNonBlock("not an address", port, running, 1000), -1);
}

TEST(LibSocket, ConnectAcceptAndTalkOverLoopback) {
    CSocket server;
    ASSERT_EQ(server.CreateServer("127.0.0.1", 0, true, true), 0);
    unsigned short port = portOf(server);
    std::atomic<unsigned int> running{1};
    CSocket client;
    ASSERT_EQ(client.Create(), 0);
    int old = client.GetSocket();
    ASSERT_EQ(client.ConnectToServerNonBlock("127.0.0.1", port, running, 5000), 0);
    EXPECT_FALSE(isOpen(old) && old != client.GetSocket());  // the old descriptor was closed
    EXPECT_NE(fcntl(client.GetSocket(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(client.GetSocket(), F_GETFD) & FD_CLOEXEC, 0);

    CSocket accepted;
    ASSERT_EQ(accepted.Create(), 0);
    int before = accepted.GetSocket();
    ASSERT_EQ(server.Accept(accepted), 0);
    EXPECT_NE(accepted.GetSocket(), before);
    EXPECT_FALSE(isOpen(before) && before != accepted.GetSocket());  // not leaked

    std::string ip;
    unsigned short peerPort = 0;
    ASSERT_EQ(client.GetPeerName(ip, peerPort), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(peerPort, port);

    unsigned int sent = 0;
    ASSERT_EQ(client.Send(sent, "hello", 5), 0);
    EXPECT_EQ(sent, 5u);
    char buf[16];
    unsigned int got = 0;
    ASSERT_EQ(accepted.Receive(got, buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf, got), "hello");

    // Nothing to read on a non-blocking socket: the errno, and a count of 0.
    got = 9;
    EXPECT_EQ(client.Receive(got, buf, sizeof(buf)), EAGAIN);
    EXPECT_EQ(got, 0u);

    // End of stream: success with a count of 0.
    ASSERT_EQ(client.Shutdown(), 0);
    got = 9;
    EXPECT_EQ(accepted.Receive(got, buf, sizeof(buf)), 0);
    EXPECT_EQ(got, 0u);

    // Writing to a peer that is gone reports an error instead of raising SIGPIPE.
    client.Close();
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i)
        rc = accepted.Send(sent, "x", 1);
    EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
}

TEST(LibSocket, ConnectTimeOutsCountWholePollSteps) {
    std::atomic<unsigned int> running{1};
    // A listener with room in its queue completes every handshake: a connect to it is
    // writable as soon as it is polled. Below one 50 ms step there is no poll at all, so
    // the connect is given up although it would succeed; one whole step polls once.
    // What is checked is whether a poll happened, not how long the call took.
    CSocket server;
    ASSERT_EQ(server.CreateServer("127.0.0.1", 0, false, true), 0);
    const unsigned short open = portOf(server);
    CSocket s;
    EXPECT_EQ(s.ConnectToServerNonBlock("127.0.0.1", open, running, 30), -1);
    EXPECT_EQ(s.GetSocket(), -1);
    EXPECT_EQ(s.ConnectToServerNonBlock("127.0.0.1", open, running, 50), 0);
    EXPECT_NE(s.GetSocket(), -1);

    // Against a silent listener, 200 ms are four whole steps, waited out.
    SilentListener silent;
    ASSERT_TRUE(silent.full) << "the listener's queue could not be filled";
    CSocket t;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.ConnectToServerNonBlock("127.0.0.1", silent.port, running, 200), -1);
    long long took = elapsedMs(start);
    EXPECT_GE(took, 195);
    EXPECT_LT(took, zel_ru2d::support::scaledMs(5000));
}

TEST(LibSocket, ClearingTheRunningFlagEndsAConnectWait) {
    SilentListener silent;
    ASSERT_TRUE(silent.full) << "the listener's queue could not be filled";
    std::atomic<unsigned int> running{1};
    std::atomic<long long> tookMs{-1};
    std::atomic<int> result{1};
    std::chrono::steady_clock::time_point cleared;
    {
        JoiningThread connector([&] {
            CSocket s;
            result = s.ConnectToServerNonBlock("127.0.0.1", silent.port, running, 60000);
            tookMs = elapsedMs(cleared);
        });
        std::this_thread::sleep_for(
            std::chrono::milliseconds(20));  // let it reach its wait; not a sync point
        cleared = std::chrono::steady_clock::now();
        running = 0;
    }
    EXPECT_EQ(result.load(), -1);
    EXPECT_LT(tookMs.load(), zel_ru2d::support::scaledMs(1000));
}

TEST(LibSocket, RefusalsOfTheWrapperItself) {
    CSocket none;
    EXPECT_EQ(none.Listen(), -1);
    EXPECT_EQ(none.Bind("", 0), -1);
    std::string ip;
    unsigned short port = 0;
    EXPECT_EQ(none.GetPeerName(ip, port), -1);
    EXPECT_EQ(none.GetSockName(ip, port), -1);

    CSocket s;
    ASSERT_EQ(s.Create(), 0);
    for (const char* bad : {"", "abc", "1.2.3"}) {
        EXPECT_EQ(s.Connect(bad, 80), -1) << bad;
        if (*bad) {
            EXPECT_EQ(s.Bind(bad, 0), -2) << bad;
        }
    }
    ASSERT_EQ(s.Bind("", 0), 0);
    ASSERT_EQ(s.GetSockName(ip, port), 0);
    EXPECT_EQ(ip, "0.0.0.0");
    EXPECT_NE(port, 0);

    EXPECT_EQ(s.SetBlockOrNon(false), 0);
    EXPECT_EQ(s.SetBlockOrNon(false), 0);
    EXPECT_NE(fcntl(s.GetSocket(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(s.SetBlockOrNon(true), 0);
    EXPECT_EQ(fcntl(s.GetSocket(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(s.SetReuseAddrOrNon(true), 0);

    CSocket closed;
    EXPECT_EQ(closed.SetBlockOrNon(true), EBADF);
}

TEST(LibSocket, AServerWithoutAnAddressListensOnEveryAddressAtItsPort) {
    unsigned short wanted = closedPort();
    CSocket server;
    ASSERT_EQ(server.CreateServer("", wanted, false, true), 0);
    std::string ip;
    unsigned short port = 0;
    ASSERT_EQ(server.GetSockName(ip, port), 0);
    EXPECT_EQ(ip, "0.0.0.0");
    EXPECT_EQ(port, wanted);

    // A second server on the same port fails and leaves its object empty.
    CSocket second;
    EXPECT_EQ(second.CreateServer("127.0.0.1", wanted, true, false), EADDRINUSE);
    EXPECT_EQ(second.GetSocket(), -1);
}

TEST(LibSocket, OwnershipMovesAndAttachCloses) {
    CSocket a;
    ASSERT_EQ(a.Create(), 0);
    int fd = a.GetSocket();
    CSocket b(std::move(a));
    EXPECT_EQ(a.GetSocket(), -1);
    EXPECT_EQ(b.GetSocket(), fd);

    CSocket c;
    ASSERT_EQ(c.Create(), 0);
    int other = c.GetSocket();
    c = std::move(b);
    EXPECT_EQ(c.GetSocket(), fd);
    EXPECT_FALSE(isOpen(other));

    int raw = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(c.Attach(raw), 0);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(c.Detach(), 0);
    EXPECT_EQ(c.GetSocket(), -1);
    EXPECT_TRUE(isOpen(raw));
    close(raw);
}

TEST(LibSocket, BatchTestKeepsOnlyTheConnectsThatSucceeded) {
    CSocket server;
    ASSERT_EQ(server.CreateServer("127.0.0.1", 0, true, true), 0);
    unsigned short good = portOf(server);
    unsigned short bad = closedPort();

    std::map<int, std::string> started;
    ASSERT_EQ(CSocket::ConnectToServerNonBlockBatch({"127.0.0.1"}, good, started), 0);
    std::map<int, std::string> refused;
    ASSERT_EQ(CSocket::ConnectToServerNonBlockBatch({"127.0.0.1"}, bad, refused), 0);
    std::vector<int> fds;
    for (auto& e : started)
        fds.push_back(e.first);
    for (auto& e : refused)
        fds.push_back(e.first);
    ASSERT_EQ(started.size(), 1u);
    // A loopback connect to a closed port is refused after the call returns,
    // so the batch holds a descriptor whose pending error is ECONNREFUSED.
    ASSERT_EQ(refused.size(), 1u);

    std::set<int> ok = CSocket::TestConnectedBatch(fds, 20);
    EXPECT_EQ(ok, std::set<int>({started.begin()->first}));
    for (int fd : fds)
        close(fd);

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CSocket::TestConnectedBatch({}, 60).empty());
    EXPECT_GE(elapsedMs(start), 59);
}

TEST(LibSocket, BatchStartPausesBeforeEveryFiftiethAddressAndLogsEach) {
    unsigned short port = closedPort();
    std::vector<std::string> ips(120, "127.0.0.1");
    ips[7] = "no.such.address";
    std::map<int, std::string> fdToIp;
    ::testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CSocket::ConnectToServerNonBlockBatch(ips, port, fdToIp), 0);
    long long took = elapsedMs(start);
    std::string out = ::testing::internal::GetCapturedStdout();
    for (auto& e : fdToIp)
        close(e.first);

    EXPECT_GE(took, 100);  // two pauses: before the 51st and the 101st
    size_t tries = 0;
    for (size_t pos = out.find("try connect to "); pos != std::string::npos;
         pos = out.find("try connect to ", pos + 1))
        ++tries;
    EXPECT_EQ(tries, 120u);
    EXPECT_NE(out.find("CSocket::ConnectToServerNonBlockBatch,connect,connect to no.such.address:" +
                       std::to_string(port) + " ret=-1!"),
              std::string::npos)
        << out.substr(0, 2000);
    EXPECT_EQ(fdToIp.count(-1), 0u);
    for (auto& e : fdToIp)
        EXPECT_EQ(e.second, "127.0.0.1");

    std::map<int, std::string> none;
    EXPECT_EQ(CSocket::ConnectToServerNonBlockBatch({}, port, none), 0);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace gosk_lib
