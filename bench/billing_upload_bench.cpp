// The charge-log upload's whole path against a plain loop, on loopback.
//
// Path: the billing manager and its file tasks, with the real link, engine
// and protocol thread, against a log server in this process that answers at
// once: file reads, the cut at the last line break, request building, link
// sends, reply cutting and parsing, and the task-status array once per
// cycle. The manager's own thread runs the cycles, waiting between them as
// the billing thread waits (on its wake-up, which the protocol thread's
// hand-over of a reply makes), but starts the next cycle as soon as every
// reply of the last one is handled instead of at the 2 s timer.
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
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

// The manager with its own thread running the cycles back to back: a pass
// (woken by a reply's hand-over, as the billing thread is) handles the
// replies, and once every request of the last cycle is answered (or 5 s have
// passed) it looks at the state as the benchmark's phases need and starts
// the next cycle. The first phase opens the gate (a heartbeat's reply, the
// directory watched); the measured one runs until the server holds every
// byte. The tasks and the manager's state are the thread's alone while it
// runs, so the phases are judged there.
class BackToBackMgr : public BillingLogUploadMgr {
public:
    BackToBackMgr(Setup setup, std::function<bool()> allHeld)
        : BillingLogUploadMgr(std::move(setup)), m_allHeld(std::move(allHeld)) {
        // Replies wake the thread; the time-out only backs up a reply that
        // never comes (the 5 s expiry below).
        setNextWait([] { return kBackstopMs; });
    }
    ~BackToBackMgr() override { stopThread(); }

    // Waits for the end of the measured phase; false when the gate did not
    // open within 90 s or the bytes were not all in within `limitS`.
    bool waitDone(double limitS, Figures* f) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::duration<double>(limitS),
                        [&] { return m_phase == Phase::Done || m_phase == Phase::Failed; });
        *f = m_figures;
        return m_phase == Phase::Done;
    }

protected:
    void onThreadRun(unsigned int) override {
        resetWakeUpEvent();
        if (phase() == Phase::Done || phase() == Phase::Failed) {
            return;
        }
        handleReplies();
        while (outstandingRequests() == 0 || wallNow() >= m_cycleDeadline) {
            if (m_cycles > 0 && lastCycleEnds()) {
                return;
            }
            runCycle(Utils::getTickCount());
            std::string status;
            getFileTaskStat(status);
            ++m_cycles;
            m_cycleDeadline = wallNow() + 5;
        }
    }

private:
    enum class Phase { Opening, Measuring, Done, Failed };
    static constexpr int kBackstopMs = 100;

    Phase phase() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_phase;
    }
    void enter(Phase p) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_phase = p;
        m_figures = m_measured;
        m_cond.notify_all();
    }
    // The state after a cycle whose replies are all in; true when the
    // benchmark's run is over.
    bool lastCycleEnds() {
        if (phase() == Phase::Opening) {
            if (heartbeatOk() && watching()) {
                m_watch = Stopwatch();
                enter(Phase::Measuring);
            } else if (wallNow() >= m_openDeadline) {
                enter(Phase::Failed);
                return true;
            }
            return false;
        }
        for (auto& entry : normalTasks()) {
            m_measured.maxPackages =
                std::max(m_measured.maxPackages, entry.second->m_pkgQue.size());
        }
        if (!m_allHeld()) {
            return false;
        }
        m_watch.done(m_measured);
        m_measured.longestHandOverUs = static_cast<double>(longestHandOverNs()) / 1000;
        enter(Phase::Done);
        return true;
    }

    const std::function<bool()> m_allHeld;
    // The thread's:
    uint64_t m_cycles = 0;
    double m_cycleDeadline = 0;
    // A heartbeat without its reply is sent again a minute later: the gate
    // may take that long.
    const double m_openDeadline = wallNow() + 90;
    Stopwatch m_watch;
    Figures m_measured;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    // Guarded by m_mutex:
    Phase m_phase = Phase::Opening;
    Figures m_figures;
};

Figures runPath(const std::string& dir, int files) {
    // The link lives on the protocol thread as in the program.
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
    const size_t total = bytesIn(dir);
    BackToBackMgr mgr(std::move(setup), [&] {
        size_t held = 0;
        for (int i = 0; i < files; ++i) {
            held += server.heldSize(fileName(i));
        }
        return held >= total;
    });
    if (!mgr.startThread()) {
        fprintf(stderr, "the billing thread did not start\n");
        exit(1);
    }
    Figures f;
    if (!mgr.waitDone(600, &f)) {
        size_t heartbeats = server.requests("20000").size();
        fprintf(stderr,
                "the gate did not open or the bytes did not all arrive (%zu heartbeats at the "
                "server)\n",
                heartbeats);
        exit(1);
    }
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
            const uint32_t n =
                static_cast<uint32_t>(readCut(fds[static_cast<size_t>(i)], buf.data() + 4, 10240,
                                              offsets[static_cast<size_t>(i)]));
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
    const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 16;
    const std::string dir = fs::temp_directory_path().string() + "/billing_upload_bench";
    printf("charge-log upload path vs plain read+cut+socket loop, %zu MiB per run\n", mib);
    printf(
        "(lockstep: the plain loop with one piece in flight per file, the upload's own bound)\n");
    printf("%6s %10s %12s %10s %12s %7s %10s %7s %9s %12s\n", "files", "path MB/s", "path CPU/MiB",
           "plain MB/s", "plain CPU/MiB", "ratio", "lockstep", "ratio", "max pkgs", "reply wait");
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
