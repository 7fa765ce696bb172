// Range-download throughput on loopback: 256 KiB and 16 KiB byte ranges of
// an in-memory file, fetched one after another from a small local HTTP
// server (keep-alive, Range answered with 206) through HttpChannel on the
// real protocol thread, and in the same run through libcurl's easy
// interface with one reused connection. Prints MB/s for both and their
// ratio, and the bytes each pooled connection holds in buffers while idle.
// A few seconds; loopback only.

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_channel.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"

using namespace zel_ru2d;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kFileSize = 8u << 20;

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
            const size_t len = b - a + 1;
            char hdr[256];
            int h = snprintf(hdr, sizeof(hdr),
                             "HTTP/1.1 206 Partial Content\r\nContent-Length: %zu\r\n"
                             "Content-Range: bytes %llu-%llu/%zu\r\nConnection: keep-alive\r\n\r\n",
                             len, a, b, m_file.size());
            std::string out(hdr, h);
            out.append(m_file, a, len);
            size_t off = 0;
            while (off < out.size()) {
                ssize_t n = write(fd, out.data() + off, out.size() - off);
                if (n <= 0) {
                    close(fd);
                    return;
                }
                off += n;
            }
        }
        close(fd);
    }

    const std::string& m_file;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    std::vector<std::thread> m_conns;
};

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

double channelMBps(support::ProtocolThreadLab& lab, const std::string& url, uint64_t rangeSize, uint64_t count,
                   int* errors, uint32_t* carryHeld) {
    ChainChannel* ch = nullptr;
    lab.run([&] {
        ch = new ChainChannel(nullptr);
        ch->url = url;
        ch->rangeSize = rangeSize;
        ch->count = count;
    });
    const auto t0 = Clock::now();
    lab.run([&] { ch->next(); });
    {
        std::unique_lock<std::mutex> lock(ch->mutex);
        ch->cond.wait_for(lock, std::chrono::seconds(60), [&] { return ch->done; });
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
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

double curlMBps(const std::string& url, uint64_t rangeSize, uint64_t count) {
    CURL* c = curl_easy_init();
    uint64_t total = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t from = (i * rangeSize) % (kFileSize - rangeSize + 1);
        std::string range = std::to_string(from) + "-" + std::to_string(from + rangeSize - 1);
        curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
        curl_easy_perform(c);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    curl_easy_cleanup(c);
    return total / s / 1e6;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string file(kFileSize, '\0');
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 31);
    MemoryServer server(file);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
    support::ProtocolThreadLab lab;
    printf("range download on loopback, one connection each, ranges fetched one after another;\n"
           "MB/s are medians of five interleaved rounds\n");
    printf("%-10s %14s %14s %8s\n", "range", "channel MB/s", "libcurl MB/s", "ratio");
    uint32_t carryHeld = 0;
    for (uint64_t size : {256u << 10, 16u << 10}) {
        const uint64_t count = (256u << 20) / size / (size < (64u << 10) ? 4 : 1);
        // Five interleaved rounds each, medians compared: one round is a
        // fraction of a second and a loaded machine moves it a lot.
        int errors = 0;
        std::vector<double> chs, cus;
        for (int round = 0; round < 5; ++round) {
            chs.push_back(channelMBps(lab, url, size, count, &errors, &carryHeld));
            cus.push_back(curlMBps(url, size, count));
        }
        std::sort(chs.begin(), chs.end());
        std::sort(cus.begin(), cus.end());
        const double ch = chs[chs.size() / 2];
        const double cu = cus[cus.size() / 2];
        printf("%-10s %14.1f %14.1f %8.2f%s\n", (std::to_string(size >> 10) + " KiB").c_str(), ch, cu, ch / cu,
               errors ? "  (channel errors!)" : "");
    }
    printf("bytes held in buffers per idle connection: %u (line %u + carry %u, allocated only when bytes "
           "followed a response in one read)\n",
           HttpLink::kLineBufSize + carryHeld, HttpLink::kLineBufSize, carryHeld);
    curl_global_cleanup();
    return 0;
}
