/*
 * Runs one background thread that polls the listening socket and every accepted connection and
 * keeps a byte buffer per connection. It hands each buffer to serve(), which cuts out whole
 * requests and writes all their replies in one go. The handler or the default answer() runs under
 * m_lock, the same lock every accessor takes, so tests can read requests, held bytes, sizes and
 * gap counts from any thread while traffic flows. Keep decides at construction whether requests
 * and file bytes are stored, or only per-file sizes.
 */
#pragma once
// A log server on loopback for the billing tests and the benchmark: accepts
// connections on a free port, cuts each request by blank line and
// Content-Length and answers it at once with what the handler returns (its
// header lines; empty: no answer). By default it keeps per-file state like
// the lab's stand-in: "30000" answers the bytes held, "10000" stores the body
// at "range_end" minus its length and refuses a start beyond what it holds.
// The benchmark keeps sizes only (no request log, no copy of the bytes), so
// that the far end costs about what a plain socket drain does.
// Test and benchmark code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel_ru2d {
namespace billing_test {

struct Request {
    std::map<std::string, std::string> headers;  // lower-case names, first wins
    std::string body;
    // A missing field reads as empty, which the default answers turn into 0 through atoll.
    std::string get(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class LogServer {
public:
    // Header lines of the reply after msg_seq ("retcode: 0\r\n..."); empty: silent.
    using Handler = std::function<std::string(const Request&)>;

    enum class Keep { Everything, SizesOnly };

    // Binding port 0 on loopback lets the kernel choose a free port; getsockname reads it back
    // into m_port before the server thread starts.
    explicit LogServer(Keep keep = Keep::Everything) : m_keep(keep) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_listen, 8);
        socklen_t len = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // m_stop is checked between polls that wait at most 20 ms, so join returns soon after. Sockets
    // are closed only after the thread is gone.
    ~LogServer() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_conns) {
            close(fd);
        }
        close(m_listen);
    }

    uint16_t port() const { return m_port; }
    void setHandler(Handler handler) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Taken under m_lock because serve() calls the handler while holding it; a handler must
        // not call the locking accessors itself, as std::mutex is not recursive.
        m_handler = std::move(handler);
    }

    // ---- what it saw and holds (any thread) ----
    std::vector<Request> requests(const std::string& cmd = "") {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Request> out;
        for (const Request& r : m_requests) {
            if (cmd.empty() || r.get("cmd") == cmd) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::string held(const std::string& file) {
        std::lock_guard<std::mutex> guard(m_lock);
        // operator[] inserts an empty entry for an unknown file, so the result is "".
        return m_files[file];
    }
    size_t heldSize(const std::string& file) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_keep == Keep::SizesOnly) {
            auto it = m_sizes.find(file);
            return it == m_sizes.end() ? 0 : it->second;
        }
        auto it = m_files.find(file);
        return it == m_files.end() ? 0 : it->second.size();
    }
    int gaps() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_gaps;
    }
    // Overrides the range_end that a "30000" request for this file gets, in place of the held
    // size.
    void setResume(const std::string& file, const std::string& rangeEnd) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_resume[file] = rangeEnd;
    }

    // The default answers; m_lock held.
    std::string answer(const Request& r) {
        const std::string cmd = r.get("cmd");
        const std::string file = r.get("filename");
        if (cmd == "30000") {
            auto it = m_resume.find(file);
            // With nothing set through setResume and 120 bytes held, the reply says "range_end:
            // 120".
            std::string end = it != m_resume.end()        ? it->second
                              : m_keep == Keep::SizesOnly ? std::to_string(m_sizes[file])
                                                          : std::to_string(m_files[file].size());
            return "retcode: 0\r\nkey: a@b@c@d\r\nrange_end: " + end + "\r\n";
        }
        if (cmd == "10000") {
            long long end = atoll(r.get("range_end").c_str());
            // The body ends at range_end, so it begins at range_end minus its length: range_end
            // 150 with 50 bytes starts at 100.
            long long start = end - static_cast<long long>(r.body.size());
            if (m_keep == Keep::SizesOnly) {
                size_t& size = m_sizes[file];
                // A start past the held end would leave a hole, so it is counted in m_gaps and
                // refused with retcode 1. With 100 bytes held, a start of 100 appends and a start
                // of 120 is refused.
                if (start < 0 || start > static_cast<long long>(size)) {
                    ++m_gaps;
                    return "retcode: 1\r\n";
                }
                // Only the furthest end is kept, so resending an earlier range does not shrink the
                // size.
                size = std::max(size, static_cast<size_t>(end));
                return "retcode: 0\r\n";
            }
            std::string& held = m_files[file];
            if (start < 0 || start > static_cast<long long>(held.size())) {
                ++m_gaps;
                return "retcode: 1\r\n";
            }
            // replace overwrites from start and extends the string when the body runs past its
            // end, so a resent range replaces bytes rather than duplicating them.
            held.replace(static_cast<size_t>(start), r.body.size(), r.body);
            return "retcode: 0\r\n";
        }
        return "retcode: 0\r\n";
    }

private:
    void run() {
        std::map<int, std::string> bufs;
        while (!m_stop) {
            // Rebuilt on each pass so that connections accepted or closed in the last pass are
            // polled; slot 0 is always the listening socket.
            std::vector<pollfd> fds;
            fds.push_back({m_listen, POLLIN, 0});
            for (int fd : m_conns) {
                fds.push_back({fd, POLLIN, 0});
            }
            // A timeout or an interrupted poll just loops back to check m_stop.
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // Answers at once: no reply waits for the box's delayed ACK.
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    m_conns.push_back(fd);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                // POLLHUP and POLLERR also lead to a read, whose 0 or -1 result closes the
                // connection.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                char chunk[65536];
                // One read per ready socket per pass; bytes still in the socket are picked up on
                // the next pass.
                ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
                if (got <= 0) {
                    close(fds[i].fd);
                    bufs.erase(fds[i].fd);
                    m_conns.erase(std::find(m_conns.begin(), m_conns.end(), fds[i].fd));
                    continue;
                }
                std::string& buf = bufs[fds[i].fd];
                buf.append(chunk, static_cast<size_t>(got));
                serve(fds[i].fd, buf);
            }
        }
    }

    void serve(int fd, std::string& buf) {
        std::string out;
        size_t at = 0;  // the start of the next request in buf
        for (;;) {
            // A request is taken only once its blank line and its whole body are present; anything
            // short stays in buf for the next read.
            size_t blank = buf.find("\r\n\r\n", at);
            if (blank == std::string::npos) {
                break;
            }
            Request r;
            // Skips the request line, so header parsing starts on the line after it.
            size_t pos = buf.find("\r\n", at) + 2;
            while (pos < blank + 2) {
                size_t eol = buf.find("\r\n", pos);
                std::string line = buf.substr(pos, eol - pos);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    for (char& c : name) {
                        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                    }
                    size_t v = colon + 1;
                    while (v < line.size() && line[v] == ' ') {
                        ++v;
                    }
                    r.headers.emplace(name, line.substr(v));
                }
                pos = eol + 2;
            }
            // Without Content-Length the body is empty, as atoll of "" is 0.
            size_t len = static_cast<size_t>(atoll(r.get("content-length").c_str()));
            if (buf.size() < blank + 4 + len) {
                break;
            }
            r.body = buf.substr(blank + 4, len);
            at = blank + 4 + len;
            std::string fields;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_keep == Keep::Everything) {
                    m_requests.push_back(r);
                }
                // A handler, once set, replaces the default answers entirely, including the file
                // state they keep.
                fields = m_handler ? m_handler(r) : answer(r);
            }
            if (!fields.empty()) {
                // Each reply echoes the request's msg_seq and always says Content-Length 0; the
                // replies to one batch of requests are gathered and written together.
                out += "HTTP/1.1 200 OK\r\nmsg_seq: " + r.get("msg_seq") + "\r\n" + fields +
                       "Content-Length: 0\r\n\r\n";
            }
        }
        // Only fully served requests are removed; a partial one stays at the front of buf.
        buf.erase(0, at);
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = write(fd, out.data() + sent, out.size() - sent);
            // A failed or zero write drops the rest of this batch's replies.
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }

    const Keep m_keep;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<int> m_conns;  // server thread only
    std::mutex m_lock;
    // Guarded by m_lock:
    Handler m_handler;
    std::vector<Request> m_requests;
    // Per-file bytes in Everything mode, keyed by the request's filename.
    std::map<std::string, std::string> m_files;
    std::map<std::string, size_t> m_sizes;  // SizesOnly
    std::map<std::string, std::string> m_resume;
    // The number of uploads refused for starting beyond the held end.
    int m_gaps = 0;
};

}  // namespace billing_test
}  // namespace zel_ru2d
