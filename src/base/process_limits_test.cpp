#include "base/process_limits.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace zel_ru2d {
namespace {

size_t stackOfANewThread(bool withAttr) {
    size_t size = 0;
    pthread_t t;
    auto body = [](void* out) -> void* {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, static_cast<size_t*>(out));
        pthread_attr_destroy(&attr);
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);  // a fresh attribute asks for the default too
    EXPECT_EQ(pthread_create(&t, withAttr ? &attr : nullptr, body, &size), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return size;
}

// Threads created after the call, with or without their own attributes,
// get the process's stack size rather than the system's. Checked in a fresh
// process, as in a program's main: a thread that this test program started
// and joined earlier leaves its 8 MiB stack cached for reuse.
TEST(ProcessLimits, LaterThreadsGetTheDefaultStack) {
#ifdef ZEL_TESTS_UNDER_EMULATOR
    // The fresh process is this binary executed again, which an emulator without a
    // registered binary format cannot do.
    GTEST_SKIP() << "needs to execute the test binary again";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = applyProcessLimits();
            for (bool withAttr : {false, true}) {
                const size_t size = stackOfANewThread(withAttr);
                if (size < kThreadStackSize || size >= kThreadStackSize + 64 * 1024) {
                    fprintf(stderr, "stack %zu with attr %d\n", size, withAttr);
                    ok = false;
                }
            }
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zel_ru2d
