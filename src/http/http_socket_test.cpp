// The HTTP/1.x codec: responses fed in every chunking (status line, framing
// by length and by chunks, keep-alive and the bytes after a response, the
// framing errors), the request head, the URL split and the tokenizer.

#include "http/http_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/run_log_test_util.h"
#include "http/parse.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"

namespace zel_ru2d {
namespace {

// Writes every hook call into a transcript.
class RecordingCodec : public HTTPSocket {
public:
    void OnFirst() override {
        log.push_back("first " + GetHttpVersion() + "|" + GetStatus() + "|" + GetStatusText());
    }
    bool OnHeader(const std::string& key, const std::string& value) override {
        log.push_back("header " + key + "=" + value);
        return key != rejectHeader;
    }
    void OnHeaderComplete() override { log.push_back("head end"); }
    void OnData(const char* data, unsigned len) override {
        if (log.empty() || log.back().compare(0, 5, "data ") != 0)
            log.push_back("data ");
        log.back().append(data, len);
    }
    void OnDataComplete() override { log.push_back("complete " + GetStatus()); }

    void feed(const std::string& chunk) {
        std::vector<char> buf(chunk.begin(), chunk.end());
        buf.push_back('#');  // the spare byte an engine packet has
        onBinData(buf.data(), static_cast<uint32_t>(chunk.size()));
    }
    void markConnected() { onChannelConnected(nullptr); }

    std::vector<std::string> log;
    std::string rejectHeader = "\x01";
};

// One chunk, one byte at a time, and cuts into two (every position for short
// inputs, about twenty spread over long ones).
std::vector<std::vector<std::string>> chunkings(const std::string& input) {
    std::vector<std::vector<std::string>> out;
    out.push_back({input});
    std::vector<std::string> bytes;
    for (char c : input)
        bytes.push_back(std::string(1, c));
    out.push_back(bytes);
    const size_t step = input.size() < 400 ? 1 : input.size() / 20;
    for (size_t cut = 1; cut < input.size(); cut += step)
        out.push_back({input.substr(0, cut), input.substr(cut)});
    return out;
}

using Log = std::vector<std::string>;

const std::string kKeepAlive = "Connection: keep-alive\r\n";

TEST(HttpSocketResponse, FramesBodiesAlikeInEveryChunking) {
    struct Case {
        const char* name;
        std::string input;
        Log log;
    };
    const Case cases[] = {
        {"length, kept alive",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + kKeepAlive + "\r\nhello",
         {"first HTTP/1.1|200|OK", "header Content-Length=5", "header Connection=keep-alive",
          "head end", "data hello", "complete 200"}},
        {"length, body beginning with CR LF",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\r\nab",
         {"first HTTP/1.1|200|OK", "header Content-Length=4", "head end", "data \r\nab",
          "complete 200"}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {"first HTTP/1.1|200|OK", "header Transfer-Encoding=chunked", "head end", "data hello",
          "complete 200"}},
        {"chunk extension, both hex cases, trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=x\r\nhello\r\na\r\n0123456789\r\n1B\r\n" +
             std::string(27, 'z') + "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         {"first HTTP/1.1|200|OK", "header Transfer-Encoding=chunked", "head end",
          "data hello0123456789" + std::string(27, 'z'), "complete 200"}},
        {"two responses on a kept-alive connection",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kKeepAlive + "\r\nab" +
             "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n" + kKeepAlive +
             "\r\n2\r\ncd\r\n0\r\n\r\n" + "HTTP/1.1 204 No Content\r\n" + kKeepAlive + "\r\n",
         {"first HTTP/1.1|200|OK", "header Content-Length=2", "header Connection=keep-alive",
          "head end", "data ab", "complete 200", "first HTTP/1.1|206|Partial Content",
          "header Transfer-Encoding=chunked", "header Connection=keep-alive", "head end", "data cd",
          "complete 206", "first HTTP/1.1|204|No Content", "header Connection=keep-alive",
          "head end", "complete 204"}},
        {"LF-only head: the CR after the body is not half of the head's line end",
         "HTTP/1.1 200 OK\nContent-Length: 1\n"
         "Connection: keep-alive\n\nB\rHTTP/1.1 201 X\r\n",
         {"first HTTP/1.1|200|OK", "header Content-Length=1", "header Connection=keep-alive",
          "head end", "data B", "complete 200", "first 1.1|500|No Http Found", "head end"}},
        {"length 0, kept alive: complete at the head, next status line read",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + kKeepAlive + "\r\nHTTP/1.1 404 Gone\r\n",
         {"first HTTP/1.1|200|OK", "header Content-Length=0", "header Connection=keep-alive",
          "head end", "complete 200", "first HTTP/1.1|404|Gone"}},
        {"no length, not kept alive: complete at the head, the rest dropped",
         "HTTP/1.0 200 OK\r\n\r\nlater bytes",
         {"first HTTP/1.0|200|OK", "head end", "complete 200"}},
        // Bytes past Content-Length on a connection that ends with the
        // response are not body, and the count does not wrap.
        {"surplus on a connection not kept alive",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcXYZ\r\nmore",
         {"first HTTP/1.1|200|OK", "header Content-Length=3", "head end", "data abc",
          "complete 200"}},
        {"surplus after a chunked body on a connection not kept alive",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\nHTTP/1.1 200 "
         "OK\r\n",
         {"first HTTP/1.1|200|OK", "header Transfer-Encoding=chunked", "head end", "data a",
          "complete 200"}},
    };
    for (const Case& c : cases) {
        for (const auto& chunks : chunkings(c.input)) {
            SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(chunks.size()) +
                         " chunks, first " + std::to_string(chunks[0].size()));
            RecordingCodec codec;
            for (const std::string& chunk : chunks)
                codec.feed(chunk);
            EXPECT_EQ(codec.log, c.log);
        }
    }
}

TEST(HttpSocketResponse, ReadsTheStatusLine) {
    struct Case {
        std::string line;
        const char* first;
    };
    const Case cases[] = {
        {"HTTP/1.1 206 Partial Content", "first HTTP/1.1|206|Partial Content"},
        {"HTTP/1.1 200", "first HTTP/1.1|200|"},
        {"HTTP/1.1", "first HTTP/1.1||"},
        {"junk HTTP/1.0 404 Not Found", "first HTTP/1.0|404|Not Found"},
        {"http/1.1 200 OK", "first http/1.1|200|OK"},
        {"Http/1.1 200 OK", "first 1.1|500|No Http Found"},
        {"", "first 1.1|500|No Http Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RecordingCodec codec;
        codec.feed(c.line + "\r\nContent-Length: 2\r\n" + kKeepAlive + "\r\nok");
        ASSERT_FALSE(codec.log.empty());
        EXPECT_EQ(codec.log[0], c.first);
        if (std::string(c.first).find("|500|") != std::string::npos) {
            // Nothing after a line that is no status line passes as header or body.
            EXPECT_EQ(codec.log, (Log{c.first, "head end"}));
            codec.feed("X: y\r\n\r\nbody");
            // Not even a later over-long line ends the response a second time.
            codec.feed(std::string(9000, 'a') + "\r\n");
            EXPECT_EQ(codec.log.size(), 2u);
        }
    }
}

TEST(HttpSocketResponse, KeepsAliveOnlyWithAConnectionHeaderOtherThanClose) {
    struct Case {
        std::string header;
        bool keepAlive;
    };
    const Case cases[] = {{"", false},
                          {"Connection: keep-alive\r\n", true},
                          {"Connection: CLOSE\r\n", false},
                          {"Connection: close \r\n", true}};  // the value keeps its blank
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        RecordingCodec codec;
        codec.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + c.header +
                   "\r\naHTTP/1.1 201 Next\r\n");
        const bool sawNext = codec.log.back() == "first HTTP/1.1|201|Next";
        EXPECT_EQ(sawNext, c.keepAlive);
    }
}

TEST(HttpSocketResponse, FramingErrorsEndTheResponseAndCloseTheConnection) {
    struct Case {
        const char* name;
        std::string input;
        std::string body;  // what was delivered before the error
        bool closes;
    };
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeepAlive + "\r\n";
    const Case cases[] = {
        {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", "", true},
        {"non-numeric Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\nhello", "",
         true},
        {"Content-Length beyond 32 bits",
         "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nhello", "", true},
        {"two different Content-Lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello", "", true},
        {"chunk size not hexadecimal", chunked + "5g\r\nhello\r\n0\r\n\r\n", "", true},
        {"empty chunk size", chunked + "\r\nhello\r\n0\r\n\r\n", "", true},
        {"chunk data without CR LF", chunked + "5\r\nhelloXY0\r\n\r\n", "hello", true},
        {"over-long chunk-size line", chunked + std::string(9000, '0') + "\r\n", "", true},
        {"over-long trailer line", chunked + "0\r\n" + std::string(9000, 't') + "\r\n", "", true},
        // The splitter closed the connection; the codec ends the response
        // and no header byte is taken for body.
        {"over-long header line",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX: " + std::string(9000, 'a') + "\r\n\r\nbody",
         "", true},
    };
    for (const Case& c : cases) {
        for (const auto& chunks : chunkings(c.input)) {
            SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(chunks.size()) + " chunks");
            RecordingCodec codec;
            codec.markConnected();
            for (const std::string& chunk : chunks)
                codec.feed(chunk);
            ASSERT_FALSE(codec.log.empty());
            EXPECT_EQ(codec.log.back(), "complete 599");
            std::string body;
            int completes = 0;
            for (const std::string& entry : codec.log) {
                if (entry.compare(0, 5, "data ") == 0)
                    body += entry.substr(5);
                completes += entry.compare(0, 9, "complete ") == 0;
            }
            EXPECT_EQ(body, c.body);
            EXPECT_EQ(completes, 1);
            EXPECT_EQ(codec.isTcpConnected(), !c.closes);
        }
    }
}

TEST(HttpSocketResponse, ARejectedHeaderEndsTheResponseWithoutItsBody) {
    RecordingCodec codec;
    codec.markConnected();
    codec.rejectHeader = "X-Bad";
    codec.feed("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Bad: 1\r\n\r\nabc");
    EXPECT_EQ(codec.log, (Log{"first HTTP/1.1|200|OK", "header Content-Length=3", "header X-Bad=1",
                              "complete 599"}));
    codec.feed("more\r\n\r\nxyz");
    EXPECT_EQ(codec.log.size(), 4u);
    // A reset starts the next response from scratch.
    codec.resetHTTPSocket();
    codec.feed("HTTP/1.1 200 OK\r\n" + kKeepAlive + "\r\n");
    EXPECT_EQ(codec.log.back(), "complete 200");
}

TEST(HttpSocketResponse, ManyResponsesInOneChunkNeedNoDeepStack) {
    // Each completed response feeds the rest of the chunk back; a loop, not
    // recursion, so a server cannot exhaust the stack with tiny responses.
    const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + kKeepAlive + "\r\nx";
    std::string input;
    while (input.size() + one.size() <= HttpLink::kMaxChunk)
        input += one;
    RecordingCodec codec;
    codec.feed(input);
    const size_t responses = input.size() / one.size();
    size_t completes = 0;
    for (const std::string& entry : codec.log)
        completes += entry == "complete 200";
    EXPECT_EQ(completes, responses);
}

TEST(HttpSocketRequest, WritesHeadersInCaseInsensitiveNameOrder) {
    RecordingCodec codec;
    codec.SetMethod("GET");
    codec.SetUrl("/v/a.mp4?x=1");
    codec.SetHttpVersion("HTTP/1.1");
    codec.AddResponseHeader("User-agent", "%s", "DizuSeedNode/");
    codec.AddResponseHeader("Range", std::string("bytes=0-99"));
    codec.AddResponseHeader("host", std::string("first"));
    codec.AddResponseHeader("Accept-Language", std::string("en"));
    codec.AddResponseHeader("Accept", std::string("*/*"));
    codec.AddResponseHeader("Host", std::string("h.example:8080"));
    codec.AddResponseHeader("Accept-Encoding", std::string("identity"));
    codec.AddResponseHeader("Accept-Charset", std::string("utf-8"));
    // A header that would start a line of its own is refused.
    codec.AddResponseHeader("X-Evil", std::string("a\r\nInjected: 1"));
    codec.AddResponseHeader("X\nEvil", std::string("a"));
    EXPECT_EQ(codec.formatHead(),
              "GET /v/a.mp4?x=1 HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Accept-Charset: utf-8\r\n"
              "Accept-Encoding: identity\r\n"
              "Accept-Language: en\r\n"
              "host: h.example:8080\r\n"
              "Range: bytes=0-99\r\n"
              "User-agent: DizuSeedNode/\r\n"
              "\r\n");
    codec.resetHTTPSocket();
    EXPECT_TRUE(codec.outHeaders().empty());
    EXPECT_EQ(codec.GetHttpVersion(), "HTTP/1.0");
}

TEST(HttpSocketRequest, NeverLogsCredentials) {
    logtest::RunLogCapture runLog;
    ASSERT_TRUE(runLog.ok());
    {
        RecordingCodec codec;
        codec.SetMethod("GET");
        codec.SetHttpVersion("HTTP/1.1");
        std::string protocol, host, requestUrl, file;
        unsigned short port = 0;
        // The URL's credentials become the Authorization line.
        ASSERT_TRUE(codec.url_this("http://secret:pw@h/x", protocol, host, port, requestUrl, file));
        codec.SetUrl(requestUrl);
        codec.AddResponseHeader("proxy-authorization", std::string("Basic c2VjcmV0OnB3"));
        codec.AddResponseHeader("Host", host);
        EXPECT_NE(codec.formatHead().find("Authorization: Basic c2VjcmV0OnB3\r\n"),
                  std::string::npos);
        codec.SendGetRequest();
        codec.SendPostRequest("body");
        EXPECT_FALSE(
            codec.url_this("http://secret:pw@h@/x", protocol, host, port, requestUrl, file));
    }
    const std::string text = runLog.finish();
    EXPECT_NE(text.find("http head GET /x HTTP/1.1,"), std::string::npos);
    EXPECT_NE(text.find("Authorization: (hidden)"), std::string::npos);
    EXPECT_EQ(text.find("c2VjcmV0OnB3"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(HttpSocketUrl, SplitsAbsoluteUrlsAndTurnsUserInformationIntoCredentials) {
    struct Case {
        std::string url;
        bool ok;
        const char* protocol;
        const char* host;
        unsigned short port;
        const char* requestUrl;
        const char* file;
        const char* authorization;  // "": no Authorization line
    };
    const Case cases[] = {
        {"http://cdn.example/v/a.mp4?s=1", true, "http:", "cdn.example", 80, "/v/a.mp4?s=1",
         "a.mp4?s=1", ""},
        {"https://cdn.example", true, "https:", "cdn.example", 443, "/", "", ""},
        {"http://10.0.0.1:8080", true, "http:", "10.0.0.1", 8080, "/", "", ""},
        {"http://h:80/x/", true, "http:", "h", 80, "/x/", "x", ""},
        {"http://user:secret@h/x", true, "http:", "h", 80, "/x", "x", "Basic dXNlcjpzZWNyZXQ="},
        {"https://user:password@h.example:8443/", true, "https:", "h.example", 8443, "/", "",
         "Basic dXNlcjpwYXNzd29yZA=="},
        {"http://user@h/x", true, "http:", "h", 80, "/x", "x", ""},
        {"http://other.example:81@h/x", true, "http:", "h", 80, "/x", "x",
         "Basic b3RoZXIuZXhhbXBsZTo4MQ=="},
        {"h/x", false, "", "", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RecordingCodec codec;
        std::string protocol, host, requestUrl, file;
        unsigned short port = 0;
        EXPECT_EQ(codec.url_this(c.url, protocol, host, port, requestUrl, file), c.ok);
        const auto auth = codec.outHeaders().find("authorization");
        EXPECT_EQ(c.authorization, auth == codec.outHeaders().end() ? std::string() : auth->second);
        if (!c.ok)
            continue;
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(requestUrl, c.requestUrl);
        EXPECT_EQ(file, c.file);
    }
}

TEST(ParseTokenizer, CutsWordsAndRest) {
    Parse header("Content-Length:  1234 ", ":");
    EXPECT_EQ(header.getword(), "Content-Length");
    EXPECT_EQ(header.getrest(), "1234 ");

    Parse status("HTTP/1.1 206 Partial Content");
    EXPECT_EQ(status.getword(), "HTTP/1.1");
    EXPECT_EQ(status.getvalue(), 206);
    EXPECT_EQ(status.getrest(), "Partial Content");
    EXPECT_EQ(status.getword(), "Partial");
    EXPECT_EQ(status.getword(), "Content");
    EXPECT_EQ(status.getword(), "");
    EXPECT_EQ(status.getrest(), "");

    Parse noColon("NoColonHere value");
    EXPECT_EQ(noColon.getword(), "NoColonHere");

    Parse chunk("1a;ext=2", ";");
    EXPECT_EQ(chunk.getword(), "1a");
    EXPECT_TRUE(chunk.issplit(';'));
    EXPECT_FALSE(chunk.issplit('\0'));
}

// A request, the response, and a second request with its response on the
// same kept-alive connection of the real engine, driven by the real protocol
// thread; the test thread is the server.
TEST(HttpSocketLoopback, SecondRequestTravelsOnTheKeptAliveConnection) {
    support::ProtocolThreadLab lab;
    const int listener = support::listenTcp(0);
    ASSERT_GE(listener, 0);
    const uint16_t port = support::boundPort(listener);
    std::unique_ptr<RecordingCodec> client;
    lab.run([&] {
        client.reset(new RecordingCodec);
        EXPECT_TRUE(client->openTcpChannel(support::loopbackIp(), {port}));
    });
    const int server = support::acceptWithin(listener);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(lab.waitUntil([&] { return client->isTcpConnected(); }));

    auto request = [&](const std::string& path) {
        std::string head;
        lab.run([&] {
            client->resetHttpLink();
            client->resetHTTPSocket();
            client->SetMethod("GET");
            client->SetUrl(path);
            client->SetHttpVersion("HTTP/1.1");
            client->AddResponseHeader("Host", std::string("127.0.0.1:") + std::to_string(port));
            client->AddResponseHeader("Connection", std::string("keep-alive"));
            head = client->formatHead();
            client->SendGetRequest();
        });
        std::string got;
        EXPECT_TRUE(support::readExactly(server, &got, head.size()));
        EXPECT_EQ(got, head);
    };
    auto completes = [&] {
        size_t n = 0;
        for (const std::string& entry : client->log)
            n += entry.compare(0, 9, "complete ") == 0;
        return n;
    };

    request("/first");
    support::writeAll(server,
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n");
    support::writeAll(server, "hello");
    ASSERT_TRUE(lab.waitUntil([&] { return completes() == 1; }));

    request("/second?part=2");
    support::writeAll(server,
                      "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: keep-alive\r\n\r\n3\r\nabc");
    support::writeAll(server, "\r\n0\r\n\r\n");
    ASSERT_TRUE(lab.waitUntil([&] { return completes() == 2; }));
    lab.run([&] {
        EXPECT_EQ(client->log,
                  (Log{"first HTTP/1.1|200|OK", "header Content-Length=5",
                       "header Connection=keep-alive", "head end", "data hello", "complete 200",
                       "first HTTP/1.1|206|Partial Content", "header Transfer-Encoding=chunked",
                       "header Connection=keep-alive", "head end", "data abc", "complete 206"}));
        EXPECT_TRUE(client->isTcpConnected());
        client.reset();
    });
    close(server);
    close(listener);
}

}  // namespace
}  // namespace zel_ru2d
