// The manager's and client's bookkeeping without a network: limits, the
// repeated range, refusals at creation and which clients the tick deletes.
// No resolver is given, so no session is ever made and tasks stay queued.
#include "fleetprobe/http/http_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/utils.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/http/http_client.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

// A handler that counts data calls and stores each error as "target|type|code", so a test can
// compare reports as plain strings.
struct Recorder : IHttpDataHandler {
    void onRspData(const std::string&, int64_t, uint64_t, const std::string&, size_t, uint32_t)
        override {
        ++datas;
    }
    void onRspError(const std::string& target, HttpErrorType type, int32_t code) override {
        errors.push_back(target + "|" + std::to_string(type) + "|" + std::to_string(code));
    }
    int datas = 0;
    std::vector<std::string> errors;
};

// Each test gets a fresh manager with no resolver, so client ids restart at 1 per test, but sids
// keep counting across tests.
class HttpMgrTest : public ::testing::Test {
protected:
    void SetUp() override { HttpMgr::create(nullptr); }
    void TearDown() override { HttpMgr::release(); }
    HttpMgr* mgr() { return HttpMgr::instance(); }
};

TEST_F(HttpMgrTest, ElevenClientsAtMost) {
    // Eleven clients are accepted with ids 1 to 11, because the limit refuses only when more than
    // ten already exist.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(mgr()->createHttpClient(nullptr, HTTP_REQUEST_GET, "http://a.test/", 1, true),
                  i + 1u);
    EXPECT_EQ(mgr()->createHttpClient(nullptr, HTTP_REQUEST_GET, "http://a.test/", 1, true), 0u);
    // Ten clients remain, and the next id is 12 because ids only grow.
    mgr()->stop(4);
    EXPECT_EQ(mgr()->clientCount(), 10u);
    // Ids are not given out twice.
    EXPECT_EQ(mgr()->createHttpClient(nullptr, HTTP_REQUEST_GET, "http://a.test/", 1, true), 12u);
}

TEST_F(HttpMgrTest, HundredAndOneTasksAtMost) {
    uint32_t get = mgr()->createHttpClient(nullptr, HTTP_REQUEST_GET, "http://a.test/", 1, true);
    uint32_t post = mgr()->createHttpClient(nullptr, HTTP_REQUEST_POST, "http://a.test/", 1, true);
    // The range requests differ in their start (i to i+10), so none repeats an earlier one and
    // each becomes its own task; both clients end up with 101 tasks.
    for (int i = 0; i < 101; ++i) {
        EXPECT_NE(mgr()->request(post, {}, 5000) & 0xffffffffu, 0u) << i;
        EXPECT_NE(mgr()->rangeRequest(get, "http://a.test/f", i, i + 10, 5000, 0) & 0xffffffffu, 0u)
            << i;
    }
    // A refusal still keeps the client id in the upper half, and only the sid half is 0; an
    // unknown client id makes the whole handle 0.
    uint64_t refused = mgr()->request(post, {}, 5000);
    EXPECT_EQ(refused >> 32, post);
    EXPECT_EQ(refused & 0xffffffffu, 0u);
    EXPECT_EQ(mgr()->rangeRequest(get, "http://a.test/f", 500, 600, 5000, 0) & 0xffffffffu, 0u);
    EXPECT_EQ(mgr()->client(post)->tasks().size(), 101u);
    // No client under an id: the whole handle is 0.
    EXPECT_EQ(mgr()->request(99, {}, 5000), 0u);
    EXPECT_EQ(mgr()->rangeRequest(99, "http://a.test/f", 0, 0, 5000, 0), 0u);
    EXPECT_FALSE(mgr()->isDownloadable(99));
    EXPECT_EQ(mgr()->getLinkNum(99), 0u);
}

TEST_F(HttpMgrTest, ARepeatedRangeIsOneTaskWithOneSid) {
    uint32_t id = mgr()->createHttpClient(nullptr, HTTP_REQUEST_GET, "http://a.test/", 1, true);
    uint64_t a = mgr()->rangeRequest(id, "http://a.test/f?x=1", 0, 99, 5000, 1);
    // Same target and range under another host and port, so the first task's sid comes back and
    // its userData stays 1; c differs only in end, so it gets a new task.
    uint64_t b = mgr()->rangeRequest(id, "http://other.test:81/f?x=1", 0, 99, 5000, 2);
    uint64_t c = mgr()->rangeRequest(id, "http://a.test/f?x=1", 0, 100, 5000, 3);
    EXPECT_EQ(a, b);  // the target counts, not the host
    EXPECT_NE(a, c);
    const auto& tasks = mgr()->client(id)->tasks();
    ASSERT_EQ(tasks.size(), 2u);
    const AgentHttpTask& task = tasks.at(static_cast<uint32_t>(a));
    EXPECT_EQ(task.m_relative, "/f?x=1");
    // A task with an end gets m_range 1; end 0 leaves it 0.
    EXPECT_EQ(task.m_range, 1);
    EXPECT_EQ(task.m_userData, 1u);
    // end 0: no range; a URL of another scheme: refused.
    uint64_t whole = mgr()->rangeRequest(id, "http://a.test/g", 0, 0, 5000, 0);
    EXPECT_EQ(tasks.at(static_cast<uint32_t>(whole)).m_range, 0);
    // Only the sid half is 0; the client id still fills the upper half.
    EXPECT_EQ(mgr()->rangeRequest(id, "ftp://a.test/g", 0, 5, 5000, 0) & 0xffffffffu, 0u);
}

TEST_F(HttpMgrTest, TheTickDeletesFinishedClientsWithoutKeepAliveOnly) {
    // Before any request in the process nothing is finished; sids are
    // process-wide, so earlier tests may have issued some.
    uint32_t idle = mgr()->createHttpClient(nullptr, HTTP_REQUEST_POST, "http://a.test/", 1, false);
    uint32_t kept = mgr()->createHttpClient(nullptr, HTTP_REQUEST_POST, "http://a.test/", 1, true);
    uint32_t busy = mgr()->createHttpClient(nullptr, HTTP_REQUEST_POST, "http://a.test/", 1, false);
    // now comes from the same tick source that stamps the tasks.
    uint32_t now = Utils::getTickCount();
    uint64_t handle = mgr()->request(busy, {}, 5000);
    ASSERT_NE(handle & 0xffffffffu, 0u);
    // busy's request made the process's last sid nonzero, so idle (no keep-alive, no task) counts
    // as complete and this tick deletes it; kept has keep-alive and busy has a task.
    mgr()->onTimeout(1, now);
    EXPECT_EQ(mgr()->client(idle), nullptr);  // never asked, yet finished once a request exists
    EXPECT_NE(mgr()->client(kept), nullptr);
    ASSERT_NE(mgr()->client(busy), nullptr);
    // Past its time-out the task goes, unreported, and then its client.
    uint32_t active = mgr()->client(busy)->tasks().begin()->second.m_activeTick;
    // At exactly activeTick + 5000 the task survives; one millisecond later it goes, and busy, now
    // empty and without keep-alive, goes in the same tick.
    mgr()->onTimeout(2, active + 5000);
    EXPECT_NE(mgr()->client(busy), nullptr);
    mgr()->onTimeout(3, active + 5001);
    EXPECT_EQ(mgr()->client(busy), nullptr);
    EXPECT_NE(mgr()->client(kept), nullptr);
    // reset also removes kept, which the tick never deletes.
    mgr()->reset();
    EXPECT_EQ(mgr()->clientCount(), 0u);
}

TEST_F(HttpMgrTest, ATimeOutCountsAcrossTheTickWrap) {
    uint32_t id = mgr()->createHttpClient(nullptr, HTTP_REQUEST_POST, "http://a.test/", 1, true);
    // The tick offset makes getTickCount read 2000 ms short of 2^32, so created + 3001 wraps past
    // zero, and the task must still count as 3001 ms old.
    Utils::setTickOffset(0u - Utils::getTickCount() - 2000);  // 2 s before the wrap
    uint64_t handle = mgr()->request(id, {}, 3000);
    uint32_t created = mgr()->client(id)->tasks().begin()->second.m_createTick;
    mgr()->onTimeout(1, created + 2999);
    EXPECT_EQ(mgr()->client(id)->tasks().size(), 1u);
    mgr()->onTimeout(2, created + 3001);  // past the wrap
    EXPECT_TRUE(mgr()->client(id)->tasks().empty()) << (handle & 0xffffffffu);
    // The offset is restored so later tests see the real tick.
    Utils::setTickOffset(0);
}

TEST_F(HttpMgrTest, AUrlWithoutAnHttpSchemeIsRefusedAtCreationAndReported) {
    Recorder rec;
    for (const char* url : {"127.0.0.1", "HTTP://a.test/", "ftp://a.test/", "https//a.test"}) {
        EXPECT_EQ(mgr()->createHttpClient(&rec, HTTP_REQUEST_POST, url, 1, false), 0u) << url;
        // Without a handler nothing is reported, and nothing breaks.
        EXPECT_EQ(mgr()->createHttpClient(nullptr, HTTP_REQUEST_POST, url, 1, false), 0u) << url;
    }
    // Each refusal is reported once, with type 0 and code 0; the calls with a null handler add
    // nothing.
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"127.0.0.1|0|0", "HTTP://a.test/|0|0",
                                                    "ftp://a.test/|0|0", "https//a.test|0|0"}));
    EXPECT_EQ(mgr()->clientCount(), 0u);
}

TEST(HttpClientLog, ARefusedUrlLeavesItsErrorLine) {
    std::string templ = (fs::temp_directory_path() / "fp-http-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory the log is written into.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    LogFile::create(templ, TRANS_LOG_DEBUG);
    ASSERT_EQ(LogFile::instance()->startTread(), 0);
    // The manager is made after the log thread starts and released before it stops, so the file is
    // read only after logging has ended.
    HttpMgr::create(nullptr);
    EXPECT_EQ(
        HttpMgr::instance()->createHttpClient(nullptr, HTTP_REQUEST_POST, "127.0.0.1", 1, false),
        0u);
    HttpMgr::release();
    LogFile::instance()->stopThread();
    LogFile::release();
    std::ifstream in(LogFile::fileName(templ));
    std::stringstream text;
    text << in.rdbuf();
    // The directory is removed before the checks; the text is already in memory.
    fs::remove_all(templ);
    EXPECT_NE(text.str().find("ERROR [initSess-"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("[httpClient] HttpClient initSess "), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find(" url 127.0.0.1 parse failed"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
