/*
 * Tests the pipe-backed event. Repeated sets fold into one wake-up, waits time out or wake across
 * threads, SelectPipe leaves bytes in place while ClearEvent drains them, and clearing an empty or
 * full pipe returns a set result. Init is idempotent and opens non-blocking, close-on-exec ends,
 * and a wait on a closed read end rebuilds the pipe. Each test owns its own CEvent and calls Init
 * first, since the default constructor opens nothing.
 */
#include "agent/lib/event.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::JoiningThread;

// Whole milliseconds since `since` on the steady clock, truncated toward zero, so 99.9 ms reads as
// 99; the time-out check below accepts 99 for that reason.
long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

TEST(LibEvent, TenSetsMakeOneWakeUp) {
    CEvent event;
    ASSERT_EQ(event.Init(), 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(event.SetEvent(), 0);
    // Ten bytes sit in the pipe; the first wait sees them and ClearEvent drains all ten, so the
    // second zero-time wait finds the pipe empty and returns 0.
    EXPECT_EQ(event.WaitForSingleObject(0), 1);
    EXPECT_EQ(event.WaitForSingleObject(0), 0);
}

TEST(LibEvent, AWaitWithoutASetTimesOutAfterItsTime) {
    CEvent event;
    ASSERT_EQ(event.Init(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.WaitForSingleObject(100), 0);
    long long took = elapsedMs(start);
    EXPECT_GE(took, 99);
    // The upper bound only catches a wait that hangs far past its 100 ms time-out.
    EXPECT_LT(took, zel_ru2d::support::scaledMs(5000));
}

TEST(LibEvent, ASetFromAnotherThreadWakesAWaiter) {
    CEvent event;
    ASSERT_EQ(event.Init(), 0);
    auto start = std::chrono::steady_clock::now();
    // The setter may run before or during the wait; either way the byte is in the pipe or arrives
    // while ppoll waits, so the wait returns 1 well before its long time-out.
    JoiningThread setter([&] { event.SetEvent(); });
    EXPECT_EQ(
        event.WaitForSingleObject(static_cast<unsigned int>(zel_ru2d::support::scaledMs(20000))),
        1);
    EXPECT_LT(elapsedMs(start), zel_ru2d::support::scaledMs(10000));
}

TEST(LibEvent, SelectPipeLeavesTheEventSet) {
    CEvent event;
    ASSERT_EQ(event.Init(), 0);
    EXPECT_EQ(event.SelectPipe(0), 0);
    event.SetEvent();
    EXPECT_EQ(event.SelectPipe(0), 1);
    // SelectPipe only polls, so the byte stays and a second call still reports readable.
    EXPECT_EQ(event.SelectPipe(0), 1);
    EXPECT_EQ(event.ClearEvent(), 1);  // the byte count of the one, short read
    EXPECT_EQ(event.SelectPipe(0), 0);
}

TEST(LibEvent, ClearingAnEmptyEventSaysEagain) {
    CEvent event;
    ASSERT_EQ(event.Init(), 0);
    // The first read of an empty non-blocking pipe fails with EAGAIN, which ClearEvent returns as
    // an errno, not a byte count.
    EXPECT_EQ(event.ClearEvent(), EAGAIN);
    EXPECT_EQ(event.SelectPipe(0), 0);
}

TEST(LibEvent, AFullPipeCountsAsSetAndDrainsInOneClear) {
    CEvent event;
    ASSERT_EQ(event.Init(), 0);
    // F_GETPIPE_SZ gives the pipe's capacity in bytes on Linux, so `capacity` sets fill it
    // exactly.
    int capacity = fcntl(event.GetReadableFd(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    for (int i = 0; i < capacity; ++i)
        ASSERT_EQ(event.SetEvent(), 0);
    // The pipe is full now; further sets still succeed.
    EXPECT_EQ(event.SetEvent(), 0);
    EXPECT_EQ(event.SetEvent(), 0);
    // Whole 1024-byte reads until the pipe is empty: the last read finds nothing.
    ASSERT_EQ(capacity % 1024, 0);
    // With a capacity of 65536, for example, 64 reads return 1024 bytes each and loop; the 65th
    // fails with EAGAIN, and that is what ClearEvent returns.
    EXPECT_EQ(event.ClearEvent(), EAGAIN);
    EXPECT_EQ(event.SelectPipe(0), 0);
}

TEST(LibEvent, InitTwiceKeepsOnePipeAndUnInitCloses) {
    CEvent event;
    EXPECT_EQ(event.GetReadableFd(), -1);
    ASSERT_EQ(event.Init(), 0);
    int fd = event.GetReadableFd();
    ASSERT_EQ(event.Init(), 0);
    // The second Init returns early on m_bInit, so no new pipe is made and the descriptor is
    // unchanged.
    EXPECT_EQ(event.GetReadableFd(), fd);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(event.UnInit(), 0);
    EXPECT_EQ(event.GetReadableFd(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    // UnInit on a closed event finds m_bInit false and returns 0 without closing anything.
    EXPECT_EQ(event.UnInit(), 0);
}

TEST(LibEvent, ABrokenWaitMakesThePipeAnew) {
    CEvent event;
    ASSERT_EQ(event.Init(), 0);
    event.SetEvent();
    // The read end vanishes under the event (a descriptor closed by mistake).
    close(event.GetReadableFd());
    // ppoll reports POLLNVAL for the closed descriptor, so SelectPipe calls UnInit and Init,
    // sleeps the 10 ms time-out and returns 0.
    EXPECT_EQ(event.SelectPipe(10), 0);
    ASSERT_GE(event.GetReadableFd(), 0);
    // What was pending is lost; the new pipe works.
    EXPECT_EQ(event.WaitForSingleObject(0), 0);
    event.SetEvent();
    EXPECT_EQ(event.WaitForSingleObject(0), 1);
}

}  // namespace
}  // namespace gosk_lib
