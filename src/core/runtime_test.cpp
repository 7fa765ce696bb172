// The runtime's sequence with a program of the test's own: the order of the
// program's parts and the slots' hooks over a whole run, for both places the
// timers can be armed; a start whose identity fails; the timers' counts.

#include "core/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/trans_thread.h"
#include "net/dns_manager.h"
#include "net/timer_pool.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

// Records what the runtime runs, in order, and on which thread.
struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lifecycle;
    std::map<std::string, std::thread::id> threads;
    std::string tickOrder;  // one digit per TaskTimer hook, by slot rank
    int taskTimers = 0;
    std::vector<uint32_t> timeoutCounts;

    void note(const std::string& what) {
        {
            std::lock_guard<std::mutex> guard(lock);
            lifecycle.push_back(what);
            threads[what] = std::this_thread::get_id();
        }
        changed.notify_all();
    }
    template <class Cond>
    bool waitFor(Cond cond, int seconds = 20) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(seconds), cond);
    }
    std::vector<std::string> steps() {
        std::lock_guard<std::mutex> guard(lock);
        return lifecycle;
    }
};

SlotHook noting(Journal& journal, const std::string& what) {
    return [&journal, what](Runtime&, uint32_t, uint32_t) { journal.note(what); };
}

RuntimeProgram program(Journal& journal, TimerArming arming, bool identityOk = true) {
    RuntimeProgram p;
    p.createIdentity = [&journal] { journal.note("create identity"); };
    p.releaseIdentity = [&journal] { journal.note("release identity"); };
    p.startLog = [&journal] { journal.note("start log"); };
    p.stopLog = [&journal] { journal.note("stop log"); };
    p.initIdentity = [&journal, identityOk] {
        journal.note("init identity");
        return identityOk;
    };
    p.timerArming = arming;
    return p;
}

std::vector<RuntimeSlot> slots(Journal& journal) {
    // Registered out of order on purpose: the ranks decide.
    std::vector<RuntimeSlot> table;
    table.push_back({"second",
                     {{SlotStep::Create, 2, noting(journal, "create second")},
                      {SlotStep::Destroy, 1, noting(journal, "destroy second")},
                      {SlotStep::TaskTimer, 2, [&journal](Runtime&, uint32_t, uint32_t) {
                           std::lock_guard<std::mutex> guard(journal.lock);
                           journal.tickOrder += "2";
                       }}}});
    table.push_back(
        {"first",
         {{SlotStep::Create, 1, noting(journal, "create first")},
          {SlotStep::StartAfterLog, 1, noting(journal, "after log")},
          {SlotStep::StartAfterDns, 1,
           [&journal](Runtime& runtime, uint32_t, uint32_t) {
               journal.note(runtime.getDnsManager() != nullptr ? "after dns, resolver up"
                                                               : "after dns, no resolver");
           }},
          {SlotStep::StartAfterIdentity, 1,
           [&journal](Runtime&, uint32_t, uint32_t) {
               // The application keys are in place.
               journal.note(
                   "after identity " +
                   std::to_string(
                       ConfigMgr::instance()->getAppConfig()->getRouterStoragePercentLimit()));
           }},
          {SlotStep::StartAfterProtocolThread, 1, noting(journal, "after protocol thread")},
          {SlotStep::ProtocolThreadStart, 1, noting(journal, "protocol thread start")},
          {SlotStep::TaskTimer, 1,
           [&journal](Runtime&, uint32_t, uint32_t) {
               std::lock_guard<std::mutex> guard(journal.lock);
               ++journal.taskTimers;
               journal.tickOrder += "1";
           }},
          {SlotStep::Timeout, 1,
           [&journal](Runtime&, uint32_t count, uint32_t) {
               {
                   std::lock_guard<std::mutex> guard(journal.lock);
                   journal.timeoutCounts.push_back(count);
               }
               journal.changed.notify_all();
           }},
          {SlotStep::ProtocolThreadStop, 1, noting(journal, "protocol thread stop")},
          {SlotStep::StopFirst, 1, noting(journal, "stop first")},
          {SlotStep::StopLeave, 1, noting(journal, "leave")},
          {SlotStep::StopAfterDns, 1,
           [&journal](Runtime& runtime, uint32_t, uint32_t) {
               journal.note(runtime.getDnsManager() == nullptr ? "stop after dns, resolver gone"
                                                               : "stop after dns, resolver up");
           }},
          {SlotStep::StopAfterLog, 1, noting(journal, "stop after log")},
          {SlotStep::Destroy, 2, noting(journal, "destroy first")}}});
    return table;
}

const std::map<uint32_t, uint32_t> kKeys = {{6, 80}};

// The whole run for both places of the timers: the same order of steps, and
// the protocol-thread steps on one thread other than the main one.
TEST(Runtime, RunsTheProgramAndTheSlotsInTheOrderOfTheProcesssLife) {
    for (TimerArming arming : {TimerArming::BeforeProtocolThread, TimerArming::OnProtocolThread}) {
        SCOPED_TRACE(static_cast<int>(arming));
        Journal journal;
        {
            Runtime runtime(program(journal, arming), slots(journal));
            ASSERT_TRUE(runtime.start(kKeys));
            EXPECT_TRUE(runtime.start(kKeys));  // starts nothing the second time
            EXPECT_TRUE(runtime.started());
            EXPECT_TRUE(journal.waitFor([&] { return journal.timeoutCounts.size() >= 2; }));
            runtime.setStopThread();
            runtime.dispatch();  // sees the flag at once and stops
            runtime.stop();      // a second stop does nothing
        }
        EXPECT_EQ(TransThread::instance(), nullptr);
        EXPECT_EQ(TimerPool::getInstance(), nullptr);
        EXPECT_EQ(ConfigMgr::instance(), nullptr);

        std::vector<std::string> lifecycle = journal.steps();
        // The protocol thread's start hook runs on that thread at some point
        // after the identity; the main thread goes on meanwhile.
        auto threadStart = std::find(lifecycle.begin(), lifecycle.end(), "protocol thread start");
        ASSERT_NE(threadStart, lifecycle.end());
        EXPECT_GT(
            threadStart - lifecycle.begin(),
            std::find(lifecycle.begin(), lifecycle.end(), "after identity 80") - lifecycle.begin());
        lifecycle.erase(threadStart);
        const std::thread::id main = std::this_thread::get_id();
        EXPECT_NE(journal.threads["protocol thread start"], main);
        EXPECT_EQ(journal.threads["protocol thread stop"],
                  journal.threads["protocol thread start"]);
        EXPECT_EQ(journal.threads["after protocol thread"], main);
        EXPECT_EQ(journal.threads["stop first"], main);
        const std::vector<std::string> expected = {
            "create identity",
            "create first",
            "create second",
            "start log",
            "after log",
            "after dns, resolver up",
            "init identity",
            "after identity 80",
            "after protocol thread",
            "stop first",
            "protocol thread stop",
            "leave",
            "stop after dns, resolver gone",
            "stop log",
            "stop after log",
            "destroy second",
            "destroy first",
            "release identity",
        };
        EXPECT_EQ(lifecycle, expected);
        ASSERT_GE(journal.timeoutCounts.size(), 2u);
        EXPECT_EQ(journal.timeoutCounts[0], 1u);
        EXPECT_EQ(journal.timeoutCounts[1], 2u);
        // Far fewer than the 200 that 2 s hold at 10 ms, but clearly repeating.
        EXPECT_GE(journal.taskTimers, 20);
        for (size_t i = 0; i < journal.tickOrder.size(); ++i) {
            ASSERT_EQ(journal.tickOrder[i], i % 2 == 0 ? '1' : '2') << journal.tickOrder;
        }
    }
}

// The 10 ms tick runs only for what the hooks want: none while no hook has
// work (the 1000 ms timer still runs), every 10 ms while one wants every
// tick, and a single tick when a hook's work is due later.
TEST(Runtime, TheTaskTickFollowsWhatTheHooksWant) {
    Journal journal;
    // 0: nothing; 1: every tick; else the tick at which the work is due.
    std::atomic<uint32_t> want{0};
    std::mutex lock;
    std::vector<uint32_t> ticks;  // guarded by lock
    std::vector<RuntimeSlot> table;
    table.push_back({"ticking",
                     {{SlotStep::TaskTimer, 1,
                       [&](Runtime&, uint32_t, uint32_t now) {
                           std::lock_guard<std::mutex> guard(lock);
                           ticks.push_back(now);
                           uint32_t due = want.load();
                           // Work due at a tick is done by the first tick at or after it.
                           if (due > 1 && static_cast<int32_t>(now - due) >= 0)
                               want = 0;
                       },
                       [&](uint32_t now) {
                           uint32_t due = want.load();
                           if (due == 0)
                               return kNoTick;
                           if (due == 1)
                               return kEveryTick;
                           int32_t left = static_cast<int32_t>(due - now);
                           return left > 0 ? static_cast<uint32_t>(left) : kEveryTick;
                       }},
                      {SlotStep::Timeout, 1, [&](Runtime&, uint32_t count, uint32_t) {
                           {
                               std::lock_guard<std::mutex> guard(journal.lock);
                               journal.timeoutCounts.push_back(count);
                           }
                           journal.changed.notify_all();
                       }}}});
    auto tickCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return ticks.size();
    };
    // The hooks are asked at the end of every pass: a posted no-op makes one.
    auto nudge = [] { TransThread::instance()->post([] {}); };
    Runtime runtime(program(journal, TimerArming::BeforeProtocolThread), std::move(table));
    ASSERT_TRUE(runtime.start(kKeys));

    // The first second: armed at the start, the tick is dropped by the first
    // pass; at most that pass's own tick runs.
    ASSERT_TRUE(journal.waitFor([&] { return journal.timeoutCounts.size() >= 1; }));
    EXPECT_LE(tickCount(), 1u);
    const size_t idleTicks = tickCount();
    ASSERT_TRUE(journal.waitFor([&] { return journal.timeoutCounts.size() >= 2; }));
    EXPECT_EQ(tickCount(), idleTicks) << "a tick while no hook had work";

    const uint32_t everyFrom = Utils::getTickCount();
    want = 1;
    nudge();
    ASSERT_TRUE(support::waitUntil("20 ticks", [&] { return tickCount() >= idleTicks + 20; }));
    want = 0;
    nudge();
    {
        // The k-th tick of a 10 ms timer armed after everyFrom comes no
        // earlier than 10 * k ms after it.
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_GE(ticks[idleTicks + 19] - everyFrom, 200u);
    }

    // Work due 300 ms on: one tick, when it is due. A pass (the next second's)
    // has seen that no hook wants the 10 ms ticks any more.
    size_t seen = 0;
    {
        std::lock_guard<std::mutex> guard(journal.lock);
        seen = journal.timeoutCounts.size();
    }
    ASSERT_TRUE(journal.waitFor([&] { return journal.timeoutCounts.size() > seen; }));
    const size_t before = tickCount();
    const uint32_t due = Utils::getTickCount() + 300;
    want = due;
    nudge();
    ASSERT_TRUE(support::waitUntil("the due tick", [&] { return want.load() == 0; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(ticks.size(), before + 1) << "ticks before the work was due";
        EXPECT_GE(static_cast<int32_t>(ticks.back() - due), 0);
    }
    runtime.setStopThread();
    runtime.dispatch();
}

TEST(Runtime, AFailedIdentityEndsTheStartAndStopUndoesWhatRan) {
    Journal journal;
    {
        Runtime runtime(program(journal, TimerArming::BeforeProtocolThread, false), slots(journal));
        EXPECT_FALSE(runtime.start(kKeys));
        EXPECT_FALSE(runtime.started());
        EXPECT_EQ(TransThread::instance(), nullptr);
    }
    const std::vector<std::string> expected = {
        "create identity",
        "create first",
        "create second",
        "start log",
        "after log",
        "after dns, resolver up",
        "init identity",
        "stop first",
        "leave",
        "stop after dns, resolver gone",
        "stop log",
        "stop after log",
        "destroy second",
        "destroy first",
        "release identity",
    };
    EXPECT_EQ(journal.steps(), expected);
    EXPECT_EQ(journal.taskTimers, 0);
}

TEST(Runtime, DestructionWithoutStartRunsOnlyConstructionAndDestruction) {
    Journal journal;
    { Runtime runtime(program(journal, TimerArming::OnProtocolThread), slots(journal)); }
    const std::vector<std::string> expected = {"create identity", "create first",
                                               "create second",   "destroy second",
                                               "destroy first",   "release identity"};
    EXPECT_EQ(journal.steps(), expected);
}

// A manager type of the test's own; counts its deletions.
struct Counted {
    explicit Counted(int* deleted) : deleted(deleted) {}
    ~Counted() { ++*deleted; }
    int* deleted;
};

TEST(ManagerSlot, OwnsItsManagerAndDeletesItOnResetReplacementAndItsOwnEnd) {
    int deleted = 0;
    {
        ManagerSlot<Counted> slot;
        EXPECT_EQ(slot.get(), nullptr);
        slot.reset();  // nothing held: nothing happens
        Counted* first = slot.make(&deleted);
        EXPECT_EQ(slot.get(), first);
        slot.make(&deleted);
        EXPECT_EQ(deleted, 1);  // the first one went
        slot.reset();
        EXPECT_EQ(deleted, 2);
        EXPECT_EQ(slot.get(), nullptr);
        slot.make(&deleted);
    }
    EXPECT_EQ(deleted, 3);
}

#ifndef NDEBUG
TEST(RuntimeDeathTest, StartingFromAnotherThreadThanTheOneThatMadeItIsCaught) {
    // Set by the cross-build test run.
    if (getenv("ZEL_QEMU_USER"))
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime runtime(RuntimeProgram(), {});
            std::thread other([&] { runtime.start(kKeys); });
            other.join();
        },
        "Assertion");
}
#endif

}  // namespace
}  // namespace zel_ru2d
