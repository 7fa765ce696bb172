/*
 * Checks RecursiveAdaptiveMutex: its holder re-enters without deadlock, other threads wait until
 * the outermost unlock, and contending threads never overlap inside it.
 */
#include "net/net_adapt_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace zel_ru2d {
namespace zelNetMod {
namespace {

TEST(RecursiveAdaptiveMutex, OtherThreadsWaitUntilTheOutermostUnlock) {
    RecursiveAdaptiveMutex m;
    std::atomic<bool> entered{false};
    m.lock();
    m.lock();  // the holder takes it again without deadlock
    std::thread other([&] {
        m.lock();
        entered = true;
        m.unlock();
    });
    // The lock is held at depth two here, so the other thread must stay outside.
    EXPECT_TRUE(support::staysFalse([&] { return entered.load(); }, 30));
    m.unlock();
    EXPECT_TRUE(support::staysFalse([&] { return entered.load(); }, 30))
        << "released after the inner unlock";
    m.unlock();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(RecursiveAdaptiveMutex, ExcludesContendingThreads) {
    RecursiveAdaptiveMutex m;
    AdaptiveMutex plain;
    long inner = 0, outer = 0;
    std::vector<std::thread> ts;
    // Four threads each take the lock twice per step, so 4 × 20000 gives the expected 80000 only
    // if no increment is lost.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<RecursiveAdaptiveMutex> a(m);
                std::lock_guard<RecursiveAdaptiveMutex> b(m);
                ++inner;
                // The plain mutex is taken inside the recursive one, so a lost increment of either
                // counter shows a break in exclusion.
                std::lock_guard<AdaptiveMutex> c(plain);
                ++outer;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(inner, 80000);
    EXPECT_EQ(outer, 80000);
}

}  // namespace
}  // namespace zelNetMod
}  // namespace zel_ru2d
