/*
 * Tests the HTTP probe from URL parsing to finished transfers: how HTTPURL splits and normalises
 * URLs and picks a connect port, how the body sink caps what it keeps, and how TypeParse_HTTP and
 * chttpclient_parse turn JSON items into results. Transfers run against loopback sockets whose
 * ports the kernel picks, so the outcome is known without any real server. A socket that listens
 * but never accepts shows whether a transfer got as far as connecting. A socket that is bound but
 * not listening makes every connection fail at once.
 */
#include "fleetprobe/probe/http_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace zel_dizu_boce {
namespace {

// Each case gives the expected parts after surrounding whitespace and the fragment are stripped
// and the host is lower-cased. A missing port takes 80, or 443 for https. A port above 65535 wraps
// modulo 65536 through the cast, so 99999 is expected as 34463.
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

// Twenty pieces of 16384 bytes offer 327680 bytes in all. The callback must report every byte as
// taken, because libcurl aborts a transfer whose write callback returns less. The stored body
// stops growing once it reaches kContentCap, and it never holds as much as a whole piece past the
// cap.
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

// A loopback TCP socket bound to a port of its own; listening or not (then
// a connection to it is refused at once).
class LoopbackPort {
public:
    // The address is zeroed, so the bind asks for port 0 and the kernel picks a free port;
    // getsockname then reads back that port. A socket that is bound but not listening refuses
    // connections.
    explicit LoopbackPort(bool listening) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
        if (listening)
            listen(m_fd, 8);
        socklen_t len = sizeof(addr);
        getsockname(m_fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~LoopbackPort() { close(m_fd); }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;
    uint16_t port() const { return m_port; }
    // True when a connection is waiting in the backlog (never accepted here).
    bool connected() const {
        // The poll uses a zero time-out, so it only looks and never waits; on a listening socket,
        // POLLIN means a connection is queued.
        struct pollfd p = {m_fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int m_fd;
    uint16_t m_port = 0;
};

TEST(HttpProbe, ItemsNeedAUrlAndAPinThatIsNoAddressFailsWithoutATransfer) {
    LoopbackPort target(true);
    const std::string port = std::to_string(target.port());
    // Every pin but the first would reach the listening port if libcurl took
    // it as it stands (two addresses, the second listening; a whole entry).
    json_object* data = json_tokener_parse(R"([
        null,
        {"url": 5},
        {"url": "http://a.lab:PORT/", "host": "127.0.0.1", "boce_id": 1},
        {"url": "http://b.lab:PORT/", "host": "a.b", "boce_id": 2},
        {"url": "http://c.lab:PORT/", "host": "127.0.0.3,127.0.0.1", "boce_id": 3},
        {"url": "http://d.lab:PORT/", "host": "127.0.0.1\nd.lab:PORT:127.0.0.1", "boce_id": 4},
        {"url": "http://e.lab:PORT/", "host": "::1", "boce_id": 5},
        {"url": "http://f.lab/", "boce_id": "7"}
    ])");
    ASSERT_NE(nullptr, data);
    // PORT: the listening port.
    for (size_t i = 2; i < json_object_array_length(data); ++i) {
        json_object* item = json_object_array_get_idx(data, i);
        for (const char* key : {"url", "host"}) {
            json_object* v = nullptr;
            if (!json_object_object_get_ex(item, key, &v))
                continue;
            std::string text = json_object_get_string(v);
            // The search restarts from the start of the string each time, which works because the
            // replacement holds only digits.
            for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
                text.replace(at, 4, port);
            json_object_object_add(item, key, json_object_new_string(text.c_str()));
        }
    }
    // The first argument comes back as task_id in the result text.
    TypeParse_HTTP runner(5, data);
    runner.data_to_vector();
    // The six items that remain come in input order. The last one gets the defaults: a boce_id
    // given as a string reads as 0, both time-outs are 4 and TLS is not verified.
    ASSERT_EQ(6u, runner.m_args.size());
    EXPECT_EQ("127.0.0.1", runner.m_args[0].host);
    EXPECT_EQ(1u, runner.m_args[0].boce_id);
    EXPECT_EQ("http://f.lab/", runner.m_args[5].url);
    EXPECT_EQ(0u, runner.m_args[5].boce_id);
    EXPECT_EQ(4u, runner.m_args[5].timeout);
    EXPECT_EQ(4u, runner.m_args[5].connect_timeout);
    EXPECT_FALSE(runner.m_args[5].verify_tls);

    // The refused pins alone (the others would wait for the listener's answer).
    std::vector<HTTPARGS> refused(runner.m_args.begin() + 1, runner.m_args.begin() + 5);
    runner.m_args = refused;
    runner.hanld_to_string();
    // Any connection waiting in the listener's backlog would mean a pin was handed to the
    // transfer.
    EXPECT_FALSE(target.connected()) << "a refused pin reached libcurl";
    json_object* out = json_tokener_parse(runner.m_res_str.c_str());
    ASSERT_NE(nullptr, out);
    json_object* list = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(out, "data", &list));
    ASSERT_EQ(4u, json_object_array_length(list));
    const char* domains[] = {"b.lab", "c.lab", "d.lab", "e.lab"};
    for (size_t i = 0; i < 4; ++i) {
        json_object* o = json_object_array_get_idx(list, i);
        auto text = [o](const char* key) {
            json_object* v = nullptr;
            return json_object_object_get_ex(o, key, &v)
                       ? std::string(json_object_to_json_string(v))
                       : std::string("(none)");
        };
        // Each result keeps the item's boce_id and domain with an empty host, and has exactly six
        // keys.
        EXPECT_EQ(std::to_string(i + 2), text("boce_id"));
        EXPECT_EQ("0", text("err_code")) << i;
        EXPECT_EQ("\"Malformed option provided in a setopt\"", text("err_msg")) << i;
        EXPECT_EQ("\"\"", text("host")) << i;
        EXPECT_EQ(std::string("\"") + domains[i] + "\"", text("domain")) << i;
        EXPECT_EQ(6, json_object_object_length(o)) << i;
    }
    json_object_put(out);
    json_object_put(data);
}

TEST(HttpProbe, SchemesOtherThanHttpHttpsAndFtpAreRefusedByTheTransfer) {
    // Nothing listens here: an accepted scheme fails to connect instead.
    LoopbackPort closed(false);
    // The address is a literal IP plus the refused port, so accepted schemes fail while connecting
    // instead of waiting.
    const std::string at = "127.0.0.1:" + std::to_string(closed.port());
    struct Case {
        std::string url;
        const char* type;
        const char* err_msg;
    } cases[] = {
        {"ftp://" + at + "/pub/ok.txt", "ftp", "Couldn't connect to server"},
        {"http://" + at + "/", "http", "Couldn't connect to server"},
        {"file:///etc/hostname", "", "Unsupported protocol"},
        {"gopher://" + at + "/", "", "Unsupported protocol"},
        {"dict://" + at + "/d:x", "", "Unsupported protocol"},
        {"tftp://" + at + "/x", "", "Unsupported protocol"},
        {"FILE:///etc/hostname", "", "Unsupported protocol"},
    };
    // Only ftp and http get past the scheme check; they fill in the type and fail to connect.
    // Every other scheme, upper-case FILE included, is refused before connecting, with an empty
    // type. Either way the host is empty, err_code is 0 and nothing is downloaded.
    for (const Case& c : cases) {
        HTTPARGS args;
        args.url = c.url;
        args.host = "127.0.0.1";
        std::vector<HTTPRES> res;
        ASSERT_TRUE(chttpclient_parse({args}, &res));
        ASSERT_EQ(1u, res.size());
        EXPECT_EQ(c.type, res[0].type) << c.url;
        EXPECT_EQ(c.err_msg, res[0].err_msg) << c.url;
        EXPECT_EQ("", res[0].host) << c.url;
        EXPECT_EQ(0, res[0].err_code) << c.url;
        EXPECT_EQ(0.0, res[0].resplus.size_download) << c.url;
    }
}

TEST(HttpUrl, AnFtpTransferConnectsToPort21UnlessTheUrlNamesOne) {
    struct Case {
        const char* url;
        uint16_t port;  // parts().port
        uint16_t connect;
    } cases[] = {
        {"ftp://h/pub", 80, 21}, {"ftp://h:2121/pub", 2121, 2121}, {"ftp://h:80/pub", 80, 80},
        {"http://h/", 80, 80},   {"https://h/", 443, 443},         {"h/x", 80, 80},
    };
    // parts().port keeps 80 for an ftp URL with no port, while connectPort answers 21 for it. A
    // port named in the URL, even 80, is used as it stands.
    for (const Case& c : cases) {
        HTTPURL u(c.url);
        u.parse();
        EXPECT_EQ(c.port, u.parts().port) << c.url;
        EXPECT_EQ(c.connect, u.connectPort()) << c.url;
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
    // The socket is bound to port 0 like LoopbackPort, so the URL carries the port the kernel
    // picked.
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

    std::atomic<bool> stop{false};
    BoceEnv env;
    env.stop = &stop;
    HTTPARGS args;
    args.url = url;
    // Only the stop can end it soon: the transfer's own time-out is three times the
    // bound below, at any build's scale.
    const double bound = zel_ru2d::support::scaledMs(10000) / 1000.0;
    args.timeout = static_cast<uint32_t>(3 * bound);
    std::vector<HTTPRES> res;
    auto start = std::chrono::steady_clock::now();
    // The stop comes once the first transfer is connected and waiting.
    int conn = -1;
    // accept returns only once the first transfer has connected, so the stop is raised while that
    // transfer waits for an answer that never comes.
    std::thread stopper([&] {
        conn = accept(fd, nullptr, nullptr);
        stop.store(true);
    });
    // Three copies of the item are given; the stop must end the first and leave the other two
    // unstarted.
    bool done = chttpclient_parse({args, args, args}, &res, env);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stopper.join();
    // accept may have failed and left conn at -1, so it is closed only when valid.
    if (conn >= 0)
        close(conn);
    close(fd);
    EXPECT_FALSE(done);
    ASSERT_EQ(1u, res.size()) << "the rest is skipped";
    EXPECT_EQ("Operation was aborted by an application callback", res[0].err_msg);
    // Finishing under the bound shows the abort came from the stop and not from the transfer's own
    // time-out.
    EXPECT_LT(took, bound);
}

TEST(HttpProbe, AnEmptyListGivesAnEmptyDataArray) {
    json_object* data = json_tokener_parse("[]");
    BoceEnv env;
    // The mac field in the output is whatever env.macText returns.
    env.macText = [] { return std::string("m"); };
    TypeParse_HTTP runner(6, data, env);
    runner.data_to_vector();
    runner.hanld_to_string();
    // An empty list still produces the full envelope with an empty data array.
    EXPECT_EQ("{ \"data\": [ ], \"task_id\": 6, \"type\": \"http\", \"mac\": \"m\" }",
              runner.m_res_str);
    json_object_put(data);
}

}  // namespace
}  // namespace zel_dizu_boce
