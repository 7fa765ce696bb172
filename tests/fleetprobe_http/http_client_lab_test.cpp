// fleetprobe's HTTP client (manager, client, session) against the content
// server stand-in (tests/lab/content_server.py) and Debian's nginx, in a
// network namespace of its own: fixed ports 8080, 8081 (stand-in) and 8090
// (nginx), names from lab_hosts. The real protocol thread, resolver and
// socket engine; the far ends record every request head they read.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fleetprobe/http/http_client.h"
#include "fleetprobe/http/http_mgr.h"
#include "fleetprobe/http/http_sess.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"
#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;
using support::ProtocolThreadLab;

// A child process stopped by its pid, with a private directory.
class Child {
public:
    Child() {
        // mkdtemp replaces the six X's of this buffer in place and creates the directory; the
        // result is copied into m_dir before the buffer goes out of scope.
        char dirTemplate[] = "/tmp/fp_http_lab_XXXXXX";
        m_dir = mkdtemp(dirTemplate);
        // nginx may serve as another user: the files must be readable.
        chmod(m_dir.c_str(), 0755);
    }
    // The child is signalled and then reaped, so it has exited and let go of its listening ports
    // before the next test starts its own; m_pid stays -1 when spawn never ran or fork failed, and
    // then no signal is sent.
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        // Removes everything the child wrote there as well, logs included.
        fs::remove_all(m_dir);
    }
    void put(const std::string& name, const std::string& data) const {
        // The temporary stream is closed at the end of this statement, so the file is whole once
        // put returns and the server can read it at once.
        std::ofstream(m_dir + "/" + name, std::ios::binary) << data;
    }
    static bool accepts(uint16_t port) {
        // Retries a fresh loopback connect until one succeeds or the waitUntil limit of 10000
        // passes; each attempt closes its socket, so polling leaves no descriptors open.
        return support::waitUntil(
            [port] {
                sockaddr_in a = support::loopbackAddr(port);
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
                close(fd);
                return ok;
            },
            10000);
    }
    const std::string& dir() const { return m_dir; }

protected:
    void spawn(std::vector<std::string> argv) {
        // fork returns 0 in the child, the child's pid in the parent and -1 on failure; only the
        // parent can end up with a positive m_pid.
        m_pid = fork();
        if (m_pid == 0) {
            // execvp wants a null-terminated array of char*, built here from the child's own copy
            // of argv; the strings stay valid because exec either replaces the process or fails.
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(&a[0]);
            args.push_back(nullptr);
            // execvp looks the program up on PATH, so python3 and nginx come from the machine's
            // search path.
            execvp(args[0], args.data());
            // Reached only when exec fails: _exit leaves at once with 127, without running
            // destructors or test framework teardown in the child.
            _exit(127);
        }
    }
    std::string m_dir;
    pid_t m_pid = -1;
};

// The stand-in on 8080 and 8081 of every loopback address.
class ContentServer : public Child {
public:
    ContentServer() {
        // The files are written before spawn, so each is in place by the time the server can be
        // asked for it: f5.bin holds 5 bytes, abc.bin 26, empty.bin none.
        put("f5.bin", "hello");
        put("abc.bin", "abcdefghijklmnopqrstuvwxyz");
        put("empty.bin", "");
        put("echo", "echoed");
        std::string big;
        // The pattern shifts every 251 bytes, so it does not repeat with a 256-byte period: at i =
        // 251 the byte is (1757 + 1) & 0xff = 222, not 1757 & 0xff = 221. ServerBehaviours
        // rebuilds the same 64 KiB with the same formula, and the two must stay equal.
        for (size_t i = 0; i < 65536; ++i)
            big += static_cast<char>((i * 7 + i / 251) & 0xff);
        put("f.bin", big);
        // The server writes one JSON line to this file per request head it reads; heads() reads it
        // back.
        m_log = m_dir + "/heads.jsonl";
        spawn({"python3", std::string(support::sourceDir()) + "/tests/lab/content_server.py",
               "--root", m_dir, "--log", m_log, "--host", "0.0.0.0", "--port", "8080", "--port",
               "8081"});
    }
    // Both ports must accept before a test sends anything; each port gets its own wait.
    bool ready() { return accepts(8080) && accepts(8081); }
    // The request heads read so far, one JSON line each.
    std::vector<std::string> heads() const {
        std::vector<std::string> out;
        // The whole log is read again on each call, so a later call also sees heads written since.
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Lets the stand-in write piece i of an answer cut with split= and gate=name.
    void open(const std::string& gate, int i) const { put(gate + "." + std::to_string(i), ""); }

private:
    std::string m_log;
};

// Debian's nginx with a configuration of its own: one server on 8090, its
// pid, error log, access log and temporary files in its directory.
class Nginx : public Child {
public:
    Nginx() {
        // The served root and each file in it get their own modes, since the worker may run as
        // another user.
        fs::create_directory(m_dir + "/www");
        chmod((m_dir + "/www").c_str(), 0755);
        const std::string d = m_dir;
        // daemon off and master_process off keep nginx in the forked process itself, so the
        // SIGTERM and waitpid in ~Child reach the server; every log and temporary path lies inside
        // the private directory. The conns format puts the connection serial first and that
        // connection's request count second, which the nginx test reads back.
        std::ofstream(d + "/nginx.conf")
            << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\n"
            << "error_log " << d << "/error.log;\nevents { worker_connections 64; }\n"
            << "http {\n"
            << "  log_format conns '$connection $connection_requests \"$request\" $status';\n"
            << "  access_log " << d << "/access.log conns;\n"
            << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
            << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
            << "  scgi_temp_path " << d << "/scgi;\n  keepalive_timeout 60;\n"
            << "  server { listen 127.0.0.1:8090; root " << d << "/www; }\n}\n";
        // -p sets the prefix and -e the early error log, so even startup errors land in the
        // private directory.
        spawn({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
    }
    void serve(const std::string& name, const std::string& data) const {
        // Files go under www, the configured root; 0644 lets another user read them.
        std::ofstream(m_dir + "/www/" + name, std::ios::binary) << data;
        chmod((m_dir + "/www/" + name).c_str(), 0644);
    }
    std::vector<std::string> accessLines() const {
        std::vector<std::string> out;
        // nginx writes an access line only after it has answered, so callers poll until the lines
        // they expect are there.
        std::ifstream in(m_dir + "/access.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
};

// What a client's owner hears. Protocol thread.
struct Recorder : IHttpDataHandler {
    struct Data {
        std::string relative;
        int64_t total;
        uint64_t offset;
        std::string bytes;
        uint32_t userData;
    };
    struct Error {
        std::string target;
        HttpErrorType type;
        int32_t code;
    };
    void onRspData(const std::string& relative,
                   int64_t total,
                   uint64_t offset,
                   const std::string& data,
                   size_t len,
                   uint32_t userData) override {
        // Only the first len bytes of data are kept; anything past them in the string is ignored.
        datas.push_back({relative, total, offset, data.substr(0, len), userData});
    }
    void onRspError(const std::string& target, HttpErrorType type, int32_t code) override {
        errors.push_back({target, type, code});
    }
    // Tests wait for this count to grow; a data report and an error report count the same.
    size_t reports() const { return datas.size() + errors.size(); }
    std::vector<Data> datas;
    std::vector<Error> errors;
};

// A session's owner that records what the session reports. Protocol thread.
struct SessOwner : IHttpBase {
    struct Delivery {
        uint32_t sid;
        AgentHttpResponse response;
        std::string data;
    };
    // Counted, not asserted, so a second link-ready notice would show as 2.
    void onLinkReady() override { ++ready; }
    void onResponse(uint32_t sid,
                    AgentHttpRequest,
                    AgentHttpResponse response,
                    const std::string& data) override {
        // Every delivery is kept, empty ones included, so tests can check the empty delivery that
        // ends a response.
        deliveries.push_back({sid, response, data});
    }
    void onError(uint32_t sid, HttpErrorType type, int32_t code) override {
        errors.push_back({sid, type, code});
    }
    struct Err {
        uint32_t sid;
        HttpErrorType type;
        int32_t code;
    };
    int ready = 0;
    std::vector<Delivery> deliveries;
    std::vector<Err> errors;
};

// The protocol thread with its resolver, and the manager made on it.
class Lab {
public:
    // A keep-alive session gives up a request after 100 ms of silence; a
    // sanitized server on a loaded machine may well be that slow, so the lab
    // widens it (the stall test's stand-in never answers at all).
    Lab() : lab(true) {
        // Set before the manager and any session exist, so every session the lab makes sees 3000
        // ms.
        HttpSess::setStallMs(3000);
        // The manager is created on the protocol thread, with the lab's resolver.
        lab.run([&] { HttpMgr::create(lab.dns); });
    }
    ~Lab() {
        // Released on the protocol thread first; then the default stall is put back, so later
        // tests start from kStallMs.
        lab.run([] { HttpMgr::release(); });
        HttpSess::setStallMs(HttpSess::kStallMs);
    }
    HttpMgr* mgr() { return HttpMgr::instance(); }
    ProtocolThreadLab lab;
};

AgentHttpRequest templateFor(uint16_t port, const std::string& target) {
    // The session's request template: URL and host name content.lab.test with the port, the
    // address set to loopback directly, and m_relative keeping the target with its query string as
    // the content server reads it.
    AgentHttpRequest r;
    r.m_url = "http://content.lab.test:" + std::to_string(port) + target;
    r.m_host = "content.lab.test";
    r.m_ip = support::loopbackIp();
    r.m_port = port;
    r.m_relative = target;
    return r;
}

std::string getHead(const std::string& target) {
    // The Host field always names port 8080, and no Connection field is sent.
    return "GET " + target + " HTTP/1.1\r\nHost: content.lab.test:8080\r\n\r\n";
}

TEST(HttpSessLab, FiveBodyBytesInThreeSegmentsGiveThreeDeliveriesAndAnEmptyOneAtCompletion) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    SessOwner owner;
    Lab env;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n";
    // With the head h bytes long, the cuts fall h + 1 and h + 3 bytes into the reply, giving body
    // pieces "h", "el" and "lo"; gate=g holds back each later piece until the file g.1 or g.2
    // exists.
    const std::string target =
        "/f5.bin?keepalive=1&gate=g&split=" + std::to_string(head.size() + 1) + "," +
        std::to_string(head.size() + 3);
    std::unique_ptr<HttpSess> sess;
    // The session is built and destroyed on the protocol thread, the thread it reports on.
    env.lab.run([&] { sess.reset(new HttpSess(&owner, templateFor(8080, target), false)); });
    // isEnable and post come only once the link is ready.
    ASSERT_TRUE(env.lab.waitUntil([&] { return sess->isLinkReady(); }));
    env.lab.run([&] {
        // Sid 9 comes back on every delivery and is cleared to 0 once the response completes.
        ASSERT_TRUE(sess->isEnable(9, false));
        ASSERT_TRUE(sess->post(getHead(target)));
    });
    // Piece n is let out only after delivery n has arrived, so each delivery is shown to come from
    // a read of its own.
    for (int piece = 1; piece <= 2; ++piece) {
        ASSERT_TRUE(env.lab.waitUntil(
            [&] { return owner.deliveries.size() == static_cast<size_t>(piece); }));
        server.open("g", piece);
    }
    // Three body pieces plus one empty delivery marked complete.
    ASSERT_TRUE(env.lab.waitUntil([&] { return owner.deliveries.size() == 4; }));
    env.lab.run([&] {
        std::vector<std::string> data;
        for (const auto& d : owner.deliveries) {
            data.push_back(d.data);
            EXPECT_EQ(d.sid, 9u);
        }
        EXPECT_EQ(data, (std::vector<std::string>{"h", "el", "lo", ""}));
        EXPECT_FALSE(owner.deliveries[1].response.isComplete());
        EXPECT_TRUE(owner.deliveries[3].response.isComplete());
        // Free again, the link open for the next request.
        EXPECT_EQ(sess->m_sid, 0u);
        EXPECT_TRUE(sess->isDownloadable());
        EXPECT_TRUE(owner.errors.empty());
        // Reset inside run, so the session is destroyed on the protocol thread while owner still
        // exists.
        sess.reset();
    });
}

TEST(HttpSessLab, AChunkSplitOverTwoReadsIsDeliveredWholeOnceIn) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    SessOwner owner;
    Lab env;
    // Cut inside the 26-byte chunk: 1a\r\n and 13 bytes, then the rest.
    const std::string head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string target =
        "/abc.bin?chunked=1&chunk=26&gate=c&split=" + std::to_string(head.size() + 4 + 13);
    std::unique_ptr<HttpSess> sess;
    env.lab.run([&] { sess.reset(new HttpSess(&owner, templateFor(8080, target), false)); });
    ASSERT_TRUE(env.lab.waitUntil([&] { return sess->isLinkReady(); }));
    env.lab.run([&] {
        ASSERT_TRUE(sess->isEnable(3, false));
        ASSERT_TRUE(sess->post(getHead(target)));
    });
    // The head and half the chunk are in: nothing is handed on yet.
    ASSERT_TRUE(env.lab.waitUntil([&] { return sess->response().m_code == 200; }));
    // The 200 above shows the head was parsed; the half chunk read with it must still be held
    // back.
    env.lab.run([&] { EXPECT_TRUE(owner.deliveries.empty()); });
    server.open("c", 1);
    // Two deliveries: the whole 26-byte chunk in one piece, then an empty one flagged m_chunkEnd.
    ASSERT_TRUE(env.lab.waitUntil([&] { return owner.deliveries.size() == 2; }));
    env.lab.run([&] {
        EXPECT_EQ(owner.deliveries[0].data, "abcdefghijklmnopqrstuvwxyz");
        EXPECT_EQ(owner.deliveries[1].data, "");
        EXPECT_TRUE(owner.deliveries[1].response.m_chunkEnd);
        EXPECT_TRUE(owner.errors.empty());
        sess.reset();
    });
}

// One client per case, each asking for a target with rangeRequest (end 0:
// no range) and waiting for its one report.
TEST(HttpClientLab, ServerBehaviours) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    // The same formula as ContentServer's f.bin, so the expected body matches the file byte for
    // byte.
    std::string f = [] {
        std::string big;
        for (size_t i = 0; i < 65536; ++i)
            big += static_cast<char>((i * 7 + i / 251) & 0xff);
        return big;
    }();
    // Written after the server started, but before any request for it is sent.
    std::string big3(3 * 1024 * 1024, 'B');
    server.put("big3.bin", big3);
    // body is checked only in ok cases, type and code only in the others; the rows show that a
    // connection lost after the head reports HTTP_ERROR_CONNECT with the status already read, 200.
    struct Case {
        const char* name;
        std::string target;
        bool ok;
        std::string body;                     // ok
        HttpErrorType type = HTTP_ERROR_URL;  // not ok
        int32_t code = -1;                    // not ok
    } cases[] = {
        {"chunk extension", "/abc.bin?chunked=1&chunk=5&ext=1", true, "abcdefghijklmnopqrstuvwxyz",
         HTTP_ERROR_URL, -1},
        {"Content-Length 0", "/empty.bin", true, "", HTTP_ERROR_URL, -1},
        {"204 without reason", "/x?status=204&reason=0", true, "", HTTP_ERROR_URL, -1},
        {"lower-case length without space", "/f5.bin?lower=1", true, "hello", HTTP_ERROR_URL, -1},
        {"no length: the body ends at the close", "/f.bin?nolength=1", true, f, HTTP_ERROR_URL, -1},
        {"chunked in awkward pieces", "/f.bin?chunked=1&chunk=4093", true, f, HTTP_ERROR_URL, -1},
        {"3 MiB body", "/big3.bin", true, big3, HTTP_ERROR_URL, -1},
        {"3 MiB chunk", "/big3.bin?chunked=1&chunk=3145728", true, big3, HTTP_ERROR_URL, -1},
        {"404 with body", "/missing.bin", false, "", HTTP_ERROR_STATUS, 404},
        {"500", "/x?status=500", false, "", HTTP_ERROR_STATUS, 500},
        {"malformed status", "/x?status=2x0", false, "", HTTP_ERROR_MALFORMED, 0},
        {"head over 2 MiB", "/f5.bin?headbytes=3000000", false, "", HTTP_ERROR_TOO_LARGE, 0},
        {"peer closes mid-body", "/f.bin?close_after=100", false, "", HTTP_ERROR_CONNECT, 200},
        {"length that lies", "/f5.bin?length=9", false, "", HTTP_ERROR_CONNECT, 200},
    };
    // Declared after server, so it is destroyed first: the manager is released before the content
    // server is stopped.
    Lab env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder and client for each case, so no count carries over from the previous
        // one.
        Recorder rec;
        uint32_t id = 0;
        const std::string url = "http://content.lab.test:8080" + c.target;
        env.lab.run([&] {
            // The last argument false makes a client without keep-alive, the kind the tick at the
            // end deletes.
            id = env.mgr()->createHttpClient(&rec, HTTP_REQUEST_GET, url, 1, false);
            ASSERT_NE(id, 0u);
            // Start and end 0 ask for the whole body with no Range; 77 is user data that must come
            // back in the report. The handle carries the client id in its upper 32 bits and a
            // nonzero value in the lower.
            uint64_t handle = env.mgr()->rangeRequest(id, url, 0, 0, 60000, 77);
            EXPECT_EQ(handle >> 32, id);
            EXPECT_NE(handle & 0xffffffffu, 0u);
        });
        // 30000 leaves room for the 3 MiB cases.
        ASSERT_TRUE(env.lab.waitUntil([&] { return rec.reports() > 0; }, 30000));
        std::string target = c.target;
        env.lab.run([&] {
            if (c.ok) {
                ASSERT_EQ(rec.datas.size(), 1u);
                EXPECT_TRUE(rec.errors.empty());
                EXPECT_EQ(rec.datas[0].relative, target);
                // total is -1 when no range was asked for.
                EXPECT_EQ(rec.datas[0].total, -1);
                EXPECT_EQ(rec.datas[0].userData, 77u);
                // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints the size instead of
                // megabytes of body.
                EXPECT_TRUE(rec.datas[0].bytes == c.body) << rec.datas[0].bytes.size() << " bytes";
            } else {
                ASSERT_EQ(rec.errors.size(), 1u);
                EXPECT_TRUE(rec.datas.empty());
                EXPECT_EQ(rec.errors[0].target, target);
                EXPECT_EQ(rec.errors[0].type, c.type);
                EXPECT_EQ(rec.errors[0].code, c.code);
            }
            HttpClient* client = env.mgr()->client(id);
            ASSERT_NE(client, nullptr);
            // The reported request has left the client's task list.
            EXPECT_TRUE(client->tasks().empty());
            // Without keep-alive and with nothing queued, the tick deletes it.
            env.mgr()->onTimeout(1, Utils::getTickCount());
            EXPECT_EQ(env.mgr()->client(id), nullptr);
        });
        // In a run of its own, so it still happens when an ASSERT above returned early from the
        // lambda and left the client in place.
        env.lab.run([&] { env.mgr()->stop(id); });  // whatever happened above
    }
}

TEST(HttpClientLab, A404IsReportedOnlyOnceItsBodyIsIn) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    Recorder rec;  // outlives the clients that report to it
    Lab env;
    const std::string head =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n";
    // The split falls right after the head, so the head arrives alone and gate n holds back the
    // 9-byte body.
    const std::string url =
        "http://content.lab.test:8080/missing.bin?gate=n&split=" + std::to_string(head.size());
    uint32_t id = 0;
    env.lab.run([&] {
        id = env.mgr()->createHttpClient(&rec, HTTP_REQUEST_GET, url, 1, false);
        env.mgr()->rangeRequest(id, url, 0, 0, 60000, 0);
    });
    // The session has parsed the 404 head, yet nothing may be reported before the body is in.
    ASSERT_TRUE(env.lab.waitUntil([&] {
        HttpClient* client = env.mgr()->client(id);
        return !client->sessions().empty() &&
               client->sessions().begin()->second->response().m_code == 404;
    }));
    env.lab.run([&] { EXPECT_EQ(rec.reports(), 0u); });
    server.open("n", 1);
    ASSERT_TRUE(env.lab.waitUntil([&] { return rec.reports() > 0; }));
    env.lab.run([&] {
        ASSERT_EQ(rec.errors.size(), 1u);
        EXPECT_EQ(rec.errors[0].type, HTTP_ERROR_STATUS);
        EXPECT_EQ(rec.errors[0].code, 404);
        EXPECT_TRUE(rec.datas.empty());
    });
}

TEST(HttpClientLab, RangesGoOutOnceAndAnEqualStartAndEndNever) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    Recorder rec;  // outlives the clients that report to it
    Lab env;
    const std::string url = "http://content.lab.test:8080/f.bin";
    uint32_t id = 0;
    env.lab.run([&] {
        // true makes a keep-alive client, so its range requests share one connection.
        id = env.mgr()->createHttpClient(&rec, HTTP_REQUEST_GET, url, 1, true);
        ASSERT_NE(id, 0u);
        uint64_t a = env.mgr()->rangeRequest(id, url, 100, 199, 60000, 1);
        // The same range again returns the same handle and adds no task; the report carries the
        // first call's user data, 1.
        uint64_t again = env.mgr()->rangeRequest(id, url, 100, 199, 60000, 2);
        EXPECT_EQ(a, again);
        EXPECT_EQ(env.mgr()->client(id)->tasks().size(), 1u);
        // A range with equal start and end is counted as a task, but no request goes out for it.
        env.mgr()->rangeRequest(id, url, 7, 7, 60000, 3);
        EXPECT_EQ(env.mgr()->client(id)->tasks().size(), 2u);
    });
    ASSERT_TRUE(env.lab.waitUntil([&] { return rec.reports() > 0; }, 30000));
    env.lab.run([&] {
        ASSERT_EQ(rec.datas.size(), 1u);
        EXPECT_EQ(rec.datas[0].offset, 100u);
        // 100 to 199 inclusive is 100 bytes; total is the whole file, 65536.
        EXPECT_EQ(rec.datas[0].total, 65536);
        EXPECT_EQ(rec.datas[0].bytes.size(), 100u);
        EXPECT_EQ(rec.datas[0].userData, 1u);
        EXPECT_TRUE(rec.errors.empty());
        // The 7-7 range went without a request and without a report.
        EXPECT_TRUE(env.mgr()->client(id)->tasks().empty());
    });
    // Exactly one head reached the server: neither the repeated range nor the 7-7 range sent one.
    std::vector<std::string> heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("\"Range: bytes=100-199\""), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("\"Connection: Keep-Alive\""), std::string::npos) << heads[0];
}

TEST(HttpClientLab,
     APostGoesOutWithItsFieldsInNameOrderAndFollowsARedirectToAnotherHostBodyAndAll) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    Recorder rec;  // outlives the clients that report to it
    Lab env;
    const std::string url =
        "http://content.lab.test:8080/post?redirect=http://other.lab.test:8081/echo";
    uint32_t id = 0;
    env.lab.run([&] {
        id = env.mgr()->createHttpClient(&rec, HTTP_REQUEST_POST, url, 1, false);
        ASSERT_NE(id, 0u);
        // Content-Length 10 announces the body sent below in two posts of 5 bytes; the caller's
        // Host is not the one that goes out.
        HttpHeaderMap fields = {
            {"Content-Length", "10"}, {"Host", "mine.test"}, {"Accept", "text/plain"}};
        // request returns the handle that post then adds body bytes to.
        uint64_t handle = env.mgr()->request(id, fields, 60000);
        ASSERT_NE(handle & 0xffffffffu, 0u);
        env.mgr()->post(handle, "01234");
        env.mgr()->post(handle, "56789");
    });
    ASSERT_TRUE(env.lab.waitUntil([&] { return rec.reports() > 0; }, 30000));
    env.lab.run([&] {
        // On failure the message shows the error type.
        ASSERT_EQ(rec.datas.size(), 1u) << (rec.errors.empty() ? 0 : rec.errors[0].type);
        EXPECT_EQ(rec.datas[0].bytes, "echoed");
        // The answering session went with the redirect: one session to the new host.
        HttpClient* client = env.mgr()->client(id);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->sessions().size(), 1u);
        // The low 16 bits of the session key hold the port the session goes to.
        EXPECT_EQ(client->sessions().begin()->first & 0xffff, 8081u);
    });
    std::vector<std::string> heads = server.heads();
    // One head per host: first to 8080, then the redirect's to 8081.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[0].find("\"port\": 8080"), std::string::npos) << heads[0];
    EXPECT_NE(heads[1].find("\"port\": 8081"), std::string::npos) << heads[1];
    EXPECT_NE(heads[1].find("\"line\": \"POST /echo HTTP/1.1\""), std::string::npos) << heads[1];
    for (const std::string& h : heads) {
        // The whole 10-byte body was sent to both hosts.
        EXPECT_NE(h.find("\"body\": \"0123456789\""), std::string::npos) << h;
    }
    // Fields in byte order of their names; the caller's Accept kept, Host replaced.
    EXPECT_NE(
        heads[0].find("\"headers\": [\"Accept: text/plain\", \"Accept-Language: zh-CN\", "
                      "\"Content-Length: 10\", \"Host: content.lab.test:8080\", \"User-Agent: "),
        std::string::npos)
        << heads[0];
    EXPECT_NE(heads[1].find("\"Host: other.lab.test:8081\""), std::string::npos) << heads[1];
}

TEST(HttpClientLab, AKeepAliveSessionRebuildsItsLinkAfterThePeersCloseAndAfterAStall) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    Recorder rec;  // outlives the clients that report to it
    Lab env;
    uint32_t id = 0;
    // The stand-in answers with "Connection: close" and closes.
    const std::string url = "http://content.lab.test:8080/f5.bin";
    env.lab.run([&] {
        // Keep-alive, yet the server closes after answering, so the session has to open a new
        // link.
        id = env.mgr()->createHttpClient(&rec, HTTP_REQUEST_GET, url, 1, true);
        env.mgr()->rangeRequest(id, url, 0, 0, 60000, 0);
    });
    ASSERT_TRUE(env.lab.waitUntil([&] { return rec.reports() > 0; }, 30000));
    // Reconnected: a second connection reaches the stand-in, with no error.
    ASSERT_TRUE(env.lab.waitUntil([&] {
        HttpClient* client = env.mgr()->client(id);
        // Still one head at the server: the new link is open but has carried no request yet.
        return client != nullptr && client->sessions().size() == 1 &&
               client->sessions().begin()->second->isDownloadable() && server.heads().size() == 1;
    }));
    env.lab.run([&] {
        ASSERT_EQ(rec.datas.size(), 1u);
        EXPECT_EQ(rec.datas[0].bytes, "hello");
        EXPECT_TRUE(rec.errors.empty());
        // A keep-alive client stays, idle or not.
        env.mgr()->onTimeout(1, Utils::getTickCount());
        EXPECT_NE(env.mgr()->client(id), nullptr);
        // A request the server never answers is given up after the silence.
        env.mgr()->rangeRequest(id, "http://content.lab.test:8080/x?stall=1", 0, 0, 60000, 0);
    });
    // The request is given up after the 3000 ms silence set in Lab, well inside this 30000 limit.
    ASSERT_TRUE(env.lab.waitUntil([&] { return rec.errors.size() == 1; }, 30000));
    env.lab.run([&] {
        // The error names the target as the session holds it, without scheme or host.
        EXPECT_EQ(rec.errors[0].target, "/x?stall=1");
        EXPECT_EQ(rec.errors[0].type, HTTP_ERROR_STALLED);
        EXPECT_EQ(rec.errors[0].code, 200);
        // The stalled request has left the task list as well.
        EXPECT_TRUE(env.mgr()->client(id)->tasks().empty());
    });
}

TEST(HttpClientLab, WholeResponsesFromNginxOnOneKeepAliveSession) {
    Nginx nginx;
    std::string page(20000, 'p');
    nginx.serve("a.txt", "first file");
    nginx.serve("b.txt", page);
    // A static check, since this test starts no content server; on failure nginx's error log tells
    // why.
    ASSERT_TRUE(Child::accepts(8090)) << "nginx did not start; see " << nginx.dir() << "/error.log";
    Recorder rec;  // outlives the clients that report to it
    Lab env;
    uint32_t id = 0;
    const std::string base = "http://content.lab.test:8090/";
    env.lab.run([&] {
        id = env.mgr()->createHttpClient(&rec, HTTP_REQUEST_GET, base + "a.txt", 1, true);
        ASSERT_NE(id, 0u);
        // Three queued at once: each leaves when the one before it is done.
        env.mgr()->rangeRequest(id, base + "a.txt", 0, 0, 60000, 1);
        env.mgr()->rangeRequest(id, base + "b.txt", 0, 0, 60000, 2);
        // A range on b.txt after the whole of it: the report carries total 20000, offset 10 and 10
        // bytes.
        env.mgr()->rangeRequest(id, base + "b.txt", 10, 19, 60000, 3);
    });
    ASSERT_TRUE(env.lab.waitUntil([&] { return rec.reports() == 3; }, 30000));
    env.lab.run([&] {
        ASSERT_EQ(rec.datas.size(), 3u);
        EXPECT_EQ(rec.datas[0].bytes, "first file");
        EXPECT_EQ(rec.datas[1].bytes, page);
        EXPECT_EQ(rec.datas[2].bytes, page.substr(10, 10));
        EXPECT_EQ(rec.datas[2].total, 20000);
        EXPECT_EQ(rec.datas[2].offset, 10u);
    });
    std::vector<std::string> lines;
    // nginx writes each access line after answering, so the lines are waited for rather than read
    // once.
    ASSERT_TRUE(support::waitUntil([&] {
        lines = nginx.accessLines();
        return lines.size() == 3;
    }));
    // One connection, its requests numbered 1 to 3.
    std::string conn = lines[0].substr(0, lines[0].find(' '));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), conn) << lines[i];
        // The second field, $connection_requests, must read i + 1 on line i: 1, 2, 3 in the order
        // sent.
        EXPECT_NE(lines[i].find(" " + std::to_string(i + 1) + " \""), std::string::npos)
            << lines[i];
    }
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
