#include "http/http_client_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/run_log_test_util.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

// Records what the client collected at the end of each response, before its
// own reset forgets it.
class RecordingClient : public HttpClientSocket {
public:
    struct Done {
        std::string status;
        uint32_t contentLength;
        bool contentLengthSet;
        uint32_t bodyReceived;
        std::string location;
    };

    void OnData(const char* data, unsigned len) override {
        HttpClientSocket::OnData(data, len);
        body.append(data, len);
    }
    void OnDataComplete() override {
        done.push_back({GetStatus(), GetContentLength(), HasContentLength(), GetBodyReceived(),
                        GetLocation()});
        HttpClientSocket::OnDataComplete();
    }
    void OnContent() override { ++contents; }

    // One chunk as the engine would deliver it: with a writable byte after it.
    void feed(const std::string& chunk) {
        std::vector<char> buf(chunk.begin(), chunk.end());
        buf.push_back('\0');
        onBinData(buf.data(), static_cast<uint32_t>(chunk.size()));
    }

    std::string body;
    std::vector<Done> done;
    int contents = 0;
};

// The head the client would send: Url, then the request (not connected, so
// nothing leaves), then the head as written.
std::string headFor(const std::string& url,
                    const char* method,
                    const HttpClientSocket::Headers& headers,
                    bool* urlOk = nullptr) {
    RecordingClient client;
    std::string host;
    uint16_t port = 0;
    bool ok = client.Url(url, host, port);
    if (urlOk)
        *urlOk = ok;
    if (std::string(method) == "GET")
        client.sendGetRequest(headers);
    else
        client.sendPostRequest(headers, "body");
    return client.outHeaders().empty() ? std::string() : client.formatHead();
}

const std::string kFixed =
    "Accept: "
    "text/xml,application/xml,application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,video/x-mng,"
    "image/png,image/jpeg,image/gif;q=0.2,*/*;q=0.1\r\n"
    "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n"
    "Accept-Encoding: identity\r\n"
    "Accept-Language: en-us,en;q=0.5\r\n";

TEST(HttpClientSocketUrl, BothSplitsNameTheSameHostPortAndTarget) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"http://cdn.example.com/v/1.mp4", "cdn.example.com", 80, "/v/1.mp4"},
        {"http://cdn.example.com:8080", "cdn.example.com", 8080, "/"},
        {"http://10.0.0.1/a?b=c&d=e", "10.0.0.1", 80, "/a?b=c&d=e"},
        {"https://secure.example.com", "secure.example.com", 443, "/"},
        {"HTTP://Mixed.Example.com:81/x", "Mixed.Example.com", 81, "/x"},
    };
    for (const auto& c : cases) {
        std::string host = "stale", path = "stale";
        uint16_t port = 1;
        ASSERT_TRUE(HttpClientSocket::parseUrl(c.url, host, port, path)) << c.url;
        EXPECT_EQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_EQ(c.path, path) << c.url;

        RecordingClient client;
        std::string urlHost;
        uint16_t urlPort = 0;
        ASSERT_TRUE(client.Url(c.url, urlHost, urlPort)) << c.url;
        EXPECT_EQ(host, urlHost) << c.url;
        EXPECT_EQ(port, urlPort) << c.url;
        EXPECT_EQ(host, client.GetUrlHost()) << c.url;
        EXPECT_EQ(port, client.GetUrlPort()) << c.url;
        client.sendGetRequest({});
        EXPECT_EQ(0u, client.formatHead().find("GET " + path + " HTTP/1.1\r\n")) << c.url;
    }
}

// Both splits take the host after the "@", whatever name the user information spells; a
// user and password become the Authorization line, and none of it reaches the run log.
TEST(HttpClientSocketUrl, UserInformationGivesCredentialsForTheHostAfterTheAt) {
    logtest::RunLogCapture runLog;
    ASSERT_TRUE(runLog.ok());
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* hostLine;
        const char* authorization;  // "": no Authorization line
    } cases[] = {
        {"http://alice:s3cret@cdn.example.com/f", "cdn.example.com", 80, "cdn.example.com",
         "Basic YWxpY2U6czNjcmV0"},
        {"http://evil.example:8081@cdn.example.com:8080/f", "cdn.example.com", 8080,
         "cdn.example.com:8080", "Basic ZXZpbC5leGFtcGxlOjgwODE="},
        {"http://evil.example@cdn.example.com/f", "cdn.example.com", 80, "cdn.example.com", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host, path;
        uint16_t port = 0;
        ASSERT_TRUE(HttpClientSocket::parseUrl(c.url, host, port, path));
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
        EXPECT_EQ("/f", path);

        RecordingClient client;
        std::string urlHost;
        uint16_t urlPort = 0;
        ASSERT_TRUE(client.Url(c.url, urlHost, urlPort));
        EXPECT_EQ(host, urlHost);
        EXPECT_EQ(port, urlPort);
        client.sendGetRequest({});
        const std::string head = client.formatHead();
        EXPECT_EQ(0u, head.find("GET /f HTTP/1.1\r\n")) << head;
        EXPECT_NE(std::string::npos, head.find(std::string("\r\nHost: ") + c.hostLine + "\r\n"))
            << head;
        if (*c.authorization != 0)
            EXPECT_NE(std::string::npos,
                      head.find(std::string("\r\nAuthorization: ") + c.authorization + "\r\n"))
                << head;
        else
            EXPECT_EQ(std::string::npos, head.find("Authorization")) << head;
    }
    const std::string log = runLog.finish();
    EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
    EXPECT_EQ(std::string::npos, log.find("alice")) << log;
    EXPECT_EQ(std::string::npos, log.find("YWxpY2U6czNjcmV0")) << log;
    EXPECT_NE(std::string::npos, log.find("Authorization: (hidden)")) << log;
}

TEST(HttpClientSocketUrl, ASecondAtIsRefusedNeverSentNorLogged) {
    logtest::RunLogCapture runLog;
    ASSERT_TRUE(runLog.ok());
    const std::string url = "http://alice:s3cret@evil.example@cdn.example.com/f";
    std::string host = "stale", path = "stale";
    uint16_t port = 1;
    EXPECT_FALSE(HttpClientSocket::parseUrl(url, host, port, path));
    EXPECT_EQ("", host);
    EXPECT_EQ(0, port);
    EXPECT_EQ("", path);

    RecordingClient client;
    EXPECT_FALSE(client.Url(url, host, port));
    EXPECT_EQ("", host);
    EXPECT_EQ(0, port);
    client.sendGetRequest({});
    // No head was even built: nothing to send, no Authorization anywhere.
    EXPECT_TRUE(client.outHeaders().empty());
    const std::string log = runLog.finish();
    EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
    EXPECT_EQ(std::string::npos, log.find("alice")) << log;
    EXPECT_NE(std::string::npos, log.find("bad host")) << log;
    EXPECT_NE(std::string::npos, log.find("request without a url, nothing sent")) << log;
}

TEST(HttpClientSocketUrl, ARefusedUrlForgetsThePreviousOne) {
    RecordingClient client;
    std::string host;
    uint16_t port = 0;
    ASSERT_TRUE(client.Url("http://good.example.com/", host, port));
    EXPECT_FALSE(client.Url("http://bad.example.com:0/", host, port));
    EXPECT_EQ("", client.GetUrlHost());
    client.sendGetRequest({});
    EXPECT_TRUE(client.outHeaders().empty()) << "no request may go to the earlier host";
}

TEST(HttpClientSocketRequest, FixedHeaderSetSortedWithTheHostPortRule) {
    struct Case {
        const char* name;
        const char* url;
        const char* method;
        HttpClientSocket::Headers headers;
        std::string head;
    } cases[] = {
        {"GET on port 80 with a Range",
         "http://cdn.example.com/v/1.mp4",
         "GET",
         {{"Range", "bytes=0-1023"}},
         "GET /v/1.mp4 HTTP/1.1\r\n" + kFixed +
             "Host: cdn.example.com\r\nRange: bytes=0-1023\r\nUser-agent: " +
             RecordingClient().MyUseragent() + "\r\n\r\n"},
        {"explicit port 8080 goes into Host",
         "http://h.example.com:8080",
         "GET",
         {},
         "GET / HTTP/1.1\r\n" + kFixed + "Host: h.example.com:8080\r\nUser-agent: " +
             RecordingClient().MyUseragent() + "\r\n\r\n"},
        {"explicit port 80 does not",
         "http://h.example.com:80/q?x=1",
         "GET",
         {},
         "GET /q?x=1 HTTP/1.1\r\n" + kFixed +
             "Host: h.example.com\r\nUser-agent: " + RecordingClient().MyUseragent() + "\r\n\r\n"},
        {"https without a port: 443, no port in Host",
         "https://h.example.com/f",
         "GET",
         {},
         "GET /f HTTP/1.1\r\n" + kFixed +
             "Host: h.example.com\r\nUser-agent: " + RecordingClient().MyUseragent() + "\r\n\r\n"},
        {"explicit port 443 on http",
         "http://h.example.com:443/",
         "GET",
         {},
         "GET / HTTP/1.1\r\n" + kFixed +
             "Host: h.example.com\r\nUser-agent: " + RecordingClient().MyUseragent() + "\r\n\r\n"},
        {"POST of a report to a non-default port",
         "http://stat.example.com:8001/report",
         "POST",
         {{"Content-Length", "4"},
          {"Connection", "keep-alive"},
          {"access_id", "7"},
          {"need_response", "1"},
          {"X-Seq", "9"}},
         "POST /report HTTP/1.1\r\n" + kFixed +
             "access_id: 7\r\nConnection: keep-alive\r\nContent-Length: 4\r\nHost: "
             "stat.example.com:8001\r\n"
             "need_response: 1\r\nUser-agent: " +
             RecordingClient().MyUseragent() + "\r\nX-Seq: 9\r\n\r\n"},
        {"a caller's host replaces the value, not the name",
         "http://h.example.com/",
         "GET",
         {{"host", "other.example.com"}},
         "GET / HTTP/1.1\r\n" + kFixed + "Host: other.example.com\r\nUser-agent: " +
             RecordingClient().MyUseragent() + "\r\n\r\n"},
        {"a caller's user-agent replaces the fixed one",
         "http://h.example.com/",
         "GET",
         {{"user-agent", "probe/2"}},
         "GET / HTTP/1.1\r\n" + kFixed + "Host: h.example.com\r\nUser-agent: probe/2\r\n\r\n"},
    };
    for (const auto& c : cases) {
        bool urlOk = false;
        EXPECT_EQ(c.head, headFor(c.url, c.method, c.headers, &urlOk)) << c.name;
        EXPECT_TRUE(urlOk) << c.name;
    }
}

TEST(HttpClientSocketRequest, AnnouncesNoCodingItCannotDecode) {
    const std::string head = headFor("http://h.example.com/", "GET", {});
    EXPECT_EQ(std::string::npos, head.find("gzip"));
    EXPECT_EQ(std::string::npos, head.find("deflate"));
    EXPECT_NE(std::string::npos, head.find("\r\nAccept-Encoding: identity\r\n"));
}

TEST(HttpClientSocketResponse, CountsBodyAgainstContentLengthNeverPastIt) {
    logtest::RunLogCapture runLog;
    ASSERT_TRUE(runLog.ok());
    RecordingClient client;
    ASSERT_TRUE(client.OnHeader("Content-Length", "100"));
    client.OnHeaderComplete();
    EXPECT_EQ(0, client.contents);
    const std::string bytes(60, 'x');
    client.HttpClientSocket::OnData(bytes.data(), 60);
    EXPECT_EQ(60u, client.GetBodyReceived());
    client.HttpClientSocket::OnData(bytes.data(), 50);
    EXPECT_EQ(100u, client.GetBodyReceived());
    EXPECT_EQ(1, client.contents);
    client.HttpClientSocket::OnData(bytes.data(),
                                    1);  // more still: counted nowhere, no second OnContent
    EXPECT_EQ(100u, client.GetBodyReceived());
    EXPECT_EQ(1, client.contents);
    const std::string log = runLog.finish();
    EXPECT_NE(std::string::npos, log.find("] [httpLink] OnData content buffer overflow\n")) << log;
}

TEST(HttpClientSocketResponse, ZeroContentLengthIsCompleteAtTheHead) {
    RecordingClient client;
    ASSERT_TRUE(client.OnHeader("content-length", "0"));
    client.OnHeaderComplete();
    EXPECT_EQ(1, client.contents);
    RecordingClient noLength;
    noLength.OnHeaderComplete();
    EXPECT_EQ(0, noLength.contents);
}

TEST(HttpClientSocketResponse, RefusesAContentLengthThatIsNoCount) {
    struct Case {
        const char* first;
        const char* second;  // null: one header only
        bool ok;
        uint32_t want;
    } cases[] = {
        {"1234", nullptr, true, 1234},
        {" 1234 ", nullptr, true, 1234},
        {"4294967295", nullptr, true, 4294967295u},
        {"-1", nullptr, false, 0},
        {"abc", nullptr, false, 0},
        {"12abc", nullptr, false, 0},
        {"", nullptr, false, 0},
        {"4294967296", nullptr, false, 0},
        {"+5", nullptr, false, 0},
        {"10", "10", true, 10},   // a repeat with the same count is harmless
        {"10", "11", false, 10},  // which one frames the body?
    };
    for (const auto& c : cases) {
        RecordingClient client;
        bool ok = client.OnHeader("Content-Length", c.first);
        if (c.second)
            ok = ok && client.OnHeader("content-length", c.second);
        EXPECT_EQ(c.ok, ok) << c.first << " / " << (c.second ? c.second : "-");
        EXPECT_EQ(c.want, client.GetContentLength()) << c.first;
    }
}

// A response the codec reads from the wire, fed in every chunking from one
// chunk to a byte at a time: the client collects the same either way.
TEST(HttpClientSocketResponse, CollectsTheSameInAnyChunking) {
    const std::string wire =
        "HTTP/1.1 302 Found\r\nLocation: http://other.example.com/x\r\nContent-Length: 5\r\n"
        "Connection: keep-alive\r\n\r\nmoved"
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc";
    for (size_t size = 1; size <= wire.size(); ++size) {
        SCOPED_TRACE("chunks of " + std::to_string(size));
        RecordingClient client;
        for (size_t at = 0; at < wire.size(); at += size)
            client.feed(wire.substr(at, size));
        ASSERT_EQ(2u, client.done.size());
        EXPECT_EQ("302", client.done[0].status);
        EXPECT_EQ("http://other.example.com/x", client.done[0].location);
        EXPECT_EQ(5u, client.done[0].contentLength);
        EXPECT_EQ(5u, client.done[0].bodyReceived);
        EXPECT_EQ("200", client.done[1].status);
        EXPECT_EQ("", client.done[1].location) << "the first response's Location must not linger";
        EXPECT_EQ(3u, client.done[1].bodyReceived);
        EXPECT_EQ("movedabc", client.body);
        EXPECT_EQ(2, client.contents);
        // Collected values are gone once a response is over.
        EXPECT_EQ("", client.GetLocation());
        EXPECT_EQ(0u, client.GetContentLength());
    }
}

TEST(HttpClientSocketResponse, ABadContentLengthEndsTheResponseAsAnError) {
    RecordingClient client;
    client.feed("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nsecret");
    ASSERT_EQ(1u, client.done.size());
    EXPECT_EQ("599", client.done[0].status);
    EXPECT_EQ("", client.body);
    EXPECT_EQ(0, client.contents);
}

#ifndef NDEBUG
TEST(HttpClientSocketDeathTest, UseFromASecondThreadIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RecordingClient client;
            std::string host;
            uint16_t port = 0;
            client.Url("http://a.example.com/", host, port);
            std::thread other([&] { client.sendGetRequest({}); });
            other.join();
        },
        "calledOnValidThread");
}
#endif

// The far end of the loopback test: reads one request head (up to its empty
// line) from a blocking socket; empty when none comes in time.
std::string readHead(int fd) {
    std::string head;
    while (head.size() < 65536 &&
           (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        std::string byte = support::readWithin(fd, 1);
        if (byte.empty())
            return std::string();
        head += byte;
    }
    return head;
}

// Protocol thread only, once created there.
class LoopbackClient : public RecordingClient {
public:
    void onConnect() override { connected = true; }
    void onDisconnect() override { lost = true; }
    // The next request on the same connection, as the pool does between requests.
    // A POST when `body` is given.
    bool request(const std::string& url, const std::string* body = nullptr) {
        resetHttpLink();
        resetHTTPSocket();
        resetHttpClientSocket();
        std::string host;
        uint16_t port = 0;
        if (!Url(url, host, port))
            return false;
        if (body)
            sendPostRequest(
                {{"Content-Length", std::to_string(body->size())}, {"Connection", "keep-alive"}},
                *body);
        else
            sendGetRequest({{"Range", "bytes=0-"}});
        return true;
    }
    bool connected = false;
    bool lost = false;
};

TEST(HttpClientSocketLoopback, AGetAndAPostOverOneKeptAliveConnection) {
    int listenFd = support::listenTcp();
    ASSERT_GE(listenFd, 0);
    const uint16_t port = support::boundPort(listenFd);
    const std::string url1 = "http://127.0.0.1:" + std::to_string(port) + "/v/first.mp4";
    const std::string url2 = "http://127.0.0.1:" + std::to_string(port) + "/v/second?x=1";

    const std::string report = "{\"peer\":1,\"bytes\":2}";
    std::string head1, head2, posted;
    std::atomic<int> accepted{0};
    support::JoiningThread server([&] {
        int fd = support::acceptWithin(listenFd);
        if (fd < 0)
            return;
        ++accepted;
        head1 = readHead(fd);
        support::writeAll(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
        head2 = readHead(fd);
        posted = support::readWithin(fd, report.size());
        // Head and chunked body in two writes: they may reach the client in
        // separate reads.
        support::writeAll(fd,
                          "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: keep-alive\r\n\r\n");
        support::writeAll(fd, "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
        // Hold the connection until the client closes it.
        support::readWithin(fd, 1);
        close(fd);
    });

    support::ProtocolThreadLab lab;
    LoopbackClient* client = nullptr;
    // Deleted on the protocol thread, before the lab ends, also when an
    // assertion below gives up early.
    struct Deleter {
        support::ProtocolThreadLab& lab;
        LoopbackClient*& client;
        ~Deleter() {
            lab.run([this] {
                delete client;
                client = nullptr;
            });
        }
    } deleter{lab, client};
    std::string host;
    uint16_t connectPort = 0;
    std::string path;
    ASSERT_TRUE(HttpClientSocket::parseUrl(url1, host, connectPort, path));
    lab.run([&] {
        client = new LoopbackClient;
        client->openTcpChannel(support::loopbackIp(), {connectPort});
    });
    ASSERT_TRUE(lab.waitUntil([&] { return client->connected; }));
    bool sent = false;
    lab.run([&] { sent = client->request(url1); });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(lab.waitUntil([&] { return client->done.size() == 1; }));
    lab.run([&] { sent = client->request(url2, &report); });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(lab.waitUntil([&] { return client->done.size() == 2; }));

    std::vector<RecordingClient::Done> done;
    std::string body;
    bool lost = true;
    lab.run([&] {
        done = client->done;
        body = client->body;
        lost = client->lost;
        client->closeTcpChannel();
    });
    server.join();
    close(listenFd);

    EXPECT_EQ(1, accepted.load()) << "the second request must reuse the connection";
    EXPECT_FALSE(lost);
    EXPECT_EQ(0u, head1.find("GET /v/first.mp4 HTTP/1.1\r\n")) << head1;
    EXPECT_NE(std::string::npos, head1.find("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"))
        << head1;
    EXPECT_NE(std::string::npos, head1.find("\r\nRange: bytes=0-\r\n")) << head1;
    EXPECT_EQ(0u, head2.find("POST /v/second?x=1 HTTP/1.1\r\n")) << head2;
    EXPECT_NE(std::string::npos,
              head2.find("\r\nContent-Length: " + std::to_string(report.size()) + "\r\n"))
        << head2;
    EXPECT_EQ(report, posted);
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ("200", done[0].status);
    EXPECT_EQ(5u, done[0].bodyReceived);
    EXPECT_EQ("206", done[1].status);
    EXPECT_EQ("helloabcdefg", body);
}

}  // namespace
}  // namespace zel_ru2d
