/*
 * Tests CLock and CAutoLock. A TryLock from a second thread shows whether the mutex is held, and a
 * guard holds it for its scope only. Four threads incrementing a plain counter under the guard
 * lose no updates, and destroying a held lock ends the process with the Error line that FatalError
 * writes.
 */
#include "agent/lib/lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::JoiningThread;

// Probes from a fresh thread that is joined before returning, so rc is written before it is read;
// a probe that got the lock releases it at once.
int tryLockFromAnotherThread(CLock& lock) {
    int rc = -1;
    std::thread other([&] {
        rc = lock.TryLock();
        if (rc == 0)
            lock.UnLock();
    });
    other.join();
    return rc;
}

TEST(LibLock, TryLockIsRefusedWhileAnotherThreadHoldsIt) {
    CLock lock;
    ASSERT_EQ(lock.Lock(), 0);
    EXPECT_EQ(tryLockFromAnotherThread(lock), EBUSY);
    ASSERT_EQ(lock.UnLock(), 0);
    EXPECT_EQ(tryLockFromAnotherThread(lock), 0);
    EXPECT_NE(lock.GetMutex(), nullptr);
}

TEST(LibLock, AutoLockHoldsForItsScopeOnly) {
    CLock lock;
    {
        CAutoLock guard(lock);
        EXPECT_EQ(tryLockFromAnotherThread(lock), EBUSY);
    }
    EXPECT_EQ(tryLockFromAnotherThread(lock), 0);
}

TEST(LibLock, AutoLockSerialisesWriters) {
    CLock lock;
    long counter = 0;  // plain on purpose: the guard is what keeps it whole
    const int kThreads = 4;
    const int kRounds = 20000;
    {
        std::vector<std::unique_ptr<JoiningThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::make_unique<JoiningThread>([&] {
                for (int i = 0; i < kRounds; ++i) {
                    CAutoLock guard(lock);
                    ++counter;
                }
            }));
        }
    }
    // 4 threads times 20000 rounds give 80000; any lost increment would show as a smaller count.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(LibLockDeathTest, DestroyingAHeldLockEndsTheProcessAfterAnErrorLine) {
    // Set by the cross-build test run.
    if (getenv("ZEL_QEMU_USER"))
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends the process itself on the destroy of a held mutex";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer ends the process itself on the destroy of a held mutex";
#endif
#endif
    // The threadsafe style runs the test program anew for the child instead of forking this
    // process with its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // errno 16 is EBUSY on Linux, what pthread_mutex_destroy returns for a locked mutex; the
    // pattern accepts any time stamp in the parentheses after the padded level name.
    EXPECT_EXIT(
        {
            // The library log writes to standard output; the death test reads standard error.
            dup2(2, 1);
            CLock* lock = new CLock;
            lock->Lock();
            delete lock;
        },
        ::testing::ExitedWithCode(1), "Error  \\([-0-9: .]+\\):CLock::~CLock\\(errno: 16\\)");
}

}  // namespace
}  // namespace gosk_lib
