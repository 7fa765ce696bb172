// The charge-log upload's whole path against a plain loop, on loopback.
//
// Path: the billing manager and its file tasks driven cycle by cycle (not by
// the 2 s timer) from a thread that stands in for the billing thread, with
// the real link, engine and protocol thread, against a log server in this
// process that answers at once: file reads, the cut at the last line break,
// request building, link sends, reply cutting and parsing, and the
// task-status array once per cycle. A cycle starts as soon as every reply of
// the last one was handed back (the stand-in of the billing thread handles
// them as the next cycle's first step would).
// Plain loop: the same files read in 10,240-byte pieces cut at the last line
// break and written to a loopback TCP socket that a thread drains.
// Lockstep: the plain loop with one piece in flight per file (each round one
// piece of every file, then one small answer for each), the bound that one
// request outstanding per file sets to any path.
//
// For 1, 16 and 256 files (16 MiB of 100-byte lines in all) it prints MB/s
// and CPU time per MiB (the far ends' threads included), the path's rate
// against the plain loop's and the lockstep loop's, the most packages one
// task held (the limit is five, beside the one shared 512 KiB buffer), and
// the longest the protocol thread spent handing a reply to the manager (it
// never waits for the billing thread's cycle, file reads included).
//
//   build/release/bench/billing_upload_bench [MiB [files]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/billing/billing_test_server.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"

namespace fs = std::filesystem;
using namespace zel_ru2d;

namespace {

// How long the stand-in of the billing thread sleeps between looks at the
// outstanding requests (with a timer slack of 1 us, see main).
constexpr useconds_t kPollUs = 20;

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    size_t maxPackages = 0;
    double longestHandOverUs = 0;
};

double cpuNow() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The wall and CPU time from its making to done().
class Stopwatch {
public:
    void done(Figures& f) const {
        f.seconds = wallNow() - m_wall0;
        f.cpuSeconds = cpuNow() - m_cpu0;
    }

private:
    double m_wall0 = wallNow();
    double m_cpu0 = cpuNow();
};

// The far end of a plain loop: a loopback listener whose one connection a
// thread hands to `serve` and then closes.
class OneConnectionServer {
public:
    explicit OneConnectionServer(std::function<void(int)> serve) {
        m_listener = support::listenTcp(0, 1);
        m_addr = support::loopbackAddr(support::boundPort(m_listener));
        m_thread = std::thread([this, serve] {
            int fd = accept(m_listener, nullptr, nullptr);
            serve(fd);
            close(fd);
        });
    }
    ~OneConnectionServer() {
        join();
        close(m_listener);
    }
    // A socket connected to it, without Nagle when asked (as the engine's links).
    int connectClient(bool noDelay) const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        if (noDelay) {
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        connect(fd, reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr));
        return fd;
    }
    // Waits until the connection is over (the client closed its end).
    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    int m_listener = -1;
    sockaddr_in m_addr = {};
    std::thread m_thread;
};

// Reads up to `cap` bytes of fd at offset into buf: how many of them end at
// the last line break, 0 when there is none (or nothing more to read).
size_t readCut(int fd, char* buf, size_t cap, off_t offset) {
    ssize_t got = pread(fd, buf, cap, offset);
    const char* cut = got > 0 ? static_cast<const char*>(memrchr(buf, '\n', got)) : nullptr;
    return cut == nullptr ? 0 : static_cast<size_t>(cut - buf + 1);
}

// Writes all of n bytes; false when the socket fails.
bool writeAll(int fd, const char* data, size_t n) {
    for (size_t sent = 0; sent < n;) {
        ssize_t w = write(fd, data + sent, n - sent);
        if (w <= 0) {
            return false;
        }
        sent += static_cast<size_t>(w);
    }
    return true;
}

std::string fileName(int i) {
    char text[32];
    // Distinct valid names: the date digits need not be a real date.
    snprintf(text, sizeof(text), "dizu_charging_%08d.log", 20240000 + i);
    return text;
}

void makeFiles(const std::string& dir, int files, size_t total) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    size_t each = total / static_cast<size_t>(files);
    std::string line(99, 'c');
    line += "\n";
    for (int i = 0; i < files; ++i) {
        std::ofstream out(dir + "/" + fileName(i), std::ios::binary);
        for (size_t n = 0; n + line.size() <= each; n += line.size()) {
            out << line;
        }
    }
}

size_t bytesIn(const std::string& dir) {
    size_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        total += static_cast<size_t>(entry.file_size());
    }
    return total;
}

Figures runPath(const std::string& dir, int files) {
    // The link lives on the protocol thread as in the program; this thread
    // stands in for the billing thread.
    support::ProtocolThreadLab lab(true);
    billing_test::LogServer server(billing_test::LogServer::Keep::SizesOnly);
    BillingLogUploadMgr::Setup setup;
    setup.billingLogPath = dir;
    setup.mac = [] { return std::string("02:00:00:00:00:01"); };
    setup.host = "127.0.0.1";
    setup.port = server.port();
    setup.startPauseMs = 0;
    setup.resolver.resolve = [&lab](const std::string& host, IDnsResolveCallBack* cb) {
        lab.dns->addTaskHosts(host, cb);
    };
    setup.resolver.withdraw = [&lab](IDnsResolveCallBack* cb) { lab.dns->removeHandler(cb); };
    setup.postToLinkThread = [&lab](std::function<void()> fn) { lab.post(std::move(fn)); };
    setup.runOnLinkThread = [&lab](const std::function<void()>& fn) { lab.runPosted(fn); };
    BillingLogUploadMgr mgr(std::move(setup));
    // It runs the cycle as the 2 s timer would, and starts the next one as
    // soon as every reply of the last one was handed back (handling them in
    // short sleeps, as the next cycle's first step would).
    auto cycle = [&] {
        mgr.runCycle(Utils::getTickCount());
        std::string status;
        mgr.getFileTaskStat(status);
        const double deadline = wallNow() + 5;
        for (;;) {
            mgr.handleReplies();
            if (mgr.outstandingRequests() == 0 || wallNow() >= deadline) {
                break;
            }
            usleep(kPollUs);
        }
    };
    // A heartbeat without its reply is sent again a minute later: wait that out.
    bool open = false;
    for (const double until = wallNow() + 90; !open && wallNow() < until;) {
        cycle();
        open = mgr.heartbeatOk() && mgr.watching();
    }
    if (!open) {
        size_t heartbeats = server.requests("20000").size();
        fprintf(stderr, "the gate did not open (%zu heartbeats at the server)\n", heartbeats);
        exit(1);
    }
    const size_t total = bytesIn(dir);
    Figures f;
    Stopwatch watch;
    for (;;) {
        cycle();
        size_t held = 0;
        for (auto& entry : mgr.normalTasks()) {
            f.maxPackages = std::max(f.maxPackages, entry.second->m_pkgQue.size());
        }
        for (int i = 0; i < files; ++i) {
            held += server.heldSize(fileName(i));
        }
        if (held >= total) {
            break;
        }
    }
    watch.done(f);
    f.longestHandOverUs = static_cast<double>(mgr.longestHandOverNs()) / 1000;
    const int gaps = server.gaps();
    if (gaps != 0) {
        fprintf(stderr, "the server saw %d gaps\n", gaps);
        exit(1);
    }
    return f;
}

Figures runPlain(const std::string& dir, int files) {
    OneConnectionServer drain([](int fd) {
        char buf[65536];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    });
    int out = drain.connectClient(false);
    std::vector<char> buf(10240);
    Figures f;
    Stopwatch watch;
    for (int i = 0; i < files; ++i) {
        std::string path = dir + "/" + fileName(i);
        int fd = open(path.c_str(), O_RDONLY);
        off_t offset = 0;
        for (size_t n; (n = readCut(fd, buf.data(), buf.size(), offset)) != 0;) {
            if (!writeAll(out, buf.data(), n)) {
                break;
            }
            offset += static_cast<off_t>(n);
        }
        close(fd);
    }
    close(out);
    drain.join();
    watch.done(f);
    return f;
}

// The plain loop held to the upload's shape: every file has one piece in
// flight. Each round reads and cuts one piece of every file not yet done,
// writes each behind a 4-byte length, then waits for the far end's one-byte
// answer to each. This is the best any path can do that keeps one request
// outstanding per file on one connection.
Figures runLockstep(const std::string& dir, int files) {
    OneConnectionServer answer([](int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::vector<char> buf(1 << 20);
        size_t have = 0;
        for (;;) {
            ssize_t got = read(fd, buf.data() + have, buf.size() - have);
            if (got <= 0) {
                break;
            }
            have += static_cast<size_t>(got);
            size_t at = 0;
            size_t pieces = 0;
            while (have - at >= 4) {
                uint32_t n = 0;
                memcpy(&n, buf.data() + at, 4);
                if (have - at < 4 + n) {
                    break;
                }
                at += 4 + n;
                ++pieces;
            }
            memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            std::string acks(pieces, 'k');
            if (!writeAll(fd, acks.data(), acks.size())) {
                break;
            }
        }
    });
    int out = answer.connectClient(true);
    std::vector<int> fds;
    std::vector<off_t> offsets(static_cast<size_t>(files), 0);
    for (int i = 0; i < files; ++i) {
        fds.push_back(open((dir + "/" + fileName(i)).c_str(), O_RDONLY));
    }
    std::vector<char> buf(4 + 10240);
    char acks[4096];
    Figures f;
    Stopwatch watch;
    for (size_t inFlight = 1; inFlight != 0;) {
        inFlight = 0;
        for (int i = 0; i < files; ++i) {
            const uint32_t n = static_cast<uint32_t>(
                readCut(fds[static_cast<size_t>(i)], buf.data() + 4, 10240, offsets[static_cast<size_t>(i)]));
            if (n == 0) {
                continue;
            }
            memcpy(buf.data(), &n, 4);
            writeAll(out, buf.data(), 4 + n);
            offsets[static_cast<size_t>(i)] += n;
            ++inFlight;
        }
        for (size_t answered = 0; answered < inFlight;) {
            ssize_t got = read(out, acks, std::min(sizeof(acks), inFlight - answered));
            if (got <= 0) {
                break;
            }
            answered += static_cast<size_t>(got);
        }
    }
    for (int fd : fds) {
        close(fd);
    }
    close(out);
    answer.join();
    watch.done(f);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // The stand-in of the billing thread sleeps 20 us between looks; the default
    // timer slack (50 us) would stretch every one of them.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 16;
    const std::string dir = fs::temp_directory_path().string() + "/billing_upload_bench";
    printf("charge-log upload path vs plain read+cut+socket loop, %zu MiB per run\n", mib);
    printf("(lockstep: the plain loop with one piece in flight per file, the upload's own bound)\n");
    printf("%6s %10s %12s %10s %12s %7s %10s %7s %9s %12s\n", "files", "path MB/s",
           "path CPU/MiB", "plain MB/s", "plain CPU/MiB", "ratio", "lockstep", "ratio", "max pkgs",
           "reply wait");
    std::vector<int> counts = {1, 16, 256};
    if (argc > 2) {
        counts = {atoi(argv[2])};
    }
    for (int files : counts) {
        makeFiles(dir, files, mib << 20);
        const double mb = static_cast<double>(bytesIn(dir)) / 1e6;
        const double mibs = static_cast<double>(bytesIn(dir)) / (1 << 20);
        Figures path = runPath(dir, files);
        Figures plain = runPlain(dir, files);
        Figures lockstep = runLockstep(dir, files);
        const double pathRate = mb / path.seconds;
        const double plainRate = mb / plain.seconds;
        const double lockstepRate = mb / lockstep.seconds;
        printf("%6d %10.1f %10.2fms %10.1f %10.2fms %7.2f %8.1f %9.2f %6zu/5 %10.1fus\n", files,
               pathRate, 1000 * path.cpuSeconds / mibs, plainRate, 1000 * plain.cpuSeconds / mibs,
               pathRate / plainRate, lockstepRate, pathRate / lockstepRate, path.maxPackages,
               path.longestHandOverUs);
        fflush(stdout);
    }
    fs::remove_all(dir);
    printf("memory per task: at most 5 packages of 10,240 bytes beside the shared %u KiB buffer\n",
           BillingLogUploadMgr::kSendBufSize / 1024);
    printf("reply wait: the protocol thread's longest hand-over of one read to the manager\n");
    return 0;
}
