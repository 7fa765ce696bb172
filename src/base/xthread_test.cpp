#include "base/xthread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_file.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace zelTrans {
namespace {

using Clock = std::chrono::steady_clock;

// Generous, and stretched by the build's factor: CI may be slow.
const auto kPatience = std::chrono::milliseconds(support::scaledMs(10000));

// Keeps the text of every run-log line instead of writing a file.
class CaptureFile : public CLogBaseFile {
public:
    CaptureFile() : CLogBaseFile("", TRANS_LOG_DEBUG, "", "", "capture", 0) {}
    bool writeLogToFile(const std::string& line) override {
        m_lines.push_back(line.substr(line.find('\t') + 1));
        return true;
    }
    // Test thread only.
    std::vector<std::string> take() {
        m_lines.clear();
        writeLog();
        return m_lines;
    }
    static size_t count(const std::vector<std::string>& lines, const std::string& part) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    }

private:
    std::vector<std::string> m_lines;
};

class Worker : public XThread {
public:
    Worker(const char* name, unsigned int intervalMs) : XThread(name, intervalMs, false) {}
    ~Worker() override { stopThread(); }

    bool waitForRuns(int atLeast) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kPatience, [&] { return m_runs >= atLeast; });
    }
    bool waitForCreate() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kPatience, [&] { return m_created; });
    }
    int runs() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_runs;
    }

    // The internal steps, driven with explicit ticks.
    using XThread::checkPerformance;
    using XThread::monitorWakeupTimes;
    using XThread::runUseBand;
    using XThread::workerThread;
    bool ranOnItsOwnThread() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ranBound;
    }

protected:
    void onThreadRun(unsigned int nowMs) override {
        resetWakeUpEvent();
        bool bound = workerThread().isBound() && workerThread().calledOnValidThread();
        std::lock_guard<std::mutex> lock(m_lock);
        m_ranBound = m_runs == 0 ? bound : m_ranBound && bound;
        ++m_runs;
        m_changed.notify_all();
    }
    void onCreate() override {
        XThread::onCreate();
        std::lock_guard<std::mutex> lock(m_lock);
        m_created = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_runs = 0;
    bool m_created = false;
    bool m_ranBound = false;  // every run so far saw its thread bound as the worker
};

class XThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFile::create();
        m_log = new CaptureFile();
        ASSERT_TRUE(LogFile::instance()->putLog(0, m_log));
    }
    void TearDown() override { LogFile::release(); }

    CaptureFile* m_log = nullptr;
};

TEST_F(XThreadTest, PeriodZeroSleepsUntilWoken) {
    Worker worker("sleeper", 0);
    ASSERT_TRUE(worker.startThread());
    ASSERT_TRUE(worker.waitForCreate());
    EXPECT_TRUE(support::staysFalse([&] { return worker.runs() != 0; }, 200)) << "nothing woke it";
    worker.wakeUp();
    ASSERT_TRUE(worker.waitForRuns(1));
    worker.wakeUp();
    ASSERT_TRUE(worker.waitForRuns(2));
    worker.stopThread();
    EXPECT_EQ(worker.runs(), 2) << "the stop wake-up does not run it";
}

TEST_F(XThreadTest, PeriodicThreadRunsWithoutBeingWoken) {
    Worker worker("ticker", 10);
    ASSERT_TRUE(worker.startThread());
    EXPECT_TRUE(worker.waitForRuns(5));
}

TEST_F(XThreadTest, StopEndsTheWaitAtOnce) {
    for (unsigned int interval : {0u, 600000u}) {
        Worker worker("stopper", interval);
        ASSERT_TRUE(worker.startThread());
        ASSERT_TRUE(worker.waitForCreate());
        Clock::time_point start = Clock::now();
        worker.stopThread();
        EXPECT_LT(Clock::now() - start, kPatience) << interval;
        EXPECT_TRUE(worker.isQuit());
        EXPECT_EQ(worker.runs(), 0) << interval;
    }
    std::vector<std::string> lines = m_log->take();
    EXPECT_EQ(CaptureFile::count(lines, "[thread] stopper thread stop successfully"), 2u);
    EXPECT_EQ(CaptureFile::count(lines, "[thread] exit stopper thread"), 2u);
}

TEST_F(XThreadTest, WakeUpBeforeStartMakesTheFirstWaitReturn) {
    Worker worker("early", 600000);
    worker.wakeUp();
    ASSERT_TRUE(worker.startThread());
    EXPECT_TRUE(worker.waitForRuns(1));
}

// More wake-ups than the pipe holds bytes, before the worker drains any: each
// is still logged and counted, none fails, and once drained the next wake-up
// runs the worker again.
TEST_F(XThreadTest, AStormOfWakeUpsNeverFillsThePipe) {
    Worker worker("storm", 0);
    const int calls = 70000;  // a Linux pipe holds 65,536 bytes
    for (int i = 0; i < calls; ++i) {
        worker.wakeUp();
    }
    std::vector<std::string> lines = m_log->take();
    EXPECT_EQ(CaptureFile::count(lines, "storm thread wakeup error"), 0u);
    ASSERT_TRUE(worker.startThread());
    ASSERT_TRUE(worker.waitForRuns(1));
    worker.wakeUp();
    EXPECT_TRUE(worker.waitForRuns(2));
}

// Producers queue work and wake a worker that only ever wakes for them: a
// lost wake-up leaves items waiting for good.
class QueueWorker : public XThread {
public:
    explicit QueueWorker(unsigned int intervalMs = 0) : XThread("queue", intervalMs, false) {}
    ~QueueWorker() override { stopThread(); }

    void post(int item) {
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            m_queue.push_back(item);
        }
        wakeUp();
    }
    bool waitForTaken(int count) {
        std::unique_lock<std::mutex> lock(m_queueLock);
        return m_changed.wait_for(lock, kPatience, [&] { return m_taken >= count; });
    }
    int runs() {
        std::lock_guard<std::mutex> lock(m_queueLock);
        return m_runs;
    }

protected:
    void onThreadRun(unsigned int) override {
        resetWakeUpEvent();
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_taken += static_cast<int>(m_queue.size());
        m_queue.clear();
        ++m_runs;
        m_changed.notify_all();
    }

private:
    std::mutex m_queueLock;
    std::condition_variable m_changed;
    std::vector<int> m_queue;
    int m_taken = 0;
    int m_runs = 0;
};

// PRODUCERS threads post EACH items each to the worker, yielding every
// YIELD_EVERY items when it is not 0; returns how many were posted.
int postFromThreads(QueueWorker& worker, int producers, int each, int yieldEvery) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&worker, p, each, yieldEvery] {
            for (int i = 0; i < each; ++i) {
                worker.post(p * each + i);
                if (yieldEvery != 0 && i % yieldEvery == 0)
                    std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return producers * each;
}

TEST_F(XThreadTest, NoWakeUpIsLostWhileProducersRaceTheDrain) {
    QueueWorker worker;
    ASSERT_TRUE(worker.startThread());
    EXPECT_TRUE(worker.waitForTaken(postFromThreads(worker, 4, 5000, 0)));
}

// A periodic worker skips the drain after a wait that ended by its time-out
// with no wake-up made: wake-ups racing those passes are still all seen, and
// no byte is left behind in the pipe (which would end every later wait at
// once: the worker would spin instead of passing every 2 ms).
TEST_F(XThreadTest, APeriodicWorkerLosesNoWakeUpAndDoesNotSpinAfterThem) {
    QueueWorker worker(2);
    ASSERT_TRUE(worker.startThread());
    EXPECT_TRUE(worker.waitForTaken(postFromThreads(worker, 2, 3000, 64)));
    // 300 ms at one pass per 2 ms is about 150 passes; a spinning worker
    // makes thousands.
    const int before = worker.runs();
    EXPECT_TRUE(support::staysFalse([&] { return worker.runs() - before > 1500; }, 300));
}

TEST_F(XThreadTest, StartTwiceIsRefusedAndAStoppedThreadStartsAgain) {
    Worker worker("again", 0);
    worker.stopThread();  // never started: nothing, not even a line
    EXPECT_EQ(CaptureFile::count(m_log->take(), "again"), 1u) << "only the construction line";

    ASSERT_TRUE(worker.startThread());
    EXPECT_FALSE(worker.startThread());
    std::vector<std::string> lines = m_log->take();
    EXPECT_EQ(CaptureFile::count(lines, "failed to start thread, again thread has been started"),
              1u);
    worker.stopThread();

    ASSERT_TRUE(worker.startThread());
    worker.wakeUp();
    EXPECT_TRUE(worker.waitForRuns(1));
}

// The statistics and the pipe's read side are the worker's while it runs: the
// worker binds itself at its start, and frees the object again at its end so
// that a restart or a test driving the steps by hand is not taken for a race.
TEST_F(XThreadTest, TheWorkerThreadOwnsItsSideFromStartToStop) {
    Worker worker("owner", 0);
    EXPECT_FALSE(worker.workerThread().isBound());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(worker.startThread());
        worker.wakeUp();
        ASSERT_TRUE(worker.waitForRuns(round + 1));
        EXPECT_TRUE(worker.ranOnItsOwnThread());
        EXPECT_FALSE(worker.workerThread().calledOnValidThread()) << "the test thread is no worker";
        worker.stopThread();
        EXPECT_FALSE(worker.workerThread().isBound());
        EXPECT_TRUE(worker.workerThread().calledOnValidThread());
    }
}

// Uses up the descriptors so that the wake-up pipe cannot be made.
class NoDescriptors {
public:
    NoDescriptors() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit tight = m_saved;
        tight.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd; (fd = dup(0)) >= 0;) {
            m_fds.push_back(fd);
        }
        // One left free, for the sanitizers' own needs: a pipe takes two.
        if (!m_fds.empty()) {
            close(m_fds.back());
            m_fds.pop_back();
        }
    }
    ~NoDescriptors() {
        for (int fd : m_fds) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    struct rlimit m_saved;
    std::vector<int> m_fds;
};

TEST_F(XThreadTest, WithoutPipeAPeriodZeroThreadRefusesToStartAndOthersStillStop) {
    std::unique_ptr<Worker> sleeper;
    std::unique_ptr<Worker> ticker;
    std::unique_ptr<Worker> slow;
    {
        // The sanitizers' type check needs descriptors the first time it
        // meets a class; let it meet these before they run out.
        Worker warmUp("warmup", 20);
        NoDescriptors exhausted;
        sleeper.reset(new Worker("nopipe", 0));
        ticker.reset(new Worker("nopipetick", 20));
        slow.reset(new Worker("nopipeslow", 600000));
    }
    std::vector<std::string> lines = m_log->take();
    EXPECT_EQ(CaptureFile::count(lines, "thread pipe error"), 3u);

    // It could never be woken nor stopped.
    EXPECT_FALSE(sleeper->startThread());
    EXPECT_TRUE(sleeper->isQuit());
    // A periodic one still runs on its period and stops.
    ASSERT_TRUE(ticker->startThread());
    EXPECT_TRUE(ticker->waitForRuns(2));
    ticker->stopThread();
    // A long period is still slept in full, yet a stop is seen soon.
    ASSERT_TRUE(slow->startThread());
    ASSERT_TRUE(slow->waitForCreate());
    // Well inside its long sleep by now.
    EXPECT_TRUE(support::staysFalse([&] { return slow->runs() != 0; }, 300));
    Clock::time_point start = Clock::now();
    slow->stopThread();
    EXPECT_LT(Clock::now() - start, kPatience);
    EXPECT_EQ(slow->runs(), 0);
}

TEST_F(XThreadTest, RunDurationBands) {
    struct Case {
        unsigned int ms;
        int band;
    };
    const Case cases[] = {{0, 0},    {5, 0},    {6, 1},     {10, 1},    {11, 2},
                          {100, 11}, {101, 12}, {1000, 14}, {1001, 15}, {0xFFFFFFFFu, 15}};
    for (const Case& c : cases) {
        EXPECT_EQ(Worker::runUseBand(c.ms), c.band) << c.ms;
    }
}

TEST_F(XThreadTest, SummaryEvery32SecondsAcrossTheTickWrap) {
    Worker worker("stats", 10);
    m_log->take();
    const unsigned int start = 0xFFFFF000u;  // the window crosses the 2^32 wrap
    worker.monitorWakeupTimes(start, 5);     // opens the window
    worker.checkPerformance(start + 40);     // no earlier run end: ignored
    worker.monitorWakeupTimes(start + 1000, 6);
    worker.monitorWakeupTimes(start + 20000, 1000);
    worker.monitorWakeupTimes(start + 31999, 1001);
    EXPECT_TRUE(m_log->take().empty()) << "window not over yet";
    worker.monitorWakeupTimes(start + 32000, 3);

    std::vector<std::string> lines = m_log->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(INFO \[monitorWakeupTimes-\d+\] \[thread\] stats thread in past 32000 ms, )"
                   R"(wakeup 5 times callWakeupCount 0 callResetWakeUpCount 0 maxSleep 0 )"
                   R"(runUse\( 5:2 10:1 15:0 20:0 25:0 30:0 40:0 50:0 60:0 70:0 80:0 100:0 )"
                   R"(200:0 500:0 1000:1 -1:1\))")))
        << lines[0];

    // The next window starts from zero.
    worker.monitorWakeupTimes(start + 64000, 7);
    lines = m_log->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("wakeup 1 times"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("runUse( 5:0 10:1 15:0"), std::string::npos) << lines[0];
}

TEST_F(XThreadTest, ClockGoingBackIsReportedAndGapsAcrossTheWrapCount) {
    class Timed : public Worker {
    public:
        Timed() : Worker("timed", 10) {}
        void setLastRunEnd(unsigned int end) { m_lastRunEnd = end; }
    } worker;
    m_log->take();
    worker.setLastRunEnd(1000);
    worker.checkPerformance(1500);  // gap 500
    worker.checkPerformance(1200);
    worker.checkPerformance(900);  // before the last run ended: the clock went back
    worker.setLastRunEnd(0xFFFFFF00u);
    worker.checkPerformance(0x100);  // gap 512 across the wrap
    worker.monitorWakeupTimes(1, 0);
    worker.monitorWakeupTimes(32001, 0);

    std::vector<std::string> lines = m_log->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(INFO \[checkPerformance-\d+\] \[perf\] timed thread system time )"
                             R"(has been modified, last 1000 cur 900 diff 100)")))
        << lines[0];
    EXPECT_NE(lines[1].find("maxSleep 512 "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace zelTrans
}  // namespace zel_ru2d
