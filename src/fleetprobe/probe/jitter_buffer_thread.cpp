/*
 * Measures live-video playback from frame timestamps alone. AddVideoBuf pushes frames onto the
 * front of a deque, and TryPlay, run once per tick, takes them from the back. TryPlay waits until
 * enough stream time is queued for the estimated frame rate, then releases one frame per frame
 * interval. It also counts timestamp faults and stalls, and ends the test at the play limit or
 * when the clock steps back. StopPlay closes the running play and stall totals, and GetTestInfo
 * copies the counters out. Clock values are read and the test is called with no lock held, so both
 * may call back into the player.
 */
#include "fleetprobe/probe/jitter_buffer_thread.h"

#include "base/utils.h"

namespace zel_ru2d {

namespace {

// Timestamp differences wrap modulo 2^32 and read as signed.
inline int32_t tsDiff(int32_t a, int32_t b) {
    // The subtraction is done unsigned, so it wraps instead of overflowing. For example, with b =
    // INT32_MAX − 9 and a having wrapped to INT32_MIN + 10, the result is 20.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

CJitterBufferThread::CJitterBufferThread(IZRJitterBufferNotify* test, Clock clock)
    : XThread("JitterBuffer Thread", 10, false), m_test(test), m_clock(std::move(clock)) {}

CJitterBufferThread::~CJitterBufferThread() {
    stopThread();
    StopPlay();
}

uint32_t CJitterBufferThread::now() const {
    // An empty std::function tests false, so without a clock the system tick is used.
    return m_clock ? m_clock() : Utils::getTickCount();
}

void CJitterBufferThread::SetJitterBufAndStuckThreshold(unsigned jitterBufMs,
                                                        unsigned stuckMs,
                                                        unsigned maxDurationMs,
                                                        unsigned frameLeapMs) {
    MutexLock lock(m_playLock);
    m_jitterBuffer = static_cast<float>(jitterBufMs);
    m_stuckThreshold = static_cast<float>(stuckMs);
    // A play limit of 0 means no limit, and a leap threshold of 0 turns leap counting off; TryPlay
    // tests both for zero.
    m_playLimit = maxDurationMs;
    m_frameLeapThreshold = static_cast<int32_t>(frameLeapMs);
}

void CJitterBufferThread::AddVideoBuf(int frameKind, int timestamp) {
    // The tick is read before the lock, so the clock is never called with the queue lock held.
    const uint32_t tick = now();
    MutexLock lock(m_queueLock);
    if (!m_firstFrameSeen) {
        m_firstFrameSeen = true;
        m_firstFrameTs = static_cast<uint32_t>(timestamp);
        m_firstFrameTick = tick;
    } else if (!m_secondTsSeen) {
        // Repeats of the first timestamp before any other are dropped.
        if (static_cast<uint32_t>(timestamp) == m_firstFrameTs)
            return;
        m_secondTsSeen = true;
    }
    m_queue.emplace_front(frameKind, timestamp);
}

bool CJitterBufferThread::CheckBuffer() {
    MutexLock lock(m_queueLock);
    if (m_queue.empty())
        return false;
    // front is the newest frame and back the oldest. Timestamps 0 and 3000 give exactly 3000,
    // which is not over; 3001 is.
    return tsDiff(m_queue.front().second, m_queue.back().second) > kFlowControlMs;
}

void CJitterBufferThread::TryPlay() {
    // The test is paused on every tick, before the stopped check, so a stopped player still calls
    // it.
    if (m_test != nullptr)
        m_test->PauseTest();
    const uint32_t t = now();
    MutexLock play(m_playLock);
    if (m_stopped)
        return;
    // The limit is counted from the first frame shown, not from the first frame received.
    if (m_firstPlayTick != 0 && m_playLimit != 0 && t - m_firstPlayTick >= m_playLimit) {
        stopPlayLocked(t);
        // The lock is released before StopTest, so the test may call back into the player.
        play.unlock();
        if (m_test != nullptr)
            m_test->StopTest(kVideoPlayed, std::string());
        return;
    }
    if (t < m_lastPlayTick) {
        stopPlayLocked(t);
        play.unlock();
        if (m_test != nullptr)
            m_test->StopTest(kVideoClockBack, kTextClockBack);
        return;
    }
    // Before any frame is shown, m_lastPlayTick is 0, so since equals the current tick.
    const uint32_t since = t - m_lastPlayTick;
    size_t n = 0;
    int32_t newest = 0;
    int32_t oldest = 0;
    {
        MutexLock lock(m_queueLock);
        n = m_queue.size();
        if (n > 0) {
            newest = m_queue.front().second;
            oldest = m_queue.back().second;
        }
    }
    if (n == 0) {
        // A stall starts only while playing. It is timed from the last frame shown: shown at 2010
        // with a 200 ms threshold, the tick at 2220 sees 210 ms and records a stall that began at
        // 2010.
        if (static_cast<float>(since) > m_stuckThreshold && m_playState == kPlaying) {
            // The stall is timed from the last frame shown.
            ++m_stuckCount;
            m_playState = kNotPlaying;
            m_stuckStartTick = m_lastPlayTick;
            if (m_playStartTick != 0) {
                m_playTime += static_cast<int32_t>(t - m_playStartTick);
                m_playStartTick = 0;
            }
        }
        return;
    }
    if (!m_firstPlayDone) {
        uint32_t est = m_fps;
        const int32_t span = tsDiff(newest, oldest);
        if (n >= 2 && span > 0) {
            // The rate is (n − 1) frames over the span, clamped to 5–100 per second. With frames
            // 40 ms apart and n = 25, the span is 960 and the rate is 24000/960 = 25.
            est = static_cast<uint32_t>((static_cast<int64_t>(n - 1) * 1000) / span);
            if (est < 5)
                est = 5;
            if (est > 100)
                est = 100;
        }
        // This is the number of frames that fill the jitter buffer at the estimated rate. With
        // 1000 ms at 25 per second it is 25, so 24 queued frames keep buffering. A buffer of 0
        // needs no frames, so one queued frame is shown on the next tick.
        const int need = static_cast<int>(m_jitterBuffer / 1000 * static_cast<float>(est));
        if (need > static_cast<int64_t>(n))
            return;  // still buffering
        m_fps = est;
    } else {
        // This is re-checked on every tick while the frame waits, so a frame stuck at a timestamp
        // not after the last one shown adds to the abnormal count each time.
        const int32_t diff = tsDiff(oldest, m_lastPlayedTs);
        if (diff <= 0)
            ++m_dtsAbnormalCount;
        if (m_frameLeapThreshold != 0 && diff > m_frameLeapThreshold)
            ++m_frameLeapCount;
        // At 25 per second the interval is 40 ms. A gap of 500 ms or more, or a player that is not
        // playing, lets the frame go at once.
        if (since < 1000 / m_fps && diff <= 499 && m_playState == kPlaying)
            return;  // the frame waits for its interval
    }
    int32_t ts = 0;
    {
        MutexLock lock(m_queueLock);
        // The queue is checked again because its lock was released after the sizes were read.
        if (m_queue.empty())
            return;
        ts = m_queue.back().second;
        m_queue.pop_back();
    }
    if (m_playState != kPlaying) {
        // When play resumes after a stall, the time from the stall start to now is added to the
        // stall time.
        if (m_stuckStartTick != 0) {
            m_stuckTime += static_cast<int32_t>(t - m_stuckStartTick);
            m_stuckStartTick = 0;
        }
        m_playState = kPlaying;
        m_playStartTick = t;
    }
    if (m_firstPlayDone) {
        UpdataFps(ts);
    } else {
        m_firstPlayDone = true;
        m_firstPlayTick = t;
    }
    m_lastPlayedTs = ts;
    m_lastPlayTick = t;
}

void CJitterBufferThread::UpdataFps(int timestamp) {
    // The first five calls each add one sample of 1000/d, skipping gaps of zero or less. The sixth
    // call averages them and does not sample its own frame. With 40 ms gaps: 5 × 25 / 5 = 25.
    if (m_fpsSamples < 5) {
        const int32_t d = tsDiff(timestamp, m_lastPlayedTs);
        if (d > 0) {
            ++m_fpsSamples;
            m_fpsSum += static_cast<uint32_t>(1000 / d);
        }
        return;
    }
    uint32_t fps = m_fpsSum / m_fpsSamples;
    if (fps > 100)
        fps = 100;
    if (fps < 5)
        fps = 5;
    m_fps = fps;
    m_fpsSum = 0;
    m_fpsSamples = 0;
}

void CJitterBufferThread::StopPlay() {
    const uint32_t t = now();
    MutexLock play(m_playLock);
    stopPlayLocked(t);
}

void CJitterBufferThread::stopPlayLocked(uint32_t t) {
    m_stopped = true;
    // A stall start that is still set with no play start running is a stall in progress at the
    // stop; its count is taken back and its time is not added.
    if (m_stuckStartTick != 0) {
        if (m_playStartTick != 0)
            m_stuckTime += static_cast<int32_t>(t - m_stuckStartTick);
        else
            --m_stuckCount;  // a stall still in progress is not counted
        m_stuckStartTick = 0;
    }
    if (m_playStartTick != 0) {
        m_playTime += static_cast<int32_t>(t - m_playStartTick);
        m_playStartTick = 0;
    }
}

void CJitterBufferThread::GetTestInfo(VideoTestResult& result, unsigned referenceTick) {
    MutexLock play(m_playLock);
    // The play lock is taken before the queue lock, matching the order TryPlay follows.
    MutexLock queue(m_queueLock);
    // Only a kVideoPlayed result is replaced, when frames arrived but none was shown; any other
    // code already set is kept.
    if (m_firstFrameTick != 0 && m_firstPlayTick == 0 && result.nResult == kVideoPlayed)
        result.nResult = kVideoNeverShown;
    if (!m_queue.empty()) {
        const int32_t newest = m_queue.front().second;
        // After the first frame is shown, the rest is measured from the last shown frame; before
        // that, from the oldest queued one. Ten frames 0–360 with none shown give 360.
        result.nRestDuration = m_firstPlayDone ? tsDiff(newest, m_lastPlayedTs)
                                               : tsDiff(newest, m_queue.back().second);
    }
    if (m_firstFrameTick != 0)
        result.nFirstFrameDelay = static_cast<int32_t>(m_firstFrameTick - referenceTick);
    result.nPlayDuration = static_cast<uint32_t>(m_playTime);
    result.nStuckDuration = static_cast<uint32_t>(m_stuckTime);
    result.nStuckCnt = static_cast<uint32_t>(m_stuckCount);
    result.dwDtsAbnormalCnt = static_cast<uint32_t>(m_dtsAbnormalCount);
    result.dwFrameLeapCnt = static_cast<uint32_t>(m_frameLeapCount);
    if (m_firstPlayTick != 0)
        result.nFirstPlayDelay = static_cast<int32_t>(m_firstPlayTick - referenceTick);
}

bool CJitterBufferThread::IsFirstPlay() {
    MutexLock play(m_playLock);
    return m_firstPlayDone;
}

bool CJitterBufferThread::IsThreadRunning() {
    MutexLock play(m_playLock);
    return m_stopped;
}

uint32_t CJitterBufferThread::fps() {
    MutexLock play(m_playLock);
    return m_fps;
}

size_t CJitterBufferThread::queued() {
    MutexLock lock(m_queueLock);
    return m_queue.size();
}

}  // namespace zel_ru2d
