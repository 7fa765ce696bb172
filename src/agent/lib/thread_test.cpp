#include "agent/lib/thread.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>

#include "agent/lib/event.h"
#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::waitUntil;

// Loops until stopped, waking on its event or every 10 ms.
class LoopThread : public CThread {
public:
    LoopThread() { m_wake.Init(); }
    explicit LoopThread(unsigned int stackSize) : CThread(stackSize) { m_wake.Init(); }
    ~LoopThread() override { Stop(); }
    int Run() override {
        runs.fetch_add(1);
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stackSize.store(size);
            pthread_attr_destroy(&attr);
        }
        while (m_nRunning.load() != 0)
            m_wake.WaitForSingleObject(10);
        return 0;
    }
    unsigned int running() const { return m_nRunning.load(); }
    std::atomic<int> runs{0};
    std::atomic<size_t> stackSize{0};

private:
    CEvent m_wake;
};

// Returns from Run once it has been let go.
class OneShotThread : public CThread {
public:
    ~OneShotThread() override { Stop(); }
    int Run() override {
        runs.fetch_add(1);
        while (!letGo.load())
            std::this_thread::yield();
        return 0;
    }
    unsigned int running() const { return m_nRunning.load(); }
    std::atomic<int> runs{0};
    std::atomic<bool> letGo{false};
};

TEST(LibThread, StartTwiceRunsOneThreadAndStopJoinsIt) {
    LoopThread t;
    ASSERT_EQ(t.Start(), 0);
    pthread_t id = t.GetThreadID();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(t.running(), 1u);
    ASSERT_TRUE(waitUntil([&] { return t.runs.load() == 1; }));
    EXPECT_EQ(t.Start(), 0);
    EXPECT_EQ(t.GetThreadID(), id);
    EXPECT_EQ(t.Stop(), 0);
    EXPECT_EQ(t.GetThreadID(), 0u);
    EXPECT_EQ(t.running(), 0u);
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(LibThread, StopBeforeStartAndTwiceReturnsAtOnce) {
    LoopThread t;
    EXPECT_EQ(t.Stop(), 0);
    ASSERT_EQ(t.Start(), 0);
    EXPECT_EQ(t.Stop(), 0);
    EXPECT_EQ(t.Stop(), 0);
    EXPECT_EQ(t.GetThreadID(), 0u);
}

TEST(LibThread, AThreadThatEndedByItselfCanBeStartedAgain) {
    OneShotThread t;
    ASSERT_EQ(t.Start(), 0);
    t.letGo.store(true);
    ASSERT_TRUE(waitUntil("the first run's end", [&] { return t.GetThreadID() == 0; }));
    EXPECT_EQ(t.running(), 0u);
    // Held again before the second start: a thread already let go could end, and
    // clear the flag, before the check below looks at it.
    t.letGo.store(false);
    ASSERT_EQ(t.Start(), 0);
    EXPECT_EQ(t.running(), 1u);
    ASSERT_TRUE(waitUntil("the second run", [&] { return t.runs.load() == 2; }));
    EXPECT_EQ(t.running(), 1u);
    t.letGo.store(true);
    ASSERT_TRUE(waitUntil("the second run's end", [&] { return t.GetThreadID() == 0; }));
    EXPECT_EQ(t.running(), 0u);
    EXPECT_EQ(t.Stop(), 0);
}

TEST(LibThread, AThreadThatEndsAtOnceNeverLeavesAStaleHandle) {
    // Run returns before Start could have recorded the handle, many times over.
    for (int i = 0; i < 200; ++i) {
        OneShotThread t;
        t.letGo.store(true);
        ASSERT_EQ(t.Start(), 0);
        ASSERT_TRUE(waitUntil([&] { return t.GetThreadID() == 0; }, 5000)) << "round " << i;
    }
}

TEST(LibThread, StackSizeIsHonouredAndAnInvalidOneRefused) {
    LoopThread byDefault;
    ASSERT_EQ(byDefault.Start(), 0);
    ASSERT_TRUE(waitUntil([&] { return byDefault.stackSize.load() != 0; }));
    LoopThread sized(65536);
    ASSERT_EQ(sized.Start(), 0);
    ASSERT_TRUE(waitUntil([&] { return sized.stackSize.load() != 0; }));
    // ThreadSanitizer adds room of its own to a stack it is asked for; the
    // size asked is a floor, and far below the default.
    EXPECT_GE(sized.stackSize.load(), 65536u);
    EXPECT_LT(sized.stackSize.load(), byDefault.stackSize.load());
    EXPECT_EQ(sized.Stop(), 0);
    EXPECT_EQ(byDefault.Stop(), 0);

    LoopThread tiny(1);
    EXPECT_EQ(tiny.Start(), EINVAL);
    EXPECT_EQ(tiny.GetThreadID(), 0u);
    EXPECT_EQ(tiny.running(), 1u);  // a failed start leaves the flag set
    EXPECT_EQ(tiny.runs.load(), 0);
    EXPECT_EQ(tiny.Stop(), 0);
}

}  // namespace
}  // namespace gosk_lib
