#include "net/timer_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"

namespace zel_ru2d {

namespace {

struct Recorder : ITimerHandler {
    Recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
    void onTimeout() override {
        log->push_back(name);
        if (action) {
            action();
        }
    }
    std::vector<std::string>* log;
    std::string name;
    std::function<void()> action;
};

class TimerPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        TimerPool::createInstance();
        pool = TimerPool::getInstance();
    }
    void TearDown() override {
        TimerPool::releaseInstance();
        Utils::setTickOffset(0);
    }
    uint32_t firstDue() {
        uint32_t due = 0;
        EXPECT_TRUE(pool->getFirstDue(due));
        return due;
    }
    // Posted entries are due exactly one interval after the pass that applies them.
    void postAt(uint32_t now, std::initializer_list<std::pair<uint32_t, Recorder*>> timers) {
        for (const auto& t : timers) {
            pool->postAddTimeout(t.first, t.second);
        }
        pool->onTimeout(now);
    }

    TimerPool* pool = nullptr;
    std::vector<std::string> log;
};

TEST_F(TimerPoolTest, FiresAtItsDueTickExactlyAndKeepsItsPhase) {
    Recorder a(&log, "a");
    pool->onTimeout(5);  // empty pass
    pool->addTimeout(1000, &a);
    const uint32_t due = firstDue();
    pool->onTimeout(due - 1);
    EXPECT_TRUE(log.empty());
    pool->onTimeout(due);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(firstDue(), due + 1000);
    // A pass 500 ms late fires once and keeps the original phase.
    pool->onTimeout(due + 1500);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(firstDue(), due + 2000);
}

TEST_F(TimerPoolTest, LatePassCatchesUpOnceForEveryMissedPeriod) {
    Recorder a(&log, "a");
    postAt(10000, {{1000, &a}});
    // Due at 11000, 12000 and 13000: a pass at 13500 fires three times.
    pool->onTimeout(13500);
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(firstDue(), 14000u);
    // Held up for more than 30 s: one firing, then one interval from now.
    log.clear();
    pool->onTimeout(14000 + 40000);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(firstDue(), 55000u);
}

TEST_F(TimerPoolTest, EntriesFireInDueOrderAndEqualDueTicksByHandlerAddress) {
    Recorder r[3] = {{&log, "r0"}, {&log, "r1"}, {&log, "r2"}};
    Recorder late(&log, "late");
    postAt(1000, {{300, &late}, {100, &r[2]}, {100, &r[0]}, {100, &r[1]}});
    pool->onTimeout(1099);
    EXPECT_TRUE(log.empty());
    pool->onTimeout(1300);
    // Each 100 ms timer fires at 1100, 1200 and 1300; at 1300 "late" joins the
    // tie, ordered by address with them.
    std::vector<std::string> expected = {"r0", "r1", "r2", "r0", "r1", "r2"};
    std::vector<std::pair<const void*, std::string>> tie = {
        {&r[0], "r0"}, {&r[1], "r1"}, {&r[2], "r2"}, {&late, "late"}};
    std::sort(tie.begin(), tie.end());
    for (const auto& t : tie) {
        expected.push_back(t.second);
    }
    EXPECT_EQ(log, expected);
}

TEST_F(TimerPoolTest, HandlerMayDeleteItselfAndOthersFromItsCallback) {
    Recorder self(&log, "self");
    Recorder victim(&log, "victim");
    Recorder rearm(&log, "rearm");
    self.action = [&] { pool->deleteTimeout(&self); };
    rearm.action = [&] {
        pool->deleteTimeout(&victim);
        pool->deleteTimeout(&rearm);
        pool->postAddTimeout(5000, &rearm);
    };
    postAt(0, {{100, &self}, {50, &rearm}, {200, &victim}});
    // Three periods late for "self": still called only once.
    pool->onTimeout(400);
    EXPECT_EQ(log, (std::vector<std::string>{"rearm", "self"}));
    EXPECT_EQ(pool->size(), 0u);
    pool->onTimeout(401);  // applies the re-arming
    EXPECT_EQ(firstDue(), 5401u);
}

TEST_F(TimerPoolTest, SameHandlerSameDueIsOneEntryAndDeleteRemovesEveryEntry) {
    Recorder a(&log, "a");
    Recorder b(&log, "b");
    postAt(100, {{500, &a}, {500, &a}, {700, &a}, {500, &b}});
    EXPECT_EQ(pool->size(), 3u);
    pool->deleteTimeout(&a);
    EXPECT_EQ(pool->size(), 1u);
    pool->deleteTimeout(&a);
    pool->onTimeout(600);
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
}

TEST_F(TimerPoolTest, TimersAroundTheTickWrapFireInTimeOrder) {
    TimerPool::releaseInstance();
    // The clock stands 1 s before the 32-bit wrap.
    Utils::setTickOffset(0u - 1000u - (Utils::getTickCount() - Utils::getTickOffset()));
    TimerPool::createInstance();
    pool = TimerPool::getInstance();
    Recorder after(&log, "after");
    Recorder before(&log, "before");
    const uint32_t start = Utils::getTickCount();
    pool->addTimeout(3000, &after);  // due past the wrap
    pool->addTimeout(200, &before);  // due before it
    const uint32_t beforeDue = firstDue();
    EXPECT_GT(beforeDue, 0xFFFFF000u);
    pool->onTimeout(beforeDue);
    EXPECT_EQ(log, (std::vector<std::string>{"before"}));

    // Past the wrap: every firing of "before" due ahead of "after" comes first.
    log.clear();
    const uint32_t afterDue = start + 3000 + 500;
    pool->onTimeout(afterDue);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(std::count(log.begin(), log.end(), "after"), 1);
    EXPECT_GE(std::count(log.begin(), log.end(), "before"), 14);
    EXPECT_NE(log.front(), "after");

    // The entry due at 2^32 - 16 is due at tick 16.
    TimerPool::releaseInstance();
    TimerPool::createInstance();
    pool = TimerPool::getInstance();
    log.clear();
    postAt(0u - 116u, {{100, &before}});
    pool->onTimeout(15);
    pool->onTimeout(16);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(TimerPoolTest, ArmingPostedFromAnotherThreadIsAppliedByTheNextPass) {
    Recorder a(&log, "a");
    Recorder dropped(&log, "dropped");
    pool->setOwnerThread();
    std::thread other([&] {
        pool->postAddTimeout(100, &a);
        pool->postAddTimeout(100, &dropped);
    });
    other.join();
    EXPECT_EQ(pool->size(), 0u);
    // A handler deleted before the pass never gets its posted entry.
    pool->deleteTimeout(&dropped);
    pool->onTimeout(1000);
    EXPECT_EQ(pool->size(), 1u);
    pool->onTimeout(1100);
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    pool->clearOwnerThread();
}

#ifndef NDEBUG
TEST(TimerPoolDeathTest, UnlockedArmingFromAnotherThreadWhileTheOwnerRunsIsCaught) {
    // Set by the cross-build test run.
    if (getenv("ZEL_QEMU_USER"))
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TimerPool::createInstance();
            TimerPool* pool = TimerPool::getInstance();
            pool->setOwnerThread();
            std::vector<std::string> log;
            Recorder a(&log, "a");
            std::thread other([&] { pool->addTimeout(10, &a); });
            other.join();
        },
        "Assertion");
}
#endif

struct Owner {
    void tick() { ++ticks; }
    int ticks = 0;
};

TEST_F(TimerPoolTest, TimerHandlerCallsItsOwnerAndLeavesThePoolWhenDestroyedArmed) {
    Owner owner;
    {
        TimerHandler<Owner> handler(&owner, &Owner::tick);
        handler.setArmed(true);
        postAt(0, {});
        pool->postAddTimeout(10, &handler);
        pool->onTimeout(1);
        pool->onTimeout(11);
        EXPECT_EQ(owner.ticks, 1);
        EXPECT_EQ(pool->size(), 1u);
    }
    EXPECT_EQ(pool->size(), 0u);

    // Unarmed: the owner keeps the entry's fate in its own hands.
    auto* unarmed = new TimerHandler<Owner>(&owner, &Owner::tick);
    pool->addTimeout(10, unarmed);
    delete unarmed;
    EXPECT_EQ(pool->size(), 1u);
    pool->deleteTimeout(unarmed);

    // Without an owner the handler does nothing.
    TimerHandler<Owner> empty;
    empty.onTimeout();
    EXPECT_EQ(owner.ticks, 1);
}

}  // namespace
}  // namespace zel_ru2d
