// The protocol-thread harness itself: closures run on the protocol thread,
// a timer far in the future fires once the test moves the clock on, and the
// harness leaves nothing behind.

#include "support/protocol_thread_lab.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/utils.h"

namespace zel_ru2d {
namespace support {
namespace {

// Protocol thread only.
struct CountingTimer : ITimerHandler {
    int fired = 0;
    void onTimeout() override { ++fired; }
};

TEST(ProtocolThreadLab, RunsClosuresOnTheProtocolThreadAndFiresTimersWhenTheClockMovesOn) {
    CountingTimer timer;
    {
        ProtocolThreadLab lab;
        EXPECT_EQ(NetServices::counters(), &lab.counters);
        EXPECT_EQ(NetServices::identity(), &lab.identity);
        std::thread::id ranOn;
        bool onProtocolThread = false;
        lab.run([&] {
            ranOn = std::this_thread::get_id();
            onProtocolThread = TimerPool::calledOnProtocolThread();
            TimerPool::getInstance()->addTimeout(60000, &timer);
        });
        EXPECT_NE(ranOn, std::this_thread::get_id());
        EXPECT_TRUE(onProtocolThread);
        // The thread has bound the pool by its first pass: the test thread is
        // not it.
        EXPECT_FALSE(TimerPool::calledOnProtocolThread());

        // A minute away on the real clock: only the moved clock makes it due.
        int firedBefore = -1;
        size_t timers = 0;
        lab.run([&] {
            firedBefore = timer.fired;
            timers = lab.timersBesidesTheLab();
        });
        EXPECT_EQ(firedBefore, 0);
        EXPECT_EQ(timers, 1u);
        lab.advanceClock(60000);
        EXPECT_TRUE(lab.waitUntil([&] { return timer.fired == 1; }));
        lab.run([&] { TimerPool::getInstance()->deleteTimeout(&timer); });
    }
    EXPECT_EQ(Utils::getTickOffset(), 0u);
    EXPECT_EQ(NetServices::counters(), nullptr);
    EXPECT_EQ(NetServices::identity(), nullptr);
    EXPECT_EQ(TransThread::instance(), nullptr);
    EXPECT_EQ(TimerPool::getInstance(), nullptr);
}

}  // namespace
}  // namespace support
}  // namespace zel_ru2d
