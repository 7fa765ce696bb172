#pragma once
// Base of every worker thread: a named thread that calls onThreadRun(nowMs)
// whenever its period has passed or another thread has woken it through its
// wake-up pipe, and every 32 seconds logs a summary of its activity.
//
// A subclass implements onThreadRun, drains the pipe with resetWakeUpEvent()
// when it has taken all its pending work, and calls stopThread() first in its
// own destructor (the base destructor runs after the subclass's members are
// gone). A period of 0 sleeps until wakeUp(). A subclass that knows when its
// next work is due may set its own next wait (setNextWait) to sleep until then
// instead of a whole period.
//
// startThread, stopThread, wakeUp, isQuit and getInterval: any thread. The
// statistics and the pipe's read side belong to the worker thread, which binds
// itself to workerThread() while it runs (debug builds check it; a test may
// drive a pass itself while no worker runs).

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/thread_checker.h"

namespace zel_ru2d {
namespace zelTrans {

class XThread {
public:
    static constexpr int kRunUseBands = 16;
    // Upper bound in ms of each run-duration band; -1: above 1000 ms.
    static const int32_t kRunUseThreshold[kRunUseBands];
    static constexpr uint32_t kSummaryWindowMs = 32000;

    XThread(const char* name, unsigned int intervalMs, bool urgent);
    virtual ~XThread();

    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    // Starts the worker thread. False when it is running already, when the
    // thread cannot be created, or when a thread with period 0 has no wake-up
    // pipe (it could never be woken or stopped). A stopped object may be
    // started again.
    bool startThread();
    // Asks the thread to quit, wakes it and waits for it. A run in progress
    // finishes first. Nothing happens when the thread is not running.
    void stopThread();
    // Makes the current or the next wait return at once.
    void wakeUp();
    // wakeUp calls since the object was made, from any thread. Any thread.
    uint64_t wakeUpCalls() const { return m_wakeUpCalls.load(std::memory_order_relaxed); }
    // Worker thread: drains the wake-up pipe (up to 2048 bytes per call). A
    // pass whose wait ended by its time-out, with no wake-up made since,
    // finds the pipe empty and skips the read (one system call fewer per
    // pass of a periodic thread).
    void resetWakeUpEvent();
    // True when not running or asked to stop; long runs poll it.
    bool isQuit() const { return m_quit.load() != 0; }

    // Takes effect at the next wait.
    void resetInterval(unsigned int ms) { m_interval.store(ms); }
    unsigned int getInterval() const { return m_interval.load(); }
    const char* getName() const { return m_name; }

    static void* threadFunc(void* self);

protected:
    virtual void loop();
    // The work of one pass, with the tick at its start.
    virtual void onThreadRun(unsigned int nowMs) = 0;
    virtual void onCreate();
    virtual void onStop();

    // The timed loop's next wait in ms, asked on the worker thread after every
    // pass (and before the first): -1 sleeps until wakeUp(). Unset, the
    // period (0: -1). Set in the subclass's constructor, before the start (a
    // function, not a virtual call: the worker must not read the object's
    // type while a subclass's destructor stops it).
    void setNextWait(std::function<int()> nextWait) { m_nextWait = std::move(nextWait); }
    int nextWaitMs();
    // The timed loop also wakes when `fd` is readable and then calls
    // `onReady` on the worker thread before the pass (a descriptor whose
    // readiness the thread takes itself, with no other thread's wake-up in
    // between). Set in the subclass's constructor, before the start, as
    // setNextWait. False, and nothing is watched, for a thread whose loop
    // polls no descriptor: one without its wake-up pipe (it sleeps in
    // slices), an urgent or an unconditional one.
    bool setWaitFd(int fd, std::function<void()> onReady) {
        if (m_pipeRead < 0 || m_urgent || m_unconditional)
            return false;
        m_waitFd = fd;
        m_onWaitFd = std::move(onReady);
        return true;
    }
    // True on the worker thread while it runs.
    bool onWorkerThread() const { return m_workerThread.isOwner(); }

    void onTimerLoop();
    void onUrgentLoop();
    void onUnconditionalLoop();
    // Tracks the longest gap between two runs; reports a tick that went back.
    void checkPerformance(unsigned int now);
    // Counts a run of runUseMs ending at `now` and writes the summary when the
    // window has lasted 32 s.
    void monitorWakeupTimes(unsigned int now, unsigned int runUseMs);
    void showThreadPriority();
    static int runUseBand(unsigned int runUseMs);
    // Bound to the worker thread from its start to its end; a subclass checks
    // its own worker-only operations against it too.
    const ThreadChecker& workerThread() const { return m_workerThread; }

    ThreadChecker m_workerThread;
    // Run statistics; worker thread only:
    uint32_t m_lastRunEnd;
    uint32_t m_windowStart;
    uint32_t m_runCount;
    std::atomic<uint32_t> m_callWakeupCount;  // any thread
    std::atomic<uint64_t> m_wakeUpCalls{0};   // any thread; never reset
    uint32_t m_callResetWakeUpCount;
    uint32_t m_runUse[kRunUseBands];
    uint32_t m_maxSleep;

private:
    // Waits until the pipe is readable or the interval has passed; <0 on error.
    int waitForWork();

    std::atomic<unsigned int> m_interval;
    std::function<int()> m_nextWait;
    int m_waitFd = -1;  // see setWaitFd
    std::function<void()> m_onWaitFd;
    bool m_unconditional;
    char m_name[100];
    int m_pipeRead;   // -1 when the pipe could not be made
    int m_pipeWrite;  // -1 when the pipe could not be made
    // Set by the wake-up that writes the pipe's byte, cleared once the worker
    // has drained it: until then further wake-ups are already served by that
    // byte and write nothing (the pipe never fills, and busy producers such
    // as the protocol thread posting acknowledgements pay no system call).
    std::atomic<bool> m_wakePending{false};  // any thread
    // Worker thread: false while the last wait ended by its time-out without
    // the pipe readable. A byte written after that wait comes with
    // m_wakePending set (the drain then reads) or, when it belongs to a
    // wake-up whose flag a drain cleared before the byte came, makes the
    // next wait end readable (that pass reads it): so a skipped read never
    // leaves a byte for good.
    bool m_pipeMayHoldByte = true;
    bool m_urgent;
    // 1 from construction until started, 0 while running, non-zero again
    // once asked to stop.
    std::atomic<uint32_t> m_quit;
    pthread_t m_thread;
    bool m_hasThread;
};

}  // namespace zelTrans
}  // namespace zel_ru2d
