// The upload speed test: its tables (nearest servers, latency choice, the
// start-transfer gate and the rate), its documents in a temporary directory,
// and whole tests against a small speed-test service on loopback (documents,
// latency files and an upload sink in one HTTP server of the test's own).

#include "fleetprobe/routerstat/speedtest.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;
using support::waitUntil;

// An HTTP/1.1 server on loopback, one request per connection: GETs answered
// from a table (path without the query), POSTs read to their end and counted.
// A path in `stalled` is never answered until the server stops.
class SpeedService {
public:
    SpeedService() {
        m_listen = support::listenTcp(0, 64);
        m_port = support::boundPort(m_listen);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~SpeedService() {
        m_stop.store(true);
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_acceptor.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> g(m_lock);
            workers.swap(m_workers);
        }
        for (std::thread& t : workers) {
            t.join();
        }
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string base() const { return "http://" + host(); }

    void serve(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> g(m_lock);
        m_files[path] = body;
    }
    void stall(const std::string& path) {
        std::lock_guard<std::mutex> g(m_lock);
        m_stalled.insert(path);
    }
    // The n-th POST (from 1) is cut right after its headers.
    void failPost(int n) { m_failPost.store(n); }
    // The POSTs' replies wait this long after the body has been read.
    void delayReplyMs(int ms) { m_replyDelayMs.store(ms); }

    // Bodies fully received, with their sizes; GETs by path.
    std::vector<uint64_t> posts() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_postSizes;
    }
    int gets(const std::string& path) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_gets[path];
    }
    std::set<std::string> agents() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_agents;
    }

private:
    void acceptLoop() {
        while (!m_stop.load()) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                if (m_stop.load())
                    return;
                continue;
            }
            std::lock_guard<std::mutex> g(m_lock);
            m_workers.emplace_back([this, fd] {
                handle(fd);
                close(fd);
            });
        }
    }

    // Reads until the end of the headers; false when the peer went or we stop.
    bool readHead(int fd, std::string& head, std::string& rest) {
        std::string data;
        while (data.find("\r\n\r\n") == std::string::npos) {
            if (!readSome(fd, data))
                return false;
        }
        size_t end = data.find("\r\n\r\n") + 4;
        head = data.substr(0, end);
        rest = data.substr(end);
        return true;
    }
    bool readSome(int fd, std::string& data) {
        while (!m_stop.load()) {
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, 100);
            if (rc == 0)
                continue;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return false;
            data.append(buf, static_cast<size_t>(n));
            return true;
        }
        return false;
    }
    static std::string header(const std::string& head, const std::string& name) {
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        size_t from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    }
    void reply(int fd, const std::string& status, const std::string& body) {
        std::string out = "HTTP/1.1 " + status +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        support::writeAll(fd, out);
    }

    void handle(int fd) {
        std::string head, rest;
        if (!readHead(fd, head, rest))
            return;
        std::string method = head.substr(0, head.find(' '));
        size_t p0 = head.find(' ') + 1;
        std::string target = head.substr(p0, head.find(' ', p0) - p0);
        std::string path = target.substr(0, target.find('?'));
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_agents.insert(header(head, "User-Agent"));
        }
        if (method == "POST") {
            int n = ++m_postCount;
            if (n == m_failPost.load())
                return;  // closed unanswered
            uint64_t want = std::stoull("0" + header(head, "Content-Length"));
            uint64_t got = rest.size();
            while (got < want) {
                std::string chunk;
                if (!readSome(fd, chunk))
                    return;
                got += chunk.size();
            }
            int delay = m_replyDelayMs.load();
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_postSizes.push_back(got);
            }
            reply(fd, "200 OK", "size=" + std::to_string(got));
            return;
        }
        std::string body;
        bool found = false;
        bool stalled = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_gets[path];
            stalled = m_stalled.count(path) != 0;
            auto it = m_files.find(path);
            if (it != m_files.end()) {
                found = true;
                body = it->second;
            }
        }
        if (stalled) {
            std::string ignored;
            while (readSome(fd, ignored)) {
            }
            return;
        }
        reply(fd, found ? "200 OK" : "404 Not Found", found ? body : "missing");
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_postCount{0};
    std::atomic<int> m_failPost{0};
    std::atomic<int> m_replyDelayMs{0};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_workers;
    std::map<std::string, std::string> m_files;
    std::set<std::string> m_stalled;
    std::map<std::string, int> m_gets;
    std::vector<uint64_t> m_postSizes;
    std::set<std::string> m_agents;
};

// A test whose cycles the test drives, with a clock it sets.
struct DrivenSpeedtest : Speedtest {
    using Speedtest::onThreadRun;
    using Speedtest::Speedtest;
};

std::string serverLine(const std::string& url, double lat, double lon, const std::string& id) {
    return "<server url=\"" + url + "\" lat=\"" + std::to_string(lat) + "\" lon=\"" +
           std::to_string(lon) + "\" name=\"Town" + id + "\" country=\"Land\" cc=\"LD\" " +
           "sponsor=\"Lab\" id=\"" + id + "\" host=\"lab:8080\" />\n";
}

const char* const kClientLine =
    "<client ip=\"10.1.2.3\" lat=\"0\" lon=\"0\" isp=\"Lab ISP\" isprating=\"3.7\" rating=\"0\" "
    "ispdlavg=\"0\" ispulavg=\"0\" loggedin=\"0\" country=\"LD\" />\n";

class SpeedtestFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

    void SetUp() override {
        char tmpl[] = "/tmp/speedtest_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    SpeedtestSetup setup(SpeedService* service = nullptr) {
        SpeedtestSetup s;
        s.directory = m_dir;
        // Nothing answers here unless a service is given.
        std::string host = service != nullptr
                               ? service->host()
                               : "127.0.0.1:" + std::to_string(support::deadTcpPort());
        s.configHost = host;
        s.listHost = host;
        s.documentTimeoutMs = 1000;
        s.latencyTimeoutMs = 1000;
        s.monotonicMs = [this] { return m_clock.load(); };
        return s;
    }
    // A service with the client at (0, 0) and the given servers on it.
    void publish(SpeedService& service, const std::string& servers) {
        service.serve("/speedtest-config.php",
                      std::string("<settings>\n") + kClientLine + "</settings>\n");
        service.serve("/speedtest-servers-static.php",
                      "<settings>\n<servers>\n" + servers + "</servers>\n</settings>\n");
    }
    void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static double result(Speedtest& test, double* nic = nullptr) {
        double up = 0, n = 0;
        test.getAndResetSpeedtestResult(up, n);
        if (nic != nullptr)
            *nic = n;
        return up;
    }

    std::string m_dir;
    std::atomic<uint64_t> m_clock{700000};
};

SpeedtestServerConfig atDistance(double km, const std::string& id) {
    SpeedtestServerConfig s;
    s.url = "http://s" + id + "/upload.php";
    s.id = id;
    s.distance = km;
    return s;
}

TEST(SpeedtestTables, NearestListKeepsFiveInDistanceOrder) {
    SpeedtestServerList list;
    for (double km : {10, 20, 30, 40, 50, 5, 60}) {
        Speedtest::maintainNearestServers(list, atDistance(km, std::to_string(int(km))));
    }
    std::vector<double> kept;
    for (const auto& s : list)
        kept.push_back(s.distance);
    EXPECT_EQ(kept, (std::vector<double>{5, 10, 20, 30, 40}));
    // A tie with the farthest is not nearer: dropped.
    Speedtest::maintainNearestServers(list, atDistance(40, "again"));
    EXPECT_EQ(list.back().id, "40");
    EXPECT_EQ(list.size(), 5u);
    // Equal distances keep their arrival order; no url or no distance: ignored.
    SpeedtestServerList small;
    Speedtest::maintainNearestServers(small, atDistance(7, "a"));
    Speedtest::maintainNearestServers(small, atDistance(7, "b"));
    Speedtest::maintainNearestServers(small, atDistance(-1, "c"));
    SpeedtestServerConfig noUrl = atDistance(1, "d");
    noUrl.url.clear();
    Speedtest::maintainNearestServers(small, noUrl);
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small.front().id, "a");
    EXPECT_EQ(small.back().id, "b");
}

TEST(SpeedtestTables, AttributesMatchByPrefixAfterASpace) {
    struct Case {
        const char* name;
        const char* line;
        const char* value;
    } cases[] = {
        {"lat", "<client ip=\"1\" lat=\"34.5\" lon=\"108\"", "34.5"},
        // A prefix match: "isp" finds "isprating" when it comes first.
        {"isp", "<client isprating=\"3.7\" isp=\"Lab\"", "3.7"},
        {"url", "<server url=\"http://a/u.php\" url2=\"http://b/u.php\"", "http://a/u.php"},
        {"url2", "<server url=\"http://a/u.php\" url2=\"http://b/u.php\"", "http://b/u.php"},
        // Not after a space, or at the very start: no match.
        {"lat", "<client xlat=\"1\"", ""},
        {"lat", "lat=\"1\"", ""},
        {"ip", "<client ip=\"unterminated", ""},
        {"ip", "<client ip=1", ""},
        {"ip", "x", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Speedtest::getStr(c.name, c.line), c.value) << c.name << " in " << c.line;
    }
}

TEST(SpeedtestTables, DistanceIsGreatCircleKilometres) {
    ClientConfig client;
    client.lat = "0";
    client.lon = "0";
    SpeedtestServerConfig s;
    s.url = "http://s/upload.php";
    s.lat = "0";
    s.lon = "1";
    EXPECT_NEAR(Speedtest::getServerDisntance(client, s), 111.19, 0.01);
    s.lat = "-90";
    s.lon = "0";
    EXPECT_NEAR(Speedtest::getServerDisntance(client, s), 12742 * M_PI / 4 * 2 / 2, 0.5);
    // An empty coordinate reads as 0; an empty url has no distance.
    s.lat = "";
    EXPECT_NEAR(Speedtest::getServerDisntance(client, s), 0, 1e-9);
    s.url.clear();
    EXPECT_EQ(Speedtest::getServerDisntance(client, s), -1);
}

TEST(SpeedtestTables, StartTransferGateAndRate) {
    struct Case {
        int64_t st[3];
        uint64_t spentMs;
        uint64_t netOut;
        bool passes;
        double upload;
        double nic;
    } cases[] = {
        // 10,020 ms less the 20 ms average: 368,640 kbit in 10 s.
        {{20, 20, 20}, 10020, 0, true, 36864, 36864},
        // The average is 16 but one upload started at 30 ms.
        {{10, 10, 30}, 10020, 0, false, 0, 0},
        {{29, 29, 29}, 10029, 0, true, 36864, 36864},
        {{30, 30, 30}, 10030, 0, false, 0, 0},
        // The interface saw more than the uploads: its own rate.
        {{0, 0, 0}, 10000, 100 * 1024 * 1024, true, 36864, 81920},
        // The interface saw less: never below the upload rate.
        {{0, 0, 0}, 10000, 1024, true, 36864, 36864},
    };
    for (const Case& c : cases) {
        double up = 0, nic = 0;
        EXPECT_EQ(Speedtest::computeResult(c.st, c.spentMs, c.netOut, up, nic), c.passes)
            << c.st[0] << "," << c.st[1] << "," << c.st[2];
        if (c.passes) {
            EXPECT_DOUBLE_EQ(up, c.upload);
            EXPECT_DOUBLE_EQ(nic, c.nic);
        }
    }
}

TEST(SpeedtestTables, UserAgentLeavesTheSharedGeneratorAlone) {
    srand(7);
    int expected = rand();
    std::set<std::string> seen;
    srand(7);
    for (int i = 0; i < 64; ++i)
        seen.insert(Speedtest::getUserAgent());
    EXPECT_EQ(rand(), expected);
    EXPECT_EQ(seen, (std::set<std::string>{Speedtest::agents[0], Speedtest::agents[1]}));
}

TEST_F(SpeedtestFixture, CachedDocumentsAgeOutAfterFourHours) {
    std::string path = m_dir + "/doc";
    EXPECT_TRUE(Speedtest::checkFileOutdated(path));
    write(path, "x");
    EXPECT_FALSE(Speedtest::checkFileOutdated(path));
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= Speedtest::kCacheSeconds - 60;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    EXPECT_FALSE(Speedtest::checkFileOutdated(path));
    times[0].tv_sec -= 120;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    EXPECT_TRUE(Speedtest::checkFileOutdated(path));
    EXPECT_FALSE(fs::exists(path));
    // The file-size helper of the uncalled upload answers -1 for a missing file.
    EXPECT_EQ(Speedtest::getFileSize(path), -1);
}

TEST_F(SpeedtestFixture, ConstructionDeletesTheWorkingFiles) {
    for (const char* name : {"/speedtest-config.php", "/speedtest-servers.php", "/uploadfile",
                             "/uploadres", "/latenct.txt"})
        write(m_dir + name, "old");
    Speedtest test(setup());
    EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(SpeedtestFixture, ClientLineFillsTheClientUpToAnEmptyValue) {
    Speedtest test(setup());
    // Cached and fresh: read without a download.
    write(test.configFile(),
          "<settings>\n<client ip=\"10.1.2.3\" lat=\"51.5\" lon=\"-0.1\" isp=\"\" "
          "isprating=\"3.7\" ispdlavg=\"1\" ispulavg=\"2\" loggedin=\"0\" />\n");
    ClientConfig client;
    client.isprating = "old";
    EXPECT_EQ(test.getSpeedtestConfig(client), -1);
    EXPECT_EQ(client.ip, "10.1.2.3");
    EXPECT_EQ(client.lat, "51.5");
    EXPECT_EQ(client.lon, "-0.1");
    EXPECT_EQ(client.isp, "");
    EXPECT_EQ(client.isprating, "old");
    // No client line: the defaults stay.
    write(test.configFile(), "<settings>\n<server-config threadcount=\"4\" />\n");
    ClientConfig defaults;
    EXPECT_EQ(test.getSpeedtestConfig(defaults), 0);
    EXPECT_EQ(defaults.lat, "34");
    EXPECT_EQ(defaults.lon, "108");
}

TEST_F(SpeedtestFixture, ServerListSkipsIncompleteLinesAndKeepsTheNearest) {
    Speedtest test(setup());
    std::string list = "<settings>\n<servers>\n";
    for (int km = 10; km <= 60; km += 10)
        list += serverLine("http://s" + std::to_string(km) + "/upload.php", 0, km / 111.19,
                           std::to_string(km));
    // No sponsor: skipped.
    list +=
        "<server url=\"http://x/upload.php\" lat=\"0\" lon=\"0\" name=\"N\" country=\"C\" "
        "cc=\"CC\" id=\"9\" />\n";
    write(test.serversFile(), list + "</servers>\n");
    ClientConfig client;
    client.lat = "0";
    client.lon = "0";
    SpeedtestServerList nearest;
    EXPECT_EQ(test.getNearestServers(nearest, client), 0);
    std::vector<std::string> ids;
    for (const auto& s : nearest)
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"10", "20", "30", "40", "50"}));
}

// Latency: three samples of "test=test"; a wrong or missing reply costs
// 3,600 s a sample; among equal means the nearer server wins.
TEST_F(SpeedtestFixture, LowestLatencyPicksAnsweringServerAndNearerOnTies) {
    SpeedService service;
    service.serve("/good/latency.txt", "test=test\n");
    service.serve("/wrong/latency.txt", "<html>busy</html>");
    Speedtest test(setup(&service));
    auto server = [&](const std::string& dir, double km) {
        SpeedtestServerConfig s = atDistance(km, dir);
        s.url = service.base() + "/" + dir + "/upload.php";
        return s;
    };
    SpeedtestServerConfig best;
    SpeedtestServerList empty;
    EXPECT_EQ(test.getLowestLantencyServer(empty, best), -1);
    EXPECT_EQ(best.url, "");

    SpeedtestServerList list = {server("wrong", 1), server("missing", 2), server("good", 3)};
    EXPECT_EQ(test.getLowestLantencyServer(list, best), 0);
    EXPECT_EQ(best.id, "good");
    EXPECT_EQ(list.front().latency, Speedtest::kBadLatencyUs);
    EXPECT_EQ(list.back().latency, best.latency);
    EXPECT_LT(best.latency, Speedtest::kBadLatencyUs);
    EXPECT_EQ(service.gets("/good/latency.txt"), 3);
    EXPECT_FALSE(fs::exists(test.latencyFile()));

    SpeedtestServerList tie = {server("wrong", 1), server("missing", 2)};
    EXPECT_EQ(test.getLowestLantencyServer(tie, best), 0);
    EXPECT_EQ(best.id, "wrong");
    // The downloads name themselves with one of the two browser texts.
    for (const std::string& agent : service.agents()) {
        EXPECT_TRUE(agent == Speedtest::agents[0] || agent == Speedtest::agents[1]) << agent;
    }
}

// libcurl's start-transfer time of an upload is taken when the body starts to
// go out, not when the reply comes: the 29 ms gate depends on it.
TEST_F(SpeedtestFixture, StartTransferTimeIsStampedWhenTheUploadBegins) {
    SpeedService service;
    // The reply comes twice the bound after the body, at any build's scale.
    const int bound = support::scaledMs(750);
    service.delayReplyMs(2 * bound);
    int64_t ms = -1;
    ASSERT_EQ(Speedtest::runCurlPost2(service.base() + "/up/upload.php", 1 << 20, ms), 0);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, bound);
    EXPECT_EQ(service.posts(), (std::vector<uint64_t>{1 << 20}));
}

TEST_F(SpeedtestFixture, WholeTestUploadsThreeTimesToTheFastestNearServer) {
    SpeedService service;
    service.serve("/near/latency.txt", "test=test");
    service.serve("/far/latency.txt", "test=test");
    publish(service, serverLine(service.base() + "/far/upload.php", 0, 3, "far") +
                         serverLine(service.base() + "/near/upload.php", 0, 1, "near"));
    Speedtest test(setup(&service));
    test.setNICname("lo");
    test.runTest();
    EXPECT_EQ(test.lastErrorThreads(), 0);
    EXPECT_EQ(service.posts(), std::vector<uint64_t>(3, Speedtest::kUploadSize));
    EXPECT_EQ(service.agents().count("curl/7.47.0"), 1u);
    double nic = 0;
    double up = result(test, &nic);
    if (test.lastMaxStartTransferMs() <= Speedtest::kMaxStartTransferMs) {
        EXPECT_GT(up, 1.0);
        // Loopback carried at least the uploads.
        EXPECT_GE(nic, up);
    } else {
        // A machine too loaded to start within 29 ms: no result, by the gate.
        EXPECT_EQ(up, 0);
        EXPECT_EQ(nic, 0);
    }
    EXPECT_EQ(result(test), 0);  // read once
    // The documents stay cached for the next test.
    EXPECT_TRUE(fs::exists(test.configFile()));
    EXPECT_TRUE(fs::exists(test.serversFile()));
    EXPECT_FALSE(test.testing());
}

// Bad service answers end in the error count and no result, never a hang or
// a figure: a cut upload, a list without servers, a stalled document, an
// upload URL that is not http.
TEST_F(SpeedtestFixture, FaultsLeaveNoResult) {
    // A local "server" that would answer both the latency sample and the
    // uploads if file:// were taken: every upload would pass with a made-up
    // rate.
    fs::path victim = fs::path(m_dir) / "victim";
    fs::create_directory(victim);
    write((victim / "latency.txt").string(), "test=test");
    write((victim / "upload.php").string(), "kept");
    struct Case {
        const char* what;
        int failPost;
        bool stallConfig;
        const char* url;  // the one server's; empty: no server
        int errors;
        int posts;
    } cases[] = {
        {"one cut upload", 2, false, "/s/upload.php", 1, 2},
        {"no servers", 0, false, "", 3, 0},
        {"stalled configuration document", 0, true, "/s/upload.php", 0, 3},
        {"file url", 0, false, "file", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpeedService service;
        service.serve("/s/latency.txt", "test=test");
        std::string url = c.url;
        if (url == "file")
            url = "file://" + (victim / "upload.php").string();
        else if (!url.empty())
            url = service.base() + url;
        publish(service, url.empty() ? "" : serverLine(url, 0, 1, "1"));
        service.failPost(c.failPost);
        if (c.stallConfig)
            service.stall("/speedtest-config.php");
        Speedtest test(setup(&service));
        test.setNICname("lo");
        test.setSpeedtestResult(5, 5);
        test.runTest();
        EXPECT_EQ(test.lastErrorThreads(), c.errors);
        EXPECT_EQ(service.posts().size(), static_cast<size_t>(c.posts));
        if (c.errors != 0) {
            EXPECT_EQ(result(test), 0);  // cleared at the start, never set
        }
        std::ifstream kept(victim / "upload.php");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    }
}

// The single-connection file upload nothing in the program calls: the file
// goes up whole and the reply lands in its own file; a file that is not
// there is refused with -1 (the process goes on).
TEST_F(SpeedtestFixture, FileUploadSendsTheFileAndKeepsTheReply) {
    SpeedService service;
    Speedtest test(setup(&service));
    test.setNICname("lo");
    std::string file = m_dir + "/upload-source";
    std::string reply = m_dir + "/upload-reply";
    ASSERT_EQ(Speedtest::generateUploadFile(file, 1000), 0);
    uint64_t start = 0, end = 0, before = 0, after = 0;
    ASSERT_EQ(
        test.runCurlPost(service.base() + "/s/upload.php", file, reply, start, end, before, after),
        0);
    EXPECT_EQ(service.posts(), (std::vector<uint64_t>{36000}));
    std::ifstream in(reply);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "size=36000");
    EXPECT_LE(start, end);
    EXPECT_LE(before, after);
    EXPECT_EQ(test.runCurlPost(service.base() + "/s/upload.php", m_dir + "/missing", reply, start,
                               end, before, after),
              -1);
    EXPECT_EQ(test.runCurlPost("", file, reply, start, end, before, after), -1);
}

// A request runs one test at the next cycle once the clock is 600 s past the
// last start (or past 0): requests in between are dropped, not queued.
TEST_F(SpeedtestFixture, TestsRunAtMostEveryTenMinutes) {
    DrivenSpeedtest test(setup());  // no service: each test ends at once
    struct Step {
        uint64_t clock;
        bool request;
        int started;
    } steps[] = {
        {599999, true, 0},   // within the first 600 s of the clock
        {600000, false, 0},  // the request was taken and dropped
        {600000, true, 1},
        {900000, true, 1},  // 300 s after the start
        {1199999, true, 1},
        {1200000, false, 1},
        {1200000, true, 2},
        // The clock went back: the gate counts from 0 again.
        {5000, true, 2},
        {600000, true, 3},
    };
    for (const Step& s : steps) {
        m_clock.store(s.clock);
        if (s.request)
            test.requestTest();
        test.onThreadRun(0);
        EXPECT_EQ(test.testsStarted(), s.started) << "at " << s.clock;
    }
    EXPECT_EQ(test.lastErrorThreads(), 3);
}

// The thread takes a request within a cycle; release waits for the running
// test to end, a stalled latency file included, before it destroys it.
TEST_F(SpeedtestFixture, ReleaseWaitsForTheRunningTest) {
    SpeedService service;
    service.stall("/s/latency.txt");
    publish(service, serverLine(service.base() + "/s/upload.php", 0, 1, "1"));
    Speedtest* test = Speedtest::create(setup(&service));
    ASSERT_EQ(Speedtest::instance(), test);
    test->start("lo");
    test->requestTest();
    test->wakeUp();
    ASSERT_TRUE(waitUntil(
        "a running test", [&] { return test->testing(); }, 20000));
    Speedtest::release();
    EXPECT_EQ(Speedtest::instance(), nullptr);
    // It ran to its end: the stalled samples timed out and the uploads went.
    EXPECT_EQ(service.gets("/s/latency.txt"), 3);
    EXPECT_EQ(service.posts().size(), 3u);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
