// The serving path of the node, end to end in one process, as the daemon runs
// it: seednode's slot table builds the managers in its Create step (the
// upload workers' sources as in the daemon), the network thread and the
// protocol thread run as in the daemon, and the node's one UDP socket (the
// STUN socket) is the only way in and out. Simulated players are plain
// loopback sockets on a thread of their own: each punches the node (4401),
// asks for a range (4409), reads the answer (4410) and then acknowledges
// every 100 ms what the node sent it (4408), their moments spread over the
// period, and leaves (4412) at the end. So every acknowledgement is a datagram
// the network thread receives and the protocol thread decodes, checks (a
// punched peer) and hands to the peer's upload worker. Admission runs at its
// defaults (at most 100 substreams in all and 500 punched peers) but for the
// substream budget: the daemon starts it at 30, and here a push of the budget
// key raises it to those 100, so of 256 players 100 are served and the rest
// refused and counted. The daemon's controller would pull a pushed budget back
// under its cap (50 by default) at its next increase; its timer does not run
// here, so the 100 hold for the whole run.
// The served files are many, four times the block cache in all, and players
// start at different offsets of them, so the cache misses as in the daemon;
// the share of served packets that missed it is printed.
//
// The node's CPU is the process's less the players' thread. Anchors in the
// same run send datagrams of the same size to the same sockets from one
// thread: plain sendto, and sendmmsg of 32 datagrams a call the way the
// upload workers write (a player's datagrams of a pass in a row), without and
// with UDP segmentation (a player's datagrams in a row as one message), flat
// out and at the serving pace in 10 ms bursts. The node's ratios (packets per
// CPU second, node / anchor) are judged against the anchor that writes the
// way the node's socket does (segmented where the kernel segments).
//
// The players read their sockets only for the range answers: after that
// nobody reads them, so each one drops the node's datagrams at its full
// queue, as it drops the anchors' (neither side pays for waking a reader).
// The engine's own count of bytes written shows that the datagrams did leave
// the node's socket.
//
// Writes 16 MiB of cache files under /tmp and removes them again; takes about
// half a minute. "serve_bench 256 10 [ranges]" serves only, for a profiler;
// SERVE_BENCH_WORKERS=n runs n upload workers instead of four;
// SERVE_BENCH_SEGMENT=0 keeps the node's socket from segmenting.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "cache/file_local_cache_mgr.h"
#include "cache/file_local_mgr.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "core/runtime.h"
#include "core/server_config.h"
#include "core/trans_thread.h"
#include "net/net_mod.h"
#include "net/net_send_batch.h"
#include "net/net_services.h"
#include "net/udp_link.h"
#include "node_slots.h"
#include "on_protocol_thread.h"
#include "protocol/node/peer_msgs.h"
#include "stats/store/stats_mgr.h"
#include "thread_figures.h"
#include "upload/node_mgr.h"
#include "upload/p2p_uploader.h"
#include "upload/single_p2p_uploader.h"

using namespace zel_ru2d;
using Clock = std::chrono::steady_clock;

namespace {

const uint64_t kMyPeerId = 42;
const uint64_t kFirstPeerId = 1000;
const uint32_t kTaskId = 1;
// A served substream's pace: two new packets every 10 ms pass.
const double kPacketsPerSubstreamSecond = 200;
// Players start at one of this many blocks of their file (and a few packets in).
const long long kStartBlocks = 4;
const long long kBlockSize = FileLocalCacheMgr::kDefaultBlockSize;
const double kAckPeriodMs = 100;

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

struct LoIdentity : INodeIdentity {
    std::string getWanIfName() override { return "lo"; }
};

// The served files: `count` files of `size` bytes each.
struct Library {
    long long size = 0;
    std::vector<std::string> ids;
    const std::string& id(size_t i) const { return ids[i % ids.size()]; }
};

// One simulated player per socket. The sockets are never read but for the
// node's answers to a range request; their small queues drop the rest.
class Players {
public:
    explicit Players(int n) {
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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
    ~Players() {
        for (int fd : m_fds)
            close(fd);
    }
    const sockaddr_in& addr(size_t i) const { return m_addrs[i]; }
    uint16_t port(size_t i) const { return ntohs(m_addrs[i].sin_port); }
    uint64_t peerId(size_t i) const { return kFirstPeerId + i; }

    void setNode(uint16_t port) {
        m_node = sockaddr_in{};
        m_node.sin_family = AF_INET;
        m_node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_node.sin_port = htons(port);
    }
    // Player i sends the message to the node from its own socket.
    void send(size_t i, BaseMsg& msg) {
        msg.encode();
        sendto(m_fds[i], msg.frame(), static_cast<size_t>(msg.frameLength()), 0,
               reinterpret_cast<const sockaddr*>(&m_node), sizeof(m_node));
    }
    void punch(size_t i) {
        PtlPunchNodeReq req;
        req.peerId = peerId(i);
        req.localIp = loopbackIp();
        req.localPort = port(i);
        req.natIp = loopbackIp();
        req.natPort = port(i);
        req.dstPeerId = kMyPeerId;
        send(i, req);
    }
    void leave(size_t i) {
        PeerLeaveNetwork msg;
        msg.peerId = peerId(i);
        msg.reason = PeerLeaveNetwork::kLeaveNet;
        send(i, msg);
    }
    // Empties player i's queue; calls onAnswer for every range answer in it.
    template <class F>
    void drain(size_t i, F onAnswer) {
        unsigned char buf[2048];
        for (;;) {
            ssize_t n = recv(m_fds[i], buf, sizeof(buf), 0);
            if (n < 0)
                return;
            PeerRangeRsp rsp;
            if (rsp.decode(buf, static_cast<int>(n)) == 0)
                onAnswer(rsp);
        }
    }

private:
    std::vector<int> m_fds;
    std::vector<sockaddr_in> m_addrs;
    sockaddr_in m_node{};
};

// CPU nanoseconds of the process's threads so far, and the times each went
// to sleep (its voluntary context switches: every one is a wake-up later),
// summed by kind: the network thread, the protocol thread, the upload
// workers (by the names the node gives them).
struct ThreadCpu {
    double network = 0, protocol = 0, workers = 0;
    double networkWakes = 0, protocolWakes = 0, workerWakes = 0;
    static ThreadCpu now() {
        ThreadCpu t;
        for (const auto& e : bench::threadFiguresByName()) {
            const std::string& n = e.first;
            const double ns = e.second.cpuNs;
            const double wakes = static_cast<double>(e.second.sleeps);
            if (n.rfind("netmod", 0) == 0) {
                t.network += ns;
                t.networkWakes += wakes;
            } else if (n.rfind("transThread", 0) == 0) {
                t.protocol += ns;
                t.protocolWakes += wakes;
            } else if (n.rfind("SigP2PUper", 0) == 0) {
                t.workers += ns;
                t.workerWakes += wakes;
            }
        }
        return t;
    }
};

struct Figures {
    double packetsPerSecond = 0;
    double coresUsed = 0;
    double cpuPerPacketUs = 0;
    double packetsPerCpuSecond = 0;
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

struct Served {
    Figures node;             // the node's threads only
    double playersCpuUs = 0;  // the players' thread, per packet
    ThreadCpu perPacketUs;    // the node's threads, per packet
    ThreadCpu perSecond;      // the node's threads' wake-ups, per second
    uint64_t bytesWritten = 0;
    uint32_t punched = 0;
    uint32_t admitted = 0;
    uint32_t refused = 0;    // no capacity (the substream limit)
    uint32_t otherwise = 0;  // refused for another reason or not answered
    uint64_t acks = 0;
    uint64_t misses = 0;
    uint64_t lookups = 0;
    uint64_t resent = 0;
    uint64_t blockLookups = 0;  // the block cache's table look-ups
    // The workers' send passes that sent anything: their count, mean and
    // longest wall time, and the substreams one went over on average.
    uint64_t passes = 0;
    double passMeanUs = 0;
    uint64_t passMaxUs = 0;
    double passSubstreams = 0;
    std::vector<sockaddr_in> servedAddrs;  // one per served player
};

// The node: its managers as the Create step built them, its network thread
// and its protocol thread running, its socket open on loopback.
class Node {
public:
    explicit Node(SeedNode& node) : m_node(node) {}

    // Opens the node's socket towards a STUN server at serverPort (a bench
    // socket that never answers: the socket only needs a server to open).
    bool open(uint16_t serverPort) {
        StunLink* link = m_node.stun()->getLink();
        StunSvrInfo server;
        server.ip = loopbackIp();
        server.ports = {serverPort};
        TransThread::instance()->post([link, server] { link->onUpdateAddr({server}); });
        Clock::time_point t0 = Clock::now();
        while (!link->isSendReady() && secondsSince(t0) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return link->isSendReady();
    }
    uint16_t port() const { return m_node.stun()->getLink()->getUdpLink()->getLocalPort(); }
    size_t punched() {
        NodeMgr* table = m_node.peerTable();
        return bench::onProtocolThread<size_t>([table] { return table->punchedCount(); });
    }
    P2PUploader& admission() { return *m_node.rangeAdmission(); }
    FileLocalCacheMgr& blockCache() { return *m_node.fileCache()->getCacheMgr(); }
    uint64_t lookups() const { return m_node.peerTable()->sendLookups(); }
    SingleP2PUploader::PassTimes passTimes() {
        SingleP2PUploader::PassTimes sum;
        for (uint32_t i = 0; i < admission().workerCount(); ++i) {
            const SingleP2PUploader::PassTimes t = admission().worker(i)->passTimes();
            sum.passes += t.passes;
            sum.totalUs += t.totalUs;
            sum.substreams += t.substreams;
            sum.maxUs = std::max(sum.maxUs, t.maxUs);
        }
        return sum;
    }
    bool workersIdle() {
        for (uint32_t i = 0; i < admission().workerCount(); ++i)
            if (!admission().worker(i)->isIdle())
                return false;
        return true;
    }

private:
    SeedNode& m_node;
};

// Waits until cond holds, up to `seconds`.
template <class C>
bool waitFor(C cond, double seconds) {
    Clock::time_point t0 = Clock::now();
    while (!cond()) {
        if (secondsSince(t0) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// `peers` players punch the node, each asks for `requests` ranges of the
// library's files (at different files and offsets) and then acknowledges
// like a player for `seconds`; then every player leaves. The node's CPU is
// the process's less the players' thread over the serving.
Served serve(Node& node,
             Players& players,
             const Library& lib,
             int peers,
             int requests,
             double seconds) {
    Served out;
    for (int p = 0; p < peers; ++p)
        players.punch(p);
    waitFor([&] { return node.punched() >= static_cast<size_t>(peers); }, 10);
    out.punched = static_cast<uint32_t>(node.punched());
    for (int p = 0; p < peers; ++p)
        players.drain(p, [](const PeerRangeRsp&) {});

    StatsMgr* stats = StatsMgr::instance();
    const uint64_t sent0 = stats->getPeerStat(PS_UP_UDP_PACKET_TOTAL_SEND);
    const uint64_t resent0 = stats->getPeerStat(PS_UP_UDP_PACKET_RESEND);
    const uint64_t bytes0 = stats->getPeerStat(PS_BYTES_SENT);
    const uint64_t misses0 = node.blockCache().getMissCount();
    const uint64_t lookups0 = node.lookups();
    const uint32_t blockLookups0 = node.blockCache().getLookupCount();
    const SingleP2PUploader::PassTimes passes0 = node.passTimes();
    // Per player and request: 1 served, 2 refused for capacity, 3 otherwise.
    std::vector<std::vector<int>> state(peers, std::vector<int>(requests, 0));
    double playersCpu = 0;
    double wall = 0;
    const double cpu0 = processCpuSec();
    const ThreadCpu threads0 = ThreadCpu::now();
    std::thread t([&] {
        const double myCpu0 = threadCpuSec();
        Clock::time_point t0 = Clock::now();
        for (int p = 0; p < peers; ++p) {
            for (int r = 0; r < requests; ++r) {
                const long long g = static_cast<long long>(p) * requests + r;
                const long long files = static_cast<long long>(lib.ids.size());
                PeerRangeReq req;
                req.srcPeerId = players.peerId(p);
                req.m_requestId = 1 + r;
                req.m_taskId = kTaskId;
                req.m_resId = lib.id(static_cast<size_t>(g));
                const long long start = (g / files) % kStartBlocks * kBlockSize + g % 7 * 1024;
                req.m_ranges[start] = lib.size - 1;
                req.m_filename = "bench.mp4";
                players.send(p, req);
            }
        }
        std::vector<std::vector<uint16_t>> window(peers, std::vector<uint16_t>(requests, 0));
        uint64_t round = 1;  // the answers come within the first period
        int next = 0;
        while ((wall = secondsSince(t0)) < seconds) {
            const double ms = wall * 1000.0;
            while (round * kAckPeriodMs + next * kAckPeriodMs / peers <= ms) {
                if (round == 1) {
                    players.drain(next, [&](const PeerRangeRsp& rsp) {
                        if (rsp.requestId >= 1 && rsp.requestId <= static_cast<uint32_t>(requests))
                            state[next][rsp.requestId - 1] =
                                rsp.result == PeerRangeRsp::kAccepted     ? 1
                                : rsp.result == PeerRangeRsp::kNoCapacity ? 2
                                                                          : 3;
                    });
                }
                for (int r = 0; r < requests; ++r) {
                    if (state[next][r] != 1)
                        continue;
                    // Every packet of the last period came.
                    PeerDataAckMsg ack;
                    ack.peerId = players.peerId(next);
                    ack.taskId = kTaskId;
                    ack.requestId = 1 + r;
                    ack.fileName = lib.id(static_cast<size_t>(next) * requests + r);
                    ack.m_pieceInfo.push_back({window[next][r], 19, 0xFFFFFu});
                    players.send(next, ack);
                    window[next][r] = static_cast<uint16_t>(window[next][r] + 20);
                    ++out.acks;
                }
                if (++next == peers) {
                    next = 0;
                    ++round;
                }
            }
            const double dueMs = round * kAckPeriodMs + next * kAckPeriodMs / peers;
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(
                                                   std::min(dueMs, seconds * 1000.0) * 1000.0)));
        }
        playersCpu = threadCpuSec() - myCpu0;
    });
    t.join();
    const double cpu = processCpuSec() - cpu0 - playersCpu;
    const ThreadCpu threads1 = ThreadCpu::now();
    const uint64_t packets = stats->getPeerStat(PS_UP_UDP_PACKET_TOTAL_SEND) - sent0;
    out.node = figures(packets, wall, cpu);
    out.playersCpuUs = packets ? playersCpu * 1e6 / packets : 0;
    if (packets) {
        out.perPacketUs.network = (threads1.network - threads0.network) / 1e3 / packets;
        out.perPacketUs.protocol = (threads1.protocol - threads0.protocol) / 1e3 / packets;
        out.perPacketUs.workers = (threads1.workers - threads0.workers) / 1e3 / packets;
    }
    if (wall > 0) {
        out.perSecond.networkWakes = (threads1.networkWakes - threads0.networkWakes) / wall;
        out.perSecond.protocolWakes = (threads1.protocolWakes - threads0.protocolWakes) / wall;
        out.perSecond.workerWakes = (threads1.workerWakes - threads0.workerWakes) / wall;
    }
    out.misses = node.blockCache().getMissCount() - misses0;
    out.resent = stats->getPeerStat(PS_UP_UDP_PACKET_RESEND) - resent0;
    out.lookups = node.lookups() - lookups0;
    out.blockLookups = static_cast<uint32_t>(node.blockCache().getLookupCount() - blockLookups0);
    const SingleP2PUploader::PassTimes passes1 = node.passTimes();
    out.passes = passes1.passes - passes0.passes;
    if (out.passes > 0) {
        out.passMeanUs = static_cast<double>(passes1.totalUs - passes0.totalUs) / out.passes;
        out.passSubstreams =
            static_cast<double>(passes1.substreams - passes0.substreams) / out.passes;
    }
    out.passMaxUs = passes1.maxUs;
    for (int p = 0; p < peers; ++p) {
        bool served = false;
        for (int r = 0; r < requests; ++r) {
            out.admitted += state[p][r] == 1;
            out.refused += state[p][r] == 2;
            out.otherwise += state[p][r] == 0 || state[p][r] == 3;
            served = served || state[p][r] == 1;
        }
        if (served)
            out.servedAddrs.push_back(players.addr(p));
    }
    // Every player leaves; the workers fall asleep with nothing left to
    // serve. A leave lost on the way is sent again.
    bool gone = waitFor(
        [&] {
            for (int p = 0; p < peers; ++p)
                players.leave(p);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return node.workersIdle() && node.punched() == 0;
        },
        30);
    if (!gone)
        fprintf(stderr, "the players did not leave the node\n");
    out.bytesWritten = stats->getPeerStat(PS_BYTES_SENT) - bytes0;
    return out;
}

// How an anchor writes.
enum class Way { Sendto, Mmsg, Segmented };

const char* wayName(Way w) {
    return w == Way::Sendto ? "sendto" : w == Way::Mmsg ? "sendmmsg" : "sendmmsg segmented";
}

// An anchor: one thread, one socket, datagrams of the node's size to the
// served players in turn, `run` in a row to each (a player's datagrams of a
// pass), 32 datagrams a sendmmsg call; segmented, a player's run is one
// message the kernel cuts. Flat out (pace 0) or at `pace` packets a second
// in bursts every 10 ms. CPU is the thread's own.
Figures anchor(const std::vector<sockaddr_in>& to,
               size_t datagram,
               uint32_t run,
               Way way,
               double pace,
               double seconds) {
    Figures f;
    std::thread t([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 2 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        std::vector<char> buf(datagram * run, 'x');
        const uint32_t kBatch = 32;
        std::vector<mmsghdr> msgs(kBatch);
        std::vector<iovec> iov(kBatch);
        std::vector<char> ctl(kBatch * CMSG_SPACE(sizeof(uint16_t)));
        const uint16_t segment = static_cast<uint16_t>(datagram);
        double cpu0 = threadCpuSec();
        Clock::time_point t0 = Clock::now();
        uint64_t n = 0;
        size_t next = 0;
        uint32_t inRun = 0;
        double wall = 0;
        while ((wall = secondsSince(t0)) < seconds) {
            if (pace > 0 && n >= wall * pace) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (way == Way::Sendto) {
                sendto(fd, buf.data(), datagram, 0, reinterpret_cast<const sockaddr*>(&to[next]),
                       sizeof(sockaddr_in));
                ++n;
                if (++inRun == run) {
                    inRun = 0;
                    next = next + 1 == to.size() ? 0 : next + 1;
                }
                continue;
            }
            uint32_t m = 0;
            uint32_t datagrams = 0;
            while (datagrams < kBatch) {
                const uint32_t k = way == Way::Segmented ? std::min(run, kBatch - datagrams) : 1;
                msgs[m] = mmsghdr{};
                iov[m].iov_base = buf.data();
                iov[m].iov_len = datagram * k;
                msgs[m].msg_hdr.msg_iov = &iov[m];
                msgs[m].msg_hdr.msg_iovlen = 1;
                msgs[m].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to[next]);
                msgs[m].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                if (k > 1) {
                    char* c = &ctl[m * CMSG_SPACE(sizeof(uint16_t))];
                    msgs[m].msg_hdr.msg_control = c;
                    msgs[m].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
                    cmsghdr* cm = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
                    cm->cmsg_level = IPPROTO_UDP;
                    cm->cmsg_type = zelNetMod::NetSendBatch::kUdpSegment;
                    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
                }
                datagrams += k;
                inRun += k;
                if (inRun >= run) {
                    inRun = 0;
                    next = next + 1 == to.size() ? 0 : next + 1;
                }
                ++m;
            }
            int sentNow = sendmmsg(fd, msgs.data(), m, 0);
            for (int i = 0; i < sentNow; ++i)
                n += iov[i].iov_len / datagram;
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
Figures flatOut(const std::vector<sockaddr_in>& to, size_t datagram, uint32_t run, Way way) {
    std::vector<Figures> runs;
    for (int i = 0; i < 7; ++i)
        runs.push_back(anchor(to, datagram, run, way, 0, 0.15));
    std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) {
        return a.packetsPerCpuSecond < b.packetsPerCpuSecond;
    });
    return runs[runs.size() / 2];
}

double ratio(const Figures& node, const Figures& anchor) {
    return anchor.packetsPerCpuSecond > 0 ? node.packetsPerCpuSecond / anchor.packetsPerCpuSecond
                                          : 0;
}

struct Case {
    const char* name;
    int peers;
    int requests;
    double target;       // least node/anchor flat out (0: not judged)
    double pacedTarget;  // least node/anchor at the same pace
};

// The library: files of `size` bytes, four times the block cache in all.
Library writeLibrary(FileLocalMgr& files, long long cacheBytes, double seconds) {
    Library lib;
    // Long enough that no range ends within the run.
    const long long need =
        static_cast<long long>(seconds * kPacketsPerSubstreamSecond * 1.25 + kStartBlocks * 32) *
        1024;
    lib.size = (need + 65535) / 65536 * 65536;
    const long long count = std::max(4LL, (4 * cacheBytes + lib.size - 1) / lib.size);
    std::string data(65536, '\0');
    for (long long f = 0; f < count; ++f) {
        char id[64];
        snprintf(id, sizeof(id), "%08llx%032d", f + 0xbe000000LL, 0);
        lib.ids.push_back(id);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 131 + f);
        for (long long off = 0; off < lib.size; off += 65536)
            files.writeData(id, data.data(), 65536, off, lib.size, std::string(40, 'a'));
    }
    return lib;
}

}  // namespace

int main(int argc, char** argv) {
    // Players acknowledging every 100 ms, at the admission defaults.
    std::vector<Case> cases = {{"16 peers", 16, 1, 0, 0.8}, {"256 peers", 256, 1, 0.8, 0.8}};
    double seconds = 4.0;
    const bool serveOnly = argc > 1;
    if (argc > 1)
        cases = {{"serve only", std::max(1, atoi(argv[1])),
                  argc > 3 ? std::max(1, atoi(argv[3])) : 1, 0, 0}};
    if (argc > 2)
        seconds = std::max(1.0, atof(argv[2]));
    if (const char* segment = getenv("SERVE_BENCH_SEGMENT"))
        zelNetMod::NetSendBatch::allowSegmentation(atoi(segment) != 0);

    ConfigMgr::create();
    ServerConfig* config = ConfigMgr::instance()->getServerConfig();
    if (const char* workers = getenv("SERVE_BENCH_WORKERS"))
        config->setConfig(ServerConfig::KEY_P2P_SEND_THREAD_NUM, atoi(workers));
    // The node's managers, built by its own Create step.
    SeedNode seed;
    RuntimeProgram program;
    program.createIdentity = [] {
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(kMyPeerId);
    };
    program.releaseIdentity = [] { SdkInfo::release(); };
    std::unique_ptr<Runtime> runtime(new Runtime(program, seed.slots()));
    // The substream budget at the node-wide limit, pushed as a server pushes
    // the budget key (the controller, its listener, starts it at 30).
    const uint32_t maxTotal =
        config->getValue(ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM);
    config->setConfig(ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM, maxTotal);
    LoIdentity identity;
    NetServices::setIdentity(&identity);
    if (zelNetMod::NetModStart() != 0) {
        fprintf(stderr, "engine did not start\n");
        return 1;
    }
    // The protocol thread, running as in the daemon but without the
    // runtime's timer hooks (no owner): the peer table's pings and silence
    // checks, the cache's and statistics' seconds and the budget controller's
    // decisions do not run, so the substream budget stays at the pushed 100.
    TransThread::create();
    TransThread::instance()->startThread();

    char tmpl[] = "/tmp/serve_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    int rc = 0;
    {
        FileLocalMgr& files = *seed.fileCache();
        files.init(dir, 2);
        Node node(seed);
        const long long cacheBytes = node.blockCache().getCapacity() * kBlockSize;
        Library lib = writeLibrary(files, cacheBytes, seconds);

        // One full data packet's frame as it goes on the wire.
        PeerPacketData sample;
        sample.fileName = lib.ids[0];
        sample.data.assign(1024, 'x');
        sample.encode();
        const size_t datagram = static_cast<size_t>(sample.frameLength());

        int most = 0;
        for (const Case& c : cases)
            most = std::max(most, c.peers);
        Players players(most);
        Players stunServer(1);
        if (!node.open(stunServer.port(0))) {
            fprintf(stderr, "the node's socket did not open\n");
            rc = 1;
        }
        players.setNode(node.port());
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        const bool segments = zelNetMod::NetSendBatch::segmentationOn(probe);
        close(probe);
        const Way nodeWay = segments ? Way::Segmented : Way::Mmsg;
        printf(
            "datagram %zu bytes, %zu upload workers; admission at %u substreams, %u peers; "
            "%zu files of %lld KiB (%lld KiB, %.1fx the %lld KiB block cache); the node's socket "
            "writes %s; %.0f s per figure\n",
            datagram, node.admission().workerCount(), maxTotal,
            config->getValue(ServerConfig::KEY_MAX_SERVICE_PEER_NUM), lib.ids.size(),
            lib.size / 1024, lib.size * static_cast<long long>(lib.ids.size()) / 1024,
            static_cast<double>(lib.size) * lib.ids.size() / cacheBytes, cacheBytes / 1024,
            segments ? "segmented" : "unsegmented", seconds);
        if (!serveOnly && rc == 0)
            printf("a 10 ms sleep and wake-up costs %.1f us CPU on this machine\n", wakeCostUs());
        std::vector<std::string> summary;
        for (const Case& c : cases) {
            if (rc != 0)
                break;
            Served s = serve(node, players, lib, c.peers, c.requests, seconds);
            const Figures& n = s.node;
            printf(
                "%-10s (%d players x %d ranges): %u punched, %u ranges served, %u refused for "
                "capacity, %u otherwise; %.0f acks/s, %.1f%% of packets resent\n",
                c.name, c.peers, c.requests, s.punched, s.admitted, s.refused, s.otherwise,
                s.acks / seconds, n.packets ? 100.0 * s.resent / n.packets : 0.0);
            printf(
                "           node %.0f packets/s on %.2f cores, %.2f us CPU/packet (players %.2f); "
                "engine wrote %.0f%%; block cache misses %.1f%% of packets; %.2f peer-table "
                "look-ups/packet\n",
                n.packetsPerSecond, n.coresUsed, n.cpuPerPacketUs, s.playersCpuUs,
                n.packets ? 100.0 * s.bytesWritten / datagram / n.packets : 0.0,
                n.packets ? 100.0 * s.misses / n.packets : 0.0,
                n.packets ? static_cast<double>(s.lookups) / n.packets : 0.0);
            printf(
                "           node CPU/packet by thread: upload workers %.2f us, network thread "
                "%.2f, "
                "protocol thread %.2f\n",
                s.perPacketUs.workers, s.perPacketUs.network, s.perPacketUs.protocol);
            printf(
                "           send passes %.0f/s over %.1f substreams each: %.0f us on average "
                "(longest of the run %llu us); %.3f block-cache look-ups/packet\n",
                s.passes / seconds, s.passSubstreams, s.passMeanUs,
                static_cast<unsigned long long>(s.passMaxUs),
                n.packets ? static_cast<double>(s.blockLookups) / n.packets : 0.0);
            printf(
                "           node wake-ups/s by thread: upload workers %.0f, network thread %.0f, "
                "protocol thread %.0f; network and protocol thread CPU per acknowledgement "
                "%.1f us\n",
                s.perSecond.workerWakes, s.perSecond.networkWakes, s.perSecond.protocolWakes,
                s.acks ? (s.perPacketUs.network + s.perPacketUs.protocol) * n.packets / s.acks
                       : 0.0);
            if (s.servedAddrs.empty() || n.packets == 0 || s.bytesWritten == 0) {
                rc = 1;
                break;
            }
            if (serveOnly)
                continue;
            const uint32_t run = 2 * static_cast<uint32_t>(c.requests);
            const std::vector<sockaddr_in>& to = s.servedAddrs;
            Figures flat[3];
            Figures paced[3];
            for (Way w : {Way::Sendto, Way::Mmsg, Way::Segmented}) {
                if (w == Way::Segmented && !segments)
                    continue;
                const int i = static_cast<int>(w);
                flat[i] = flatOut(to, datagram, run, w);
                paced[i] = anchor(to, datagram, run, w, n.packetsPerSecond, 1.5);
                printf(
                    "           anchor %-18s flat out %.2f us CPU/packet, at the node's pace "
                    "%.2f: node/anchor %.2f and %.2f\n",
                    wayName(w), flat[i].cpuPerPacketUs, paced[i].cpuPerPacketUs, ratio(n, flat[i]),
                    ratio(n, paced[i]));
            }
            // Judged against the anchor that writes as the node's socket does.
            const int j = static_cast<int>(nodeWay);
            char line[200];
            if (c.target > 0) {
                const double r = ratio(n, flat[j]);
                snprintf(line, sizeof(line), "%-10s node/%s flat out %.2f (target >= %.1f) %s",
                         c.name, wayName(nodeWay), r, c.target, r >= c.target ? "met" : "NOT met");
                summary.push_back(line);
            }
            const double rp = ratio(n, paced[j]);
            snprintf(line, sizeof(line), "%-10s node/%s at the same pace %.2f (target >= %.1f) %s",
                     c.name, wayName(nodeWay), rp, c.pacedTarget,
                     rp >= c.pacedTarget ? "met" : "NOT met");
            summary.push_back(line);
        }
        for (const std::string& line : summary)
            printf("%s\n", line.c_str());
    }
    // As in the daemon: the protocol thread, then the engine, before the
    // managers go.
    TransThread::instance()->stopThread();
    zelNetMod::NetModStop();
    runtime.reset();
    std::filesystem::remove_all(dir);
    NetServices::setIdentity(nullptr);
    return rc;
}
