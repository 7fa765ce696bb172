// The range-download channel against the content server stand-in
// (tests/lab/content_server.py) in a network namespace of its own: fixed
// ports 8080 and 8081, names from lab_hosts. One table of server behaviours,
// each checked for the data offsets, the one end callback and its code, and
// the requests the server saw.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_channel.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"
#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

// The stand-in as a child process, stopped by its pid.
class ContentServer {
public:
    ContentServer() {
        char dirTemplate[] = "/tmp/content_lab_XXXXXX";
        m_dir = mkdtemp(dirTemplate);
        m_log = m_dir + "/heads.jsonl";
        for (size_t i = 0; i < 65536; ++i)
            m_file += static_cast<char>((i * 7 + i / 251) & 0xff);
        std::ofstream(m_dir + "/f.bin", std::ios::binary) << m_file;
        const std::string server =
            std::string(support::sourceDir()) + "/tests/lab/content_server.py";
        m_pid = fork();
        if (m_pid == 0) {
            execlp("python3", "python3", server.c_str(), "--root", m_dir.c_str(), "--log",
                   m_log.c_str(), "--port", "8080", "--port", "8081", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ContentServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::remove((m_dir + "/f.bin").c_str());
        std::remove(m_log.c_str());
        rmdir(m_dir.c_str());
    }
    // Both ports accept.
    bool ready() {
        return support::waitUntil(
            [] {
                for (uint16_t port : {8080, 8081}) {
                    sockaddr_in a = support::loopbackAddr(port);
                    int fd = socket(AF_INET, SOCK_STREAM, 0);
                    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
                    close(fd);
                    if (!ok)
                        return false;
                }
                return true;
            },
            10000);
    }
    // The request heads logged so far, one JSON line each.
    std::vector<std::string> heads() const {
        std::vector<std::string> out;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    const std::string& file() const { return m_file; }

private:
    std::string m_dir;
    std::string m_log;
    std::string m_file;
    pid_t m_pid = -1;
};

struct Sink : IHttpChannelTaskSink {
    int64_t onData(uint32_t, const uint8_t* data, uint32_t len, uint64_t offset) override {
        if (offset != next)
            offsetsOk = false;
        next = offset + len;
        bytes.append(reinterpret_cast<const char*>(data), len);
        return len;
    }
    int onError(uint32_t, int error) override {
        errors.push_back(error);
        return 0;
    }
    uint64_t next = 0;
    bool offsetsOk = true;
    std::string bytes;
    std::vector<int> errors;
};

class Channel : public HttpChannel {
public:
    using HttpChannel::HttpChannel;
    void onHttpResponse(HttpRequest* req, const HttpResponse* resp, HTTP_ERR_CODE code) override {
        ends.push_back({code, resp != nullptr ? static_cast<int>(resp->m_statusCode) : -1});
        HttpChannel::onHttpResponse(req, resp, code);
    }
    std::vector<std::pair<int, int>> ends;
};

TEST(HttpChannelLab, ServerBehaviours) {
    ContentServer server;
    ASSERT_TRUE(server.ready()) << "the content server stand-in did not start";
    const std::string base = "http://content.lab.test:8080/f.bin";
    struct Case {
        const char* name;
        std::string url;
        uint64_t from, to;
        size_t expectBytes;  // body bytes reaching the task from `from`
        bool expectError;
        int expectCode;
        int expectStatus;  // -1: no response record
        bool advanceTimers;
        int expectRequests;
    };
    const std::vector<Case> cases = {
        {"206 in pieces", base + "?throttle=4000", 0, 16383, 16384, false, 0, 206, false, 1},
        {"Content-Length unlike the range", base + "?length=999", 0, 1023, 0, true, 0, 599, false,
         1},
        {"404 with body", "http://content.lab.test:8080/none.bin", 0, 1023, 0, true, 0, 404, false,
         1},
        {"chunked 2xx", base + "?chunked=1", 100, 3099, 3000, true, 0, 206, false, 1},
        {"close mid-body", base + "?close_after=500", 0, 1023, 500, true, 2, -1, false, 1},
        {"silent after accept", base + "?stall=1", 0, 1023, 0, true, 4, -1, true, 1},
        {"unresolvable name", "http://missing.lab.test:8080/f.bin", 0, 1023, 0, true, 1, -1, true,
         0},
        {"refused port", "http://content.lab.test:8090/f.bin", 0, 1023, 0, true, 2, -1, false, 0},
        {"302 to another port", base + "?redirect=http://content.lab.test:8081/f.bin", 2048, 4095,
         2048, false, 0, 206, false, 2},
        {"302 without Location", base + "?noloc=1", 0, 1023, 0, true, 0, 302, false, 1},
        {"redirect loop", base + "?loop=1", 0, 1023, 0, true, 0, 302, false, 6},
        {"extra bytes after Content-Length", base + "?extra=100", 0, 1023, 1024, false, 0, 206,
         false, 1},
        {"8 KiB header line", base + "?longheader=1", 0, 1023, 0, true, 0, 599, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.heads().size();
        support::ProtocolThreadLab lab(true);
        Sink sink;
        sink.next = c.from;
        Channel* channel = nullptr;
        lab.run([&] {
            channel = new Channel(&sink, lab.dns, 3);
            EXPECT_EQ(1, channel->startRangeDownload(1, c.from, c.to, c.url, "res", 0));
        });
        if (c.advanceTimers) {
            if (c.expectRequests > 0) {
                ASSERT_TRUE(
                    support::waitUntil([&] { return server.heads().size() > before; }, 10000));
            }
            lab.advanceClock(91000);
        }
        ASSERT_TRUE(lab.waitUntil([&] { return channel->taskCount() == 0; }));
        std::vector<std::pair<int, int>> ends;
        lab.run([&] {
            ends = channel->ends;
            delete channel;
        });
        // The sink is read on the test thread once the channel is gone.
        EXPECT_TRUE(sink.offsetsOk);
        EXPECT_EQ(server.file().substr(c.from, c.expectBytes), sink.bytes);
        EXPECT_EQ(c.expectError ? 1u : 0u, sink.errors.size());
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ(c.expectCode, ends[0].first);
        EXPECT_EQ(c.expectStatus, ends[0].second);
        EXPECT_EQ(c.expectRequests, static_cast<int>(server.heads().size() - before));
    }
}

// Downloads the first KiB of each URL in turn through one channel with one connection, each
// checked whole and without an error; the request heads the stand-in saw, in order.
std::vector<std::string> downloadInTurn(const ContentServer& server,
                                        const std::vector<std::string>& urls) {
    support::ProtocolThreadLab lab(true);
    Sink sink;
    Channel* channel = nullptr;
    lab.run([&] { channel = new Channel(&sink, lab.dns, 1); });
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        sink.next = 0;
        sink.bytes.clear();
        lab.run([&] { EXPECT_EQ(1, channel->startRangeDownload(1, 0, 1023, url, "res", 0)); });
        if (!lab.waitUntil([&] { return channel->taskCount() == 0; })) {
            ADD_FAILURE() << "the download did not end";
            break;
        }
        EXPECT_TRUE(server.file().substr(0, 1024) == sink.bytes) << sink.bytes.size() << " bytes";
    }
    lab.run([&] {
        EXPECT_TRUE(sink.errors.empty());
        delete channel;
    });
    return server.heads();
}

TEST(HttpChannelLab, KeptAliveConnectionIsReusedOnlyForTheSameHostAndPort) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    std::vector<std::string> heads =
        downloadInTurn(server, {"http://content.lab.test:8080/f.bin?keepalive=1",
                                "http://content.lab.test:8080/f.bin?keepalive=1&second=1",
                                "http://content.lab.test:8081/f.bin?keepalive=1"});
    ASSERT_EQ(3u, heads.size());
    auto connOf = [](const std::string& json) {
        size_t p = json.find("\"conn\": ");
        return p == std::string::npos ? -1 : std::stoi(json.substr(p + 8));
    };
    EXPECT_EQ(connOf(heads[0]), connOf(heads[1])) << "same host and port: reused";
    EXPECT_NE(connOf(heads[1]), connOf(heads[2])) << "same host, another port: a new connection";
    EXPECT_NE(std::string::npos, heads[0].find("\"Host: content.lab.test:8080\"")) << heads[0];
}

// A URL's "user:password" goes to the host after the "@" as a Basic Authorization line, on
// that request only; a host name and port spelled inside the user information are neither
// connected to nor named in Host.
TEST(HttpChannelLab, CredentialsGoToTheHostAfterTheAtOnTheirRequestOnly) {
    ContentServer server;
    ASSERT_TRUE(server.ready());
    const std::vector<std::string> heads =
        downloadInTurn(server, {"http://user:password@content.lab.test:8080/f.bin?keepalive=1",
                                "http://content.lab.test:8080/f.bin?keepalive=1&second=1",
                                "http://missing.lab.test:8081@content.lab.test:8080/f.bin"});
    ASSERT_EQ(3u, heads.size());
    for (const std::string& head : heads) {
        EXPECT_NE(std::string::npos, head.find("\"port\": 8080,")) << head;
        EXPECT_NE(std::string::npos, head.find("\"Host: content.lab.test:8080\"")) << head;
    }
    // base64("user:password"), then none on the next request of the same connection.
    EXPECT_NE(std::string::npos, heads[0].find("\"Authorization: Basic dXNlcjpwYXNzd29yZA==\""))
        << heads[0];
    EXPECT_EQ(std::string::npos, heads[1].find("Authorization")) << heads[1];
    // base64("missing.lab.test:8081"): the user information, not a place to go.
    EXPECT_NE(std::string::npos,
              heads[2].find("\"Authorization: Basic bWlzc2luZy5sYWIudGVzdDo4MDgx\""))
        << heads[2];
}

}  // namespace
}  // namespace zel_ru2d
