// The serving path of the node, end to end in one process: range admission,
// four upload workers, packet build, cache reads, resend bookkeeping, the
// peer table's send (NodeMgr::sendMsg), the STUN socket's send
// (StunLink::sendMsg on its UdpLink) and the socket engine's write, for N
// simulated peers (16 and 256) that acknowledge everything they get. The
// objects are the node's own: seednode's slot table builds them in its Create
// step, wired as in the daemon (the upload workers' sources included); the
// bench thread plays the protocol thread, and only the far ends are bench
// sockets.
//
// In the same run a plain sendto() loop on one thread sends datagrams of the
// same size to the same receivers, flat out. Printed per peer count: serving
// packets per second, the cores it used (process CPU seconds per second),
// the node's CPU time per packet, and the ratio of packets per CPU second
// (serving / plain), which is the serving path's throughput per core used as
// a share of the plain loop's, and the same against a plain sendmmsg loop
// (32 datagrams a call). A paced plain loop (the serving rate, in 10 ms
// bursts like the workers' passes) is printed beside it, and for the paced
// loads judged as well: the workers must wake every 10 ms and the protocol
// thread at every acknowledgement, while the flat-out loops never sleep, so
// on a machine where a wake-up is dear the flat-out ratio of a paced load
// mostly measures the machine's wake-up. Three
// loads: 16 and 256 peers with one range each (the paced rate of real
// players, acknowledging every 100 ms at moments spread over the period),
// and saturation (256 peers with 16 ranges each: passes longer than 10 ms).
//
// The receivers are sockets nobody reads, as in net_bench: after the first
// few datagrams each one is dropped at its full queue, so neither side pays
// for waking a reader, whose cost would depend on the pace. The engine's own
// count of bytes written shows that the datagrams did leave the node's socket.
//
// Writes a 16 MiB cache file under /tmp and removes it again; takes about half
// a minute. "serve_bench 256 10 [ranges]" serves only 256 peers for 10 s
// (for a profiler); SERVE_BENCH_WORKERS=n runs n upload workers instead of
// four.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "cache/file_local_mgr.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "core/runtime.h"
#include "core/server_config.h"
#include "core/trans_thread.h"
#include "net/net_mod.h"
#include "net/net_services.h"
#include "net/udp_link.h"
#include "node_slots.h"
#include "protocol/node/peer_msgs.h"
#include "stats/store/peer_stats_id.h"
#include "stats/store/stats_mgr.h"
#include "upload/node_mgr.h"
#include "upload/p2p_upload_controler.h"
#include "upload/p2p_uploader.h"
#include "upload/single_p2p_uploader.h"

using namespace zel_ru2d;
using Clock = std::chrono::steady_clock;

namespace {

const long long kFileSize = 16LL << 20;
const char* const kResId = "00112233445566778899aabbccddeeff00112233";
const uint64_t kMyPeerId = 42;
const uint64_t kFirstPeerId = 1000;

double processCpuSec() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSec() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// 127.0.0.1 as the node holds addresses.
uint32_t loopbackIp() {
    return Utils::ipFromOctets(127, 0, 0, 1);
}

// One loopback socket per simulated peer, never read.
class Receivers {
public:
    explicit Receivers(int n) {
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t len = sizeof(a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_fds.push_back(fd);
            m_addrs.push_back(a);
        }
    }
    ~Receivers() {
        for (int fd : m_fds)
            close(fd);
    }
    size_t size() const { return m_fds.size(); }
    const sockaddr_in& addr(size_t i) const { return m_addrs[i]; }
    uint16_t port(size_t i) const { return ntohs(m_addrs[i].sin_port); }

private:
    std::vector<int> m_fds;
    std::vector<sockaddr_in> m_addrs;
};

struct LoIdentity : INodeIdentity {
    std::string getWanIfName() override { return "lo"; }
};

// The node's socket and peer table as its slot table wired them: NodeMgr
// sends through StunLink::sendMsg, which writes on the STUN socket's UdpLink
// through the engine. The bench thread plays the protocol thread.
class NodeSendPath {
public:
    NodeSendPath(SeedNode& node, const Receivers& stunServer, const Receivers& peers)
        : m_table(*node.peerTable()), m_stun(*node.stun()), m_admission(*node.rangeAdmission()) {
        StunLink* link = m_stun.getLink();
        StunSvrInfo server;
        server.ip = loopbackIp();
        server.ports = {stunServer.port(0)};
        link->onUpdateAddr({server});
        Clock::time_point t0 = Clock::now();
        while (!link->isSendReady() && secondsSince(t0) < 10) {
            TransThread::instance()->onThreadRun(Utils::getTickCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Every simulated peer punches the node from its receiver's address.
        for (size_t i = 0; i < peers.size(); ++i) {
            PtlPunchNodeReq req;
            req.peerId = kFirstPeerId + i;
            req.dstPeerId = kMyPeerId;
            UdpLink source(nullptr, nullptr);
            source.setRemoteIp(loopbackIp());
            source.setRemotePort(peers.port(i));
            m_table.onPeerPunchReq(req, &source);
        }
    }
    bool ready() const { return m_stun.getLink()->isSendReady(); }
    size_t punched() const { return m_table.punchedCount(); }
    P2PUploader& admission() { return m_admission; }

    // Ends the serving of a load: every peer's leave reaches its worker, and
    // the workers fall asleep with nothing left to serve. A leave dropped at
    // a full inbox is posted again.
    bool endServing(int peers) {
        Clock::time_point t0 = Clock::now();
        while (secondsSince(t0) < 30) {
            for (int p = 0; p < peers; ++p)
                m_admission.onPeerLeaveNet(kFirstPeerId + p);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            bool idle = true;
            for (uint32_t i = 0; i < m_admission.workerCount(); ++i)
                idle = idle && m_admission.worker(i)->isIdle();
            if (idle)
                return true;
        }
        return false;
    }

private:
    NodeMgr& m_table;
    StunMgr& m_stun;
    P2PUploader& m_admission;
};

struct Figures {
    double packetsPerSecond = 0;
    double coresUsed = 0;
    double cpuPerPacketUs = 0;
    double packetsPerCpuSecond = 0;
    uint64_t bytesWritten = 0;  // by the engine, serving only
    uint64_t packets = 0;
};

// The figures of n packets sent in wall seconds on cpu seconds of CPU.
Figures figures(uint64_t n, double wall, double cpu) {
    Figures f;
    f.packets = n;
    f.packetsPerSecond = n / wall;
    f.coresUsed = cpu / wall;
    f.cpuPerPacketUs = n ? cpu * 1e6 / n : 0;
    f.packetsPerCpuSecond = cpu > 0 ? n / cpu : 0;
    return f;
}

// Serves `peers` peers, each asking for `requests` whole-file ranges at once,
// for `seconds`. The peers acknowledge like players: each one every 100 ms,
// every request of it, the peers' moments spread evenly over the 100 ms, so
// the protocol thread (this thread) posts acknowledgements all the time
// rather than in one burst.
// The packets are the workers' own count (flushed once per pass).
Figures serve(NodeSendPath& node, int peers, int requests, double seconds) {
    StatsMgr* stats = StatsMgr::instance();
    const uint64_t sent0 = stats->getPeerStat(PS_UP_UDP_PACKET_TOTAL_SEND);
    Figures f;
    uint64_t bytes0 = stats->getPeerStat(PS_BYTES_SENT);
    {
        P2PUploader& uploader = node.admission();
        double cpu0 = processCpuSec();
        Clock::time_point t0 = Clock::now();
        for (int p = 0; p < peers; ++p) {
            for (int r = 0; r < requests; ++r) {
                PeerRangeReq req;
                req.srcPeerId = kFirstPeerId + p;
                req.m_requestId = 1 + r;
                req.m_resId = kResId;
                req.m_ranges[0] = kFileSize - 1;
                uploader.onPeerRangeReq(req);
            }
        }
        std::vector<uint16_t> window(peers, 0);
        const double periodMs = 100.0;
        uint64_t round = 0;
        int next = 0;  // the next peer to acknowledge in this round
        double wall = 0;
        while ((wall = secondsSince(t0)) < seconds) {
            const double ms = wall * 1000.0;
            // Every peer whose moment in the current round has come.
            while (round * periodMs + next * periodMs / peers <= ms) {
                for (int r = 0; r < requests; ++r) {
                    PeerDataAckMsg ack;
                    ack.peerId = kFirstPeerId + next;
                    ack.requestId = 1 + r;
                    ack.m_pieceInfo.push_back({window[next], 31, 0xffffffffu});
                    uploader.onPeerDataAckMsg(ack);
                }
                window[next] = static_cast<uint16_t>(window[next] + 20);
                if (++next == peers) {
                    next = 0;
                    ++round;
                }
            }
            // Asleep until the next acknowledgement is due, as the protocol
            // thread waits for the next datagram.
            const double dueMs = round * periodMs + next * periodMs / peers;
            std::this_thread::sleep_until(
                t0 + std::chrono::microseconds(static_cast<int64_t>(
                         std::min(dueMs, seconds * 1000.0) * 1000.0)));
        }
        double cpu = processCpuSec() - cpu0;
        f = figures(stats->getPeerStat(PS_UP_UDP_PACKET_TOTAL_SEND) - sent0, wall, cpu);
        if (!node.endServing(peers))
            fprintf(stderr, "the workers did not stop serving\n");
    }
    f.bytesWritten = stats->getPeerStat(PS_BYTES_SENT) - bytes0;
    return f;
}

// The plain loop: one thread, one socket, the same datagram size to the same
// receivers in turn. Flat out (packetsPerSecond 0) or at a pace, in bursts
// every 10 ms. CPU is the loop thread's own.
Figures plain(const Receivers& to, size_t datagram, double packetsPerSecond, double seconds) {
    Figures f;
    std::thread t([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 2 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        std::vector<char> buf(datagram, 'x');
        double cpu0 = threadCpuSec();
        Clock::time_point t0 = Clock::now();
        uint64_t n = 0;
        size_t next = 0;
        double wall = 0;
        while ((wall = secondsSince(t0)) < seconds) {
            if (packetsPerSecond > 0 && n >= wall * packetsPerSecond) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const sockaddr_in& a = to.addr(next);
            next = next + 1 == to.size() ? 0 : next + 1;
            sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
            ++n;
        }
        double cpu = threadCpuSec() - cpu0;
        close(fd);
        f = figures(n, wall, cpu);
    });
    t.join();
    return f;
}

// Plain sendmmsg: the same datagrams to the same receivers in turn, 32 per
// call, flat out on one thread.
Figures plainMmsg(const Receivers& to, size_t datagram, double seconds) {
    Figures f;
    std::thread t([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 2 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        std::vector<char> buf(datagram, 'x');
        const unsigned kBatch = 32;
        std::vector<mmsghdr> msgs(kBatch);
        std::vector<iovec> iov(kBatch);
        double cpu0 = threadCpuSec();
        Clock::time_point t0 = Clock::now();
        uint64_t n = 0;
        size_t next = 0;
        double wall = 0;
        while ((wall = secondsSince(t0)) < seconds) {
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i].iov_base = buf.data();
                iov[i].iov_len = buf.size();
                msgs[i] = mmsghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to.addr(next));
                msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                next = next + 1 == to.size() ? 0 : next + 1;
            }
            int sentNow = sendmmsg(fd, msgs.data(), kBatch, 0);
            if (sentNow > 0)
                n += static_cast<uint64_t>(sentNow);
        }
        double cpu = threadCpuSec() - cpu0;
        close(fd);
        f = figures(n, wall, cpu);
    });
    t.join();
    return f;
}

// CPU microseconds a thread pays per 10 ms sleep and wake-up, with no work
// between: what every worker pass and every acknowledgement's wake-up costs
// on this machine before any packet is handled.
double wakeCostUs() {
    double us = 0;
    std::thread t([&] {
        const int n = 100;
        double cpu0 = threadCpuSec();
        for (int i = 0; i < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        us = (threadCpuSec() - cpu0) * 1e6 / n;
    });
    t.join();
    return us;
}

// The machine is shared: a flat-out figure is the median of short windows.
template <class Run>
Figures medianOf(Run run) {
    std::vector<Figures> runs;
    for (int i = 0; i < 7; ++i)
        runs.push_back(run());
    std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) {
        return a.packetsPerCpuSecond < b.packetsPerCpuSecond;
    });
    return runs[runs.size() / 2];
}

Figures plainFlatOut(const Receivers& to, size_t datagram) {
    return medianOf([&] { return plain(to, datagram, 0, 0.15); });
}

Figures plainMmsgFlatOut(const Receivers& to, size_t datagram) {
    return medianOf([&] { return plainMmsg(to, datagram, 0.15); });
}

struct Case {
    const char* name;
    int peers;
    int requests;
    double target;       // least serving/sendto ratio
    double pacedTarget;  // least serving/sendto at the same pace (paced loads)
};

}  // namespace

int main(int argc, char** argv) {
    // Realistic loads (one range per peer at the paced rate) and saturation
    // (16 ranges per peer: the workers' passes take longer than 10 ms, so
    // they send back to back).
    std::vector<Case> cases = {
        {"16 peers", 16, 1, 0.4, 0.8}, {"256 peers", 256, 1, 0.8, 0.8}, {"saturation", 256, 16, 1.0, 0}};
    double seconds = 4.0;
    bool serveOnly = argc > 1;
    if (argc > 1)
        cases = {{"serve only", std::max(1, atoi(argv[1])), argc > 3 ? std::max(1, atoi(argv[3])) : 1,
                  0, 0}};
    if (argc > 2)
        seconds = std::max(1.0, atof(argv[2]));

    // The settings first: the node's Create step reads them (the number of
    // upload workers, the punched table's limit).
    ConfigMgr::create();
    ServerConfig* config = ConfigMgr::instance()->getServerConfig();
    config->setConfig(ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM, 100000);
    config->setConfig(ServerConfig::KEY_MAX_SERVICE_PEER_NUM, 100000);
    if (const char* workers = getenv("SERVE_BENCH_WORKERS"))
        config->setConfig(ServerConfig::KEY_P2P_SEND_THREAD_NUM, atoi(workers));
    // The node's managers, built by its own Create step (nothing is started:
    // the bench runs the engine and plays the protocol thread itself).
    SeedNode node;
    RuntimeProgram program;
    program.createIdentity = [] {
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(kMyPeerId);
    };
    program.releaseIdentity = [] { SdkInfo::release(); };
    std::unique_ptr<Runtime> runtime(new Runtime(program, node.slots()));
    P2PUploadControler::instance()->setUploadSubstreamNum(65535);
    LoIdentity identity;
    NetServices::setIdentity(&identity);
    if (zelNetMod::NetModStart() != 0) {
        fprintf(stderr, "engine did not start\n");
        return 1;
    }
    TransThread::create();

    char tmpl[] = "/tmp/serve_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    int rc = 0;
    {
        FileLocalMgr& files = *node.fileCache();
        files.init(dir, 2);
        std::string data(65536, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 131);
        for (long long off = 0; off < kFileSize; off += 65536)
            files.writeData(kResId, data.data(), 65536, off, kFileSize, std::string(40, 'a'));

        // One full data packet's frame as it goes on the wire.
        PeerPacketData sample;
        sample.fileName = kResId;
        sample.data.assign(1024, 'x');
        sample.encode();
        size_t datagram = static_cast<size_t>(sample.frameLength());

        int most = 0;
        for (const Case& c : cases)
            most = std::max(most, c.peers);
        Receivers stunServer(1);
        Receivers receivers(most);
        NodeSendPath path(node, stunServer, receivers);
        if (!path.ready() || path.punched() != static_cast<size_t>(most)) {
            fprintf(stderr, "node socket not ready or peers not punched (%zu)\n", path.punched());
            rc = 1;
        }
        printf(
            "datagram %zu bytes, %zu upload workers, the node's own assembly: through the peer "
            "table, the STUN socket and the engine; acknowledgements every 100 ms per request, "
            "spread; %.0f s per figure\n",
            datagram, path.admission().workerCount(), seconds);
        if (!serveOnly && rc == 0)
            printf("a 10 ms sleep and wake-up costs %.1f us CPU on this machine\n", wakeCostUs());
        std::vector<std::string> summary;
        for (const Case& c : cases) {
            if (rc != 0)
                break;
            if (serveOnly) {
                Figures s = serve(path, c.peers, c.requests, seconds);
                printf("%3d peers x %d: serving %.0f packets/s on %.2f cores, %.2f us CPU/packet\n",
                       c.peers, c.requests, s.packetsPerSecond, s.coresUsed, s.cpuPerPacketUs);
                continue;
            }
            Receivers& to = receivers;
            Figures flatBefore = plainFlatOut(to, datagram);
            Figures s = serve(path, c.peers, c.requests, seconds);
            Figures flatAfter = plainFlatOut(to, datagram);
            Figures flat = flatBefore.packetsPerCpuSecond > flatAfter.packetsPerCpuSecond
                               ? flatBefore
                               : flatAfter;
            Figures mmsg = plainMmsgFlatOut(to, datagram);
            Figures paced = plain(to, datagram, s.packetsPerSecond, 2.0);
            double written = s.bytesWritten / static_cast<double>(datagram);
            double ratio =
                flat.packetsPerCpuSecond > 0 ? s.packetsPerCpuSecond / flat.packetsPerCpuSecond : 0;
            double ratioMmsg =
                mmsg.packetsPerCpuSecond > 0 ? s.packetsPerCpuSecond / mmsg.packetsPerCpuSecond : 0;
            printf(
                "%-10s (%d peers x %d ranges): serving %.0f packets/s on %.2f cores, %.2f us "
                "CPU/packet, engine wrote %.0f%% of them\n",
                c.name, c.peers, c.requests, s.packetsPerSecond, s.coresUsed, s.cpuPerPacketUs,
                s.packets ? 100.0 * written / s.packets : 0.0);
            printf(
                "           plain sendto flat out %.2f us CPU/packet (better of %.2f/%.2f), "
                "plain sendmmsg %.2f; sendto at the serving pace %.2f\n",
                flat.cpuPerPacketUs, flatBefore.cpuPerPacketUs, flatAfter.cpuPerPacketUs,
                mmsg.cpuPerPacketUs, paced.cpuPerPacketUs);
            printf(
                "           packets per CPU second: serving/sendto %.2f, serving/sendmmsg %.2f, "
                "serving/paced sendto %.2f\n",
                ratio, ratioMmsg,
                paced.packetsPerCpuSecond > 0 ? s.packetsPerCpuSecond / paced.packetsPerCpuSecond
                                              : 0);
            char line[200];
            snprintf(line, sizeof(line), "%-10s serving/sendto %.2f (target >= %.1f) %s", c.name,
                     ratio, c.target, ratio >= c.target ? "met" : "NOT met");
            summary.push_back(line);
            if (c.requests == 1) {
                // The paced loads against a plain loop that does what the
                // workers do: the same datagrams at the same rate, woken every
                // 10 ms. A wake-up costs what it costs on the machine at hand
                // (a few microseconds on a quiet host, far more on a loaded
                // virtual one); this ratio leaves that cost on both sides.
                const double ratioPaced = paced.packetsPerCpuSecond > 0
                                              ? s.packetsPerCpuSecond / paced.packetsPerCpuSecond
                                              : 0;
                snprintf(line, sizeof(line),
                         "%-10s serving/sendto at the same pace %.2f (target >= %.1f) %s", c.name,
                         ratioPaced, c.pacedTarget, ratioPaced >= c.pacedTarget ? "met" : "NOT met");
                summary.push_back(line);
            }
            if (c.requests > 1) {
                snprintf(line, sizeof(line), "%-10s serving/sendmmsg %.2f (target >= 0.5) %s",
                         c.name, ratioMmsg, ratioMmsg >= 0.5 ? "met" : "NOT met");
                summary.push_back(line);
            }
            if (s.packetsPerSecond <= 0 || s.bytesWritten == 0)
                rc = 1;
        }
        for (const std::string& line : summary)
            printf("%s\n", line.c_str());
    }
    // As in the daemon: the engine stops before the managers go.
    zelNetMod::NetModStop();
    runtime.reset();
    std::filesystem::remove_all(dir);
    NetServices::setIdentity(nullptr);
    return rc;
}
