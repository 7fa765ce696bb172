#pragma once
// The links' test lab: the real socket engine, the real protocol thread and
// its timer pool, with a 10 ms timer of the lab that runs the test's closures
// on the protocol thread (as a manager's timer would), plus loopback servers
// on plain sockets. Runs inside a network namespace of its own, so fixed
// ports are free and names come from the lab's hosts file.
// Test code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem_pool_mgr.h"
#include "base/utils.h"
#include "core/trans_thread.h"
#include "net/dns_manager.h"
#include "net/link_base.h"
#include "net/net_mod.h"
#include "net/net_services.h"
#include "stats/store/peer_stats_id.h"
#include "net/timer_pool.h"

namespace zel_ru2d {
namespace lab {

inline uint32_t loopback() {
    return Utils::ipFromOctets(127, 0, 0, 1);
}

struct Counters : IStatsCounters {
    std::atomic<uint64_t> sent{0}, received{0};
    void peerStatsInc(uint32_t offset, uint64_t amount) override {
        if (offset == PS_BYTES_SENT)
            sent += amount;
        if (offset == PS_BYTES_RECEIVED)
            received += amount;
    }
    void peerStatsSet(uint32_t, uint64_t) override {}
    void errorCodeInc(int32_t) override {}
};

// The WAN interface name the links see; set it on the protocol thread.
struct Identity : INodeIdentity {
    std::string wanIfName = "lo";
    std::string getWanIfName() override { return wanIfName; }
};

class ProtocolThreadLab {
public:
    explicit ProtocolThreadLab(bool withDns = false) {
        MemPoolMgr::create();
        NetServices::setCounters(&counters);
        NetServices::setIdentity(&identity);
        zelNetMod::NetModStart();
        TimerPool::createInstance();
        thread = TransThread::create();
        if (withDns) {
            dns = new DnsManager();
            thread->setDnsManager(dns);
            dns->startThread();
        }
        // Armed before the protocol thread runs: the pool has no lock.
        TimerPool::getInstance()->addTimeout(10, &m_tick);
        thread->startThread();
    }

    ~ProtocolThreadLab() {
        thread->stopThread();
        TimerPool::getInstance()->deleteTimeout(&m_tick);
        if (dns != nullptr) {
            dns->stopThread();
            thread->setDnsManager(nullptr);
            delete dns;
        }
        zelNetMod::NetModStop();
        TransThread::release();
        TimerPool::releaseInstance();
        NetServices::setCounters(nullptr);
        NetServices::setIdentity(nullptr);
        MemPoolMgr::release();
    }

    // Runs fn on the protocol thread and waits for it.
    void run(std::function<void()> fn) {
        std::unique_lock<std::mutex> lock(m_mutex);
        uint64_t ticket = ++m_posted;
        m_work.push_back(std::move(fn));
        m_cond.wait(lock, [&] { return m_done >= ticket; });
    }

    // Polls cond on the protocol thread until it holds or the time is up.
    bool waitUntil(std::function<bool()> cond, int timeoutMs = 15000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            bool ok = false;
            run([&] { ok = cond(); });
            if (ok)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Counters counters;
    Identity identity;
    TransThread* thread = nullptr;
    DnsManager* dns = nullptr;

private:
    struct Tick : ITimerHandler {
        ProtocolThreadLab* lab;
        explicit Tick(ProtocolThreadLab* l) : lab(l) {}
        void onTimeout() override { lab->onTick(); }
    };

    void onTick() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            work.swap(m_work);
        }
        for (auto& fn : work) {
            fn();
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_done;
            m_cond.notify_all();
        }
    }

    Tick m_tick{this};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::function<void()>> m_work;
    uint64_t m_posted = 0;
    uint64_t m_done = 0;
};

// Owner and protocol handler of a link under test. Protocol thread only.
struct Owner : ILinkHandler, IDataHandler {
    struct Event {
        std::string what;
        uint16_t port;
        uint32_t tick;
    };
    bool autoReady = true;
    // The order in which the owner wants ports tried: every other port counts
    // as failed for findFailPort, so the link takes the front one next.
    std::deque<uint16_t> order;
    std::vector<Event> events;
    std::vector<std::string> data;
    uint32_t lastRemoteIp = 0;
    uint16_t lastRemotePort = 0;

    void note(const char* what, ILinkBase* link) {
        events.push_back(
            {what, link != nullptr ? link->getServerPort() : uint16_t(0), Utils::getTickCount()});
    }
    int count(const std::string& what) const {
        int n = 0;
        for (const Event& e : events)
            n += e.what == what;
        return n;
    }
    std::vector<std::string> sequence() const {
        std::vector<std::string> s;
        for (const Event& e : events)
            s.push_back(e.what + ":" + std::to_string(e.port));
        return s;
    }

    void onChannelClosed(ILinkBase* link) override { note("closed", link); }
    void onChannelConnected(ILinkBase* link) override {
        note("connected", link);
        if (autoReady)
            static_cast<LinkBase*>(link)->onReady();
    }
    void onChannelPing(ILinkBase* link) override { note("ping", link); }
    void onOpenTcpChannel(ILinkBase*, uint32_t) override {}
    void onThreeShakeHands(ILinkBase* link) override { note("state", link); }
    bool findFailPort(uint16_t port) override { return !order.empty() && port != order.front(); }
    void addFailPort(uint16_t port) override {
        events.push_back({"failed", port, Utils::getTickCount()});
        if (!order.empty() && order.front() == port)
            order.pop_front();
    }
    void handle(const char* d, uint32_t len, uint32_t, ILinkBase* link, uint32_t) override {
        data.emplace_back(d, len);
        lastRemoteIp = link->getRemoteIp();
        lastRemotePort = link->getRemotePort();
    }
};

// ---- loopback servers on plain sockets (test thread) ----

inline sockaddr_in addrOf(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = Utils::ipToInAddr(loopback());
    return a;
}

inline int listenOn(uint16_t port, int backlog = 16) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = addrOf(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener whose accept queue is full: further connects hang until they
// time out, as towards a server that does not answer.
struct SilentListener {
    int fd = -1;
    std::vector<int> fillers;
    explicit SilentListener(uint16_t port) {
        fd = listenOn(port, 0);
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a = addrOf(port);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~SilentListener() {
        for (int c : fillers)
            close(c);
        close(fd);
    }
};

inline int acceptWithin(int listenFd, int timeoutMs = 10000) {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return -1;
    return accept(listenFd, nullptr, nullptr);
}

inline std::string readWithin(int fd, size_t want, int timeoutMs = 10000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

inline int udpOn(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = addrOf(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Polls cond on the test thread until it holds or the time is up.
inline bool eventually(std::function<bool()> cond, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// True when nothing can bind the UDP port (someone holds it).
inline bool udpPortTaken(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return taken;
}

// A frame as the servers send it: 0x02, length, 1, 1, command, 6 zero bytes,
// body, 0x03.
inline std::string frame(uint16_t cmd, const std::string& body) {
    uint32_t total = 16 + static_cast<uint32_t>(body.size());
    std::string f;
    f += '\x02';
    for (int shift = 24; shift >= 0; shift -= 8)
        f += static_cast<char>(total >> shift);
    f += '\x01';
    f += '\x01';
    f += static_cast<char>(cmd >> 8);
    f += static_cast<char>(cmd);
    f.append(6, '\0');
    f += body;
    f += '\x03';
    return f;
}

// Stands in for an encoded message on the send path.
struct FrameMsg {
    std::string bytes;
    int encode() { return 0; }
    const unsigned char* frame() const {
        return reinterpret_cast<const unsigned char*>(bytes.data());
    }
    int frameLength() const { return static_cast<int>(bytes.size()); }
};

}  // namespace lab
}  // namespace zel_ru2d
