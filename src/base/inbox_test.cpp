/*
 * Exercises Inbox under concurrent posting, with move-only values and with a wake callback that
 * posts again, and checks that MutexLock can release and retake its mutex.
 */
#include "base/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace zel_ru2d {
namespace {

TEST(Inbox, TakesEverythingPostedOnceInEachProducersOrderAndWakesPerPost) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    std::atomic<int> wakes{0};
    Inbox<std::pair<int, int>> inbox([&] { wakes.fetch_add(1); });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&inbox, p] {
            for (int i = 0; i < kEach; ++i)
                inbox.post({p, i});
        });
    }
    // The owner takes while the producers post.
    std::map<int, int> next;
    int taken = 0;
    // A busy loop: takeAll may return an empty deque many times before all 20000 items have
    // arrived.
    while (taken < kProducers * kEach) {
        for (const auto& item : inbox.takeAll()) {
            // next holds the index each producer should send next; only the order within one
            // producer is checked, since producers interleave freely.
            ASSERT_EQ(next[item.first], item.second) << "producer " << item.first;
            ++next[item.first];
            ++taken;
        }
    }
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(inbox.empty());
    // post wakes once per call, so the count equals the 20000 posts.
    EXPECT_EQ(wakes.load(), kProducers * kEach);
}

TEST(Inbox, HoldsMoveOnlyValuesAndHandsThemOverWhole) {
    Inbox<std::unique_ptr<int>> inbox;
    inbox.post(std::make_unique<int>(7));
    inbox.post(std::make_unique<int>(8));
    EXPECT_EQ(inbox.size(), 2u);
    auto taken = inbox.takeAll();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(*taken[0], 7);
    EXPECT_EQ(*taken[1], 8);
    EXPECT_TRUE(inbox.takeAll().empty());
}

// A wake that posts again (an owner handing itself work) does not deadlock:
// the lock is not held while waking.
TEST(Inbox, WakesOutsideItsLock) {
    // Set after construction because the wake needs the inbox's address; the wake posts only on
    // its first call, or each post would post again forever.
    Inbox<int>* self = nullptr;
    int wakes = 0;
    Inbox<int> inbox([&] {
        if (++wakes == 1)
            self->post(2);
    });
    self = &inbox;
    inbox.post(1);
    auto taken = inbox.takeAll();
    ASSERT_EQ(taken.size(), 2u);
    // Item 2 comes after 1 because post appends before it wakes.
    EXPECT_EQ(taken[1], 2);
}

TEST(MutexLock, ReleasesEarlyAndTakesAgain) {
    Mutex mutex;
    int guarded = 0;
    MutexLock lock(mutex);
    guarded = 1;
    lock.unlock();
    std::thread other([&] {
        MutexLock inner(mutex);
        guarded = 2;
    });
    // other can take the mutex only after unlock; lock() retakes it after the join, and the
    // destructor releases it.
    other.join();
    lock.lock();
    EXPECT_EQ(guarded, 2);
}

}  // namespace
}  // namespace zel_ru2d
