/*
 * Tests ThreadChecker's two binding modes by calling it from helper threads that are joined before
 * their answer is read, plus a death test of the check macro in debug builds only.
 */
#include "base/thread_checker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

namespace zel_ru2d {
namespace {

// The join before the return orders the helper's write to ok before the caller reads it. Each call
// runs on a new thread, so it never matches a thread bound by an earlier call.
bool checkFromOtherThread(const ThreadChecker& checker) {
    bool ok = false;
    std::thread t([&] { ok = checker.calledOnValidThread(); });
    t.join();
    return ok;
}

TEST(ThreadChecker, ExplicitBindingLetsAnyThreadInUntilBoundAndAfterDetach) {
    ThreadChecker checker;
    EXPECT_TRUE(checkFromOtherThread(checker));
    EXPECT_TRUE(checker.calledOnValidThread());
    EXPECT_FALSE(checker.isBound());  // checking never binds an explicit checker

    checker.bind();
    EXPECT_TRUE(checker.calledOnValidThread());
    EXPECT_FALSE(checkFromOtherThread(checker));

    checker.detach();
    EXPECT_TRUE(checkFromOtherThread(checker));
}

TEST(ThreadChecker, FirstUseBindsTheFirstThreadCheckedAndDetachFreesIt) {
    ThreadChecker checker(ThreadChecker::Binding::OnFirstUse);
    EXPECT_TRUE(checkFromOtherThread(checker));  // the helper thread is now the owner
    EXPECT_FALSE(checker.calledOnValidThread());

    // Detach clears the owner, so the next check, made here by the main thread, binds the checker
    // again and a fresh helper thread then fails.
    checker.detach();
    EXPECT_TRUE(checker.calledOnValidThread());
    EXPECT_FALSE(checkFromOtherThread(checker));
}

#ifndef NDEBUG
TEST(ThreadCheckerDeathTest, TheCheckMacroStopsAWrongThreadInDebugBuilds) {
    if (getenv("ZEL_QEMU_USER")) {
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    }
    // The threadsafe style re-executes the test binary for the death check rather than forking the
    // running process, which is why the qemu-user case above is skipped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadChecker checker;
    checker.bind();
    EXPECT_DEATH(
        {
            std::thread t([&] { ZEL_CHECK_THREAD(checker); });
            t.join();
        },
        "calledOnValidThread");
}
#endif

}  // namespace
}  // namespace zel_ru2d
