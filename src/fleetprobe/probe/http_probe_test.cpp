#include "fleetprobe/probe/http_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zel_dizu_boce {
namespace {

TEST(HttpUrl, SplitsSchemeHostPortPathAndQuery) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        uint16_t port;
        const char* path;
        const char* query;
    } cases[] = {
        {" https://WwW.Example.COM:8443/a/b.html?x=1&y=2#frag \n", "https", "www.example.com", 8443,
         "/a/b.html", "x=1&y=2"},
        {"http://example.com", "http", "example.com", 80, "/", ""},
        {"https://example.com", "https", "example.com", 443, "/", ""},
        {"ftp://files.example.com/pub", "ftp", "files.example.com", 80, "/pub", ""},
        {"example.com/x?q", "", "example.com", 80, "/x", "q"},
        {"/abs/path", "", "/abs", 80, "/path", ""},
        {"file:///etc/passwd", "", "file", 80, "///etc/passwd", ""},
        {"http://h:99999/", "http", "h", static_cast<uint16_t>(99999), "/", ""},
    };
    for (const auto& c : cases) {
        HTTPURL u(c.url);
        u.parse();
        EXPECT_EQ(c.scheme, u.parts().scheme) << c.url;
        EXPECT_EQ(c.host, u.parts().host) << c.url;
        EXPECT_EQ(c.port, u.parts().port) << c.url;
        EXPECT_EQ(c.path, u.parts().path) << c.url;
        EXPECT_EQ(c.query, u.parts().query) << c.url;
    }
}

TEST(HttpProbe, BodySinkKeepsAboutOneHundredKiBButTakesEverything) {
    std::string content;
    std::string piece(16384, 'x');
    size_t taken = 0;
    for (int i = 0; i < 20; ++i)
        taken += CHttpClient::writeCallback(&piece[0], 1, piece.size(), &content);
    EXPECT_EQ(20u * piece.size(), taken);
    EXPECT_GE(content.size(), CHttpClient::kContentCap);
    EXPECT_LT(content.size(), CHttpClient::kContentCap + piece.size());
}

TEST(HttpProbe, ItemsNeedAUrlAndOnlyANumericIpv4Pin) {
    json_object* data = json_tokener_parse(R"([
        null,
        {"url": 5},
        {"url": "http://a.lab/", "host": "127.0.0.2", "boce_id": 1},
        {"url": "http://b.lab/", "host": "a.b"},
        {"url": "http://c.lab/", "host": "127.0.0.1:81:127.0.0.9"},
        {"url": "http://d.lab/", "host": "::1"},
        {"url": "http://e.lab/", "boce_id": "7"}
    ])");
    TypeParse_HTTP runner(5, data);
    runner.data_to_vector();
    ASSERT_EQ(2u, runner.m_args.size());
    EXPECT_EQ("127.0.0.2", runner.m_args[0].host);
    EXPECT_EQ(1u, runner.m_args[0].boce_id);
    EXPECT_EQ("http://e.lab/", runner.m_args[1].url);
    EXPECT_EQ(0u, runner.m_args[1].boce_id);
    EXPECT_EQ(4u, runner.m_args[1].timeout);
    EXPECT_EQ(4u, runner.m_args[1].connect_timeout);
    EXPECT_FALSE(runner.m_args[1].verify_tls);
    json_object_put(data);
}

TEST(HttpProbe, SchemesOtherThanHttpAndHttpsAreRefusedByTheTransfer) {
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
        HTTPARGS args;
        args.url = url;
        args.host = "127.0.0.1";
        std::vector<HTTPRES> res;
        ASSERT_TRUE(chttpclient_parse({args}, &res));
        ASSERT_EQ(1u, res.size());
        EXPECT_EQ("Unsupported protocol", res[0].err_msg) << url;
        EXPECT_EQ(0, res[0].err_code) << url;
        EXPECT_EQ(0.0, res[0].resplus.size_download) << url;
    }
}

TEST(HttpProbe, AStopAbortsTheTransferUnderWayAndSkipsTheRest) {
    // A server that takes connections (the kernel's backlog) and never answers.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(fd, 8));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

    std::atomic<bool> stop{false};
    BoceEnv env;
    env.stop = &stop;
    HTTPARGS args;
    args.url = url;
    args.timeout = 30;  // only the stop can end it soon
    std::vector<HTTPRES> res;
    auto start = std::chrono::steady_clock::now();
    // The stop comes once the first transfer is connected and waiting.
    int conn = -1;
    std::thread stopper([&] {
        conn = accept(fd, nullptr, nullptr);
        stop.store(true);
    });
    bool done = chttpclient_parse({args, args, args}, &res, env);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stopper.join();
    if (conn >= 0)
        close(conn);
    close(fd);
    EXPECT_FALSE(done);
    ASSERT_EQ(1u, res.size()) << "the rest is skipped";
    EXPECT_EQ("Operation was aborted by an application callback", res[0].err_msg);
    EXPECT_LT(took, 10.0);
}

TEST(HttpProbe, AnEmptyListGivesAnEmptyDataArray) {
    json_object* data = json_tokener_parse("[]");
    BoceEnv env;
    env.macText = [] { return std::string("m"); };
    TypeParse_HTTP runner(6, data, env);
    runner.data_to_vector();
    runner.hanld_to_string();
    EXPECT_EQ("{ \"data\": [ ], \"task_id\": 6, \"type\": \"http\", \"mac\": \"m\" }", runner.m_res_str);
    json_object_put(data);
}

}  // namespace
}  // namespace zel_dizu_boce
