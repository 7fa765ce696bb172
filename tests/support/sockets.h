#pragma once
// Plain loopback sockets for the far end of a test: listeners, datagram
// sockets, reads with a deadline. Test code only.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel_ru2d {
namespace support {

// 127.0.0.1 in the engine's address form.
uint32_t loopbackIp();
sockaddr_in loopbackAddr(uint16_t port);

// A TCP listener on 127.0.0.1 (port 0: an ephemeral one); -1 when the port
// cannot be had.
int listenTcp(uint16_t port = 0, int backlog = 16);
// The same on another loopback address (127.0.0.2, ...), given in host order.
int listenTcpOn(uint32_t hostOrderIp, uint16_t port = 0, int backlog = 16);
// A UDP socket bound to 127.0.0.1 (port 0: an ephemeral one); -1 when the
// port cannot be had.
int bindUdp(uint16_t port = 0);
// The local port of a socket.
uint16_t boundPort(int fd);
// A TCP port nothing listens on (bound, then closed).
uint16_t deadTcpPort();
// True when nothing can bind the UDP port (someone holds it).
bool udpPortTaken(uint16_t port);

// The next connection of a listener; -1 when none comes in time.
int acceptWithin(int listenFd, int timeoutMs = 10000);
// Reads until `n` bytes came, the peer closed or the time is up; returns what
// came.
std::string readWithin(int fd, size_t n, int timeoutMs = 10000);
// The same, true only when all `n` bytes came.
bool readExactly(int fd, std::string* out, size_t n, int timeoutMs = 10000);
// Writes all of `bytes` (blocking socket), or stops at the first error.
void writeAll(int fd, const std::string& bytes);

// A listener whose accept queue is full: further connects hang until they
// time out, as towards a server that does not answer.
class SilentListener {
public:
    explicit SilentListener(uint16_t port);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

private:
    int m_fd = -1;
    std::vector<int> m_fillers;
};

}  // namespace support
}  // namespace zel_ru2d
