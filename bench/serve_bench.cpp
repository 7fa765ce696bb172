// The serving path of the node: range admission, four upload workers, packet
// build, cache reads, resend bookkeeping and the send of every data packet
// as one UDP datagram on loopback, for N simulated peers (16 and 256) that
// acknowledge everything they get. In the same run a plain sendto() loop
// sends datagrams of the same size to the same receiver. Prints packets per
// second of both, the process's CPU time per packet of both, and the ratio
// of packets per CPU second (serving / plain). Writes a 16 MiB cache file
// under /tmp and removes it again; takes about half a minute.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_local_mgr.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "protocol/peer_msgs.h"
#include "stats/store/stats_mgr.h"
#include "upload/p2p_uploader.h"
#include "upload/single_p2p_uploader.h"

using namespace zel_ru2d;
using Clock = std::chrono::steady_clock;

namespace {

const long long kFileSize = 16LL << 20;
const char* const kResId = "00112233445566778899aabbccddeeff00112233";
const double kSeconds = 4.0;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A loopback socket that drains whatever arrives, counting datagrams.
class Sink {
public:
    Sink() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 8 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(m_addr);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_addr), &len);
        timeval tv{0, 100000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_thread = std::thread([this] {
            char buf[2048];
            while (!m_stop.load()) {
                if (recv(m_fd, buf, sizeof(buf), 0) > 0)
                    m_count.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ~Sink() {
        m_stop.store(true);
        m_thread.join();
        close(m_fd);
    }
    const sockaddr_in& addr() const { return m_addr; }
    uint64_t count() const { return m_count.load(); }

private:
    int m_fd;
    sockaddr_in m_addr{};
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_count{0};
    std::thread m_thread;
};

struct Figures {
    double packetsPerSecond;
    double cpuPerPacketUs;
    double packetsPerCpuSecond;
};

Figures serve(FileLocalMgr& files, const Sink& sink, int peers) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    std::atomic<uint64_t> sent{0};
    UploadServices services;
    sockaddr_in to = sink.addr();
    services.sendToPeer = [fd, to, &sent](uint64_t, BaseMsg& msg) {
        msg.encode();
        sendto(fd, msg.frame(), static_cast<size_t>(msg.frameLength()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (msg.command() == PeerPacketData::kCommand)
            sent.fetch_add(1, std::memory_order_relaxed);
    };
    services.substreamBudget = [] { return 65535u; };
    Figures f{};
    {
        P2PUploader uploader(&files, services);
        double cpu0 = cpuSeconds();
        Clock::time_point t0 = Clock::now();
        // Every peer asks for the whole file; the peers acknowledge all they
        // got every 100 ms (the protocol thread's part of the path).
        for (int p = 0; p < peers; ++p) {
            PeerRangeReq req;
            req.srcPeerId = 1000 + p;
            req.m_requestId = 1;
            req.m_resId = kResId;
            req.m_ranges[0] = kFileSize - 1;
            uploader.onPeerRangeReq(req);
        }
        uint16_t window = 0;
        while (std::chrono::duration<double>(Clock::now() - t0).count() < kSeconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int p = 0; p < peers; ++p) {
                PeerDataAckMsg ack;
                ack.peerId = 1000 + p;
                ack.requestId = 1;
                ack.m_pieceInfo.push_back({window, 31, 0xffffffffu});
                uploader.onPeerDataAckMsg(ack);
            }
            window = static_cast<uint16_t>(window + 32);
        }
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        uint64_t n = sent.load();
        double cpu = cpuSeconds() - cpu0;
        f.packetsPerSecond = n / wall;
        f.cpuPerPacketUs = n ? cpu * 1e6 / n : 0;
        f.packetsPerCpuSecond = cpu > 0 ? n / cpu : 0;
    }
    close(fd);
    return f;
}

// The same datagram size as a full data packet, sent by a plain loop at the
// same pace (so that the CPU figures compare like with like) and flat out.
Figures plain(const Sink& sink, size_t datagram, double packetsPerSecond) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    std::vector<char> buf(datagram, 'x');
    sockaddr_in to = sink.addr();
    double cpu0 = cpuSeconds();
    Clock::time_point t0 = Clock::now();
    uint64_t n = 0;
    double wall = 0;
    while ((wall = std::chrono::duration<double>(Clock::now() - t0).count()) < kSeconds) {
        if (packetsPerSecond > 0 && n > wall * packetsPerSecond) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ++n;
    }
    double cpu = cpuSeconds() - cpu0;
    close(fd);
    return {n / wall, n ? cpu * 1e6 / n : 0, cpu > 0 ? n / cpu : 0};
}

}  // namespace

int main() {
    ConfigMgr::create();
    SdkInfo::create();
    SdkInfo::instance()->setPeerid(42);
    StatsMgr::create();
    ServerConfig* config = ConfigMgr::instance()->getServerConfig();
    config->setConfig(ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM, 100000);

    char tmpl[] = "/tmp/serve_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    int rc = 0;
    {
        FileLocalMgr files;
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

        Sink sink;
        printf("datagram %zu bytes, 4 upload workers, %.0f s per figure\n", datagram, kSeconds);
        Figures flat = plain(sink, datagram, 0);
        printf("plain sendto flat out: %.0f packets/s, %.2f us CPU/packet\n", flat.packetsPerSecond,
               flat.cpuPerPacketUs);
        for (int peers : {16, 256}) {
            Figures s = serve(files, sink, peers);
            Figures p = plain(sink, datagram, s.packetsPerSecond);
            printf(
                "%3d peers: serving %.0f packets/s, %.2f us CPU/packet | plain loop at that "
                "pace %.2f us CPU/packet | packets per CPU second serving/plain %.2f, "
                "serving/flat-out %.2f\n",
                peers, s.packetsPerSecond, s.cpuPerPacketUs, p.cpuPerPacketUs,
                p.packetsPerCpuSecond > 0 ? s.packetsPerCpuSecond / p.packetsPerCpuSecond : 0,
                flat.packetsPerCpuSecond > 0 ? s.packetsPerCpuSecond / flat.packetsPerCpuSecond
                                             : 0);
            if (s.packetsPerSecond <= 0)
                rc = 1;
        }
    }
    std::filesystem::remove_all(dir);
    StatsMgr::release();
    SdkInfo::release();
    ConfigMgr::release();
    return rc;
}
