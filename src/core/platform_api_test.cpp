/*
 * Tests PlatformApi against real files and a loopback HTTP server. The port-file test writes each
 * case into a temporary installation tree and removes the tree afterwards. The parse and bandwidth
 * tests are tables of inputs and expected results. The fetch tests start a OneShotHttp on a free
 * port; it serves exactly one request on its own thread and records the request line, which is
 * checked after the call returns.
 */
#include "core/platform_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "base/utils.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

TEST(PlatformApi, PortFileTable) {
    char tmpl[] = "/tmp/platform_api_XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the new directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string install = tmpl;
    EXPECT_EQ(PlatformApi::readRpcPort(""), -1);
    EXPECT_EQ(PlatformApi::readRpcPort(install), -1);  // no file yet
    ASSERT_TRUE(Utils::mkdirIterative(install + "/etc/vire/vire_monitor"));
    const std::string file = install + PlatformApi::kPortFileSuffix;
    struct Case {
        std::string content;
        int port;
    };
    const Case cases[] = {
        {R"({"rpc_port": 8123})", 8123},
        {R"({"rpc_port": 65535})", 65535},
        {R"({"rpc_port": 0})", -1},
        {R"({"rpc_port": 70000})", -1},
        {R"({"rpc_port": "8123"})", -1},
        {R"({"port": 8123})", -1},
        {"[8123]", -1},
        {"not json", -1},
        {"", -1},
        {std::string(1025, ' ') + R"({"rpc_port": 8123})", -1},
    };
    for (const auto& c : cases) {
        {
            // The inner scope closes the stream, which flushes the content before readRpcPort
            // opens the file.
            std::ofstream out(file, std::ios::trunc);
            out << c.content;
        }
        EXPECT_EQ(PlatformApi::readRpcPort(install), c.port) << c.content;
    }
    unlink(file.c_str());
    // Removes the directories deepest first. The empty suffix removes the temporary directory
    // itself.
    for (const char* d : {"/etc/vire/vire_monitor", "/etc/vire", "/etc", ""}) {
        rmdir((install + d).c_str());
    }
}

TEST(PlatformApi, AnswerIsReadOnlyWhenItIsOneWholeObjectAndOnlyMembersOfTheRightType) {
    PlatformAnswer answer;
    ASSERT_TRUE(PlatformApi::parseAnswer(
        R"({"storage_log":"/a","storage_limit":80,"upload_bw":1.5,"download_bw":2,)"
        R"("wan":"eth9","nat":"Symmetric","other":1})",
        answer));
    EXPECT_EQ(answer.storageLog, std::optional<std::string>("/a"));
    EXPECT_EQ(answer.storageLimit, std::optional<int64_t>(80));
    EXPECT_EQ(answer.uploadBwMib, std::optional<double>(1.5));
    EXPECT_EQ(answer.downloadBwMib, std::optional<double>(2.0));
    EXPECT_EQ(answer.wan, std::optional<std::string>("eth9"));
    EXPECT_EQ(answer.nat, std::optional<std::string>("Symmetric"));

    PlatformAnswer typed;
    ASSERT_TRUE(PlatformApi::parseAnswer(
        R"({"storage_log":5,"storage_limit":"80","upload_bw":"1","wan":1,"nat":null})", typed));
    EXPECT_FALSE(typed.storageLog || typed.storageLimit || typed.uploadBwMib ||
                 typed.downloadBwMib || typed.wan || typed.nat);

    for (const char* text : {R"({"storage_log":"/a")", R"("storage_log")",
                             R"({"storage_log":"/a"} trailing)", R"([{"wan":"x"}])", ""}) {
        // Each case starts from a filled record, to show that a refused text leaves the record
        // unchanged.
        PlatformAnswer kept = answer;
        EXPECT_FALSE(PlatformApi::parseAnswer(text, kept)) << text;
        EXPECT_EQ(kept.wan, answer.wan) << text;
    }
    PlatformAnswer spaced;
    EXPECT_TRUE(PlatformApi::parseAnswer(" {\"wan\":\"lo\"} \n", spaced));
    EXPECT_EQ(spaced.wan, std::optional<std::string>("lo"));
}

TEST(PlatformApi, BandwidthsInMebibytesBecomeBytesClampedToThirtyTwoBits) {
    struct Case {
        double mib;
        bool ok;
        int32_t bytes;
    };
    const Case cases[] = {
        {0, true, 0},
        {1.5, true, 1572864},
        {2047.999, true, 2147482599},
        {2048, true, INT32_MAX},
        {1e300, true, INT32_MAX},
        {-1, false, 7},
        {-0.5, false, 7},
        {INFINITY, false, 7},
        {NAN, false, 7},
    };
    for (const auto& c : cases) {
        int32_t out = 7;
        EXPECT_EQ(PlatformApi::bandwidthFromMib(c.mib, out), c.ok) << c.mib;
        EXPECT_EQ(out, c.bytes) << c.mib;
    }
}

TEST(PlatformApi, LogDirectoryFromTheProgramPath) {
    EXPECT_EQ(PlatformApi::logDirFromProgramPath("/usr/sbin/swarmd"), "/var/log/velmora");
    EXPECT_EQ(PlatformApi::logDirFromProgramPath("/opt/p/usr/sbin/swarmd"),
              "/opt/p/var/log/velmora");
    EXPECT_EQ(PlatformApi::logDirFromProgramPath("/usr/bin/seednode"), "");
    // Only checks that the test binary's own path can be read, not what it is.
    EXPECT_FALSE(PlatformApi::ownProgramPath().empty());
}

// One HTTP answer on a free loopback port: reads one request, sends the
// reply and closes. A client that never connects leaves the server's thread
// at the accept deadline, not hanging the test.
class OneShotHttp {
public:
    explicit OneShotHttp(std::string reply)
        : m_reply(std::move(reply)),
          m_listen(support::listenTcp(0, 1)),
          m_port(support::boundPort(m_listen)),
          m_thread([this] { serve(); }) {}
    ~OneShotHttp() {
        // Joins the serving thread before closing the listening socket that thread accepts on.
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }
    // The request's first line; valid after the client's call returned.
    const std::string& requestLine() const { return m_requestLine; }

private:
    void serve() {
        int conn = support::acceptWithin(m_listen);
        if (conn < 0)
            return;
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the headers. The GET carries no body, so this is
        // the whole request.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        // Everything up to the first CRLF, for example "GET /api?method=all&cp=velmora HTTP/1.1".
        m_requestLine = request.substr(0, request.find("\r\n"));
        support::writeAll(conn, m_reply);
        ::close(conn);
    }

    const std::string m_reply;
    const int m_listen;
    const int m_port;
    std::string m_requestLine;
    support::JoiningThread m_thread;  // last: starts once the rest is set
};

// Content-Length tells the client where the body ends, and Connection: close matches the server
// closing after one reply.
std::string httpReply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(PlatformApi, FetchGetsTheAllMethodAndTakesAnyStatusAsTheAnswer) {
    struct Case {
        const char* status;
        std::string body;
    };
    // A 500 status with a body must still count as an answer, because fetchAllInfo does not fail
    // on HTTP errors.
    const Case cases[] = {{"200 OK", R"({"wan":"lo"})"}, {"500 Internal Server Error", "{}"}};
    for (const auto& c : cases) {
        OneShotHttp server(httpReply(c.status, c.body));
        PlatformApi::FetchLimits limits;
        limits.timeoutMs = 10000;
        // "stale" checks that fetchAllInfo replaces the string's old content rather than appending
        // to it.
        std::string body = "stale";
        EXPECT_TRUE(PlatformApi::fetchAllInfo(server.port(), limits, body)) << c.status;
        EXPECT_EQ(body, c.body) << c.status;
        EXPECT_EQ(server.requestLine(), "GET /api?method=all&cp=velmora HTTP/1.1") << c.status;
    }
}

TEST(PlatformApi, FetchFailsOnABodyBeyondTheLimitAndWhenNothingListens) {
    {
        OneShotHttp server(httpReply("200 OK", std::string(2000, 'x')));
        PlatformApi::FetchLimits limits;
        // A 2000-byte body against a 1000-byte limit makes the write callback refuse it, and the
        // body is cleared.
        limits.maxBody = 1000;
        limits.timeoutMs = 10000;
        std::string body;
        EXPECT_FALSE(PlatformApi::fetchAllInfo(server.port(), limits, body));
        EXPECT_EQ(body, "");
    }
    // A port that was free a moment ago: the connection is refused at once.
    const int port = support::deadTcpPort();
    PlatformApi::FetchLimits limits;
    limits.connectTimeoutMs = 3000;
    limits.timeoutMs = 5000;
    std::string body;
    EXPECT_FALSE(PlatformApi::fetchAllInfo(port, limits, body));
}

}  // namespace
}  // namespace zel_ru2d
