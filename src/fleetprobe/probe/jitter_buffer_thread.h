#pragma once
// The live test's player: holds back the first frame until the configured
// stream time is queued, then shows one frame per interval of an estimated
// frame rate, counts stalls (an empty player for longer than a threshold
// while playing), timestamps that go back or leap, ends the test after its
// play limit, and reports delays, times and counts into the result. Every
// tick it also tells the test whether more than 3 s of stream are queued, so
// that the download pauses meanwhile.
//
// Threads: AddVideoBuf on the receive thread; TryPlay on the player thread
// (every 10 ms); StopPlay and GetTestInfo on the probe thread at the end. The
// frame queue and the first-frame facts are guarded by m_queueLock; the play
// state, ticks and counters by m_playLock, taken before m_queueLock when both
// are held. The test and the clock are called with neither held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/xthread.h"
#include "fleetprobe/probe/video_test_types.h"

namespace zel_ru2d {

class CJitterBufferThread : public zelTrans::XThread {
public:
    using Clock = std::function<uint32_t()>;
    static constexpr int kFlowControlMs = 3000;

    // `clock` gives the millisecond tick (the system tick when empty); tests
    // pass their own to drive TryPlay tick by tick.
    explicit CJitterBufferThread(IZRJitterBufferNotify* test, Clock clock = Clock());
    ~CJitterBufferThread() override;

    void SetJitterBufAndStuckThreshold(unsigned jitterBufMs,
                                       unsigned stuckMs,
                                       unsigned maxDurationMs,
                                       unsigned frameLeapMs) EXCLUDES(m_playLock);
    void AddVideoBuf(int frameKind, int timestamp) EXCLUDES(m_queueLock);
    void AddAudioBuf(char* data, unsigned short length) {}
    // One player tick.
    void TryPlay() EXCLUDES(m_playLock, m_queueLock);
    void StopPlay() EXCLUDES(m_playLock);
    void GetTestInfo(VideoTestResult& result, unsigned referenceTick)
        EXCLUDES(m_playLock, m_queueLock);
    // True when the newest queued frame lies more than 3000 ms after the oldest.
    bool CheckBuffer() EXCLUDES(m_queueLock);
    // Part of a tick (TryPlay): a frame shown at `timestamp`.
    void UpdataFps(int timestamp) REQUIRES(m_playLock);
    bool IsFirstPlay() EXCLUDES(m_playLock);
    // Answers the stopped flag, as callers have always read it.
    bool IsThreadRunning() EXCLUDES(m_playLock);

    // For tests.
    uint32_t fps() EXCLUDES(m_playLock);
    size_t queued() EXCLUDES(m_queueLock);

protected:
    void onThreadRun(unsigned int nowMs) override { TryPlay(); }

private:
    static constexpr int kPlaying = 2;
    static constexpr int kNotPlaying = 1;

    uint32_t now() const;
    void stopPlayLocked(uint32_t now) REQUIRES(m_playLock);

    IZRJitterBufferNotify* m_test;  // not owned
    Clock m_clock;

    Mutex m_playLock ACQUIRED_BEFORE(m_queueLock);
    uint32_t m_fps GUARDED_BY(m_playLock) = 20;
    uint32_t m_fpsSum GUARDED_BY(m_playLock) = 0;
    uint32_t m_fpsSamples GUARDED_BY(m_playLock) = 0;
    bool m_firstPlayDone GUARDED_BY(m_playLock) = false;
    int32_t m_lastPlayedTs GUARDED_BY(m_playLock) = 0;
    uint32_t m_lastPlayTick GUARDED_BY(m_playLock) = 0;
    int32_t m_playState GUARDED_BY(m_playLock) = kNotPlaying;
    float m_stuckThreshold GUARDED_BY(m_playLock) = 500;
    float m_jitterBuffer GUARDED_BY(m_playLock) = 500;
    int32_t m_stuckCount GUARDED_BY(m_playLock) = 0;
    int32_t m_stuckTime GUARDED_BY(m_playLock) = 0;
    uint32_t m_stuckStartTick GUARDED_BY(m_playLock) = 0;
    uint32_t m_firstPlayTick GUARDED_BY(m_playLock) = 0;
    int32_t m_playTime GUARDED_BY(m_playLock) = 0;
    uint32_t m_playStartTick GUARDED_BY(m_playLock) = 0;
    int32_t m_dtsAbnormalCount GUARDED_BY(m_playLock) = 0;
    int32_t m_frameLeapCount GUARDED_BY(m_playLock) = 0;
    int32_t m_frameLeapThreshold GUARDED_BY(m_playLock) = 0;
    uint32_t m_playLimit GUARDED_BY(m_playLock) = 0;
    bool m_stopped GUARDED_BY(m_playLock) = false;

    Mutex m_queueLock;
    // (kind, timestamp), newest at the front
    std::deque<std::pair<int, int>> m_queue GUARDED_BY(m_queueLock);
    bool m_firstFrameSeen GUARDED_BY(m_queueLock) = false;
    uint32_t m_firstFrameTs GUARDED_BY(m_queueLock) = 0;
    uint32_t m_firstFrameTick GUARDED_BY(m_queueLock) = 0;
    bool m_secondTsSeen GUARDED_BY(m_queueLock) = false;
};

}  // namespace zel_ru2d
