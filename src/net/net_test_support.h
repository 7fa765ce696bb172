/*
 * Test helpers for the network engine. EngineScope registers steerable settings and counters and
 * starts the engine, and tcpConn or udpConn opens connections whose events reach a
 * RecordingHandler. Tests block on that handler's condition variable, or poll with waitUntil for
 * state that changes without an event. Loopback sockets stand in for the far end, and frame()
 * builds the bytes both sides exchange.
 */
#pragma once
// Shared pieces of the engine's tests: a recording event handler, settings
// and counters that tests can steer, frame building and small loopback
// servers. Test code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_mod.h"
#include "net/net_services.h"
#include "stats/store/peer_stats_id.h"

namespace zel_ru2d {
namespace nettest {

using namespace zelNetMod;

inline uint32_t loopbackIp() {
    in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    return Utils::ipFromInAddr(a);
}

// Layout: byte 0x02, a 4-byte big-endian total length, two bytes of 1, a 2-byte big-endian cmd,
// six zero bytes, the body, then 0x03; the low cmd byte therefore sits at index 8.
inline std::string frame(uint16_t cmd, const std::string& body) {
    // 16 is the 15 header bytes plus the closing byte; e.g. frame(4401, "punch") has total 21,
    // written at indexes 1 to 4, most significant first.
    uint32_t total = 16 + (uint32_t)body.size();
    std::string f;
    f += (char)0x02;
    f += (char)(total >> 24);
    f += (char)(total >> 16);
    f += (char)(total >> 8);
    f += (char)total;
    f += (char)1;
    f += (char)1;
    f += (char)(cmd >> 8);
    f += (char)cmd;
    f.append(6, '\0');
    f += body;
    f += (char)0x03;
    return f;
}

struct Event {
    int connId;
    int type;
    int state;
    std::string bytes;
    bool hasPacket;
    uint32_t fromIp;
    uint16_t fromPort;
    uint32_t recvTick;
};

// Records every event; releases packets after copying them.
class RecordingHandler : public INetEventHandler {
public:
    void OnEvent(CNetEvent* ev, NetPacket* p) override {
        // state stays -1 for events that are not state events, and the address fields stay 0 when
        // no packet came with the event.
        Event e{ev->connId, ev->type, -1, "", p != nullptr, 0, 0, 0};
        if (ev->type == NET_EVENT_STATE || ev->type == NET_EVENT_STATE4)
            e.state = static_cast<CNetStateEvent*>(ev)->state;
        if (p) {
            // The bytes and address are copied out first because PacketRelease hands the packet
            // back, after which it must not be read.
            e.bytes.assign(p->data, p->length);
            e.fromIp = p->addr.getsockaddrv4();
            e.fromPort = ntohs(p->addr.getsockportv4());
            e.recvTick = p->recvTick;
            PacketRelease(p);
        }
        // Notifying while the lock is held means a waiter in waitFor rechecks its predicate only
        // after the new event is in m_events.
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back(e);
        m_cv.notify_all();
    }
    // Waits (generously) until `pred` holds over the events so far.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred, int ms = 10000) {
        std::unique_lock<std::mutex> g(m_mutex);
        // The predicate is rechecked on every notify; the result is false only if it still fails
        // when ms run out.
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(m_events); });
    }
    bool waitType(int connId, int type, size_t count = 1, int ms = 10000) {
        return waitFor(
            [&](const std::vector<Event>& ev) { return countOf(ev, connId, type) >= count; }, ms);
    }
    static size_t countOf(const std::vector<Event>& ev, int connId, int type) {
        size_t n = 0;
        for (auto& e : ev)
            n += (e.connId == connId && e.type == type);
        return n;
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(m_mutex);
        // Returns a copy, so callers can scan it while the network thread keeps appending.
        return m_events;
    }
    std::vector<Event> ofType(int connId, int type) {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.connId == connId && e.type == type)
                out.push_back(e);
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

class TestSettings : public INetSettings {
public:
    // Atomic so a test can switch the send mode between calls while the engine reads it on other
    // threads.
    uint32_t getLinkAsyncSendPkt() override { return asyncSend.load(); }
    std::atomic<uint32_t> asyncSend{0};
};

class TestCounters : public IStatsCounters {
public:
    void peerStatsInc(uint32_t offset, uint64_t amount) override {
        std::lock_guard<std::mutex> g(m);
        // Amounts add up per offset; get() on an offset never incremented returns 0, since
        // operator[] inserts a zero.
        inc[offset] += amount;
    }
    void peerStatsSet(uint32_t offset, uint64_t value) override {
        std::lock_guard<std::mutex> g(m);
        // Keeps every value set, in call order, rather than only the last.
        sets[offset].push_back(value);
    }
    void errorCodeInc(int32_t code) override {}
    uint64_t get(uint32_t offset) {
        std::lock_guard<std::mutex> g(m);
        return inc[offset];
    }
    std::mutex m;
    std::map<uint32_t, uint64_t> inc;
    std::map<uint32_t, std::vector<uint64_t>> sets;
};

// A plain listening TCP socket on 127.0.0.1 with an ephemeral port.
inline int listenTcp(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back.
    bind(fd, (sockaddr*)&a, sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A plain UDP socket bound to 127.0.0.1 with an ephemeral port.
inline int bindUdp(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A port nothing listens on (bound, then closed).
inline uint16_t deadTcpPort() {
    uint16_t port = 0;
    int fd = listenTcp(&port);
    close(fd);
    return port;
}

inline int acceptWithin(int lfd, int ms = 10000) {
    pollfd p{lfd, POLLIN, 0};
    // -1 when no connection is pending within ms, or when poll itself fails.
    if (poll(&p, 1, ms) != 1)
        return -1;
    return accept(lfd, nullptr, nullptr);
}

inline bool readExactly(int fd, std::string* out, size_t n, int ms = 10000) {
    out->clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out->size() < n) {
        // Remaining time is recomputed each pass, so the whole read is bounded by ms, not each
        // poll.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) != 1)
            return false;
        char buf[65536];
        // Never asks for more than is still missing, so bytes beyond n stay in the socket for the
        // next call.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
        // 0 means the peer closed before n bytes came; any error also ends the read as failed.
        if (r <= 0)
            return false;
        out->append(buf, (size_t)r);
    }
    return true;
}

inline void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; on
        // any error the rest is silently dropped.
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        off += (size_t)r;
    }
}

// Polls `pred` until it holds or `ms` pass; for state the engine changes
// without an event (counters, the connection table).
inline bool waitUntil(const std::function<bool()>& pred, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A thread joined when it leaves scope, so that a failed assertion returning
// early neither terminates the program nor frees what the thread still uses.
class JoiningThread {
public:
    template <class F, class... Args>
    explicit JoiningThread(F&& f, Args&&... args)
        : m_thread(std::forward<F>(f), std::forward<Args>(args)...) {}
    ~JoiningThread() { join(); }
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

// Registers test settings and counters and runs the engine for a test.
class EngineScope {
public:
    EngineScope() {
        // Registered before NetModStart and cleared only after NetModStop in the destructor, as
        // the engine requires; the member objects already exist when the constructor body runs.
        NetServices::setSettings(&settings);
        NetServices::setCounters(&counters);
        ok = NetModStart() == 0;
    }
    ~EngineScope() {
        NetModStop();
        NetServices::setSettings(nullptr);
        NetServices::setCounters(nullptr);
    }
    // False when NetModStart returned nonzero; tests assert it before using the engine.
    bool ok;
    TestSettings settings;
    TestCounters counters;
};

inline int tcpConn(RecordingHandler* h,
                   uint16_t port,
                   NetExtension* ext0 = nullptr,
                   uint32_t ip = loopbackIp()) {
    ConnAttr a;
    a.sockType = SOCKET_TCP;
    a.remoteIp = ip;
    a.remotePort = port;
    a.handler = h;
    a.ext[0] = ext0;
    return NetConnCreate(&a);
}

inline int udpConn(RecordingHandler* h, uint16_t localPort, uint16_t remotePort) {
    ConnAttr a;
    a.sockType = SOCKET_UDP;
    a.localPort = localPort;
    a.remoteIp = loopbackIp();
    a.remotePort = remotePort;
    a.handler = h;
    return NetConnCreate(&a);
}

inline void sendBytes(int connId, const std::string& s, uint32_t ip = 0, uint16_t port = 0) {
    NetPacket* p = PacketAlloc(s.data(), (unsigned)s.size());
    // ip and port 0 leave the packet without an address of its own, so a UDP connection sends it
    // to its remote address, as the UDP tests expect.
    p->addr.setsockaddrsv46(ip, port);
    NetConnSend(connId, p);
}

}  // namespace nettest
}  // namespace zel_ru2d
