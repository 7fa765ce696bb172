#include "support/sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/utils.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace support {

uint32_t loopbackIp() {
    return Utils::ipFromOctets(127, 0, 0, 1);
}

sockaddr_in loopbackAddr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int listenTcp(uint16_t port, int backlog) {
    return listenTcpOn(INADDR_LOOPBACK, port, backlog);
}

int listenTcpOn(uint32_t hostOrderIp, uint16_t port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // SO_REUSEADDR lets a port be bound again while old connections on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopbackAddr(port);
    // The loopback address from loopbackAddr is replaced by the one asked for, given in host
    // order.
    a.sin_addr.s_addr = htonl(hostOrderIp);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int bindUdp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopbackAddr(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

uint16_t deadTcpPort() {
    int fd = listenTcp();
    uint16_t port = boundPort(fd);
    // The port was free a moment ago and now has no listener, so connects to it should be refused.
    close(fd);
    return port;
}

bool udpPortTaken(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The address is left zero, so the bind is on every local address; a socket holding the port
    // on any address makes it fail.
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return taken;
}

int acceptWithin(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    // A time-out and an error both give -1, with nothing accepted.
    if (poll(&p, 1, scaledMs(timeoutMs)) != 1)
        return -1;
    return accept(listenFd, nullptr, nullptr);
}

std::string readWithin(int fd, size_t n, int timeoutMs) {
    std::string got;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    while (got.size() < n) {
        // The time left is worked out again on each pass, so all the polls together stay within
        // the one deadline.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) != 1)
            break;
        char buf[65536];
        // Asks only for the bytes still missing, so nothing beyond n is taken from a stream.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        // The peer's close or an error ends the read early, and the shorter string is returned.
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

bool readExactly(int fd, std::string* out, size_t n, int timeoutMs) {
    *out = readWithin(fd, n, timeoutMs);
    return out->size() == n;
}

void writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program; on such an error the rest of the bytes are dropped
        // without a word.
        ssize_t r = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        off += static_cast<size_t>(r);
    }
}

SilentListener::SilentListener(uint16_t port) {
    // Backlog 0: the accept queue holds as few connections as the kernel allows, and the listener
    // never accepts any.
    m_fd = listenTcp(port, 0);
    sockaddr_in a = loopbackAddr(port);
    for (int i = 0; i < 3; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Non-blocking, so a connect the full queue leaves in progress does not hold up the
        // constructor.
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_fillers.push_back(c);
    }
    // The queue is full once the kernel completed as many handshakes as it
    // holds: the rest of the fillers stay in progress.
    waitUntil(
        [&] {
            int done = 0;
            for (int c : m_fillers) {
                pollfd p{c, POLLOUT, 0};
                done += poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
            }
            // One completed handshake is enough; the wait gives up after 2000 ms and its result is
            // not checked.
            return done >= 1;
        },
        2000);
}

SilentListener::~SilentListener() {
    for (int c : m_fillers)
        close(c);
    // m_fd is -1 when the listen failed.
    if (m_fd >= 0)
        close(m_fd);
}

}  // namespace support
}  // namespace zel_ru2d
