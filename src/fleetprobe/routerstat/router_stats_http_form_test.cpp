// The node report's HTTP form: refused at creation for the built-in address
// (no scheme), and, given an "http://" URL, a POST of the report text through
// fleetprobe's HTTP client to a loopback listener.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/utils.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/http/http_mgr.h"
#include "fleetprobe/routerstat/router_stats_mgr.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

// Each test builds its manager from sources pointed at an empty temporary tree, with fixed box
// callbacks and a resolver that never answers, so the statistics link gets no address.
class HttpForm : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "fp-httpform-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;  // an empty tree: every box file is missing
    }
    void TearDown() override { fs::remove_all(m_root); }
    RouterStatsSources sources() {
        RouterStatsSources s;
        s.box.root = m_root;
        s.box.logPath = [this] { return m_root; };
        s.box.macAddr = [] { return std::string("00:11:22:33:44:55"); };
        s.box.wanHost = [] { return 0u; };
        s.box.lanHost = [] { return 0u; };
        s.box.nicSpeed = [](const std::string&) { return 99; };
        s.resolve = [](const std::string&, IDnsResolveCallBack*) {};
        s.host = "stat.test.invalid";
        return s;
    }
    std::string m_root;
};

// Counts overlapping matches too, since each search restarts one past the last hit: count("aaa",
// "aa") is 2.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(HttpForm, TheBareAddressIsRefusedAtCreationWithItsErrorLine) {
    std::string logDir = m_root + "/log";
    fs::create_directory(logDir);
    LogFile::create(logDir, TRANS_LOG_DEBUG);
    ASSERT_EQ(LogFile::instance()->startTread(), 0);
    HttpMgr::create(nullptr);
    {
        // The manager lives in this block so it is destroyed before HttpMgr and the log are
        // released.
        RouterStatsMgr mgr(sources());
        mgr.routerStatsInc(0, 5);
        mgr.routerStatsInc(8, 7);
        mgr.checkRouterStats(1000);  // the first call only stamps
        // This is 2999 ticks after the stamp at 1000, so the counters are expected to hold; at
        // 4000, 3000 after it, they are expected to be cleared.
        mgr.checkRouterStats(3999);
        EXPECT_EQ(mgr.counter(0), 5u);
        mgr.checkRouterStats(4000);
        EXPECT_EQ(mgr.counter(0), 0u);
        EXPECT_EQ(mgr.counter(1), 0u);
        mgr.checkRouterStats(6999);
        // The refused address leaves no HTTP client behind.
        EXPECT_EQ(HttpMgr::instance()->clientCount(), 0u);
    }
    HttpMgr::release();
    // The log file is read only after its thread has stopped and it is released, so the checks see
    // every line written above.
    LogFile::instance()->stopThread();
    LogFile::release();
    std::ifstream in(LogFile::fileName(logDir));
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    // Exactly one report, one session start and the parse error are expected for the whole run.
    EXPECT_EQ(count(log, "reportRouterStats report data {"), 1u) << log;
    EXPECT_EQ(count(log, "[stat] RouterInfo myId 0 {"), 1u) << log;
    EXPECT_EQ(count(log, "HttpClient initSess "), 1u) << log;
    EXPECT_NE(log.find("url 127.0.0.1 parse failed"), std::string::npos) << log;
}

TEST_F(HttpForm, AnHttpUrlGetsThePostWithItsLengthAndBody) {
    support::ProtocolThreadLab lab(true);
    // Port 0 lets the system pick a free port, which boundPort reads back.
    int listener = support::listenTcp(0);
    ASSERT_GE(listener, 0);
    uint16_t port = support::boundPort(listener);
    std::unique_ptr<RouterStatsMgr> mgr;
    std::string body;
    // The manager and HttpMgr are created here on the protocol thread and destroyed there at the
    // end.
    lab.run([&] {
        HttpMgr::create(lab.dns);
        mgr.reset(new RouterStatsMgr(sources()));
        mgr->getRouterInfo(body);
        HttpHeaderMap headers = {{"Content-Length", std::to_string(body.size())}};
        mgr->httpReport(HTTP_REQUEST_POST, "http://127.0.0.1:" + std::to_string(port) + "/report",
                        headers, body);
        EXPECT_EQ(HttpMgr::instance()->clientCount(), 1u);
    });
    int peer = support::acceptWithin(listener);
    ASSERT_GE(peer, 0);
    std::string request;
    // Reading continues until the header block has ended and at least as many bytes as the body
    // follow it.
    ASSERT_TRUE(support::waitUntil([&] {
        request += support::readWithin(peer, 1, 100);
        size_t end = request.find("\r\n\r\n");
        return end != std::string::npos && request.size() >= end + 4 + body.size();
    }));
    // Twenty-six characters: the 23 of the request line with its CRLF, then the start of the first
    // header.
    EXPECT_EQ(request.compare(0, 26, "POST /report HTTP/1.1\r\nAcc"), 0) << request;
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"),
              std::string::npos);
    // The body arrives byte for byte after the blank line.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(send(peer, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    // The answer is not looked at; the finished client goes with the tick.
    ASSERT_TRUE(lab.waitUntil([&] {
        // Drives HttpMgr's timeout pass on the protocol thread until the finished client is
        // removed.
        HttpMgr::instance()->onTimeout(1, Utils::getTickCount());
        return HttpMgr::instance()->clientCount() == 0;
    }));
    lab.run([&] {
        // The manager goes before HttpMgr is released.
        mgr.reset();
        HttpMgr::release();
    });
    close(peer);
    close(listener);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
