/*
 * Tests the transport manager's lifecycle with two slots whose hooks write into a shared Journal.
 * Each test compares the recorded order, threads and timer counts with what the runtime must
 * produce. The fixture creates a fresh temporary directory and start-up record for each test, and
 * TearDown releases the manager and removes that directory. Further tests cover a failed identity,
 * a release without start, the run-status cadence and, in debug builds, a start from the wrong
 * thread.
 */
#include "core/node/trans_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log_file.h"
#include "base/run_log_test_util.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/trans_thread.h"

namespace zel_ru2d {
namespace {

// Records the hooks the transport manager runs, in order.
struct Journal {
    // Guards every field below, because hooks write from both the main thread and the protocol
    // thread.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lifecycle;  // lifecycle steps
    int taskTimers = 0;
    std::string tickOrder;  // one digit per TaskTimer hook, by slot rank
    std::vector<uint32_t> timeoutCounts;
    // The thread each hook ran on, by the hook's note.
    std::map<std::string, std::thread::id> threads;

    // Appends and records the thread under the lock, then notifies after releasing it; a repeated
    // note keeps the latest thread for that name.
    void note(const std::string& what) {
        {
            std::lock_guard<std::mutex> guard(lock);
            lifecycle.push_back(what);
            threads[what] = std::this_thread::get_id();
        }
        changed.notify_all();
    }
    // Waits until the condition holds (under the lock); false after the deadline.
    template <class Cond>
    bool waitFor(Cond cond, int seconds = 10) {
        // wait_for with a predicate rechecks cond after every wake, so a spurious wake does not
        // end the wait early.
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(seconds), cond);
    }
};
// The hooks reach the fixture's journal through this pointer, which SetUp sets and TearDown
// clears.
Journal* g_journal = nullptr;

SlotHook noting(const std::string& what) {
    // Captures the note by value, because the hook is stored and called long after this function
    // returns.
    return [what](Runtime&, uint32_t, uint32_t) { g_journal->note(what); };
}

class TransMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_journal = &journal;
        // mkdtemp replaces the X's with a unique name, so each test gets its own log and cache
        // directories.
        char tmpl[] = "/tmp/trans_mgr_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        config.appId = 5114;
        config.logPath = dir + "/logs";
        config.cachePath = dir + "/cache";
        config.wanIfName = "lo";
        config.macAddr = "00:11:22:33:44:55";
        keys = {{2, 0}, {3, 0}, {4, 104857600}, {5, 0}, {6, 80}};

        // Registered out of order on purpose: the ranks decide.
        slots.push_back({"second",
                         {{SlotStep::Create, 2, noting("create second")},
                          {SlotStep::Destroy, 1, noting("destroy second")},
                          {SlotStep::TaskTimer, 2, [](Runtime&, uint32_t, uint32_t) {
                               // Rank 2 makes this append after slot first's '1' in every pass.
                               std::lock_guard<std::mutex> guard(g_journal->lock);
                               g_journal->tickOrder += "2";
                           }}}});
        slots.push_back(
            {"first",
             {{SlotStep::Create, 1, noting("create first")},
              {SlotStep::StartAfterLog, 1, noting("after log")},
              {SlotStep::StartAfterDns, 1, noting("after dns")},
              {SlotStep::StartAfterIdentity, 1,
               [](Runtime&, uint32_t, uint32_t) {
                   // The identity and the application keys are in place.
                   g_journal->note(
                       "after identity " + std::to_string(SdkInfo::instance()->getPeerid()) + " " +
                       std::to_string(
                           ConfigMgr::instance()->getAppConfig()->getRouterStoragePercentLimit()));
               }},
              {SlotStep::StartAfterProtocolThread, 1,
               [](Runtime&, uint32_t, uint32_t) {
                   // Runs on the thread that called start, after the runtime has brought up the
                   // protocol thread, so TransThread exists by then.
                   g_journal->note(TransThread::instance() != nullptr
                                       ? "after timers, protocol thread up"
                                       : "after timers, no protocol thread");
               }},
              {SlotStep::ProtocolThreadStart, 1, noting("protocol thread start")},
              {SlotStep::TaskTimer, 1,
               [](Runtime&, uint32_t, uint32_t) {
                   std::lock_guard<std::mutex> guard(g_journal->lock);
                   ++g_journal->taskTimers;
                   g_journal->tickOrder += "1";
               }},
              {SlotStep::Timeout, 1,
               [](Runtime&, uint32_t count, uint32_t) {
                   {
                       std::lock_guard<std::mutex> guard(g_journal->lock);
                       // Records the count the runtime passes, so the test can check that it
                       // starts at 1 and rises by one.
                       g_journal->timeoutCounts.push_back(count);
                   }
                   g_journal->changed.notify_all();
               }},
              {SlotStep::ProtocolThreadStop, 1, noting("protocol thread stop")},
              {SlotStep::StopLeave, 1, noting("leave")},
              {SlotStep::StopAfterDns, 1, noting("stop after dns")},
              {SlotStep::StopAfterLog, 1, noting("stop after log")},
              {SlotStep::Destroy, 2, noting("destroy first")}}});
    }
    void TearDown() override {
        TransMgr::release();
        g_journal = nullptr;
        // Removes the temporary directory along with the logs and cache the manager wrote into it.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    Journal journal;
    std::string dir;
    TransEngineConfig config;
    std::map<uint32_t, uint32_t> keys;
    std::vector<RuntimeSlot> slots;
};

TEST_F(TransMgrTest, RunsTheSlotsInTheOrderOfTheNodesLife) {
    TransMgr* mgr = TransMgr::create(slots);
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(TransMgr::instance(), mgr);
    EXPECT_EQ(TransMgr::create(), mgr);  // a second create keeps the first
    EXPECT_EQ(TransMgr::instance(), mgr);
    ASSERT_TRUE(mgr->start(config, keys));
    EXPECT_TRUE(mgr->start(config, keys));  // starts nothing the second time

    // Both timers run on the protocol thread: wait for two 1000 ms firings.
    EXPECT_TRUE(journal.waitFor([&] { return journal.timeoutCounts.size() >= 2; }));
    mgr->setStopThread();
    mgr->dispatch();  // sees the flag at once and stops
    TransMgr::release();
    EXPECT_EQ(TransMgr::instance(), nullptr);

    // The protocol thread's start hook runs on that thread, at some point
    // after the identity (the main thread goes on meanwhile).
    std::vector<std::string> lifecycle = journal.lifecycle;
    auto threadStart = std::find(lifecycle.begin(), lifecycle.end(), "protocol thread start");
    ASSERT_NE(threadStart, lifecycle.end());
    // An index above 4 puts the start hook after the five fixed steps from create first through
    // after identity.
    EXPECT_GT(threadStart - lifecycle.begin(), 4);
    // Erased because its place among the later steps depends on thread timing; the remaining steps
    // have a fixed order.
    lifecycle.erase(threadStart);
    EXPECT_NE(journal.threads["protocol thread start"], std::this_thread::get_id());
    // The stop hook runs on the protocol thread too, after its last pass and
    // before the leave notices.
    EXPECT_NE(journal.threads["protocol thread stop"], journal.threads["leave"]);
    EXPECT_EQ(journal.threads["protocol thread stop"], journal.threads["protocol thread start"]);
    // The after-protocol-thread hook runs on the caller of start, not on the protocol thread.
    EXPECT_EQ(journal.threads["after timers, protocol thread up"], std::this_thread::get_id());
    const std::vector<std::string> expected = {
        "create first",
        "create second",
        "after log",
        "after dns",
        "after identity 93751404007680 80",
        "after timers, protocol thread up",
        "protocol thread stop",
        "leave",
        "stop after dns",
        "stop after log",
        "destroy second",
        "destroy first",
    };
    EXPECT_EQ(lifecycle, expected);
    ASSERT_GE(journal.timeoutCounts.size(), 2u);
    // The timeout hook's count starts at 1 and rises by one per firing.
    EXPECT_EQ(journal.timeoutCounts[0], 1u);
    EXPECT_EQ(journal.timeoutCounts[1], 2u);
    // Far fewer than the 200 that 2 s hold at 10 ms, but clearly repeating.
    EXPECT_GE(journal.taskTimers, 20);
    // Ranks 1 and 2 alternate in each pass, so the string reads 1212..., with slot first always
    // before slot second.
    for (size_t i = 0; i < journal.tickOrder.size(); ++i) {
        ASSERT_EQ(journal.tickOrder[i], i % 2 == 0 ? '1' : '2') << journal.tickOrder;
    }
    // Both log files exist once the node has run.
    EXPECT_TRUE(Utils::accessPath(config.logPath + "/vos-seedNode.txt"));
    EXPECT_TRUE(Utils::accessPath(config.logPath + "/dizuVodPeerid.log"));
}

TEST_F(TransMgrTest, WithoutAPeerIdStartFailsAndStopUndoesWhatRan) {
    // An all-zero MAC yields no peer id, so identity init fails and start ends after the DNS step.
    config.macAddr = "00:00:00:00:00:00";
    TransMgr* mgr = TransMgr::create(slots);
    EXPECT_FALSE(mgr->start(config, keys));
    TransMgr::release();
    const std::vector<std::string> expected = {
        "create first",   "create second",  "after log",      "after dns",     "leave",
        "stop after dns", "stop after log", "destroy second", "destroy first",
    };
    // Only the hooks before identity run, followed by every stop and destroy hook, each once.
    EXPECT_EQ(journal.lifecycle, expected);
    // No task timer fired, because the protocol thread never started.
    EXPECT_EQ(journal.taskTimers, 0);
    // The charge log file is absent, because the node never reached the point where it is written.
    EXPECT_FALSE(Utils::accessPath(config.logPath + "/dizuVodPeerid.log"));
}

TEST_F(TransMgrTest, ReleaseWithoutStartRunsOnlyConstructionAndDestruction) {
    // Without start, only the Create and Destroy hooks fire.
    TransMgr::create(slots);
    TransMgr::release();
    const std::vector<std::string> expected = {"create first", "create second", "destroy second",
                                               "destroy first"};
    EXPECT_EQ(journal.lifecycle, expected);
}

TEST_F(TransMgrTest, StatusLineEveryFifthSecond) {
    // The test thread stands in for the protocol thread, which does not run.
    logtest::RunLogCapture runLog(TRANS_LOG_INFO);
    ASSERT_TRUE(runLog.ok());
    TransMgr::create();
    // Counts 1 to 12 reach a multiple of 5 twice, at 5 and at 10, hence the two lines expected
    // below.
    for (uint32_t count = 1; count <= 12; ++count) {
        TransMgr::printRunStatus(count, nullptr, nullptr);
    }
    TransMgr::release();
    std::istringstream in(runLog.finish());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        if (line.find("[stat] printRunStatus trackerIp:") != std::string::npos) {
            ++lines;
            // Null managers give a tracker status of 0.
            EXPECT_NE(line.find(" trackerStatus:0,stunIp:"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(lines, 2);
}

#ifndef NDEBUG
using Keys = std::map<uint32_t, uint32_t>;

TEST(TransMgrDeathTest, StartingFromAnotherThreadThanTheOneThatMadeItIsCaught) {
    // Set by the cross-build test run.
    if (getenv("ZEL_QEMU_USER"))
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    // The threadsafe style runs the statement in a fresh run of the test program, so the thread
    // created below does not conflict with fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The manager is created on one thread and started from another, which must trip an assertion
    // whose text the death test matches.
    EXPECT_DEATH(
        {
            TransMgr::create();
            TransEngineConfig config;
            Keys keys;
            std::thread other([&] { TransMgr::instance()->start(config, keys); });
            other.join();
        },
        "Assertion");
}
#endif

}  // namespace
}  // namespace zel_ru2d
