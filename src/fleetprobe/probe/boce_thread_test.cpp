/*
 * Drives BoceThread's passes through its seams, with a clock the test sets, and checks the fetch
 * and run schedule, refused tasks, try_num values, tick wrap, stop and the singleton's life.
 * Schedule supplies the seams. Its fetch records the tick, moves the clock by fetchTakes and pops
 * the next queued answer; its run records the tick and parse_main's result. passes sets the clock
 * for each 2 s step and calls runPass directly, so only the lifecycle test starts a worker thread.
 */
#include "fleetprobe/probe/boce_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleetprobe/probe/boce_parse.h"

namespace zel_ru2d {
namespace {

using zel_dizu_boce::BoceEnv;
using zel_dizu_boce::BoceParse;

// The thread's passes driven by a clock the test moves; fetches and runs recorded.
struct Schedule {
    uint32_t now = 0;
    std::vector<std::string> answers;  // what each fetch returns, in turn
    uint32_t fetchTakes = 0;           // ms a fetch moves the clock
    std::vector<uint32_t> fetches;     // ticks of the fetches
    std::vector<uint32_t> runs;        // ticks of the runs
    std::vector<int32_t> runResults;   // parse_main's results

    BoceThread::Seams seams() {
        BoceThread::Seams s;
        // The lambdas capture this, so the Schedule must outlive any thread built from its seams.
        s.clock = [this] { return now; };
        s.fetch = [this](const BoceEnv&) {
            fetches.push_back(now);
            now += fetchTakes;
            std::string text;
            // An empty queue yields "", which the thread treats as a failed fetch.
            if (!answers.empty()) {
                text = answers.front();
                answers.erase(answers.begin());
            }
            return text;
        };
        s.run = [this](BoceParse& bp) {
            runs.push_back(now);
            // Unknown types run nothing and reach no network.
            runResults.push_back(bp.parse_main());
        };
        return s;
    }
};

std::string task(int tryNum) {
    std::string t = R"({"type":"trace","task_id":1,)";
    // Any value below -100 leaves try_num out of the task, as task(-1000) does.
    if (tryNum >= -100)
        t += "\"try_num\":" + std::to_string(tryNum) + ",";
    return t + R"("data":[]})";
}

// Passes every 2 s from `from` to `to` (inclusive).
void passes(BoceThread& thread, Schedule& s, uint32_t from, uint32_t to) {
    // Inclusive bounds: from == to gives exactly one pass.
    for (uint32_t t = from; t <= to; t += BoceThread::kPeriodMs) {
        s.now = t;
        thread.runPass();
    }
}

TEST(BoceThreadSchedule, FirstFetchOncePastThreeHundredSecondsThenRunsSixtySecondsApart) {
    Schedule s;
    s.answers = {task(3), task(1)};
    BoceThread thread(BoceEnv(), s.seams());
    // The thread's ticks start at 0, and 298000 − 0 is still under the 300000 fetch gap.
    passes(thread, s, 2000, 298000);
    EXPECT_TRUE(s.fetches.empty()) << "the first fetch waits for the tick to pass 300 000";
    passes(thread, s, 300000, 420000);
    ASSERT_EQ(1u, s.fetches.size());
    EXPECT_EQ(300000u, s.fetches[0]);
    // The first run in the fetching pass, then one per 60 s.
    EXPECT_EQ((std::vector<uint32_t>{300000, 360000, 420000}), s.runs);
    EXPECT_EQ((std::vector<int32_t>{-1, -1, -1}), s.runResults) << "an unknown type runs nothing";
    EXPECT_FALSE(thread.hasTask());
    // No runs left: the next fetch once 300 s have passed since the last one.
    passes(thread, s, 422000, 598000);
    EXPECT_EQ(1u, s.fetches.size());
    passes(thread, s, 600000, 600000);
    EXPECT_EQ(2u, s.fetches.size());
    // The second task gets its first run in the fetching pass at 600000, which makes four runs.
    EXPECT_EQ(4u, s.runs.size());
}

TEST(BoceThreadSchedule, FailedFetchesAndRefusedTasksWaitThreeHundredSeconds) {
    for (const std::string& bad :
         {std::string(), std::string("{\"type\":1}"), std::string("      ")}) {
        Schedule s;
        s.answers = {bad, task(2)};
        BoceThread thread(BoceEnv(), s.seams());
        passes(thread, s, 300000, 598000);
        EXPECT_EQ(1u, s.fetches.size()) << bad;
        EXPECT_TRUE(s.runs.empty()) << bad;
        EXPECT_FALSE(thread.hasTask());
        passes(thread, s, 600000, 600000);
        EXPECT_EQ(2u, s.fetches.size()) << bad;
        EXPECT_EQ(1u, s.runs.size()) << bad;
    }
}

TEST(BoceThreadSchedule, TryNumAbsentZeroOrNegative) {
    struct Case {
        int tryNum;  // below -100: absent
        size_t runsWithinTenMinutesOfOneTask;
    } cases[] = {{-1000, 5}, {0, 1}, {-4, 1}, {2, 2}};
    for (const auto& c : cases) {
        Schedule s;
        s.answers = {task(c.tryNum)};  // later fetches find nothing
        BoceThread thread(BoceEnv(), s.seams());
        passes(thread, s, 300000, 900000);
        EXPECT_EQ(c.runsWithinTenMinutesOfOneTask, s.runs.size()) << c.tryNum;
        // Every pass without runs left is a fetch step: after 300 s and 600 s.
        EXPECT_EQ(3u, s.fetches.size()) << c.tryNum;
    }
}

TEST(BoceThreadSchedule, RunGapCountsFromWhenTheRunBeganAfterASlowFetch) {
    Schedule s;
    s.answers = {task(2)};
    s.fetchTakes = 10000;
    BoceThread thread(BoceEnv(), s.seams());
    passes(thread, s, 300000, 300000);
    // The run waits for the 10 s fetch, so it is stamped 310000.
    ASSERT_EQ((std::vector<uint32_t>{310000}), s.runs);
    passes(thread, s, 312000, 368000);
    EXPECT_EQ(1u, s.runs.size()) << "60 s after the run began, not after the pass";
    passes(thread, s, 370000, 370000);
    EXPECT_EQ(2u, s.runs.size());
}

TEST(BoceThreadSchedule, TheTickWrapsWithoutStoppingTheSchedule) {
    Schedule s;
    s.answers = {task(2), task(1)};
    BoceThread thread(BoceEnv(), s.seams());
    // 30 s before the 32-bit tick wraps.
    const uint32_t nearWrap = 0xFFFFFFFFu - 30000;
    passes(thread, s, nearWrap, nearWrap);
    ASSERT_EQ(1u, s.runs.size());
    s.now = nearWrap + 60000;  // past the wrap
    // nearWrap + 60000 wraps to 29999, and 29999 − nearWrap is 60000 modulo 2^32, exactly the run
    // gap.
    thread.runPass();
    EXPECT_EQ(2u, s.runs.size());
    // After the second run the count is 0, so this pass fetches, 300000 after the first fetch.
    s.now = nearWrap + 300000;
    thread.runPass();
    EXPECT_EQ(2u, s.fetches.size());
}

TEST(BoceThreadSchedule, NoPassStartsAnythingOnceStopIsRequested) {
    Schedule s;
    s.answers = {task(3)};
    BoceThread thread(BoceEnv(), s.seams());
    thread.requestStop();
    // requestStop set the very flag the environment's stop points at.
    EXPECT_TRUE(thread.env().stopped());
    passes(thread, s, 300000, 900000);
    EXPECT_TRUE(s.fetches.empty());
    EXPECT_TRUE(s.runs.empty());
}

TEST(BoceThreadLife, CreateStartAndReleaseTheSingleton) {
    EXPECT_EQ(nullptr, BoceThread::instance());
    BoceThread::create();
    BoceThread* thread = BoceThread::instance();
    ASSERT_NE(nullptr, thread);
    BoceThread::create();
    EXPECT_EQ(thread, BoceThread::instance());
    // release stops this started worker through the destructor's stopThread before deleting it.
    EXPECT_TRUE(thread->startThread());
    EXPECT_STREQ("boce", thread->getName());
    EXPECT_EQ(BoceThread::kPeriodMs, thread->getInterval());
    BoceThread::release();
    EXPECT_EQ(nullptr, BoceThread::instance());
}

}  // namespace
}  // namespace zel_ru2d
