#include "fleetprobe/core/trans_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/mem_pool_mgr.h"
#include "core/nat_mgr.h"
#include "core/trans_thread.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"
#include "net/net_services.h"
#include "net/timer_pool.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class FleetprobeTransMgr : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "fp-transmgr-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override {
        TransMgr::release();
        TransMgr::clearSlots();
        fs::remove_all(m_dir);
    }
    // Builds the transport manager with slot added and starts it in m_dir
    // (its start-up lines kept off the test's output).
    TransMgr* startWith(const RuntimeSlot& slot) {
        TransMgr::addSlot(slot);
        TransMgr::create();
        TransMgr* mgr = TransMgr::instance();
        TransEngineConfig config;
        config.directory = m_dir.string();
        std::map<uint32_t, uint32_t> keys;
        testing::internal::CaptureStdout();
        mgr->start(config, keys);
        testing::internal::GetCapturedStdout();
        return mgr;
    }
    fs::path m_dir;
};

TEST_F(FleetprobeTransMgr, AgentIdFileFirstLineDecides) {
    struct Case {
        const char* content;  // null: no file
        int32_t id;
    };
    const Case cases[] = {
        {nullptr, 42},
        {"", 42},
        {"12345\n", 12345},
        {"12345", 12345},
        {"12345\nignored\n", 12345},
        {"0\n", 42},
        {"-7\n", 42},
        {"12a\n", 42},
        {"\n", 42},
        {"12 \n", 42},
        {"2147483647\n", 2147483647},
        {"2147483648\n", 2147483647},
        {"99999999999999999999999999\n", 2147483647},
    };
    fs::path file = m_dir / "fleetprobe.id";
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.content != nullptr) {
            std::ofstream(file) << c.content;
        }
        EXPECT_EQ(TransMgr::readAgentId(file.string(), 42), c.id)
            << (c.content ? c.content : "(none)");
    }
    ASSERT_TRUE(TransMgr::writeAgentId(file.string(), 777));
    EXPECT_EQ(readAll(file), "777\n");
    EXPECT_FALSE(TransMgr::writeAgentId((m_dir / "no" / "such").string(), 1));
}

// The whole start and stop in this process: the id file, the run log and
// the slot steps in their order, with the 1000 ms timer's count.
TEST_F(FleetprobeTransMgr, StartsAndStopsInOrderAndCountsTimeoutsFromOne) {
    std::ofstream(m_dir / "placeholder").close();
    fs::create_directories(m_dir / "id");
    std::ofstream(m_dir / "id" / "fleetprobe.id") << "12345\n";

    std::vector<std::string> steps;
    std::mutex stepsLock;
    std::atomic<uint32_t> firstCount{0};
    std::atomic<bool> natSeen{false};
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> guard(stepsLock);
        if (steps.empty() || steps.back() != what) {
            steps.push_back(what);
        }
    };
    RuntimeSlot slot;
    slot.name = "recorder";
    slot.hooks = {
        {SlotStep::StartAfterLog, 0, [&](Runtime&, uint32_t, uint32_t) { note("afterLog"); }},
        {SlotStep::StartAfterProtocolThread, 0,
         [&](Runtime&, uint32_t, uint32_t) { note("afterTransThread"); }},
        {SlotStep::ProtocolThreadStart, 0,
         [&](Runtime&, uint32_t, uint32_t) {
             note("threadStart");
             EXPECT_EQ(TransMgr::instance()->getNatMgr(), nullptr);
         }},
        {SlotStep::ProtocolThreadStart, kRankNatMgr + 1,
         [&](Runtime&, uint32_t, uint32_t) {
             note("threadReady");
             natSeen = TransMgr::instance()->getNatMgr() != nullptr;
         }},
        {SlotStep::Timeout, 0,
         [&](Runtime&, uint32_t count, uint32_t) {
             uint32_t none = 0;
             firstCount.compare_exchange_strong(none, count);
             note("timeout");
         }},
        {SlotStep::ProtocolThreadStop, 0,
         [&](Runtime&, uint32_t, uint32_t) {
             note("threadStop");
             EXPECT_EQ(TransMgr::instance()->getNatMgr(), nullptr);
         }},
        {SlotStep::StopFirst, 0, [&](Runtime&, uint32_t, uint32_t) { note("stopFirst"); }},
        {SlotStep::StopAfterLog, 0,
         [&](Runtime&, uint32_t, uint32_t) {
             note("stopAfterLog");
             EXPECT_EQ(LogFile::instance(), nullptr);
         }},
    };
    TransMgr::addSlot(slot);
    TransMgr::create();
    TransMgr* mgr = TransMgr::instance();
    ASSERT_NE(mgr, nullptr);
    // A small box's pools; links without counters or ping timer.
    EXPECT_EQ(MemObjectPool<NetIOMsg>::m_pInstance->count(), TransMgr::kPoolReadyObjects);
    EXPECT_EQ(MemObjectPool<StrStream>::m_pInstance->count(), TransMgr::kPoolReadyObjects);
    EXPECT_FALSE(NetServices::linkChoices().pingTimer);
    EXPECT_TRUE(NetServices::linkChoices().traceFrames);
    EXPECT_EQ(NetServices::counters(), nullptr);

    TransEngineConfig config;
    config.directory = m_dir.string();
    config.debugLevel = -1;  // taken as unsigned: above 5
    std::map<uint32_t, uint32_t> keys{{2, 5}};
    testing::internal::CaptureStdout();
    mgr->start(config, keys);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ageng id is 12345\ndebug level: 5\n");
    EXPECT_EQ(config.debugLevel, 5);
    EXPECT_EQ(mgr->getAgentId(), 12345);
    ASSERT_NE(LogFile::instance(), nullptr);
    EXPECT_EQ(LogFile::instance()->getLogLevel(), 5);
    // The engine's choices: the resolver keeps its answers for the run.
    ASSERT_NE(mgr->getDnsMgr(), nullptr);
    EXPECT_NE(dynamic_cast<DnsMgr*>(static_cast<DnsManager*>(mgr->getDnsMgr())), nullptr);
    ASSERT_NE(NetServices::identity(), nullptr);
    EXPECT_EQ(NetServices::identity()->getUdpLocalIp(), Utils::GetLocalHost());

    ASSERT_TRUE(support::waitUntil([&] { return firstCount.load() != 0; }, 30000));
    EXPECT_EQ(firstCount.load(), 1u);
    EXPECT_TRUE(natSeen.load());
    mgr->setStopThread();
    mgr->dispatch();
    EXPECT_EQ(mgr->getDnsMgr(), nullptr);
    EXPECT_FALSE(TransMgr::stopRequested());
    TransMgr::release();
    EXPECT_EQ(TransMgr::instance(), nullptr);
    EXPECT_TRUE(NetServices::linkChoices().pingTimer);
    EXPECT_EQ(NetServices::identity(), nullptr);

    std::vector<std::string> want = {"afterLog", "afterTransThread", "threadStart", "threadReady",
                                     "timeout",  "stopFirst",        "threadStop",  "stopAfterLog"};
    EXPECT_EQ(steps, want);
    EXPECT_EQ(readAll(m_dir / "id" / "fleetprobe.id"), "12345\n");
    // Level 5: not even the start line is written.
    EXPECT_EQ(readAll(m_dir / "vos-fleetProbe.txt"), "");
}

// A stop asked for while the protocol thread is in its pause waits the pause
// out: the thread's managers are made, then released as it stops.
TEST_F(FleetprobeTransMgr, AStopDuringTheProtocolThreadsPauseWaitsItOut) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int64_t> pauseFrom{0};
    std::atomic<int64_t> pauseTo{0};
    std::atomic<int64_t> stoppedAt{0};
    std::atomic<bool> natSeen{false};
    auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
            .count();
    };
    RuntimeSlot slot;
    slot.name = "recorder";
    slot.hooks = {
        {SlotStep::ProtocolThreadStart, kRankThreadPause - 1,
         [&](Runtime&, uint32_t, uint32_t) { pauseFrom = nowMs(); }},
        {SlotStep::ProtocolThreadStart, kRankNatMgr + 1,
         [&](Runtime&, uint32_t, uint32_t) {
             pauseTo = nowMs();
             natSeen = TransMgr::instance()->getNatMgr() != nullptr;
         }},
        {SlotStep::ProtocolThreadStop, 0,
         [&](Runtime&, uint32_t, uint32_t) { stoppedAt = nowMs(); }},
    };
    TransMgr* mgr = startWith(slot);
    mgr->setStopThread();
    mgr->dispatch();

    ASSERT_NE(pauseFrom.load(), 0);
    ASSERT_NE(pauseTo.load(), 0);
    EXPECT_GE(pauseTo.load() - pauseFrom.load(), int64_t{TransMgr::kThreadStartPauseMs});
    EXPECT_TRUE(natSeen.load());
    EXPECT_GE(stoppedAt.load(), pauseTo.load());
}

// The 10 ms tick runs only while the NAT detector, all it drives, has work:
// none at rest, every tick through a detection until it ends, none after.
TEST_F(FleetprobeTransMgr, TheTaskTickRunsOnlyWhileANatDetectionRuns) {
    std::atomic<uint32_t> ticks{0};
    std::atomic<uint32_t> seconds{0};
    RuntimeSlot slot;
    slot.name = "recorder";
    slot.hooks = {
        // Wants no tick itself: it counts the ticks the core asks for.
        {SlotStep::TaskTimer, 0, [&](Runtime&, uint32_t, uint32_t) { ++ticks; },
         [](uint32_t) { return kNoTick; }},
        {SlotStep::Timeout, 0, [&](Runtime&, uint32_t, uint32_t) { ++seconds; }},
    };
    TransMgr* mgr = startWith(slot);
    // The ticks between two 1000 ms timeouts, from the next one on.
    auto ticksOverTwoSeconds = [&] {
        const uint32_t from = seconds.load() + 1;
        EXPECT_TRUE(support::waitUntil([&] { return seconds.load() >= from; }, 30000));
        const uint32_t before = ticks.load();
        EXPECT_TRUE(support::waitUntil([&] { return seconds.load() >= from + 2; }, 30000));
        return ticks.load() - before;
    };
    EXPECT_EQ(ticksOverTwoSeconds(), 0u) << "at rest";

    // A detection whose servers never answer: its probe socket opens, the
    // tick sends and resends every step and times them out. The servers are
    // loopback addresses no test listens on: NAT stand-ins of other tests
    // running beside this one listen on 127.0.0.1 and 127.0.0.2.
    std::atomic<bool> started{false};
    TransThread::instance()->post([&] {
        NatMgr* nat = TransMgr::instance()->getNatMgr();
        nat->startNatDetect();
        nat->onDnsResolved(nat->getHostName(), {Utils::ipFromOctets(127, 13, 0, 1),
                                                Utils::ipFromOctets(127, 13, 0, 2)});
        started = true;
    });
    ASSERT_TRUE(support::waitUntil([&] { return started.load(); }, 30000));
    NatMgr* nat = mgr->getNatMgr();
    ASSERT_TRUE(
        support::waitUntil([&] { return nat->getNatStatus() == NatMgr::kStatusDone; }, 60000))
        << "status " << nat->getNatStatus();
    EXPECT_EQ(nat->getNatType(), static_cast<uint32_t>(NAT_UDP_BLOCKED));
    EXPECT_GT(ticks.load(), 10u) << "the detection ran on the tick";
    EXPECT_EQ(ticksOverTwoSeconds(), 0u) << "at rest after the detection";
    mgr->setStopThread();
    mgr->dispatch();
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
