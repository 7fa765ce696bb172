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
// state, ticks and counters by m_playLock. The test is called with neither
// held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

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

    void SetJitterBufAndStuckThreshold(unsigned jitterBufMs, unsigned stuckMs, unsigned maxDurationMs,
                                       unsigned frameLeapMs);
    void AddVideoBuf(int frameKind, int timestamp);
    void AddAudioBuf(char* data, unsigned short length) {}
    // One player tick.
    void TryPlay();
    void StopPlay();
    void GetTestInfo(VideoTestResult& result, unsigned referenceTick);
    // True when the newest queued frame lies more than 3000 ms after the oldest.
    bool CheckBuffer();
    void UpdataFps(int timestamp);
    bool IsFirstPlay();
    // Answers the stopped flag, as callers have always read it.
    bool IsThreadRunning();

    // For tests.
    uint32_t fps();
    size_t queued();

protected:
    void onThreadRun(unsigned int nowMs) override { TryPlay(); }

private:
    static constexpr int kPlaying = 2;
    static constexpr int kNotPlaying = 1;

    uint32_t now() const;
    void stopPlayLocked(uint32_t now);

    IZRJitterBufferNotify* m_test;  // not owned
    Clock m_clock;

    std::mutex m_queueLock;
    // Guarded by m_queueLock:
    std::deque<std::pair<int, int>> m_queue;  // (kind, timestamp), newest at the front
    bool m_firstFrameSeen = false;
    uint32_t m_firstFrameTs = 0;
    uint32_t m_firstFrameTick = 0;
    bool m_secondTsSeen = false;

    std::mutex m_playLock;
    // Guarded by m_playLock:
    uint32_t m_fps = 20;
    uint32_t m_fpsSum = 0;
    uint32_t m_fpsSamples = 0;
    bool m_firstPlayDone = false;
    int32_t m_lastPlayedTs = 0;
    uint32_t m_lastPlayTick = 0;
    int32_t m_playState = kNotPlaying;
    float m_stuckThreshold = 500;
    float m_jitterBuffer = 500;
    int32_t m_stuckCount = 0;
    int32_t m_stuckTime = 0;
    uint32_t m_stuckStartTick = 0;
    uint32_t m_firstPlayTick = 0;
    int32_t m_playTime = 0;
    uint32_t m_playStartTick = 0;
    int32_t m_dtsAbnormalCount = 0;
    int32_t m_frameLeapCount = 0;
    int32_t m_frameLeapThreshold = 0;
    uint32_t m_playLimit = 0;
    bool m_stopped = false;
};

}  // namespace zel_ru2d
