// The charge-log upload's whole path against a plain loop, on loopback.
//
// Path: the billing manager and its file tasks driven cycle by cycle on the
// real protocol thread (not by the 2 s thread), with the real link and
// engine, against a log server in this process that answers at once: file
// reads, the cut at the last line break, request building, link sends, reply
// cutting and parsing, and the task-status array once per cycle.
// Plain loop: the same files read in 10,240-byte pieces cut at the last line
// break and written to a loopback TCP socket that a thread drains.
//
// For 1, 16 and 256 files (16 MiB of 100-byte lines in all) it prints MB/s
// and CPU time per MiB of both (the far ends' threads included), their
// ratio, and the most packages one task held (the limit is five, beside the
// one shared 512 KiB buffer).
//
//   build/release/bench/billing_upload_bench [MiB [files]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/billing/billing_test_server.h"
#include "support/protocol_thread_lab.h"

namespace fs = std::filesystem;
using namespace zel_ru2d;

namespace {

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    size_t maxPackages = 0;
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
    support::ProtocolThreadLab lab(true);
    billing_test::LogServer server;
    BillingLogUploadMgr::Setup setup;
    setup.billingLogPath = dir;
    setup.mac = "02:00:00:00:00:01";
    setup.host = "127.0.0.1";
    setup.port = server.port();
    setup.startPauseMs = 0;
    setup.resolver.resolve = [&lab](const std::string& host, IDnsResolveCallBack* cb) {
        lab.dns->addTaskHosts(host, cb);
    };
    setup.resolver.withdraw = [&lab](IDnsResolveCallBack* cb) { lab.dns->removeHandler(cb); };
    setup.runOnLinkThread = [&lab](const std::function<void()>& fn) { lab.run(fn); };
    BillingLogUploadMgr mgr(std::move(setup));
    // Work posted to the protocol thread wakes it at once (the lab's own
    // closures wait for its 10 ms tick, which would measure the tick).
    auto runNow = [&lab](const std::function<void()>& fn) {
        std::promise<void> done;
        lab.thread->post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    };
    auto cycle = [&] {
        runNow([&] {
            mgr.runCycle(Utils::getTickCount());
            std::string status;
            mgr.getFileTaskStat(status);
        });
        const double deadline = wallNow() + 5;
        bool idle = false;
        while (!idle && wallNow() < deadline) {
            runNow([&] { idle = mgr.outstandingRequests() == 0; });
            if (!idle) {
                usleep(200);  // the replies are on their way; do not spin the thread
            }
        }
    };
    // A heartbeat without its reply is sent again a minute later: wait that out.
    bool open = false;
    for (const double until = wallNow() + 90; !open && wallNow() < until;) {
        cycle();
        runNow([&] { open = mgr.heartbeatOk() && mgr.watching(); });
    }
    if (!open) {
        size_t heartbeats = server.requests("20000").size();
        fprintf(stderr, "the gate did not open (%zu heartbeats at the server)\n", heartbeats);
        exit(1);
    }
    const size_t total = bytesIn(dir);
    Figures f;
    const double wall0 = wallNow();
    const double cpu0 = cpuNow();
    for (;;) {
        cycle();
        size_t held = 0;
        runNow([&] {
            for (auto& entry : mgr.normalTasks()) {
                f.maxPackages = std::max(f.maxPackages, entry.second->m_pkgQue.size());
            }
        });
        for (int i = 0; i < files; ++i) {
            held += server.heldSize(fileName(i));
        }
        if (held >= total) {
            break;
        }
    }
    f.seconds = wallNow() - wall0;
    f.cpuSeconds = cpuNow() - cpu0;
    return f;
}

Figures runPlain(const std::string& dir, int files) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener, 1);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread drain([listener] {
        int fd = accept(listener, nullptr, nullptr);
        char buf[65536];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
        close(fd);
    });
    int out = socket(AF_INET, SOCK_STREAM, 0);
    connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    std::vector<char> buf(10240);
    Figures f;
    const double wall0 = wallNow();
    const double cpu0 = cpuNow();
    for (int i = 0; i < files; ++i) {
        std::string path = dir + "/" + fileName(i);
        int fd = open(path.c_str(), O_RDONLY);
        off_t offset = 0;
        for (;;) {
            ssize_t got = pread(fd, buf.data(), buf.size(), offset);
            if (got <= 0) {
                break;
            }
            const char* cut = static_cast<const char*>(memrchr(buf.data(), '\n', got));
            if (cut == nullptr) {
                break;
            }
            size_t n = static_cast<size_t>(cut - buf.data() + 1);
            for (size_t sent = 0; sent < n;) {
                ssize_t w = write(out, buf.data() + sent, n - sent);
                if (w <= 0) {
                    break;
                }
                sent += static_cast<size_t>(w);
            }
            offset += static_cast<off_t>(n);
        }
        close(fd);
    }
    close(out);
    drain.join();
    f.seconds = wallNow() - wall0;
    f.cpuSeconds = cpuNow() - cpu0;
    close(listener);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 16;
    const std::string dir = fs::temp_directory_path().string() + "/billing_upload_bench";
    printf("charge-log upload path vs plain read+cut+socket loop, %zu MiB per run\n", mib);
    printf("%6s %10s %12s %10s %12s %7s %9s\n", "files", "path MB/s", "path CPU/MiB", "plain MB/s",
           "plain CPU/MiB", "ratio", "max pkgs");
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
        const double pathRate = mb / path.seconds;
        const double plainRate = mb / plain.seconds;
        printf("%6d %10.1f %10.2fms %10.1f %10.2fms %7.2f %6zu/5\n", files, pathRate,
               1000 * path.cpuSeconds / mibs, plainRate, 1000 * plain.cpuSeconds / mibs,
               pathRate / plainRate, path.maxPackages);
        fflush(stdout);
    }
    fs::remove_all(dir);
    printf("memory per task: at most 5 packages of 10,240 bytes beside the shared %u KiB buffer\n",
           BillingLogUploadMgr::kSendBufSize / 1024);
    return 0;
}
