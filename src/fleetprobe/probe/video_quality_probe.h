#pragma once
// The live playback test: one test per item of a "live" probe task. A test
// downloads the stream (the download reports each chunk to OnRecvData), cuts
// it into FLV tags on the receive thread, plays the frames on the player
// thread, and ends by the play limit, a failure code or its time-out; then
// the download's figures and the player's counts make up its result.
//
// clive_parse and live_parse run on the calling (probe) thread; the worker
// threads exist only while live_parse runs. Shared flags are atomic, the
// result changes under m_resultLock, the player and the download are
// published atomically (a worker sees none or a whole object), and the
// receive thread is used and withdrawn under m_recvLock. No lock of the test
// is held while a worker is called, except that a chunk is appended to the
// receive thread's buffer under m_recvLock (no call back comes from there).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "fleetprobe/probe/flv_stream_recv_thread.h"
#include "fleetprobe/probe/jitter_buffer_thread.h"
#include "fleetprobe/probe/video_test_types.h"

namespace zel_ru2d {

// The stream download a test drives: one transfer on a thread of its own
// that hands every chunk to the test's ChttpDownloadNotify. pauseDownload is
// called from the player and probe threads, the rest from the probe thread.
class ILiveDownload {
public:
    virtual ~ILiveDownload() = default;
    virtual void setparams(MsgVideoParam* param) = 0;
    virtual void startThread() = 0;
    // Raises the stop request; the transfer aborts at its next delivery.
    virtual void stopDownload() = 0;
    virtual void pauseDownload(bool pause) = 0;
    // Resumes the transfer, waits until it has ended, copies its figures.
    virtual void ParseResinfo(VideoTestResult* result) = 0;
};

// What a test is built with besides its parameters.
struct LiveTestEnv {
    // Makes the download with the given sink; without it a test has no
    // download of its own and is fed through OnRecvData by its caller.
    std::function<std::unique_ptr<ILiveDownload>(ChttpDownloadNotify*)> makeDownload;
    // An item without a time-out of its own (dwTimeout 0) still ends after
    // this long in the poll loop, with code 18: its play limit may be 0 too,
    // or no frame may ever be shown. The longest time-out an item may ask for.
    uint32_t openEndedLimitMs = MsgVideoParam::kMaxTimeoutMs;
    // The process's stop request, or none: a test under way ends at once
    // when it is raised (its result is then not worth reporting).
    const std::atomic<bool>* stop = nullptr;
};

class CVideoQualityTest final : public IZRStreamDataNotify,
                                public IZRJitterBufferNotify,
                                public ChttpDownloadNotify {
public:
    explicit CVideoQualityTest(const MsgVideoParam& param, LiveTestEnv env = LiveTestEnv());
    ~CVideoQualityTest();

    CVideoQualityTest(const CVideoQualityTest&) = delete;
    CVideoQualityTest& operator=(const CVideoQualityTest&) = delete;

    // Runs the whole test; returns 1 when it is over.
    int live_parse();
    VideoTestResult get_res() const EXCLUDES(m_resultLock);

    // Worker notifications.
    void AddVideoBuf(int frameKind, int timestamp) override;
    void AddAudioBuf(char* data, unsigned short length) override;
    void RTMPStop() override {}
    void StopTest(int code, std::string message) override;
    void PauseTest() override;
    bool OnRecvData(void* data, int length) override EXCLUDES(m_recvLock);

    // Never called by the probe code; kept with its rule.
    bool NeedRetry() const EXCLUDES(m_resultLock);
    // For tests: true while the test runs its workers.
    bool running() const { return m_running.load(); }
    bool ended() const { return m_ended.load(); }
    // For tests: the receive thread exists (chunks delivered before are lost).
    bool receiving() const EXCLUDES(m_recvLock) {
        MutexLock lock(m_recvLock);
        return m_recv != nullptr;
    }

private:
    int StartTest();
    void StartTest_Internal();
    int check();
    void StopTestAndSendResult() EXCLUDES(m_resultLock);
    void ResetInfo() EXCLUDES(m_resultLock);
    void StartHttp();
    void StopHttp();
    void StopHttpInstance();
    void StartJitterBufferThread(unsigned jitterBufMs,
                                 unsigned stuckThresholdMs,
                                 unsigned maxDurationMs,
                                 unsigned frameLeapMs);
    void StopJitterBufferThread();
    void StartStreamRecv(int protocol) EXCLUDES(m_recvLock);
    void StopStreamRecv() EXCLUDES(m_recvLock);
    void set_failed(bool ended, int code, const std::string& message) EXCLUDES(m_resultLock);

    const LiveTestEnv m_env;
    const MsgVideoParam m_param;

    mutable Mutex m_resultLock;
    VideoTestResult m_result GUARDED_BY(m_resultLock);

    uint32_t m_startTick = 0;
    uint32_t m_referenceTick = 0;
    std::atomic<bool> m_bGetFirstData{false};
    std::atomic<bool> m_firstFrameSeen{false};
    int32_t m_retryCount = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_ended{false};
    std::atomic<uint32_t> m_recvBytes{0};
    // The first bytes of the stream, until three have arrived (download thread).
    char m_firstBytes[3] = {0, 0, 0};
    int m_firstBytesHave = 0;

    // Owned. OnRecvData holds m_recvLock while it uses the receive thread, so
    // that stopping it never races a delivery.
    mutable Mutex m_recvLock;
    CZRFlvStreamRecvThread* m_recv GUARDED_BY(m_recvLock) = nullptr;
    // Owned; published atomically.
    std::atomic<CJitterBufferThread*> m_player{nullptr};
    std::atomic<ILiveDownload*> m_download{nullptr};
};

// Runs one test per item, in order, on the calling thread, and appends one
// result per item to `results`.
void clive_parse(std::vector<MsgVideoParam> items,
                 std::vector<VideoTestResult>* results,
                 const LiveTestEnv& env = LiveTestEnv());

}  // namespace zel_ru2d
