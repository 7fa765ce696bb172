#include "base/process_limits.h"

#include <gtest/gtest.h>
#include <pthread.h>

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
// get the process's stack size rather than the system's.
TEST(ProcessLimits, LaterThreadsGetTheDefaultStack) {
    ASSERT_TRUE(applyProcessLimits());
    for (bool withAttr : {false, true}) {
        const size_t size = stackOfANewThread(withAttr);
        EXPECT_GE(size, kThreadStackSize) << withAttr;
        EXPECT_LT(size, kThreadStackSize + 64 * 1024) << withAttr;
    }
}

}  // namespace
}  // namespace zel_ru2d
