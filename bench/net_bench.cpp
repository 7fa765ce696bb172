// Loopback throughput of the socket engine against plain socket loops:
// 1111-byte framed UDP datagrams sent through the engine's send path (the
// caller writes, setting 102 = 0) versus a plain sendto loop, with one and with
// four sending threads, and datagrams received and posted to a handler versus
// a plain recvfrom loop. Then what the upload workers send with:
// NetConnSendBytes inside a NetSendBatch (bursts of 32 datagrams, as a send
// pass writes them), against plain sendto and plain sendmmsg (32 a call), one
// and four threads, with UDP segmentation as the kernel allows and without.
// Prints packets per second and the ratios. Runs for a few seconds; loopback
// only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/peer_stats_id.h"
#include "net/net_conn_mgr.h"
#include "net/net_connecion.h"
#include "net/net_mod.h"
#include "net/net_send_batch.h"
#include "net/net_services.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

using namespace zel_ru2d;
using namespace zel_ru2d::zelNetMod;
using Clock = std::chrono::steady_clock;

namespace {

// Short windows taken in turns (plain, engine, plain, ...) so that load from
// elsewhere on the machine hits both sides alike; the median pair is shown.
const double kWindowSec = 0.08;
const int kRounds = 11;
const size_t kDatagram = 1111;

// Settings and counters shaped like the node's: one lock around the counters.
class BenchSettings : public INetSettings {
public:
    uint32_t getLinkAsyncSendPkt() override { return 0; }
};
class BenchCounters : public IStatsCounters {
public:
    void peerStatsInc(uint32_t offset, uint64_t amount) override {
        std::lock_guard<std::mutex> g(m_mutex);
        if (offset <= PS_LAST_ID)
            m_block[offset / 8] += amount;
    }
    void peerStatsSet(uint32_t, uint64_t) override {}
    void errorCodeInc(int32_t) override {}

private:
    std::mutex m_mutex;
    uint64_t m_block[PS_LAST_ID / 8 + 1] = {0};
};

// A bound loopback UDP socket with the given receive buffer.
int udpSocket(uint16_t* port, int rcvbuf) {
    int fd = support::bindUdp();
    *port = support::boundPort(fd);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return fd;
}

sockaddr_in loopbackTo(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

// Measured threads run on fixed CPUs, the same for the plain loop and the
// engine, taken in order from the CPUs the bench was started on (taskset):
// receivers (the network thread too) on the first, senders on the next ones.
// With fewer CPUs than that, the threads go round them and share.
const int kCpuSlots = 5;  // receivers, then up to four senders
std::vector<int> g_cpus;

void takeCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            g_cpus.push_back(cpu);
}

void pinTo(pthread_t t, int slot) {
    int n = (int)g_cpus.size();
    if (n < 2)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_cpus[slot % n], &set);
    pthread_setaffinity_np(t, sizeof set, &set);
}

// Which CPU each slot runs on, and whether threads share.
void reportCpus() {
    int n = (int)g_cpus.size();
    if (n < 2) {
        printf("CPUs: %d allowed, threads not pinned (fewer than 2)\n", n);
        return;
    }
    printf("CPUs: receivers on %d, senders on", g_cpus[0]);
    for (int slot = 1; slot < kCpuSlots; ++slot)
        printf(" %d", g_cpus[slot % n]);
    if (n < kCpuSlots)
        printf(" (%d allowed, %d wanted: threads share CPUs)", n, kCpuSlots);
    printf("\n");
}

double threadCpuSec() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU time the sending threads spent per packet in the last run, in ns.
double g_lastCpuNsPerPkt = 0;

// Runs `body(stop)` on n threads for the window; returns total count / second.
template <class Body>
double runThreads(int n, Body body) {
    std::atomic<bool> stop{false};
    std::vector<uint64_t> counts(n, 0);
    std::vector<double> cpu(n, 0);
    std::vector<std::thread> ts;
    auto begin = Clock::now();
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
            pinTo(pthread_self(), 1 + i);
            double c0 = threadCpuSec();
            counts[i] = body(stop);
            cpu[i] = threadCpuSec() - c0;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSec));
    stop = true;
    for (auto& t : ts)
        t.join();
    double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    uint64_t total = 0;
    double cpuSec = 0;
    for (int i = 0; i < n; ++i) {
        total += counts[i];
        cpuSec += cpu[i];
    }
    g_lastCpuNsPerPkt = total ? cpuSec * 1e9 / total : 0;
    return total / secs;
}

// Where sent datagrams go: a socket nobody reads, so after the first few
// every datagram is dropped at its full queue. Both senders then meet the
// same, steady receiver, with no reader thread to wake (whose wake-ups would
// cost a slower sender more than a faster one).
class Sink {
public:
    Sink() { m_fd = udpSocket(&port, 4096); }
    ~Sink() { close(m_fd); }
    uint16_t port = 0;

private:
    int m_fd = -1;
};

double plainSend(int threads, uint16_t port, const std::string& frame) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int sndbuf = 2 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in to = loopbackTo(port);
    double pps = runThreads(threads, [&](std::atomic<bool>& stop) {
        uint64_t n = 0;
        while (!stop)
            if (sendto(fd, frame.data(), frame.size(), 0, (sockaddr*)&to, sizeof to) > 0)
                ++n;
        return n;
    });
    close(fd);
    return pps;
}

int localFd(int id);

// Plain sendmmsg: bursts of 32 datagrams a call.
double plainMmsgSend(int threads, uint16_t port, const std::string& frame) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int sndbuf = 2 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in to = loopbackTo(port);
    double pps = runThreads(threads, [&](std::atomic<bool>& stop) {
        const unsigned kBurst = NetSendBatch::kMaxDatagrams;
        std::vector<mmsghdr> msgs(kBurst);
        std::vector<iovec> iov(kBurst);
        for (unsigned i = 0; i < kBurst; ++i) {
            iov[i].iov_base = const_cast<char*>(frame.data());
            iov[i].iov_len = frame.size();
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        uint64_t n = 0;
        while (!stop) {
            int r = sendmmsg(fd, msgs.data(), kBurst, 0);
            if (r > 0)
                n += static_cast<uint64_t>(r);
        }
        return n;
    });
    close(fd);
    return pps;
}

// The upload workers' way: NetConnSendBytes inside a NetSendBatch, bursts
// of 32 datagrams to one destination.
double batchSend(int threads, int id, uint16_t port, const std::string& frame) {
    return runThreads(threads, [&](std::atomic<bool>& stop) {
        sockaddrv46 to;
        to.setsockaddrsv46(support::loopbackIp(), port);
        uint64_t n = 0;
        while (!stop) {
            NetSendBatch batch;
            for (uint32_t i = 0; i < NetSendBatch::kMaxDatagrams; ++i)
                NetConnSendBytes(id, frame.data(), (uint32_t)frame.size(), to);
            n += NetSendBatch::kMaxDatagrams;
        }
        return n;
    });
}

int openUdp(uint16_t remotePort, INetEventHandler* handler) {
    ConnAttr a;
    a.sockType = SOCKET_UDP;
    a.remoteIp = support::loopbackIp();
    a.remotePort = remotePort;
    a.handler = handler;
    int id = NetConnCreate(&a);
    NetConnConnect(id, 0, 0);
    support::waitUntil([&] {
        NetConnecion* c = NetConnMgr::Current()->lookup(id);
        return c != nullptr && c->status() == CONN_CONNECTED;
    });
    return id;
}

double engineSend(int threads, int id, uint16_t port, const std::string& frame) {
    return runThreads(threads, [&](std::atomic<bool>& stop) {
        uint64_t n = 0;
        while (!stop) {
            NetPacket* p = PacketAlloc(frame.data(), (unsigned)frame.size());
            p->addr.setsockaddrsv46(support::loopbackIp(), port);
            NetConnSend(id, p);
            ++n;
        }
        return n;
    });
}

// The two halves of the engine's cost, for reading the figures above: a
// plain sendto loop on the engine's own socket (which the network thread
// watches for reads, so the kernel wakes its wait queue on every send), and
// the same with each datagram copied into a pooled packet and released
// after the write.
double engineSocketSend(int id, uint16_t port, const std::string& frame, bool pooled) {
    int fd = -1;
    if (NetConnecion* c = NetConnMgr::Current()->lookup(id))
        fd = c->fd();
    sockaddr_in to = loopbackTo(port);
    return runThreads(1, [&](std::atomic<bool>& stop) {
        uint64_t n = 0;
        while (!stop) {
            if (!pooled) {
                n += sendto(fd, frame.data(), frame.size(), 0, (sockaddr*)&to, sizeof to) > 0;
                continue;
            }
            NetPacket* p = PacketAlloc(frame.data(), (unsigned)frame.size());
            n += sendto(fd, p->data, p->length, 0, (sockaddr*)&to, sizeof to) > 0;
            PacketRelease(p);
        }
        return n;
    });
}

class CountingHandler : public INetEventHandler {
public:
    void OnEvent(CNetEvent* ev, NetPacket* p) override {
        if (ev->type == NET_EVENT_FRAME)
            frames.fetch_add(1, std::memory_order_relaxed);
        PacketRelease(p);
    }
    std::atomic<uint64_t> frames{0};
};

// Blasts datagrams at `port` from two threads for the window; returns how
// many the receiver reported (via `received`) per second.
double blastAndCount(uint16_t port,
                     const std::string& frame,
                     const std::function<uint64_t()>& received) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopbackTo(port);
    uint64_t before = received();
    auto begin = Clock::now();
    runThreads(2, [&](std::atomic<bool>& stop) {
        uint64_t n = 0;
        while (!stop)
            n += sendto(fd, frame.data(), frame.size(), 0, (sockaddr*)&to, sizeof to) > 0;
        return n;
    });
    double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    close(fd);
    return (received() - before) / secs;
}

double plainRecv(const std::string& frame) {
    uint16_t port = 0;
    int fd = udpSocket(&port, 2 << 20);
    std::atomic<uint64_t> got{0};
    std::atomic<bool> stop{false};
    std::thread r([&] {
        pinTo(pthread_self(), 0);
        char buf[65536];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            sockaddr_in from;
            socklen_t len;
            for (;;) {
                len = sizeof from;
                if (recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr*)&from, &len) <= 0)
                    break;
                got.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    double pps = blastAndCount(port, frame, [&] { return got.load(); });
    stop = true;
    r.join();
    close(fd);
    return pps;
}

int localFd(int id) {
    NetConnecion* c = NetConnMgr::Current()->lookup(id);
    return c != nullptr ? c->fd() : -1;
}

uint16_t localPort(int id) {
    sockaddr_in me{};
    if (NetConnecion* c = NetConnMgr::Current()->lookup(id)) {
        socklen_t len = sizeof me;
        getsockname(c->fd(), (sockaddr*)&me, &len);
    }
    return ntohs(me.sin_port);
}

struct Figure {
    double engine, plain, ratio;
    double engineNs, plainNs;  // sender CPU per packet (sends only)
};

// Median of the pairs by ratio.
Figure median(std::vector<Figure> v) {
    std::sort(v.begin(), v.end(),
              [](const Figure& a, const Figure& b) { return a.ratio < b.ratio; });
    return v[v.size() / 2];
}

template <class Plain, class Engine>
Figure measure(Plain plain, Engine engine) {
    std::vector<Figure> pairs;
    for (int r = 0; r < kRounds; ++r) {
        double p = plain();
        double pNs = g_lastCpuNsPerPkt;
        double e = engine();
        double eNs = g_lastCpuNsPerPkt;
        pairs.push_back({e, p, p > 0 ? e / p : 0.0, eNs, pNs});
    }
    return median(pairs);
}

void report(const char* what, const Figure& f, bool cpu) {
    printf("%-32s engine %9.0f pkt/s   plain %9.0f pkt/s   ratio %.3f", what, f.engine, f.plain,
           f.ratio);
    if (cpu)
        printf("   (sender CPU per packet: engine %.0f ns, plain %.0f ns)", f.engineNs, f.plainNs);
    printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // "profile-send [threads]": only the engine's send (one thread unless
    // given), for a profiler.
    bool profileSend = argc > 1 && std::string(argv[1]) == "profile-send";
    int profileThreads = profileSend && argc > 2 ? std::max(1, atoi(argv[2])) : 1;
    takeCpus();
    BenchSettings settings;
    BenchCounters counters;
    NetServices::setSettings(&settings);
    NetServices::setCounters(&counters);
    if (NetModStart() != 0) {
        fprintf(stderr, "engine did not start\n");
        return 1;
    }
    pinTo(s_hThread, 0);
    std::string frame = support::frame(0, std::string(kDatagram - 16, 'p'));
    printf("UDP over loopback, %zu-byte framed datagrams; median of %d pairs of %.2f s windows\n",
           kDatagram, kRounds, kWindowSec);
    reportCpus();
    {
        Sink sink;
        int id = openUdp(sink.port, nullptr);
        if (profileSend) {
            for (int i = 0; i < 10; ++i)
                engineSend(profileThreads, id, sink.port, frame);
            printf("engine send %.0f ns CPU per packet\n", g_lastCpuNsPerPkt);
            NetConnClose(id);
            NetModStop();
            return 0;
        }
        for (int threads : {1, 4}) {
            Figure f = measure([&] { return plainSend(threads, sink.port, frame); },
                               [&] { return engineSend(threads, id, sink.port, frame); });
            std::string what =
                "send, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
            report(what.c_str(), f, true);
        }
        for (bool segment : {true, false}) {
            NetSendBatch::allowSegmentation(segment);
            for (int threads : {1, 4}) {
                Figure f = measure([&] { return plainSend(threads, sink.port, frame); },
                                   [&] { return batchSend(threads, id, sink.port, frame); });
                Figure m = measure([&] { return plainMmsgSend(threads, sink.port, frame); },
                                   [&] { return batchSend(threads, id, sink.port, frame); });
                std::string what =
                    std::string("batched send") +
                    (segment ? " (segmentation" : " (no segmentation") +
                    (segment && !NetSendBatch::segmentationOn(localFd(id)) ? " unavailable)"
                                                                           : ")") +
                    ", " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
                report((what + " vs sendto").c_str(), f, true);
                report((what + " vs sendmmsg").c_str(), m, true);
            }
        }
        NetSendBatch::allowSegmentation(true);
        printf("where the 1-thread cost goes:\n");
        for (bool pooled : {false, true}) {
            Figure f = measure([&] { return plainSend(1, sink.port, frame); },
                               [&] { return engineSocketSend(id, sink.port, frame, pooled); });
            report(pooled ? "  + pooled packet per datagram" : "  sendto on the engine's socket", f,
                   true);
        }
        NetConnClose(id);
    }
    {
        CountingHandler h;
        int id = openUdp(9, &h);
        uint16_t port = localPort(id);
        Figure f =
            measure([&] { return plainRecv(frame); },
                    [&] { return blastAndCount(port, frame, [&] { return h.frames.load(); }); });
        report("receive, posted to a handler", f, false);
        NetConnClose(id);
        // Deleted by the network thread before h goes.
        support::waitUntil([&] { return NetConnMgr::Current()->lookup(id) == nullptr; });
    }
    NetModStop();
    NetServices::setSettings(nullptr);
    NetServices::setCounters(nullptr);
    return 0;
}
