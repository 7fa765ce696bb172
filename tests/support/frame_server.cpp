/*
 * A scripted peer on a local socket for tests. A background thread reads TCP frames cut by
 * FrameCutter or whole UDP datagrams, records each as a Request under m_mutex, asks the script for
 * a Reply from the request and its index, and carries it out: send pieces, stay silent or close.
 * For TCP one current connection is kept in m_conn; a new client replaces it. The recursive
 * m_connLock keeps a test thread's push and the server thread from writing or closing the same
 * descriptor at once. The destructor sets the stop flag and joins; the 20 ms poll bounds how long
 * that takes.
 */
#include "support/frame_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "net/frame_cutter.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace support {

using zelNetMod::FrameCutter;

ScriptedFrameServer::Reply ScriptedFrameServer::Reply::send(std::string bytes) {
    Reply r;
    r.kind = kSend;
    r.pieces.push_back(std::move(bytes));
    return r;
}

// Each piece is written separately; e.g. 10 bytes with pieceSize 4 give pieces of 4, 4 and 2
// bytes, and empty input gives no pieces.
ScriptedFrameServer::Reply ScriptedFrameServer::Reply::sendInPieces(const std::string& bytes,
                                                                    size_t pieceSize) {
    Reply r;
    r.kind = kSend;
    for (size_t off = 0; off < bytes.size(); off += pieceSize)
        r.pieces.push_back(bytes.substr(off, pieceSize));
    return r;
}

ScriptedFrameServer::Reply ScriptedFrameServer::Reply::silence() {
    return Reply{};
}

ScriptedFrameServer::Reply ScriptedFrameServer::Reply::close() {
    Reply r;
    r.kind = kClose;
    return r;
}

// If listening or binding fails, the descriptor stays negative and no thread starts. Otherwise the
// bound port is read back, so a port of 0 picks a free one.
ScriptedFrameServer::ScriptedFrameServer(Transport transport, Script script, uint16_t port)
    : m_transport(transport), m_script(std::move(script)) {
    m_fd = transport == Transport::Tcp ? listenTcp(port) : bindUdp(port);
    if (m_fd < 0)
        return;
    m_port = boundPort(m_fd);
    m_thread = std::thread([this] { run(); });
}

ScriptedFrameServer::ScriptedFrameServer(Script script, uint32_t hostOrderIp, uint16_t port)
    : m_transport(Transport::Tcp), m_script(std::move(script)) {
    m_fd = listenTcpOn(hostOrderIp, port);
    if (m_fd < 0)
        return;
    m_port = boundPort(m_fd);
    m_thread = std::thread([this] { run(); });
}

// Joining first means the thread no longer polls or writes on the descriptors when they are
// closed.
ScriptedFrameServer::~ScriptedFrameServer() {
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    if (m_conn.load() >= 0)
        ::close(m_conn.load());
    if (m_fd >= 0)
        ::close(m_fd);
}

// record calls the script while holding m_mutex, so a replacement never runs while the old script
// is still running.
void ScriptedFrameServer::setScript(Script script) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_script = std::move(script);
}

// A cmd of 0 returns every request.
std::vector<ScriptedFrameServer::Request> ScriptedFrameServer::requests(uint16_t cmd) {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<Request> out;
    for (const Request& r : m_requests)
        if (cmd == 0 || r.cmd == cmd)
            out.push_back(r);
    return out;
}

bool ScriptedFrameServer::waitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cv.wait_for(g, std::chrono::milliseconds(scaledMs(timeoutMs)),
                         [&] { return m_requests.size() >= count; });
}

// Sends a reply no request asked for: over TCP to the current connection, over UDP to the loopback
// port of the last datagram. Returns false if there is no peer yet or the reply was a close.
bool ScriptedFrameServer::push(const Reply& reply) {
    if (m_transport == Transport::Tcp) {
        std::lock_guard<std::recursive_mutex> g(m_connLock);
        int conn = m_conn.load();
        return conn >= 0 && carryOut(reply, conn, 0);
    }
    uint16_t peer = m_lastUdpPeer.load();
    return peer != 0 && carryOut(reply, -1, peer);
}

// The script gets the zero-based index of the request and runs under m_mutex, so it must not call
// requests() or waitForRequests(). With no script, the reply is silence.
ScriptedFrameServer::Reply ScriptedFrameServer::record(Request request) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_requests.push_back(std::move(request));
    m_cv.notify_all();
    return m_script ? m_script(m_requests.back(), m_requests.size() - 1) : Reply::silence();
}

// The return value tells whether the connection is still usable; it is false only after a close.
// Send errors are not checked.
bool ScriptedFrameServer::carryOut(const Reply& reply, int conn, uint16_t udpPeerPort) {
    if (reply.kind == Reply::kSilence)
        return true;
    if (reply.kind == Reply::kClose) {
        closeConn(conn);
        return false;
    }
    for (const std::string& piece : reply.pieces) {
        if (m_transport == Transport::Tcp) {
            writeAll(conn, piece);
        } else {
            sockaddr_in to = loopbackAddr(udpPeerPort);
            sendto(m_fd, piece.data(), piece.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
    }
    return true;
}

// The compare-exchange closes conn only while it is still the current connection, so one already
// replaced by accept or closed before is not closed twice.
void ScriptedFrameServer::closeConn(int conn) {
    std::lock_guard<std::recursive_mutex> g(m_connLock);
    if (conn >= 0 && m_conn.compare_exchange_strong(conn, -1))
        ::close(conn);
}

void ScriptedFrameServer::run() {
    if (m_transport == Transport::Tcp) {
        serveTcp();
    } else {
        serveUdp();
    }
}

// buf holds the bytes of the current connection that have not yet formed a whole frame. It is
// cleared when a new client is accepted.
void ScriptedFrameServer::serveTcp() {
    std::string buf;
    uint16_t peerPort = 0;
    while (!m_stop.load()) {
        int conn = m_conn.load();
        // With no connection only the first entry is polled, so the negative descriptor in the
        // second is never used.
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {conn, POLLIN, 0}};
        // The short wait only bounds how late the stop flag is seen.
        if (::poll(fds, conn >= 0 ? 2 : 1, 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c >= 0) {
                int on = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::lock_guard<std::recursive_mutex> g(m_connLock);
                int old = m_conn.exchange(c);
                if (old >= 0)
                    ::close(old);  // the client gave the old one up
                buf.clear();
                peerPort = 0;
                sockaddr_in a{};
                socklen_t len = sizeof a;
                if (getpeername(c, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                    peerPort = ntohs(a.sin_port);
                // This count doubles as the connection number stored in each TCP request.
                ++m_accepted;
            }
            continue;
        }
        if (conn < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char chunk[65536];
        ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        // recv returning 0 (peer closed) or an error both end the connection and count as closed
        // by the client.
        if (n <= 0) {
            closeConn(conn);
            ++m_closedByClient;
            continue;
        }
        buf.append(chunk, static_cast<size_t>(n));
        bool open = true;
        FrameCutter::Cut cut = FrameCutter::cut(
            buf.data(), static_cast<uint32_t>(buf.size()), [&](const char* f, uint32_t len) {
                // Once a reply has closed the connection, the remaining frames from the same read
                // are dropped unrecorded.
                if (!open)
                    return;
                std::string bytes(f, len);
                Reply reply = record(Request{commandOf(bytes), bytes, m_accepted.load(), peerPort});
                std::lock_guard<std::recursive_mutex> g(m_connLock);
                // A reply is only carried out while conn is still the current connection, so it
                // never goes to one that accept or push replaced meanwhile.
                open = m_conn.load() == conn && carryOut(reply, conn, 0);
            });
        if (!open || cut.bad) {
            // Bytes that cannot start a frame end the connection, as the
            // servers do.
            if (open)
                closeConn(conn);
            buf.clear();
            continue;
        }
        // The tail of an incomplete frame stays in buf for the next read.
        buf.erase(0, cut.consumed);
    }
}

void ScriptedFrameServer::serveUdp() {
    while (!m_stop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A failed recvfrom is skipped. Otherwise the sender's port becomes the target for push,
        // and UDP requests carry connection number 0.
        if (n < 0)
            continue;
        std::string bytes(buf, static_cast<size_t>(n));
        uint16_t peer = ntohs(from.sin_port);
        m_lastUdpPeer.store(peer);
        Reply reply = record(Request{commandOf(bytes), bytes, 0, peer});
        carryOut(reply, -1, peer);
    }
}

}  // namespace support
}  // namespace zel_ru2d
