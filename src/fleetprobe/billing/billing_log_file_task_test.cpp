// The file tasks end to end inside the process: the manager's cycle driven
// from the test thread, which stands in for the billing thread, the link on
// the real protocol thread with the real socket engine and resolver, and a
// loopback log server (billing_test_server.h).
#include "fleetprobe/billing/billing_log_file_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/iface_list.h"
#include "base/utils.h"
#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/billing/billing_test_server.h"
#include "fleetprobe/core/sdk_info.h"
#include "support/protocol_thread_lab.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

namespace fs = std::filesystem;

std::string lines(int first, int count, size_t width = 100) {
    std::string out;
    for (int i = first; i < first + count; ++i) {
        std::string line = "charge line " + std::to_string(i) + " ";
        line.resize(width - 1, 'x');
        out += line + "\n";
    }
    return out;
}

std::string file(int day) {
    char text[32];
    snprintf(text, sizeof(text), "dizu_charging_202401%02d.log", day);
    return text;
}

class FileTaskLab : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/billing_task_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_lab = std::make_unique<support::ProtocolThreadLab>(true);
        m_mgr = std::make_unique<BillingLogUploadMgr>(setup());
    }
    void TearDown() override {
        m_mgr.reset();
        m_lab.reset();
        fs::remove_all(m_dir);
    }

    BillingLogUploadMgr::Setup setup() {
        BillingLogUploadMgr::Setup setup;
        setup.billingLogPath = m_dir;
        setup.mac = [] { return std::string("02:00:00:00:00:01"); };
        setup.host = "127.0.0.1";
        setup.port = m_srv.port();
        setup.startPauseMs = 0;
        support::ProtocolThreadLab* lab = m_lab.get();
        setup.resolver.resolve = [lab](const std::string& host, IDnsResolveCallBack* cb) {
            lab->dns->addTaskHosts(host, cb);
        };
        setup.resolver.withdraw = [lab](IDnsResolveCallBack* cb) { lab->dns->removeHandler(cb); };
        setup.postToLinkThread = [lab](std::function<void()> fn) { lab->post(std::move(fn)); };
        setup.runOnLinkThread = [lab](const std::function<void()>& fn) { lab->runPosted(fn); };
        return setup;
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream out(m_dir + "/" + name, std::ios::app | std::ios::binary);
        out << text;
    }

    // One cycle, then a short wait for its replies (handed over as they come).
    void cycle() {
        m_mgr->runCycle(Utils::getTickCount());
        support::waitUntil(
            [this] {
                m_mgr->handleReplies();
                return m_mgr->outstandingRequests() == 0;
            },
            300);
    }
    // Cycles until cond (on the test thread, between cycles) holds; a deadline, not a
    // count of cycles, since resolving and connecting take their time.
    bool cycleUntil(const std::function<bool()>& cond, int timeoutMs = 30000) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(support::scaledMs(timeoutMs));
        while (std::chrono::steady_clock::now() < until) {
            cycle();
            if (cond()) {
                return true;
            }
        }
        return false;
    }
    void openGate() {
        ASSERT_TRUE(cycleUntil([this] { return m_mgr->heartbeatOk() && m_mgr->watching(); }));
    }
    BillingLogFileTask* task(const std::string& name, bool redo = false) {
        auto& map = redo ? m_mgr->redoTasks() : m_mgr->normalTasks();
        auto it = map.find(name);
        return it != map.end() ? it->second.get() : nullptr;
    }
    // The server acknowledges every package, also one that starts past what
    // it holds (after a line passed over).
    void takeEveryPackage() {
        m_srv.setHandler([this](const billing_test::Request& r) {
            if (r.get("cmd") == "10000") {
                m_srv.answer(r);
                return std::string("retcode: 0\r\n");
            }
            return m_srv.answer(r);
        });
    }
    int32_t state(const std::string& name, bool redo = false) {
        BillingLogFileTask* t = task(name, redo);
        return t != nullptr ? t->getTaskState() : -9;
    }

    std::string m_dir;
    billing_test::LogServer m_srv;
    std::unique_ptr<support::ProtocolThreadLab> m_lab;
    std::unique_ptr<BillingLogUploadMgr> m_mgr;
};

TEST_F(FileTaskLab, UploadsWholeLinesInPackagesOfAtMostAChunk) {
    const std::string data = lines(0, 250);  // 25,000 bytes
    write(file(1), data);
    openGate();
    ASSERT_TRUE(cycleUntil([&] { return m_srv.held(file(1)) == data; }));
    std::vector<std::string> ends;
    std::vector<size_t> sizes;
    for (const auto& r : m_srv.requests("10000")) {
        ends.push_back(r.get("range_end"));
        sizes.push_back(r.body.size());
        EXPECT_EQ(r.get("state"), "1");
        EXPECT_EQ(r.get("type"), "1");
        EXPECT_EQ(r.get("file_size"), "25000");
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"10200", "20400", "25000"}));
    EXPECT_EQ(sizes, (std::vector<size_t>{10200, 10200, 4600}));
    EXPECT_EQ(state(file(1)), 1);
    EXPECT_EQ(m_srv.gaps(), 0);
}

TEST_F(FileTaskLab, ALastLineWithoutBreakWaitsUntilComplete) {
    write(file(1), "first line\nsecond");
    openGate();
    ASSERT_TRUE(cycleUntil([&] { return m_srv.held(file(1)) == "first line\n"; }));
    for (int i = 0; i < 3; ++i) {
        cycle();
    }
    EXPECT_EQ(m_srv.requests("10000").size(), 1u);
    write(file(1), " part\n");
    ASSERT_TRUE(cycleUntil([&] { return m_srv.held(file(1)) == "first line\nsecond part\n"; }));
}

TEST_F(FileTaskLab, ResumeAnswersDecideWhereToStart) {
    const std::string data = lines(0, 3);
    write(file(1), data);  // the server holds all of it
    write(file(2), data);  // the server has the whole file: -1
    write(file(3), data);  // a key of three parts: asked again
    write(file(4), "");    // empty
    m_srv.setResume(file(1), std::to_string(data.size()));
    m_srv.setResume(file(2), "-1");
    m_srv.setHandler([this](const billing_test::Request& r) {
        if (r.get("cmd") == "30000" && r.get("filename") == file(3)) {
            return std::string("retcode: 0\r\nkey: a@b@c\r\nrange_end: 0\r\n");
        }
        return m_srv.answer(r);
    });
    openGate();
    ASSERT_TRUE(cycleUntil(
        [&] { return m_mgr->normalTasks().size() == 4 && m_srv.requests("30000").size() >= 6; }));
    EXPECT_EQ(state(file(1)), 1);
    EXPECT_EQ(state(file(2)), 2);
    EXPECT_EQ(state(file(3)), 0);
    EXPECT_EQ(state(file(4)), 1);
    EXPECT_TRUE(m_srv.requests("10000").empty());
    // Growth is uploaded from the resume offset on.
    write(file(1), lines(3, 1));
    ASSERT_TRUE(cycleUntil([&] { return !m_srv.requests("10000").empty(); }));
    auto uploads = m_srv.requests("10000");
    EXPECT_EQ(uploads[0].get("range_end"), "400");
    EXPECT_EQ(uploads[0].body, lines(3, 1));
}

TEST_F(FileTaskLab, RefusedPackagesAreNeverCountedAsDelivered) {
    const std::string data = lines(0, 150);
    write(file(1), data);
    int refusals = 0;
    m_srv.setHandler([&](const billing_test::Request& r) {
        if (r.get("cmd") == "10000" && refusals < 12) {
            ++refusals;
            return std::string("retcode: 7\r\n");
        }
        return m_srv.answer(r);
    });
    openGate();
    ASSERT_TRUE(cycleUntil([&] { return m_srv.held(file(1)) == data; }));
    auto uploads = m_srv.requests("10000");
    ASSERT_GE(uploads.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(uploads[i].get("range_end"), "10200") << i;
        EXPECT_EQ(uploads[i].get("state"), "1") << i;
    }
    EXPECT_EQ(m_srv.gaps(), 0);
}

TEST_F(FileTaskLab, ACutFileAndAnOverlongLineMoveTheOffsetOn) {
    takeEveryPackage();
    write(file(1), lines(0, 3));
    write(file(2), std::string(BillingLogFileTask::kChunkBytes, 'L') + "\nok\n");
    openGate();
    ASSERT_TRUE(cycleUntil([&] { return m_srv.held(file(1)).size() == 300; }));
    ASSERT_TRUE(cycleUntil([&] {
        BillingLogFileTask* t = m_mgr->normalTasks()[file(2)].get();
        return t->m_offset == static_cast<int64_t>(BillingLogFileTask::kChunkBytes + 4) &&
               t->m_pkgQue.empty();
    }));
    auto uploads = m_srv.requests("10000");
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().get("filename"), file(2));
    EXPECT_EQ(uploads.back().body, "\nok\n");
    // Cut short: the offset moves back to the new end (what was written before the task
    // saw the cut is passed over); lines after it go from there.
    fs::resize_file(m_dir + "/" + file(1), 100);
    write(file(1), "zz\n");
    ASSERT_TRUE(cycleUntil([&] { return m_mgr->normalTasks()[file(1)]->m_offset == 103; }));
    write(file(1), "more\n");
    ASSERT_TRUE(cycleUntil([&] {
        auto all = m_srv.requests("10000");
        return all.back().get("range_end") == "108";
    }));
    EXPECT_EQ(m_srv.requests("10000").back().body, "more\n");
}

// The link lives on the protocol thread; a request it refuses there (the
// connection went after the billing thread saw it ready) is handed back, and
// the task sends it again in its next step: the heartbeat without waiting a
// minute, a file's request without waiting for the expiry.
TEST_F(FileTaskLab, ARequestTheLinkRefusesGoesOutAgainInTheNextCycle) {
    openGate();
    BillingLogUploadLink* link = m_mgr->getLink();
    // Closed behind the billing thread's back: it still reads the link as ready.
    auto dropConnection = [&] {
        m_lab->runPosted([link] { link->getTcpLink()->close(); });
        ASSERT_TRUE(link->ready());
    };
    // Nothing here runs a cycle, so no expiry can end the wait.
    auto refusalHandedBack = [&] {
        return support::waitUntil("refusal handed back to the billing thread", [&] {
            m_mgr->handleReplies();
            return m_mgr->outstandingRequests() == 0;
        });
    };

    const size_t heartbeats = m_srv.requests("20000").size();
    dropConnection();
    m_lab->advanceClock(61000);  // the next heartbeat is due
    m_mgr->runCycle(Utils::getTickCount());
    ASSERT_EQ(m_mgr->outstandingRequests(), 1u);  // handed to the link
    ASSERT_TRUE(refusalHandedBack());
    ASSERT_TRUE(cycleUntil([&] { return m_srv.requests("20000").size() > heartbeats; }));

    write(file(1), lines(0, 3));
    ASSERT_TRUE(cycleUntil([&] { return task(file(1)) != nullptr; }));
    BillingLogFileTask* t = task(file(1));
    ASSERT_EQ(t->m_step, BILLING_LOG_STEP_GET_OFFSET);
    ASSERT_FALSE(t->m_waitRsp);
    const size_t asked = m_srv.requests("30000").size();
    dropConnection();
    m_mgr->runCycle(Utils::getTickCount());
    ASSERT_TRUE(t->m_waitRsp);
    ASSERT_TRUE(refusalHandedBack());
    EXPECT_FALSE(t->m_waitRsp);
    EXPECT_EQ(t->m_timeoutTimes, 0);
    ASSERT_TRUE(cycleUntil([&] { return m_srv.held(file(1)) == lines(0, 3); }));
    EXPECT_EQ(m_srv.requests("30000").size(), asked + 1);
    EXPECT_EQ(m_srv.gaps(), 0);
}

// A redo task passes over a line longer than a chunk like a normal task, and
// goes on with the lines after it: its end check looks at where the read that
// found no line break ended, not at the offset moved past the long line,
// which would pass over the rest of that chunk's worth of lines as well.
TEST_F(FileTaskLab, ARedoTaskUploadsTheLinesAfterAnOverlongLine) {
    takeEveryPackage();
    const std::string after = "\nok\nfine\n";
    write(file(5), std::string(BillingLogFileTask::kChunkBytes, 'L') + after);
    const int64_t size = static_cast<int64_t>(BillingLogFileTask::kChunkBytes + after.size());
    openGate();
    m_mgr->addRedoFileTask(file(5), 4);
    ASSERT_TRUE(cycleUntil([&] { return state(file(5), true) == 2; }));
    EXPECT_EQ(task(file(5), true)->m_offset, size);
    std::vector<std::string> bodies;
    std::vector<std::string> ends;
    for (const auto& r : m_srv.requests("10000")) {
        if (r.get("type") == "4") {
            bodies.push_back(r.body);
            ends.push_back(r.get("range_end"));
        }
    }
    EXPECT_EQ(bodies, std::vector<std::string>{after});
    EXPECT_EQ(ends, std::vector<std::string>{std::to_string(size)});
}

TEST_F(FileTaskLab, GoneFilesFinishWithWhatWasLeft) {
    write(file(1), lines(0, 2));
    write(file(2), lines(0, 2));
    write(file(3), "");
    m_srv.setHandler([this](const billing_test::Request& r) {
        if (r.get("cmd") == "10000" && r.get("filename") == file(2)) {
            return std::string();  // never answered: its package stays
        }
        return m_srv.answer(r);
    });
    openGate();
    ASSERT_TRUE(cycleUntil([&] {
        return m_srv.held(file(1)).size() == 200 && !m_srv.requests("10000").empty() &&
               m_mgr->normalTasks()[file(2)]->m_pkgQue.size() == 1;
    }));
    m_mgr->addRedoFileTask(file(9), 4);  // exists under neither name
    m_mgr->addRedoFileTask(file(3), 4);  // empty
    fs::remove(m_dir + "/" + file(1));
    fs::remove(m_dir + "/" + file(2));
    m_lab->advanceClock(61000);  // the minute's status lookup
    ASSERT_TRUE(cycleUntil([&] {
        return m_mgr->normalTasks()[file(1)]->isFinish() &&
               m_mgr->normalTasks()[file(2)]->isFinish() &&
               m_mgr->redoTasks()[file(9)]->isFinish() && m_mgr->redoTasks()[file(3)]->isFinish();
    }));
    EXPECT_EQ(state(file(1)), 2);
    EXPECT_EQ(state(file(2)), -1);
    EXPECT_EQ(state(file(9), true), -1);
    EXPECT_EQ(state(file(3), true), 2);
}

// The program hands the manager the identity's own getter. A box whose
// interface has no address at start has no MAC to read then: its requests
// carry an empty one until the address appears, and every request from the
// next cycle on carries the MAC.
TEST_F(FileTaskLab, RequestsCarryTheMacOnceTheInterfaceHasOne) {
    std::atomic<bool> eth0{false};
    fleetprobe::HostSources sources;
    sources.interfaces = [&eth0](std::vector<IfaceEntry>& out) {
        out = {{"lo", htonl(0x7F000001)}};
        if (eth0.load()) {
            out.push_back({"eth0", htonl(0x0A000002)});
        }
        return true;
    };
    sources.hardwareAddress = [](const std::string& name, unsigned char* out6) {
        if (name != "eth0") {
            return ENODEV;
        }
        const unsigned char mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x2b};
        memcpy(out6, mac, sizeof(mac));
        return 0;
    };
    struct Identity {
        Identity() { fleetprobe::SdkInfo::create(); }
        ~Identity() { fleetprobe::SdkInfo::release(); }
    } identity;
    fleetprobe::SdkInfo::instance()->setHostSources(sources);
    m_mgr.reset();
    BillingLogUploadMgr::Setup s = setup();
    s.mac = [] { return fleetprobe::SdkInfo::instance()->getMacAddr(); };
    m_mgr = std::make_unique<BillingLogUploadMgr>(std::move(s));

    write(file(1), lines(0, 3));
    openGate();
    ASSERT_TRUE(cycleUntil([&] { return !m_srv.requests("30000").empty(); }));
    for (const auto& r : m_srv.requests()) {
        EXPECT_EQ(r.get("mac"), "") << r.get("cmd");
    }
    eth0 = true;
    write(file(1), lines(3, 2));
    m_lab->advanceClock(61000);  // the next heartbeat is due
    ASSERT_TRUE(cycleUntil(
        [&] { return m_srv.held(file(1)) == lines(0, 5) && m_srv.requests("20000").size() >= 2; }));
    // Empty up to the change, the MAC after it; nothing in between.
    const std::string mac = "02:42:ac:11:00:2b";
    std::vector<std::string> macs;
    for (const auto& r : m_srv.requests()) {
        if (macs.empty() || r.get("mac") != macs.back()) {
            macs.push_back(r.get("mac"));
        }
    }
    EXPECT_EQ(macs, (std::vector<std::string>{"", mac}));
    EXPECT_EQ(m_srv.requests("20000").front().get("mac"), "");
    EXPECT_EQ(m_srv.requests("20000").back().get("mac"), mac);
    EXPECT_EQ(m_srv.requests("10000").back().get("mac"), mac);
}

}  // namespace
}  // namespace zel_ru2d
