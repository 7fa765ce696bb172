#include "base/call_tracker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/wait.h"

namespace zel_ru2d {
namespace {

// A registry's lock and tracker, and a call that lasts until it is let go.
struct Registry {
    Mutex lock;
    CallTracker<int> calls;

    void call(int* target, std::atomic<bool>& inside, std::atomic<bool>& release) {
        MutexLock guard(lock);
        calls.callUnlocked(lock, target, [&] {
            inside = true;
            support::waitUntil([&] { return release.load(); });
            inside = false;
        });
    }
};

// Calls on two threads that end in the other order than they began: the one
// that ends first must not take the other's record with it, or a removal of
// the target still being called returns at once.
TEST(CallTracker, ARemovalWaitsForTheCallOfItsTargetWhicheverCallEndsFirst) {
    Registry r;
    int x = 0, y = 0;
    std::atomic<bool> inY{false}, releaseY{false}, inX{false}, releaseX{false};
    support::JoiningThread callsY([&] { r.call(&y, inY, releaseY); });
    ASSERT_TRUE(support::waitUntil("the call of y", [&] { return inY.load(); }));
    support::JoiningThread callsX([&] { r.call(&x, inX, releaseX); });
    ASSERT_TRUE(support::waitUntil("the call of x", [&] { return inX.load(); }));
    releaseY = true;
    callsY.join();

    std::atomic<bool> removed{false};
    bool xInsideAtReturn = true;
    support::JoiningThread remover([&] {
        MutexLock guard(r.lock);
        r.calls.waitForCallsOf(r.lock, &x);
        xInsideAtReturn = inX.load();
        removed = true;
    });
    EXPECT_TRUE(support::staysFalse([&] { return removed.load(); }, 200));
    releaseX = true;
    callsX.join();
    remover.join();
    EXPECT_FALSE(xInsideAtReturn);
}

// A target that removes itself, or another target called further up the
// same thread, does not wait for its own call.
TEST(CallTracker, ARemovalOnTheCallingThreadReturnsAtOnce) {
    Registry r;
    int x = 0, y = 0;
    bool returned = false;
    {
        MutexLock guard(r.lock);
        r.calls.callUnlocked(r.lock, &x, [&] {
            MutexLock inner(r.lock);
            r.calls.callUnlocked(r.lock, &y, [&] {
                MutexLock innermost(r.lock);
                r.calls.waitForCallsOf(r.lock, &x);
                r.calls.waitForCallsOf(r.lock, &y);
                returned = true;
            });
        });
    }
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace zel_ru2d
