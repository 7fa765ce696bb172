// Range-download throughput on loopback: 256 KiB and 16 KiB byte ranges of
// an in-memory file, fetched one after another from a small local HTTP
// server (keep-alive, Range answered with 206) through HttpChannel on the
// real protocol thread, and in the same run through libcurl's easy
// interface with one reused connection. Prints MB/s for both and their
// ratio, and the bytes each pooled connection holds in buffers while idle.
//
// Then the whole download path with the disk write, in seednode itself
// (its slot table started in this process as the daemon starts it): an
// ordered file fetched by a download task (TaskMgr, HttpChannel, the task's
// 128 KiB blocks, the disk-write thread FileLocalWriteDisk, FileLocalMgr's
// cache file) until the task ends with the last byte on disk, against a plain loop of
// the same bytes (one GET with a Range, recv into a 128 KiB buffer, pwrite
// to a file) on one thread. Both are measured as the process's CPU (every
// thread, the daemon's threads at rest included on both sides), so the ratio
// is what the node path costs beyond the plain loop. The server sends at the
// pace of a router's network (kPacedRate, in 32 KiB writes), which the
// disk-write thread keeps up with, so every round completes; a flat-out set
// of rounds follows and counts the downloads the write queue refused
// (-20056, as in the node when the network outruns the disk).
//
// The server runs in a child process, so the process's CPU is the client's
// alone. Writes 32 MiB files under /tmp and removes them; under a minute.
// The transfers stay on loopback; the node, as the daemon does, looks up
// the names of its login and NAT services through the machine's resolver
// (the default build's names never resolve). `range_bench download
// [paced|flat]` runs the download rounds alone, `range_bench ranges` the
// range rounds alone (for a profiler, or runs interleaved with another
// build's).

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_local_mgr.h"
#include "cache/file_local_write_disk.h"
#include "cache/task/task_mgr.h"
#include "core/node/param_helper.h"
#include "core/node/trans_engine_config.h"
#include "core/node/trans_mgr.h"
#include "core/process_start.h"
#include "http/http_channel.h"
#include "net/net_mem_pool.h"
#include "node_slots.h"
#include "on_protocol_thread.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"
#include "thread_figures.h"

using namespace zel_ru2d;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kFileSize = 32u << 20;
// The paced rounds' rate: 400 Mbit/s, what a router's wired network gives.
const uint64_t kPacedRate = 50000000;
// The paced server's writes: one every 655 us at kPacedRate.
const size_t kPaceChunk = 32u << 10;

// Serves the file from memory: one thread per connection, keep-alive, Range.
class MemoryServer {
public:
    explicit MemoryServer(const std::string& file) : m_file(file) {
        m_fd = support::listenTcp();
        m_port = support::boundPort(m_fd);
        m_accept = std::thread([this] { acceptLoop(); });
    }
    ~MemoryServer() {
        m_stop = true;
        m_accept.join();
        for (auto& t : m_conns)
            t.join();
        close(m_fd);
    }
    uint16_t port() const { return m_port; }

private:
    void acceptLoop() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(m_fd, nullptr, nullptr);
            if (fd >= 0)
                m_conns.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::string in;
        char buf[4096];
        while (!m_stop) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) {
                    if (m_stop)
                        break;
                    continue;
                }
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0) {
                    close(fd);
                    return;
                }
                in.append(buf, n);
            }
            if (m_stop)
                break;
            std::string head = in.substr(0, end);
            in.erase(0, end + 4);
            unsigned long long a = 0, b = m_file.size() - 1;
            size_t r = head.find("Range: bytes=");
            if (r == std::string::npos)
                r = head.find("range: bytes=");
            if (r != std::string::npos)
                sscanf(head.c_str() + r + 13, "%llu-%llu", &a, &b);
            // "?pace=N" in the target: N bytes per second.
            unsigned long long pace = 0;
            const size_t q = head.find("?pace=");
            if (q != std::string::npos && q < head.find("\r\n"))
                pace = strtoull(head.c_str() + q + 6, nullptr, 10);
            b = std::min<unsigned long long>(b, m_file.size() - 1);
            if (a > b) {
                close(fd);
                return;
            }
            const size_t len = b - a + 1;
            char hdr[256];
            int h = snprintf(hdr, sizeof(hdr),
                             "HTTP/1.1 206 Partial Content\r\nContent-Length: %zu\r\n"
                             "Content-Range: bytes %llu-%llu/%zu\r\nConnection: keep-alive\r\n\r\n",
                             len, a, b, m_file.size());
            // The head leaves with the body's first bytes (no Nagle wait between them).
            if (send(fd, hdr, h, MSG_MORE) != h || !writeBody(fd, m_file.data() + a, len, pace)) {
                close(fd);
                return;
            }
        }
        close(fd);
    }

    // The body flat out, or in kPaceChunk writes at `pace` bytes per second
    // (each write waits for its time on an absolute schedule, so a late
    // wake-up does not slow the rate).
    static bool writeBody(int fd, const char* p, size_t n, uint64_t pace) {
        if (pace == 0)
            return writeAll(fd, p, n);
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (size_t sent = 0; sent < n;) {
            const size_t len = std::min(kPaceChunk, n - sent);
            if (!writeAll(fd, p + sent, len))
                return false;
            sent += len;
            const uint64_t ns = static_cast<uint64_t>(start.tv_nsec) + sent * 1000000000ull / pace;
            timespec due{start.tv_sec + static_cast<time_t>(ns / 1000000000ull),
                         static_cast<long>(ns % 1000000000ull)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
            }
        }
        return true;
    }
    static bool writeAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    const std::string& m_file;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    std::vector<std::thread> m_conns;
};

// How often each of the process's threads went to sleep, summed by thread
// name. A range fetched one after another costs a wake-up of every thread
// that sleeps once a range.
std::map<std::string, uint64_t> sleepsByName() {
    std::map<std::string, uint64_t> out;
    for (const auto& t : bench::threadFiguresByName())
        out[t.first] = t.second.sleeps;
    return out;
}

using bench::ownSleeps;

// Protocol thread only: starts the next range whenever its one connection
// is idle, until `count` ranges are done.
class ChainChannel : public HttpChannel, public IHttpChannelTaskSink {
public:
    ChainChannel(DnsManager* dns) : HttpChannel(this, dns, 1) {}
    int64_t onData(uint32_t, const uint8_t*, uint32_t len, uint64_t) override {
        bytes += len;
        return len;
    }
    int onError(uint32_t, int) override {
        ++errors;
        return 0;
    }
    void notifyHttpChannelIdle() override { next(); }
    void next() {
        if (started == count) {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            cond.notify_all();
            return;
        }
        const uint64_t from = (started * rangeSize) % (kFileSize - rangeSize + 1);
        ++started;
        startRangeDownload(1, from, from + rangeSize - 1, url, "bench", 0);
    }
    std::string url;
    uint64_t rangeSize = 0;
    uint64_t count = 0;
    uint64_t started = 0;
    uint64_t bytes = 0;
    int errors = 0;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;  // guarded by mutex
};

double channelMBps(support::ProtocolThreadLab& lab,
                   const std::string& url,
                   uint64_t rangeSize,
                   uint64_t count,
                   int* errors,
                   uint32_t* carryHeld,
                   std::map<std::string, uint64_t>* sleeps) {
    ChainChannel* ch = nullptr;
    lab.run([&] {
        ch = new ChainChannel(nullptr);
        ch->url = url;
        ch->rangeSize = rangeSize;
        ch->count = count;
    });
    const std::map<std::string, uint64_t> sleeps0 = sleepsByName();
    const auto t0 = Clock::now();
    lab.run([&] { ch->next(); });
    {
        std::unique_lock<std::mutex> lock(ch->mutex);
        ch->cond.wait_for(lock, std::chrono::seconds(60), [&] { return ch->done; });
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    *sleeps = sleepsByName();
    for (auto& t : *sleeps) {
        auto was = sleeps0.find(t.first);
        t.second -= was != sleeps0.end() ? std::min(was->second, t.second) : 0;
    }
    uint64_t bytes = 0;
    lab.run([&] {
        bytes = ch->bytes;
        *errors = ch->errors;
        *carryHeld = ch->getHttpClient()->client(0)->carryBytesHeld();
        delete ch;
    });
    return bytes / s / 1e6;
}

size_t discard(char*, size_t size, size_t n, void* total) {
    *static_cast<uint64_t*>(total) += size * n;
    return size * n;
}

double curlMBps(const std::string& url, uint64_t rangeSize, uint64_t count, uint64_t* sleeps) {
    CURL* c = curl_easy_init();
    uint64_t total = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
    const uint64_t sleeps0 = ownSleeps();
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t from = (i * rangeSize) % (kFileSize - rangeSize + 1);
        std::string range = std::to_string(from) + "-" + std::to_string(from + rangeSize - 1);
        curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
        curl_easy_perform(c);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    *sleeps = ownSleeps() - sleeps0;
    curl_easy_cleanup(c);
    return total / s / 1e6;
}

double processCpuSec() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each of the process's threads, summed by thread name.
std::map<std::string, double> threadCpuByName() {
    std::map<std::string, double> out;
    for (const auto& t : bench::threadFiguresByName())
        out[t.first] = t.second.cpuNs / 1e9;
    return out;
}

// One download's figures: MB/s of wall time and CPU milliseconds per MB.
struct DiskFigures {
    double mbPerSecond = 0;
    double cpuMsPerMb = 0;
    bool ok = false;
    bool queueFull = false;                   // the task failed with -20056
    std::map<std::string, double> threadCpu;  // CPU seconds by thread name
};

DiskFigures diskFigures(uint64_t bytes, double wall, double cpu, bool ok) {
    DiskFigures f;
    f.mbPerSecond = bytes / wall / 1e6;
    f.cpuMsPerMb = cpu * 1e3 / (bytes / 1e6);
    f.ok = ok;
    return f;
}

// seednode itself, in this process: its command line read by its own
// parser, its slot table started by its transport manager (every thread of
// the daemon up: network, protocol, resolver, disk-write, log writer), its
// cache and logs under the bench's directory. A download is ordered as the
// dispatcher's order handling orders it; the node's answer goes to its
// dispatcher client, which has no server here, so the end of a download is
// read off the node: the task leaves the task manager once the disk holds
// the last byte or the task failed, and a whole file in the cache is a
// success.
class NodeDownloads {
public:
    explicit NodeDownloads(const std::string& dir) {
        std::vector<std::string> args = {"seednode", "--cache_path=" + dir + "/cache",
                                         "--log_path=" + dir + "/logs", "--mac=02:00:00:5e:00:01",
                                         "--wanIfName=lo"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ParamHelper params(static_cast<int>(args.size()), argv.data());
        if (!params.parseParam() || !params.proccessParam())
            return;
        TransEngineConfig config;
        std::map<uint32_t, uint32_t> keys;
        params.prepareSdkParam(config, keys);
        m_started = TransMgr::create(m_node.slots())->start(config, keys);
    }
    ~NodeDownloads() { TransMgr::release(); }
    bool started() const { return m_started; }

    // Orders the file at url (resId, size bytes) and waits for its end.
    DiskFigures download(const std::string& url,
                         const std::string& resId,
                         uint64_t size,
                         bool quiet) {
        TaskMgr* tasks = m_node.tasks();
        FileLocalMgr* files = m_node.fileCache();
        const uint64_t refused0 = m_node.diskWriter()->refusedBlocks();
        const std::map<std::string, double> threads0 = threadCpuByName();
        const double cpu0 = processCpuSec();
        const auto t0 = Clock::now();
        bench::onProtocolThread<bool>([&] {
            tasks->addTask("DownloadFileReq", 0, 0, 0, resId, 0, size - 1, size,
                           std::string(40, 'a'), "bench.bin", url, "", false);
            return true;
        });
        const bool ended = waitForEnd(resId, size, t0);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = processCpuSec() - cpu0;
        std::map<std::string, double> threads = threadCpuByName();
        for (const auto& t : threads0)
            threads[t.first] -= t.second;
        const bool whole = ended && files->getFileSize(resId) == static_cast<long long>(size);
        files->delFile(resId);
        const bool queueFull = m_node.diskWriter()->refusedBlocks() != refused0;
        if (!whole && !(quiet && queueFull))
            printf("node path: the download failed (%s)\n", !ended ? "no end within 120 s"
                                                            : queueFull
                                                                ? "the write queue refused a block"
                                                                : "file not whole");
        DiskFigures f = diskFigures(size, wall, cpu, whole);
        f.queueFull = queueFull;
        f.threadCpu = std::move(threads);
        return f;
    }

private:
    // Waits for the task to leave the manager without charging the node's
    // side for the watching: the cache file's size, read on this thread,
    // tells how far the download is, and the wait sleeps for the time the
    // rest takes at the rate seen so far (at most 100 ms; about eight looks
    // a paced download). The protocol thread is asked only when the file
    // looks whole or is missing (not made yet, or the task failed).
    bool waitForEnd(const std::string& resId, uint64_t size, Clock::time_point t0) {
        TaskMgr* tasks = m_node.tasks();
        double pause = 0.02;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            if (elapsed > 120)
                return false;
            const long long have = m_node.fileCache()->getFileSize(resId);
            if ((have < 0 || static_cast<uint64_t>(have) >= size) &&
                bench::onProtocolThread<bool>([tasks] { return tasks->taskCount() == 0; }))
                return true;
            // Missing: not made yet. Whole but not ended: its success is a
            // post away. Otherwise: the rest at the rate seen so far.
            pause = have < 0 ? 0.02
                    : static_cast<uint64_t>(have) >= size
                        ? 0.002
                        : std::min(0.1, std::max(0.002, (size - have) / (have / elapsed)));
        }
    }

    SeedNode m_node;  // outlives the transport manager that runs its rows
    bool m_started = false;
};

// The plain loop on this thread: one GET of bytes 0..size-1, the body
// received into a 128 KiB buffer and written with pwrite where it belongs.
DiskFigures plainDownload(uint16_t port,
                          const std::string& target,
                          const std::string& path,
                          uint64_t size) {
    const double cpu0 = processCpuSec();
    const auto t0 = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int out = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    bool ok = fd >= 0 && out >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-" +
                            std::to_string(size - 1) + "\r\n\r\n";
    ok = ok && write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
    std::vector<char> buf(Task::kBufferSize);
    uint64_t body = 0;
    bool inHead = true;
    std::string head;
    while (ok && body < size) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        const char* p = buf.data();
        size_t len = static_cast<size_t>(n);
        if (inHead) {
            head.append(p, len);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            inHead = false;
            const size_t skip = len - (head.size() - end - 4);
            p += skip;
            len -= skip;
        }
        len = static_cast<size_t>(std::min<uint64_t>(len, size - body));
        if (len > 0 && pwrite(out, p, len, static_cast<off_t>(body)) != static_cast<ssize_t>(len))
            ok = false;
        body += len;
    }
    close(fd);
    close(out);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCpuSec() - cpu0;
    unlink(path.c_str());
    if (!ok || body != size)
        printf("plain loop: the download failed after %llu bytes\n",
               static_cast<unsigned long long>(body));
    return diskFigures(size, wall, cpu, ok && body == size);
}

// Runs the file server in a child process until the parent closes its end
// of the pipe; the port comes back through another. Called before any
// thread exists.
pid_t startServerProcess(uint16_t* port, int* keepAlive) {
    int portPipe[2], lifePipe[2];
    if (pipe(portPipe) != 0 || pipe(lifePipe) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Named apart from the client's main thread for a profiler.
        prctl(PR_SET_NAME, "fileserver");
        close(portPipe[0]);
        close(lifePipe[1]);
        std::string file(kFileSize, '\0');
        for (size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<char>(i * 31);
        {
            MemoryServer server(file);
            const uint16_t p = server.port();
            if (write(portPipe[1], &p, sizeof(p)) != sizeof(p))
                _exit(1);
            char c;
            while (read(lifePipe[0], &c, 1) > 0) {
            }
        }
        _exit(0);
    }
    close(portPipe[1]);
    close(lifePipe[0]);
    if (pid < 0 || read(portPipe[0], port, sizeof(*port)) != sizeof(*port))
        pid = -1;
    close(portPipe[0]);
    *keepAlive = lifePipe[1];
    return pid;
}

// Median by CPU per MB; zeros for none.
DiskFigures median(std::vector<DiskFigures> v) {
    if (v.empty())
        return DiskFigures();
    std::sort(v.begin(), v.end(), [](const DiskFigures& a, const DiskFigures& b) {
        return a.cpuMsPerMb < b.cpuMsPerMb;
    });
    return v[v.size() / 2];
}

// Interleaved rounds of the node path and the plain loop at one pace (0:
// flat out); prints the medians of the downloads that completed and the
// ratio of their CPU per MB. False when either side has no complete round.
bool diskRounds(NodeDownloads& node,
                const std::string& dir,
                uint16_t port,
                uint64_t pace,
                int rounds) {
    const std::string resId = "00112233445566778899aabbccddeeff00112233";
    const std::string target = pace != 0 ? "/f.bin?pace=" + std::to_string(pace) : "/f.bin";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
    std::vector<DiskFigures> nodeRuns, plainRuns;
    std::vector<double> ratios;
    int queueFull = 0;
    for (int round = 0; round < rounds; ++round) {
        DiskFigures n = node.download(url, resId, kFileSize, pace == 0);
        DiskFigures p = plainDownload(port, target, dir + "/plain.bin", kFileSize);
        if (n.ok)
            nodeRuns.push_back(n);
        if (n.queueFull)
            ++queueFull;
        if (p.ok)
            plainRuns.push_back(p);
        if (n.ok && p.ok)
            ratios.push_back(n.cpuMsPerMb / p.cpuMsPerMb);
    }
    const DiskFigures n = median(nodeRuns);
    const DiskFigures p = median(plainRuns);
    if (pace != 0)
        printf(
            "\nordered file of %zu MiB into the cache, disk write included, the server sending "
            "%.0f MB/s "
            "in %zu KiB writes;\nmedians of the completed downloads of %d interleaved rounds\n",
            kFileSize >> 20, pace / 1e6, kPaceChunk >> 10, rounds);
    else
        printf(
            "\nthe same flat out (the server writes as fast as loopback takes it); %d interleaved "
            "rounds\n",
            rounds);
    printf("%-44s %10s %14s\n", "", "MB/s", "CPU ms per MB");
    printf("%-44s %10.1f %14.3f\n", "task, HTTP channel, disk-write thread, cache", n.mbPerSecond,
           n.cpuMsPerMb);
    printf("%-44s %10.1f %14.3f\n", "plain recv + pwrite loop", p.mbPerSecond, p.cpuMsPerMb);
    if (!nodeRuns.empty()) {
        // The node path's CPU by thread, averaged over its completed rounds.
        std::map<std::string, double> split;
        for (const DiskFigures& f : nodeRuns)
            for (const auto& t : f.threadCpu)
                split[t.first] += t.second * 1e3 / (kFileSize / 1e6) / nodeRuns.size();
        printf("node path's CPU ms per MB by thread (mean):");
        for (const auto& t : split)
            if (t.second >= 0.0005)
                printf(" %s %.3f", t.first.c_str(), t.second);
        printf("\n");
    }
    printf("downloads that completed: node path %zu of %d, plain loop %zu of %d\n", nodeRuns.size(),
           rounds, plainRuns.size(), rounds);
    if (pace == 0)
        printf("node-path downloads refused by the full write queue (-20056): %d of %d\n",
               queueFull, rounds);
    if (nodeRuns.empty() || plainRuns.empty())
        return false;
    std::sort(ratios.begin(), ratios.end());
    printf(
        "CPU per MB, node path / plain loop: %.2f (medians); per round min/median/max "
        "%.2f/%.2f/%.2f\n",
        n.cpuMsPerMb / p.cpuMsPerMb, ratios.front(), ratios[ratios.size() / 2], ratios.back());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool downloadOnly = argc > 1 && std::string(argv[1]) == "download";
    const bool rangesOnly = argc > 1 && std::string(argv[1]) == "ranges";
    const std::string only = downloadOnly && argc > 2 ? argv[2] : "";
    uint16_t port = 0;
    int serverLife = -1;
    const pid_t server = startServerProcess(&port, &serverLife);
    if (server < 0) {
        fprintf(stderr, "the file server did not start\n");
        return 1;
    }
    // As the daemon: a peer that goes away must not end the process.
    prepareProcess();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f.bin";
    if (!downloadOnly) {
        // The channel alone on a protocol thread of its own, gone before the
        // node starts its own.
        support::ProtocolThreadLab lab;
        printf(
            "range download on loopback, one connection each, ranges fetched one after another;\n"
            "MB/s are medians of five interleaved rounds\n");
        printf("%-10s %14s %14s %8s\n", "range", "channel MB/s", "libcurl MB/s", "ratio");
        uint32_t carryHeld = 0;
        std::string sleepLines;
        for (uint64_t size : {256u << 10, 16u << 10}) {
            const uint64_t count = (256u << 20) / size / (size < (64u << 10) ? 4 : 1);
            // Five interleaved rounds each, medians compared: one round is a
            // fraction of a second and a loaded machine moves it a lot.
            int errors = 0;
            std::vector<double> chs, cus;
            uint64_t protocolSleeps = 0, networkSleeps = 0, curlSleeps = 0;
            for (int round = 0; round < 5; ++round) {
                std::map<std::string, uint64_t> sleeps;
                uint64_t own = 0;
                chs.push_back(channelMBps(lab, url, size, count, &errors, &carryHeld, &sleeps));
                cus.push_back(curlMBps(url, size, count, &own));
                protocolSleeps += sleeps["transThread"];
                networkSleeps += sleeps["netmod"];
                curlSleeps += own;
            }
            const double ranges = 5.0 * count;
            char line[160];
            snprintf(line, sizeof line,
                     "%-10s channel: protocol thread %.2f + network thread %.2f; libcurl %.2f\n",
                     (std::to_string(size >> 10) + " KiB").c_str(), protocolSleeps / ranges,
                     networkSleeps / ranges, curlSleeps / ranges);
            sleepLines += line;
            std::sort(chs.begin(), chs.end());
            std::sort(cus.begin(), cus.end());
            const double ch = chs[chs.size() / 2];
            const double cu = cus[cus.size() / 2];
            printf("%-10s %14.1f %14.1f %8.2f%s\n", (std::to_string(size >> 10) + " KiB").c_str(),
                   ch, cu, ch / cu, errors ? "  (channel errors!)" : "");
        }
        printf("sleeps (voluntary context switches) per range, all rounds:\n%s",
               sleepLines.c_str());
        printf(
            "bytes held in buffers per idle connection: %u (line %u + carry %u, allocated only "
            "when bytes "
            "followed a response in one read)\n",
            HttpLink::kLineBufSize + carryHeld, HttpLink::kLineBufSize, carryHeld);
        // Shared by every connection, not per connection.
        zelNetMod::NetMemPool* pool = zelNetMod::NetMemPool::Instance();
        printf(
            "spare receive storage kept by the packet pool after the rounds: %zu bytes in %zu\n"
            "(at most %zu bytes in %u)\n",
            pool->spareRecvBytes(), pool->spareRecvCount(), zelNetMod::NetMemPool::kSpareBytes,
            zelNetMod::NetMemPool::kSpareCount);
    }

    // The whole download path into the cache against the plain loop: seven
    // interleaved rounds at a router's pace, every one of which should
    // complete, then seven flat out, where a task whose block finds 16 MiB
    // queued fails (-20056) as in the node; those are counted, not measured.
    char tmpl[] = "/tmp/range_bench_XXXXXX";
    int rc = 0;
    if (rangesOnly) {
        // No download rounds.
    } else if (mkdtemp(tmpl) == nullptr) {
        rc = 1;
    } else {
        const std::string dir = tmpl;
        {
            NodeDownloads node(dir + "/node");
            if (!node.started()) {
                fprintf(stderr, "the node did not start\n");
                rc = 1;
            }
            if (node.started() && only != "flat" && !diskRounds(node, dir, port, kPacedRate, 7))
                rc = 1;
            if (node.started() && only != "paced" && !diskRounds(node, dir, port, 0, 7))
                rc = 1;
        }
        std::filesystem::remove_all(dir);
    }
    curl_global_cleanup();
    close(serverLife);
    int status = 0;
    waitpid(server, &status, 0);
    return rc;
}
