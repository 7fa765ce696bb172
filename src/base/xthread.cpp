/*
 * Runs a named worker thread that calls onThreadRun after each wait, built around a non-blocking
 * pipe for wake-ups. startThread claims the object by moving m_quit from 1 to 0 and creates the
 * pthread. The thread binds itself as the worker and runs one of three loops (unconditional,
 * urgent or timed), then onStop and a final drain. wakeUp writes at most one byte to the pipe
 * until the worker drains it with resetWakeUpEvent; m_wakePending tracks that byte. stopThread
 * moves m_quit back to 1, wakes the worker and joins it. The timed and urgent loops feed
 * checkPerformance and monitorWakeupTimes, which log a summary every kSummaryWindowMs.
 */
#include "base/xthread.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/log_file.h"
#include "base/str_stream.h"
#include "base/utils.h"

#define XLOG(level, tag, ...) ZEL_LOG(0, ::zel_ru2d::level, tag, __VA_ARGS__)

namespace zel_ru2d {
namespace zelTrans {

namespace {

// A tick counts as not earlier than a reference when the reference minus the
// tick, modulo 2^32, is 0 or at least this.
const uint32_t kNotEarlier = 0x7FFFFFFFu;
// After a failed wait, the loop pauses this long before waiting again, so a poll error that keeps
// repeating does not spin the CPU.
const uint32_t kSelectErrorPauseMs = 20;
// A thread without a wake-up pipe never blocks longer than this, so that a
// stop request is still seen.
const uint32_t kPipelessWaitMs = 100;
// The pipe is drained with a single read of up to this many bytes per call.
const size_t kDrainBytes = 2048;

// strerror() is not thread-safe, and strerror_r has a GNU and an XSI form.
[[maybe_unused]] const char* pickErrorText(int result, const char* buf) {
    // The XSI form returns 0 on success and fills buf. The GNU form returns the text pointer
    // itself. Overload resolution on the return type picks the matching helper.
    return result == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* pickErrorText(const char* result, const char*) {
    return result;
}
std::string errorText(int err) {
    char buf[128];
    buf[0] = '\0';
    return pickErrorText(strerror_r(err, buf, sizeof(buf)), buf);
}

// Trace: with reference 1000 and tick 1500, 1000 − 1500 mod 2^32 is 0xFFFFFE0C, so the tick is not
// earlier (true). With tick 900 the difference is 100 (false). With reference 0xFFFFFF00 and tick
// 0x100, the difference is 0xFFFFFE00 (true).
bool notEarlier(uint32_t tick, uint32_t reference) {
    return tick == reference || static_cast<uint32_t>(reference - tick) >= kNotEarlier;
}

}  // namespace

// runUseBand compares only the first 15 entries. The final -1 entry is just the label of the
// catch-all band.
const int32_t XThread::kRunUseThreshold[XThread::kRunUseBands] = {
    5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 100, 200, 500, 1000, -1};

XThread::XThread(const char* name, unsigned int intervalMs, bool urgent)
    : m_lastRunEnd(0),
      m_windowStart(0),
      m_runCount(0),
      m_callWakeupCount(0),
      m_callResetWakeUpCount(0),
      m_maxSleep(0),
      m_interval(intervalMs),
      m_unconditional(false),
      m_pipeRead(-1),
      m_pipeWrite(-1),
      m_urgent(urgent),
      m_quit(1),
      m_thread(),
      m_hasThread(false) {
    memset(m_runUse, 0, sizeof(m_runUse));
    // The name is truncated to 99 characters, and a null name becomes empty.
    snprintf(m_name, sizeof(m_name), "%s", name != nullptr ? name : "");

    int fds[2];
    // If the pipe cannot be made, both descriptors stay -1. startThread then refuses a period of
    // 0, and waitForWork sleeps in short slices.
    if (pipe(fds) != 0) {
        XLOG(TRANS_LOG_ERROR, "[thread]", "%s thread pipe error", m_name);
    } else {
        m_pipeRead = fds[0];
        m_pipeWrite = fds[1];
        // Both ends are non-blocking, so a write to a full pipe fails instead of blocking, and
        // reading an empty pipe returns EAGAIN.
        fcntl(m_pipeRead, F_SETFL, fcntl(m_pipeRead, F_GETFL) | O_NONBLOCK);
        fcntl(m_pipeWrite, F_SETFL, fcntl(m_pipeWrite, F_GETFL) | O_NONBLOCK);
    }
    XLOG(TRANS_LOG_INFO, "[thread]", "%s %p thread %u %u construct", m_name,
         static_cast<void*>(this), intervalMs, urgent ? 1u : 0u);
}

XThread::~XThread() {
    // The thread is joined before the descriptors are closed, so the worker never polls or reads a
    // closed descriptor.
    stopThread();
    if (m_pipeRead >= 0) {
        close(m_pipeRead);
    }
    if (m_pipeWrite >= 0) {
        close(m_pipeWrite);
    }
}

bool XThread::startThread() {
    // This early load only allows refusing with a log message. The compare-exchange below is what
    // actually claims the start against a concurrent startThread.
    uint32_t quit = m_quit.load();
    if (quit == 0) {
        XLOG(TRANS_LOG_ERROR, "[thread]", "failed to start thread, %s thread has been started",
             m_name);
        return false;
    }
    if (m_interval.load() == 0 && m_pipeRead < 0 && !m_urgent && !m_unconditional) {
        // Nothing would ever end its wait: it could not be woken or stopped.
        XLOG(TRANS_LOG_ERROR, "[thread]",
             "failed to start thread, %s thread has no wakeup pipe and no interval", m_name);
        return false;
    }
    if (!m_quit.compare_exchange_strong(quit, 0)) {
        XLOG(TRANS_LOG_ERROR, "[thread]", "failed to start thread, %s thread has been started",
             m_name);
        return false;
    }

    pthread_attr_t attr;
    bool haveAttr = false;
    if (m_urgent) {
        if (pthread_attr_init(&attr) != 0) {
            XLOG(TRANS_LOG_ERROR, "[thread]", "failed to call pthread_attr_init in %s thread",
                 m_name);
        } else {
            haveAttr = true;
            if (pthread_attr_setschedpolicy(&attr, SCHED_RR) != 0) {
                XLOG(TRANS_LOG_ERROR, "[thread]",
                     "failed to call pthread_attr_setschedpolicy in %s thread", m_name);
            }
            struct sched_param param;
            memset(&param, 0, sizeof(param));
            param.sched_priority = 6;
            if (pthread_attr_setschedparam(&attr, &param) != 0) {
                XLOG(TRANS_LOG_ERROR, "[thread]",
                     "failed to call pthread_attr_setschedparam in %s thread", m_name);
            }
        }
    }
    // If setting the policy or priority failed, that failure was only logged, and the thread is
    // still created with the attribute object.
    int err = pthread_create(&m_thread, haveAttr ? &attr : nullptr, &XThread::threadFunc, this);
    if (haveAttr) {
        pthread_attr_destroy(&attr);
    }
    if (err != 0) {
        m_hasThread = false;
        // Moves m_quit from 0 back to 1, so isQuit is true again and a later startThread can
        // succeed.
        m_quit.fetch_add(1);
        XLOG(TRANS_LOG_ERROR, "[thread]", "failed to create %s thread %u", m_name,
             static_cast<unsigned>(err));
        return false;
    }
    m_hasThread = true;
    XLOG(TRANS_LOG_INFO, "[thread]", "start %s thread %s interval %u", m_name,
         m_urgent ? "urgent" : "unurgent", m_interval.load());
    return true;
}

void XThread::stopThread() {
    uint32_t running = 0;
    // Only a running object moves from 0 to 1. A never-started or already stopped object returns
    // here, so a second call, such as the one from the base destructor, does nothing.
    if (!m_quit.compare_exchange_strong(running, 1)) {
        return;
    }
    if (!m_hasThread) {
        XLOG(TRANS_LOG_ERROR, "[thread]", "!!!bug %s thread handle is null when stop", m_name);
        return;
    }
    XLOG(TRANS_LOG_INFO, "[thread]", "stop %s thread", m_name);
    // The wake-up makes a blocked poll return, so the loop sees isQuit. The urgent loop does not
    // poll and only notices after its current sleep ends.
    wakeUp();
    pthread_join(m_thread, nullptr);
    m_hasThread = false;
    XLOG(TRANS_LOG_INFO, "[thread]", "%s thread stop successfully", m_name);
}

void XThread::wakeUp() {
    XLOG(TRANS_LOG_DEBUG, "[thread]", "%s thread wakeup", m_name);
    // Only the caller that turns the flag from false to true writes a byte. For example, 70000
    // calls before the start write a single byte.
    if (!m_wakePending.exchange(true)) {
        ssize_t written = write(m_pipeWrite, "a", 1);
        if (written <= 0) {
            int err = errno;
            // Nothing is in the pipe for this call: the next one tries again.
            m_wakePending.store(false);
            XLOG(TRANS_LOG_ERROR, "[thread]", "%s thread wakeup error %s", m_name,
                 errorText(err).c_str());
        }
    }
    // Both counters count every call, including calls that wrote nothing. m_callWakeupCount is
    // reset with each summary window; m_wakeUpCalls never is.
    m_callWakeupCount.fetch_add(1);
    m_wakeUpCalls.fetch_add(1, std::memory_order_relaxed);
}

void XThread::resetWakeUpEvent() {
    ZEL_CHECK_THREAD(m_workerThread);
    if (!m_pipeMayHoldByte && !m_wakePending.load()) {
        ++m_callResetWakeUpCount;
        return;
    }
    char buf[kDrainBytes];
    ssize_t got = read(m_pipeRead, buf, sizeof(buf));
    if (got <= 0) {
        int err = errno;
        // With a non-blocking pipe, EAGAIN just means it was already empty. A return of 0 would
        // mean the write end is closed.
        if (got == 0 || (err != EAGAIN && err != EWOULDBLOCK)) {
            XLOG(TRANS_LOG_ERROR, "[thread]",
                 "%s thread resetWakeUpEvent failed errCode %d info %s", m_name, err,
                 errorText(err).c_str());
        }
    }
    // Only after the read: a wake-up between the read and here is taken as one
    // that came just before the read, whose byte the read consumed; clearing
    // first could leave the flag set with the pipe empty and every later
    // wake-up lost.
    m_wakePending.store(false);
    ++m_callResetWakeUpCount;
}

void* XThread::threadFunc(void* self) {
    XThread* thread = static_cast<XThread*>(self);
    // The kernel keeps at most 15 characters of the name.
    prctl(PR_SET_NAME, thread->m_name, 0, 0, 0);
    // The worker binds itself before the loop so that the worker-only checks pass. It detaches
    // afterwards so that a restart, or a test driving the steps by hand, is not treated as a race.
    thread->m_workerThread.bind();
    thread->loop();
    thread->m_workerThread.detach();
    return nullptr;
}

void XThread::loop() {
    showThreadPriority();
    onCreate();
    // The unconditional mode takes precedence over urgent, and urgent over the timed loop.
    if (m_unconditional) {
        onUnconditionalLoop();
    } else if (m_urgent) {
        onUrgentLoop();
    } else {
        onTimerLoop();
    }
    onStop();
    // This drain consumes the stop's wake-up byte and clears m_wakePending. Otherwise, after a
    // restart, every wakeUp would see the flag still set and write nothing.
    resetWakeUpEvent();
}

void XThread::onCreate() {
    XLOG(TRANS_LOG_INFO, "[thread]", "%s thread created %u", m_name, m_interval.load());
}

void XThread::onStop() {
    XLOG(TRANS_LOG_INFO, "[thread]", "exit %s thread %u", m_name, m_interval.load());
}

int XThread::nextWaitMs() {
    if (m_nextWait) {
        return m_nextWait();
    }
    unsigned int interval = m_interval.load();
    // A period of 0 means -1, an unlimited poll. Longer periods are clamped because poll takes an
    // int.
    return interval == 0 ? -1 : (interval > INT_MAX ? INT_MAX : static_cast<int>(interval));
}

int XThread::waitForWork() {
    unsigned int interval = m_interval.load();
    if (m_pipeRead < 0) {
        // Nothing can wake this thread: sleep the period in short slices so
        // that a stop request is still seen soon. (A period of 0 is refused at
        // start; one set later waits one slice.)
        uint32_t period = interval == 0 ? kPipelessWaitMs : interval;
        uint32_t start = Utils::getTickCount();
        // The elapsed time is an unsigned tick difference, so it stays correct across the wrap.
        // For example, a 600000 ms period is slept in 100 ms slices, and a stop is seen within
        // about one slice.
        for (uint32_t elapsed = 0; elapsed < period && !isQuit();
             elapsed = Utils::getTickCount() - start) {
            uint32_t slice = std::min(period - elapsed, kPipelessWaitMs);
            // poll with no descriptors is used here as a plain sleep.
            int ret = poll(nullptr, 0, static_cast<int>(slice));
            if (ret < 0) {
                return ret;
            }
        }
        return 0;
    }
    struct pollfd pfd[2];
    pfd[0].fd = m_pipeRead;
    pfd[0].events = POLLIN;
    pfd[0].revents = 0;
    pfd[1].fd = m_waitFd;
    pfd[1].events = POLLIN;
    pfd[1].revents = 0;
    const nfds_t count = m_waitFd >= 0 ? 2 : 1;
    int ready = poll(pfd, count, nextWaitMs());
    // The flag is true only when poll reported the pipe. A time-out returns 0 and leaves it false,
    // which lets the next drain skip its read.
    m_pipeMayHoldByte = ready != 0 && pfd[0].revents != 0;
    // The callback runs on the worker thread, before the pass.
    if (count == 2 && ready > 0 && pfd[1].revents != 0 && m_onWaitFd)
        m_onWaitFd();
    return ready;
}

void XThread::onTimerLoop() {
    for (;;) {
        int ready = waitForWork();
        if (ready < 0) {
            XLOG(TRANS_LOG_DEBUG, "[thread]", "%s thread onLoop select error %d", m_name, ready);
            Utils::selectSleep(kSelectErrorPauseMs);
            if (isQuit()) {
                break;
            }
            continue;
        }
        // Checked after the wait, so the wake-up sent by stopThread ends the loop without running
        // a pass.
        if (isQuit()) {
            break;
        }
        uint32_t now = Utils::getTickCount();
        // With period 0 the gaps between runs are just idle time, so they are not tracked.
        if (m_interval.load() != 0) {
            checkPerformance(now);
        }
        onThreadRun(now);
        uint32_t end = Utils::getTickCount();
        // The end of this run is recorded so that checkPerformance measures the next gap from
        // here.
        m_lastRunEnd = end;
        // end − now is the duration of the run, and it is wrap-safe as an unsigned difference.
        monitorWakeupTimes(end, end - now);
        if (isQuit()) {
            break;
        }
    }
}

void XThread::onUrgentLoop() {
    while (!isQuit()) {
        unsigned int interval = m_interval.load();
        // Nothing wakes this loop early: it runs once per interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        if (isQuit()) {
            break;
        }
        uint32_t now = Utils::getTickCount();
        checkPerformance(now);
        onThreadRun(now);
        uint32_t end = Utils::getTickCount();
        m_lastRunEnd = end;
        monitorWakeupTimes(end, end - now);
    }
}

void XThread::onUnconditionalLoop() {
    while (!isQuit()) {
        // There is no wait at all, so onThreadRun must return regularly for a stop to be seen.
        onThreadRun(Utils::getTickCount());
    }
}

void XThread::checkPerformance(unsigned int now) {
    ZEL_CHECK_THREAD(m_workerThread);
    // A value of 0 means no run has ended yet. A run that ends exactly at tick 0 is therefore also
    // skipped.
    if (m_lastRunEnd == 0) {
        return;
    }
    if (notEarlier(now, m_lastRunEnd)) {
        uint32_t gap = now - m_lastRunEnd;
        if (gap > m_maxSleep) {
            m_maxSleep = gap;
        }
        return;
    }
    // The difference is last − now: a last end of 1000 and a current tick of 900 give 100.
    XLOG(TRANS_LOG_INFO, "[perf]",
         "%s thread system time has been modified, last %u cur %u diff %u", m_name, m_lastRunEnd,
         now, m_lastRunEnd - now);
}

int XThread::runUseBand(unsigned int runUseMs) {
    // Examples: 5 ms falls in band 0, 6 ms in band 1, 100 ms in band 11, 1000 ms in band 14, and
    // anything above 1000 ms in band 15.
    for (int band = 0; band < kRunUseBands - 1; ++band) {
        if (runUseMs <= static_cast<uint32_t>(kRunUseThreshold[band])) {
            return band;
        }
    }
    return kRunUseBands - 1;
}

void XThread::monitorWakeupTimes(unsigned int now, unsigned int runUseMs) {
    ZEL_CHECK_THREAD(m_workerThread);
    ++m_runCount;
    ++m_runUse[runUseBand(runUseMs)];
    // The first run opens the window, and its own counts stay in it.
    if (m_windowStart == 0) {
        m_windowStart = now;
        return;
    }
    // The window end wraps modulo 2^32. A start of 0xFFFFF000 ends at 0x00007D00, so a run at
    // start + 31999 is still inside the window.
    if (!notEarlier(now, m_windowStart + kSummaryWindowMs)) {
        return;
    }
    StrStream bands;
    for (int band = 0; band < kRunUseBands; ++band) {
        // The cast prints the catch-all band's threshold as -1.
        bands << " " << static_cast<int>(kRunUseThreshold[band]) << ":" << m_runUse[band];
    }
    XLOG(TRANS_LOG_INFO, "[thread]",
         "%s thread in past %u ms, wakeup %u times callWakeupCount %u callResetWakeUpCount %u "
         "maxSleep %u runUse(%s)",
         m_name, now - m_windowStart, m_runCount, m_callWakeupCount.load(), m_callResetWakeUpCount,
         m_maxSleep, bands.str());
    // Every windowed counter starts again from zero for the next window.
    m_windowStart = now;
    m_runCount = 0;
    m_callWakeupCount.store(0);
    m_callResetWakeUpCount = 0;
    m_maxSleep = 0;
    memset(m_runUse, 0, sizeof(m_runUse));
}

void XThread::showThreadPriority() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        XLOG(TRANS_LOG_DEBUG, "[thread]", "failed to call pthread_attr_init in %s thread", m_name);
        return;
    }
    int policy = 0;
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    if (pthread_attr_getschedpolicy(&attr, &policy) != 0) {
        XLOG(TRANS_LOG_ERROR, "[thread]", "failed to call pthread_attr_getschedpolicy in %s thread",
             m_name);
    } else if (pthread_attr_getschedparam(&attr, &param) != 0) {
        XLOG(TRANS_LOG_ERROR, "[thread]", "failed to call pthread_attr_getschedparam in %s thread",
             m_name);
    } else {
        XLOG(TRANS_LOG_INFO, "[thread]",
             "show thread priority in %s thread, policy %d minPriority %d maxPriority %d "
             "curPriority %u",
             m_name, policy, sched_get_priority_min(policy), sched_get_priority_max(policy),
             static_cast<unsigned>(param.sched_priority));
    }
    // Reached on every path after a successful init, so the attribute object is always destroyed.
    pthread_attr_destroy(&attr);
}

}  // namespace zelTrans
}  // namespace zel_ru2d
