#include "http/http_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_connecion.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

// A loopback HTTP server thread that answers each request head as the
// test's script says and records the heads and the connections it accepted.
class ScriptedServer {
public:
    struct Reply {
        std::vector<std::string> writes;  // written one after another
        bool close = false;               // close the connection afterwards
        bool silent = false;              // answer nothing; hold the connection
        useconds_t gapUs = 2000;          // between two writes
        useconds_t lastGapUs = 0;         // before the last write instead, when set
    };
    // Request number (from 0, over all connections), its head.
    using Script = std::function<Reply(int, const std::string&)>;

    explicit ScriptedServer(Script script) : m_script(std::move(script)) {
        m_fd = support::listenTcp();
        m_port = support::boundPort(m_fd);
        m_thread.reset(new support::JoiningThread([this] { loop(); }));
    }
    ~ScriptedServer() {
        m_stop = true;
        m_thread.reset();
        close(m_fd);
    }
    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heads;
    }

private:
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    // One head, or empty when the peer closed or the server stops.
    std::string readHead(int fd) {
        std::string head;
        while (head.size() < 65536 &&
               (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
            while (!readable(fd, 50)) {
                if (m_stop)
                    return std::string();
            }
            char c;
            if (read(fd, &c, 1) != 1)
                return std::string();
            head += c;
        }
        return head;
    }
    void loop() {
        while (!m_stop) {
            if (!readable(m_fd, 50))
                continue;
            int fd = support::acceptWithin(m_fd, 100);
            if (fd < 0)
                continue;
            ++m_accepted;
            for (;;) {
                std::string head = readHead(fd);
                if (head.empty())
                    break;
                int n;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    n = static_cast<int>(m_heads.size());
                    m_heads.push_back(head);
                }
                Reply r = m_script(n, head);
                for (size_t i = 0; i < r.writes.size(); ++i) {
                    // The gaps let the pieces arrive as pieces; not a synchronisation.
                    if (i > 0)
                        usleep(i + 1 == r.writes.size() && r.lastGapUs ? r.lastGapUs : r.gapUs);
                    support::writeAll(fd, r.writes[i]);
                }
                usleep(r.gapUs);
                if (r.close)
                    break;
            }
            close(fd);
        }
    }

    Script m_script;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::vector<std::string> m_heads;  // guarded by m_mutex
    std::unique_ptr<support::JoiningThread> m_thread;
};

// Protocol thread only: what the task manager would hear.
struct RecordingSink : IHttpChannelTaskSink {
    struct Piece {
        uint32_t taskId;
        uint64_t offset;
        std::string bytes;
    };
    int64_t onData(uint32_t taskId, const uint8_t* data, uint32_t len, uint64_t offset) override {
        pieces.push_back({taskId, offset, std::string(reinterpret_cast<const char*>(data), len)});
        return refuse ? 0 : len;
    }
    int onError(uint32_t taskId, int error) override {
        errors.push_back({taskId, error});
        return 0;
    }
    std::string body() const {
        std::string b;
        for (const Piece& p : pieces)
            b += p.bytes;
        return b;
    }
    bool refuse = false;
    std::vector<Piece> pieces;
    std::vector<std::pair<uint32_t, int>> errors;
};

// The channel with the end callback's code recorded.
class RecordingChannel : public HttpChannel {
public:
    using HttpChannel::HttpChannel;
    void onHttpResponse(HttpRequest* req, const HttpResponse* resp, HTTP_ERR_CODE code) override {
        ends.push_back({code, resp != nullptr ? resp->m_statusCode : 0});
        HttpChannel::onHttpResponse(req, resp, code);
    }
    std::vector<std::pair<int, uint32_t>> ends;  // code, status
};

std::string content(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

std::string ok206(const std::string& body, bool keepAlive = false) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
           (keepAlive ? "\r\nConnection: keep-alive" : "") + "\r\n\r\n";
}

// The channel on the lab's protocol thread, deleted there.
struct ChannelFixture {
    explicit ChannelFixture(bool dns = false, uint32_t links = 3) : lab(dns) {
        lab.run([&] { channel = new RecordingChannel(&sink, lab.dns, links); });
    }
    ~ChannelFixture() {
        lab.run([&] {
            delete channel;
            channel = nullptr;
        });
    }
    // Waits until the channel holds no record (every range ended).
    bool settled(int ms = 15000) {
        return lab.waitUntil([&] { return channel->taskCount() == 0; }, ms);
    }
    int start(uint32_t taskId,
              uint64_t from,
              uint64_t to,
              const std::string& url,
              uint32_t timeoutMs = 0) {
        int r = -1;
        lab.run([&] { r = channel->startRangeDownload(taskId, from, to, url, "res", timeoutMs); });
        return r;
    }
    support::ProtocolThreadLab lab;
    RecordingSink sink;
    RecordingChannel* channel = nullptr;
};

std::string urlOn(uint16_t port, const std::string& path = "/v/file.mp4") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The table of server behaviours: each runs the real channel against a
// loopback server and checks the offsets, the end and whether the
// connection was reused.
TEST(HttpChannelServerTable, EachBehaviourEndsTheRangeOnceWithItsOutcome) {
    const std::string body = content(1024);
    const std::string other = content(300);
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        std::string expectBody;  // what reached the task, in order
        bool expectError;        // onError(-20054) once
        int expectCode;          // the end callback's code
        uint32_t expectStatus;   // its status (0: none)
        int expectRequests;
    };
    std::vector<Case> cases = {
        {"206 in three pieces",
         [&](int, const std::string&) {
             return ScriptedServer::Reply{
                 {ok206(body), body.substr(0, 400), body.substr(400, 400), body.substr(800)}};
         },
         body, false, 0, 206, 1},
        {"Content-Length unlike the range",
         [&](int, const std::string&) {
             return ScriptedServer::Reply{
                 {"HTTP/1.1 206 OK\r\nContent-Length: 2048\r\n\r\n" + body + body}};
         },
         "", true, 0, 599, 1},
        {"404 with a body",
         [&](int, const std::string&) {
             return ScriptedServer::Reply{
                 {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}};
         },
         "", true, 0, 404, 1},
        {"chunked 2xx: data, then a failure for the unknown length",
         [&](int, const std::string&) {
             return ScriptedServer::Reply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                           "3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"}};
         },
         "abcde", true, 0, 200, 1},
        {"close mid-body",
         [&](int, const std::string&) {
             ScriptedServer::Reply r{{ok206(body), body.substr(0, 500)}};
             r.close = true;
             return r;
         },
         body.substr(0, 500), true, 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        ChannelFixture f;
        ASSERT_EQ(1, f.start(7, 1000, 2023, urlOn(server.port())));
        ASSERT_TRUE(f.settled());
        std::vector<RecordingSink::Piece> pieces;
        std::vector<std::pair<uint32_t, int>> errors;
        std::vector<std::pair<int, uint32_t>> ends;
        f.lab.run([&] {
            pieces = f.sink.pieces;
            errors = f.sink.errors;
            ends = f.channel->ends;
        });
        uint64_t offset = 1000;
        std::string got;
        for (const auto& p : pieces) {
            EXPECT_EQ(7u, p.taskId);
            EXPECT_EQ(offset, p.offset);
            offset += p.bytes.size();
            got += p.bytes;
        }
        EXPECT_EQ(c.expectBody, got);
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ(c.expectCode, ends[0].first);
        EXPECT_EQ(c.expectStatus, ends[0].second);
        if (c.expectError) {
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(7u, errors[0].first);
            EXPECT_EQ(HttpChannel::kDownloadFailed, errors[0].second);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_EQ(c.expectRequests, static_cast<int>(server.heads().size()));
        if (!server.heads().empty()) {
            EXPECT_EQ(0u, server.heads()[0].find("GET /v/file.mp4 HTTP/1.1\r\n"));
            EXPECT_NE(std::string::npos, server.heads()[0].find("\r\nRange: bytes=1000-2023\r\n"));
        }
    }
}

TEST(HttpChannelServerTable, RedirectsFollowedWithinTheirLimitAndNeverWithoutALocation) {
    const std::string body = content(100);
    ScriptedServer target([&](int, const std::string&) {
        return ScriptedServer::Reply{{ok206(body), body}};
    });
    const std::string toTarget = urlOn(target.port(), "/real.mp4");
    struct Case {
        const char* name;
        std::string location;  // empty: no Location line; "self": to itself
        bool expectData;
        int expectRequestsHere;
    };
    std::vector<Case> cases = {
        {"302 to another port", toTarget, true, 1},
        {"302 without Location", "", false, 1},
        {"302 with an unusable Location", "http://user:pw@127.0.0.1/x", false, 1},
        {"redirect loop", "self", false, 1 + static_cast<int>(SingleAsyHttpClient::kMaxRedirects)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = static_cast<int>(target.heads().size());
        ScriptedServer here([&](int, const std::string&) {
            std::string head = "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n";
            if (c.location == "self")
                head += "Location: /again\r\n";
            else if (!c.location.empty())
                head += "Location: " + c.location + "\r\n";
            return ScriptedServer::Reply{{head + "\r\nmoved"}};
        });
        ChannelFixture f;
        ASSERT_EQ(1, f.start(3, 0, 99, urlOn(here.port())));
        ASSERT_TRUE(f.settled());
        std::string got;
        size_t errors = 0, ends = 0;
        f.lab.run([&] {
            got = f.sink.body();
            errors = f.sink.errors.size();
            ends = f.channel->ends.size();
        });
        EXPECT_EQ(1u, ends);
        EXPECT_EQ(c.expectData ? body : std::string(), got)
            << "the 302's own body never reaches the task";
        EXPECT_EQ(c.expectData ? 0u : 1u, errors);
        EXPECT_EQ(c.expectRequestsHere, static_cast<int>(here.heads().size()));
        EXPECT_EQ(c.expectData ? 1 : 0, static_cast<int>(target.heads().size()) - before);
        if (c.location == "self" && here.heads().size() > 1) {
            EXPECT_EQ(0u, here.heads()[1].find("GET /again HTTP/1.1\r\n"))
                << "relative Location resolved";
        }
    }
}

TEST(HttpChannelReuse, KeptAliveConnectionServesOnlyTheSameHostAndPort) {
    const std::string body = content(64);
    auto keepAlive = [&](int, const std::string&) {
        return ScriptedServer::Reply{{ok206(body, true) + body}};
    };
    ScriptedServer a(keepAlive);
    ScriptedServer b(keepAlive);
    ChannelFixture f(false, 1);
    ASSERT_EQ(1, f.start(1, 0, 63, urlOn(a.port())));
    ASSERT_TRUE(f.settled());
    ASSERT_EQ(1, f.start(2, 0, 63, urlOn(a.port(), "/second")));
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(1, a.accepted()) << "same host and port: the open connection is reused";
    ASSERT_EQ(1, f.start(3, 0, 63, urlOn(b.port())));
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(1, b.accepted()) << "same host, another port: another server";
    EXPECT_EQ(1u, b.heads().size());
    size_t errors = 1;
    std::string got;
    uint32_t carry = 1;
    f.lab.run([&] {
        errors = f.sink.errors.size();
        got = f.sink.body();
        carry = f.channel->getHttpClient()->client(0)->carryBytesHeld();
    });
    EXPECT_EQ(0u, errors);
    EXPECT_EQ(0u, carry) << "nothing followed a response in one read: no carry buffer";
    EXPECT_EQ(body + body + body, got);
}

// The client keeps the last URL's split (target, host, credentials) for the
// next request: each request on one kept connection must still carry its own
// URL's target and Authorization, never the one before it.
TEST(HttpChannelReuse, EachRequestCarriesItsOwnUrlsTargetAndCredentials) {
    const std::string body = content(64);
    ScriptedServer server(
        [&](int, const std::string&) { return ScriptedServer::Reply{{ok206(body, true) + body}}; });
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        const char* target;
        const char* authorization;  // nullptr: no Authorization line
    };
    // "u:p" and "v:q" in Base64.
    const Case cases[] = {
        {"http://u:p@127.0.0.1:" + port + "/a/x.mp4", "/a/x.mp4", "Basic dTpw"},
        {"http://127.0.0.1:" + port + "/b/y.mp4", "/b/y.mp4", nullptr},
        {"http://u:p@127.0.0.1:" + port + "/a/x.mp4", "/a/x.mp4", "Basic dTpw"},
        {"http://u:p@127.0.0.1:" + port + "/a/x.mp4", "/a/x.mp4", "Basic dTpw"},
        {"http://v:q@127.0.0.1:" + port + "/b/y.mp4", "/b/y.mp4", "Basic djpx"},
        {"http://127.0.0.1:" + port + "/b/y.mp4?n=2", "/b/y.mp4?n=2", nullptr},
        {"http://127.0.0.1:" + port + "/b/y.mp4", "/b/y.mp4", nullptr},
    };
    ChannelFixture f(false, 1);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ASSERT_EQ(1, f.start(static_cast<uint32_t>(i + 1), 0, 63, cases[i].url));
        ASSERT_TRUE(f.settled());
    }
    const std::vector<std::string> heads = server.heads();
    ASSERT_EQ(sizeof cases / sizeof cases[0], heads.size());
    EXPECT_EQ(1, server.accepted()) << "one host and port: one kept connection";
    for (size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(cases[i].url);
        const std::string& head = heads[i];
        EXPECT_EQ(0u, head.find(std::string("GET ") + cases[i].target + " HTTP/1.1\r\n")) << head;
        EXPECT_NE(std::string::npos, head.find("\r\nHost: 127.0.0.1:" + port + "\r\n")) << head;
        const size_t auth = head.find("\r\nAuthorization: ");
        if (cases[i].authorization == nullptr) {
            EXPECT_EQ(std::string::npos, auth) << head;
        } else {
            EXPECT_NE(std::string::npos, head.find(std::string("\r\nAuthorization: ") +
                                                   cases[i].authorization + "\r\n"))
                << head;
        }
    }
    std::string got;
    size_t errors = 1;
    f.lab.run([&] {
        got = f.sink.body();
        errors = f.sink.errors.size();
    });
    EXPECT_EQ(0u, errors);
    EXPECT_EQ(heads.size() * body.size(), got.size());
}

TEST(HttpChannelTimers, SilenceRefusalAndAnUnknownNameEndWithTheirCodes) {
    // Silent after accept: the connect timer runs out on an open connection.
    {
        ScriptedServer server([](int, const std::string&) {
            ScriptedServer::Reply r;
            r.silent = true;
            return r;
        });
        ChannelFixture f;
        ASSERT_EQ(1, f.start(1, 0, 9, urlOn(server.port())));
        ASSERT_TRUE(f.lab.waitUntil([&] { return server.heads().size() == 1; }));
        f.lab.advanceClock(91000);
        ASSERT_TRUE(f.settled());
        f.lab.run([&] {
            ASSERT_EQ(1u, f.channel->ends.size());
            EXPECT_EQ(IHttpRequestCallBack::HTTP_ERR_DATA_TIMEOUT, f.channel->ends[0].first);
            EXPECT_EQ(1u, f.sink.errors.size());
        });
    }
    // Refused port: the connection attempt fails at once.
    {
        ChannelFixture f;
        ASSERT_EQ(1, f.start(1, 0, 9, urlOn(support::deadTcpPort())));
        ASSERT_TRUE(f.settled());
        f.lab.run([&] {
            ASSERT_EQ(1u, f.channel->ends.size());
            EXPECT_EQ(IHttpRequestCallBack::HTTP_ERR_DISCONNECT, f.channel->ends[0].first);
            EXPECT_EQ(1u, f.sink.errors.size());
        });
    }
    // A name that never resolves: code 1 when the connect timer runs out.
    {
        ChannelFixture f(true);
        ASSERT_EQ(1, f.start(1, 0, 9, "http://no-such-host.invalid/x"));
        f.lab.advanceClock(91000);
        ASSERT_TRUE(f.settled());
        f.lab.run([&] {
            ASSERT_EQ(1u, f.channel->ends.size());
            EXPECT_EQ(IHttpRequestCallBack::HTTP_ERR_DNS, f.channel->ends[0].first);
            EXPECT_EQ(1u, f.sink.errors.size());
        });
    }
}

TEST(HttpChannelStart, IdsGrowAndABusyPoolIsReportedAtOnce) {
    ScriptedServer server([](int, const std::string&) {
        ScriptedServer::Reply r;
        r.silent = true;
        return r;
    });
    ChannelFixture f(false, 2);
    EXPECT_EQ(1, f.start(10, 0, 9, urlOn(server.port())));
    EXPECT_EQ(1, f.start(11, 0, 9, urlOn(server.port())));
    // Never from inside the refused call: the task manager is starting the task.
    size_t errorsInside = 1;
    f.lab.run([&] {
        EXPECT_EQ(0, f.channel->startRangeDownload(12, 0, 9, urlOn(server.port()), "res", 0));
        EXPECT_EQ(0, f.channel->startRangeDownload(13, 0, 9, "ftp://127.0.0.1/x", "res", 0));
        errorsInside = f.sink.errors.size();
    });
    EXPECT_EQ(0u, errorsInside);
    ASSERT_TRUE(f.lab.waitUntil([&] { return f.sink.errors.size() == 2; }))
        << "a refused start is told to its task in the next pass, not after the task's own "
           "time-out";
    f.lab.run([&] {
        EXPECT_EQ(5u, f.channel->nextHttpTaskId()) << "a refused start uses up its id";
        EXPECT_EQ(2u, f.channel->taskCount());
        EXPECT_EQ(0, f.channel->getHttpClient()->isIdle());
        ASSERT_EQ(2u, f.sink.errors.size());
        EXPECT_EQ(12u, f.sink.errors[0].first);
        EXPECT_EQ(13u, f.sink.errors[1].first);
        // Cancelling forgets the record and ends nothing with a callback.
        f.channel->cleanHttpTask(10);
        EXPECT_EQ(1u, f.channel->taskCount());
        EXPECT_EQ(1, f.channel->getHttpClient()->isIdle());
        f.channel->resetLink();
        EXPECT_EQ(0u, f.channel->taskCount());
        EXPECT_TRUE(f.channel->ends.empty());
        EXPECT_EQ(2u, f.sink.errors.size());
    });
}

TEST(HttpChannelData, ARefusedPieceFailsTheRangeAtItsEnd) {
    const std::string body = content(200);
    ScriptedServer server(
        [&](int, const std::string&) { return ScriptedServer::Reply{{ok206(body) + body}}; });
    ChannelFixture f;
    f.lab.run([&] { f.sink.refuse = true; });
    ASSERT_EQ(1, f.start(4, 0, 199, urlOn(server.port())));
    ASSERT_TRUE(f.settled());
    f.lab.run([&] {
        ASSERT_FALSE(f.sink.pieces.empty());
        EXPECT_EQ(0u, f.sink.pieces.back().offset) << "a refused piece does not advance the offset";
        ASSERT_EQ(1u, f.sink.errors.size());
        EXPECT_EQ(HttpChannel::kDownloadFailed, f.sink.errors[0].second);
    });
}

// A long body arriving in small writes is read in far fewer, larger pieces
// (on a quiet machine a reader without gathering takes each 8 KiB write as a
// piece of its own; with it, about 300 for the whole body, most of them while
// the first 20 ms measure the rate and in the last stretch), and no byte
// waits in the socket at the end: last bytes arriving alone after a pause on
// a connection the server keeps open end the range at once, and a server
// that closes half-way has every byte it sent delivered before the range
// fails.
TEST(HttpChannelData, ALongBodyIsReadInFewPiecesAndNoByteIsHeldBack) {
    const std::string body = content(16u << 20);
    struct Case {
        const char* name;
        size_t sent;  // body bytes the server sends
        bool close;   // then closes; else the last 100 bytes follow a pause
        int expectCode;
    };
    const Case cases[] = {
        {"whole body, the last bytes after a pause", body.size(), false, 0},
        {"closed half-way", body.size() / 2, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](int, const std::string&) {
            ScriptedServer::Reply r;
            r.writes.push_back(ok206(body, true));
            const size_t paced = c.close ? c.sent : c.sent - 100;
            for (size_t at = 0; at < paced; at += 8192)
                r.writes.push_back(body.substr(at, std::min<size_t>(8192, paced - at)));
            if (!c.close)
                r.writes.push_back(body.substr(paced));
            r.gapUs = 100;
            r.lastGapUs = c.close ? 0 : 300000;
            r.close = c.close;
            return r;
        });
        ChannelFixture f;
        ASSERT_EQ(1, f.start(5, 0, body.size() - 1, urlOn(server.port()), 60000));
        ASSERT_TRUE(f.settled());
        f.lab.run([&] {
            ASSERT_EQ(1u, f.channel->ends.size());
            EXPECT_EQ(c.expectCode, f.channel->ends[0].first);
            EXPECT_EQ(c.close ? 0u : 206u, f.channel->ends[0].second);
            EXPECT_EQ(c.close ? 1u : 0u, f.sink.errors.size());
            EXPECT_EQ(c.sent, f.sink.body().size());
            EXPECT_TRUE(f.sink.body() == body.substr(0, c.sent));
            // Read as it comes, each 8 KiB write is a piece of its own; the
            // mark follows the pace the writes actually keep, so the bound
            // leaves room for a busy machine stretching their gaps.
            if (zelNetMod::NetConnecion::readsCanGather()) {
                EXPECT_LT(f.sink.pieces.size(), c.sent / 8192 / 2);
            }
        });
    }
}

TEST(SingleAsyHttpClientLocation, RelativeLocationsResolveAgainstTheRequest) {
    struct Case {
        const char* base;
        const char* location;
        const char* expect;  // empty: refused
    };
    const Case cases[] = {
        {"http://a.example.com:8080/v/x.mp4?q=1", "http://b.example.com/y",
         "http://b.example.com/y"},
        {"http://a.example.com:8080/v/x.mp4", "//c.example.com/z", "http://c.example.com/z"},
        {"http://a.example.com:8080/v/x.mp4", "/root/y.mp4",
         "http://a.example.com:8080/root/y.mp4"},
        {"http://a.example.com/v/x.mp4?q=/1", "y.mp4", "http://a.example.com/v/y.mp4"},
        {"http://a.example.com/v/x.mp4", "", ""},
        {"http://a.example.com/v/x.mp4", "ftp://b.example.com/", ""},
        // A Location's own credentials go with it; a relative one keeps the request's, as
        // a reference without a host keeps the whole authority, but never to another host.
        {"http://a.example.com/v/x.mp4", "http://u:p@b.example.com/", "http://u:p@b.example.com/"},
        {"http://u:p@a.example.com:8080/v/x.mp4", "/root/y.mp4",
         "http://u:p@a.example.com:8080/root/y.mp4"},
        {"http://u:p@a.example.com/v/x.mp4", "y.mp4", "http://u:p@a.example.com/v/y.mp4"},
        {"http://u:p@a.example.com/v/x.mp4", "//c.example.com/z", "http://c.example.com/z"},
        {"http://u:p@a.example.com/v/x.mp4", "http://c.example.com/z", "http://c.example.com/z"},
        {"http://a.example.com/v/x.mp4", "http://u:p@b.example.com@c/", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(*c.expect != '\0', SingleAsyHttpClient::resolveLocation(c.base, c.location, out))
            << c.location;
        EXPECT_EQ(c.expect, out) << c.location;
    }
}

TEST(AsyHttpClientPool, AnEmptyPoolRefusesEverythingAndIsNeverIdle) {
    support::ProtocolThreadLab lab;
    lab.run([] {
        AsyHttpClient pool(nullptr, 0, nullptr);
        HttpRequest req;
        req.m_url = "http://127.0.0.1:1/x";
        EXPECT_EQ(0, pool.sendAsyRequest(req));
        EXPECT_EQ(0, pool.isIdle());
    });
}

}  // namespace
}  // namespace zel_ru2d
