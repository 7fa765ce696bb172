/*
 * Runs one live playback test per parameter set. live_parse checks the parameters, starts the
 * download, player and receive workers, and polls in check() until the test ends.
 * StopTestAndSendResult then merges the download's figures and the player's counts into m_result.
 * While the test runs, the download thread calls OnRecvData, the receive thread calls AddVideoBuf
 * and AddAudioBuf, and the player calls PauseTest and StopTest. Any of these may end the test
 * through set_failed, which sets m_ended; later codes overwrite earlier ones. The download object
 * is made once and deleted only in the destructor, so late calls into it from the player stay
 * valid.
 */
#include "fleetprobe/probe/video_quality_probe.h"

#include <unistd.h>

#include <cstring>

#include "base/utils.h"
#include "fleetprobe/probe/probe_log.h"

namespace zel_ru2d {

CVideoQualityTest::CVideoQualityTest(const MsgVideoParam& param, LiveTestEnv env)
    : m_env(std::move(env)), m_param(param) {}

CVideoQualityTest::~CVideoQualityTest() {
    // Normally stopped by live_parse already; a test abandoned half-way is
    // wound down in the order that keeps every worker's callee alive.
    StopHttp();
    StopStreamRecv();
    StopJitterBufferThread();
    StopHttpInstance();
}

VideoTestResult CVideoQualityTest::get_res() const {
    MutexLock lock(m_resultLock);
    return m_result;
}

// Clears per-run state so that a second live_parse on the same object starts without an earlier
// first-bytes check, first-frame check or byte count.
void CVideoQualityTest::ResetInfo() {
    {
        MutexLock lock(m_resultLock);
        m_result.Reset();
    }
    m_startTick = 0;
    m_referenceTick = 0;
    m_bGetFirstData.store(false);
    m_firstFrameSeen.store(false);
    m_firstBytesHave = 0;
    m_recvBytes.store(0);
}

// Sets the ended flag and the code together under m_resultLock, so a reader never sees the flag
// without its code. Any worker may call this; the last call wins.
void CVideoQualityTest::set_failed(bool ended, int code, const std::string& message) {
    MutexLock lock(m_resultLock);
    m_ended.store(ended);
    m_result.nResult = static_cast<uint32_t>(code);
    m_result.strResult = message;
}

// Always returns 1, and always goes through StopTestAndSendResult, which stamps boce_id and
// nPkgSize even on invalid parameters. Invalid items with eProtocol 5 or 9 get the not-supported
// code; any other invalid item (0 to 4) gets the illegal-parameter code.
int CVideoQualityTest::live_parse() {
    ResetInfo();
    if (m_param.IsValid()) {
        PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "live_parse StartTest start ");
        StartTest();
    } else {
        {
            MutexLock lock(m_resultLock);
            m_result.Reset();
        }
        if (m_param.eProtocol > 4) {
            PROBE_LOG(TRANS_LOG_ERROR, "[boce]", "live_parse ERROR %s ", kTextProtocolNotSupport);
            set_failed(true, kVideoProtocolNotSupported, kTextProtocolNotSupport);
        } else {
            PROBE_LOG(TRANS_LOG_ERROR, "[boce]", "live_parse ERROR %s ", kTextIllegalParam);
            set_failed(true, kVideoIllegalParam, kTextIllegalParam);
        }
    }
    StopTestAndSendResult();
    return 1;
}

int CVideoQualityTest::StartTest() {
    m_retryCount = 0;
    StartTest_Internal();
    return check();
}

// Starts the download first and the receive thread last. Until StartStreamRecv has run, OnRecvData
// finds no receive thread and delivered chunks are counted but not parsed.
void CVideoQualityTest::StartTest_Internal() {
    {
        MutexLock lock(m_resultLock);
        m_result.Reset();
    }
    m_startTick = Utils::getTickCount();
    m_running.store(true);
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "Http Start........ ");
    StartHttp();
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "itterBufferThread Start........ ");
    StartJitterBufferThread(m_param.dwJitterbufSize, m_param.dwStuckThreshold,
                            m_param.dwMaxDuration, m_param.dwFrameLeapThreshold);
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "StreamRecv Start........ ");
    StartStreamRecv(1);
    m_referenceTick = m_startTick;
    MutexLock lock(m_resultLock);
    m_result.strLasturl = m_param.strUrl;
}

// Polls every millisecond. The limit is the item's dwTimeout, else the environment's open-ended
// limit, and 0 means none. Unsigned subtraction keeps now - t0 right across a tick wrap. A raised
// stop request returns without setting any code.
int CVideoQualityTest::check() {
    const uint32_t t0 = Utils::getTickCount();
    const uint32_t limit = m_param.dwTimeout != 0 ? m_param.dwTimeout : m_env.openEndedLimitMs;
    for (;;) {
        usleep(1000);
        const uint32_t now = Utils::getTickCount();
        if (limit != 0 && now - t0 >= limit) {
            set_failed(true, kVideoTimeout, kTextTimeout);
            return 1;
        }
        if (m_ended.load() || !m_running.load())
            return 1;
        if (m_env.stop != nullptr && m_env.stop->load())
            return 1;
    }
}

void CVideoQualityTest::StopTestAndSendResult() {
    {
        MutexLock lock(m_resultLock);
        m_result.boce_id = m_param.boce_id;
        m_result.nPkgSize = m_recvBytes.load();
    }
    // ParseResinfo can wait for the transfer to end because OnRecvData refuses every chunk once
    // m_ended is set, which makes the transfer abort.
    if (m_param.eProtocol == 1 || m_param.eProtocol == 5) {
        if (ILiveDownload* download = m_download.load()) {
            PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "HttpClient ParseResinfo........ ");
            VideoTestResult figures = get_res();
            download->ParseResinfo(&figures);
            MutexLock lock(m_resultLock);
            // The download's figures; code and text stay the test's.
            figures.nResult = m_result.nResult;
            figures.strResult = m_result.strResult;
            m_result = figures;
            // Moves the reference back by the redirect time, so the player's delays include
            // redirects. For example, a start of 10000 and nRedirectTime 7 give 9993.
            m_referenceTick = m_startTick - static_cast<uint32_t>(m_result.nRedirectTime);
        }
        PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "HttpClient stop........ ");
        StopHttp();
        PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "StreamRecv Stop........ ");
        StopStreamRecv();
        if (CJitterBufferThread* player = m_player.load()) {
            PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "JitterBuffer StopPlay........ ");
            player->StopPlay();
            // Joined before it is read, so that a StopTest already on its way
            // lands before the code is judged.
            player->stopThread();
            // The player's counts are read without the test's lock; a code
            // set meanwhile (no worker is left to set one) would stay.
            const VideoTestResult before = get_res();
            VideoTestResult info = before;
            player->GetTestInfo(info, m_referenceTick);
            MutexLock lock(m_resultLock);
            // A code that changed while the counts were read would be lost by copying info, so it
            // is carried over into info.
            if (m_result.nResult != before.nResult || m_result.strResult != before.strResult) {
                info.nResult = m_result.nResult;
                info.strResult = m_result.strResult;
            }
            m_result = info;
        }
        PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "JitterBuffer Stop........ ");
        StopJitterBufferThread();
    }
    m_running.store(false);
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "StopTestAndSendResult end........ ");
}

// Makes the download only once per object; later starts reuse it. m_param is const, so setparams
// gets a copy.
void CVideoQualityTest::StartHttp() {
    StopHttp();
    if (m_download.load() == nullptr && m_env.makeDownload) {
        std::unique_ptr<ILiveDownload> download = m_env.makeDownload(this);
        m_download.store(download.release());
    }
    if (ILiveDownload* download = m_download.load()) {
        MsgVideoParam param = m_param;
        download->setparams(&param);
        download->startThread();
    }
}

// Only raises the stop request. The object stays alive until StopHttpInstance, because the player
// may still call pauseDownload.
void CVideoQualityTest::StopHttp() {
    if (ILiveDownload* download = m_download.load())
        download->stopDownload();
}

void CVideoQualityTest::StopHttpInstance() {
    delete m_download.exchange(nullptr);
}

// Configures the player before publishing it, and publishes it before its thread starts, so
// AddVideoBuf can reach it as soon as frames arrive.
void CVideoQualityTest::StartJitterBufferThread(unsigned jitterBufMs,
                                                unsigned stuckThresholdMs,
                                                unsigned maxDurationMs,
                                                unsigned frameLeapMs) {
    StopJitterBufferThread();
    auto* player = new CJitterBufferThread(this);
    player->SetJitterBufAndStuckThreshold(jitterBufMs, stuckThresholdMs, maxDurationMs,
                                          frameLeapMs);
    m_player.store(player);
    player->startThread();
}

// Joins the thread before unpublishing and deleting the player.
void CVideoQualityTest::StopJitterBufferThread() {
    CJitterBufferThread* player = m_player.load();
    if (player == nullptr)
        return;
    player->stopThread();
    m_player.store(nullptr);
    delete player;
}

// Protocol 5 gets no receive thread. live_parse always passes 1.
void CVideoQualityTest::StartStreamRecv(int protocol) {
    StopStreamRecv();
    if (protocol == 5)
        return;
    auto* recv = new CZRFlvStreamRecvThread(this);
    {
        MutexLock lock(m_recvLock);
        m_recv = recv;
    }
    recv->startThread();
}

// Swaps the pointer out under the lock, then joins and deletes outside it. A delivery either
// finishes before the swap or later finds null and drops its chunk.
void CVideoQualityTest::StopStreamRecv() {
    CZRFlvStreamRecvThread* recv = nullptr;
    {
        MutexLock lock(m_recvLock);
        recv = m_recv;
        m_recv = nullptr;
    }
    if (recv == nullptr)
        return;
    recv->stopThread();
    delete recv;
}

// Returning false refuses the chunk, and the download aborts. A null or empty chunk is accepted
// and ignored.
bool CVideoQualityTest::OnRecvData(void* data, int length) {
    if (m_ended.load())
        return false;
    if (data == nullptr || length <= 0)
        return true;
    const char* bytes = static_cast<const char*>(data);
    if (!m_bGetFirstData.load()) {
        // The "FLV" check needs three bytes; shorter first chunks are kept
        // until they have arrived.
        int i = 0;
        // For example, "F" and then "LX" fill the three bytes as "FLX", which fails with the
        // not-FLV code. "FL" and then "V.." pass the check.
        while (m_firstBytesHave < 3 && i < length)
            m_firstBytes[m_firstBytesHave++] = bytes[i++];
        if (m_firstBytesHave == 3) {
            m_bGetFirstData.store(true);
            // A stream that fails this check is refused before its bytes are counted.
            if (std::memcmp(m_firstBytes, "FLV", 3) != 0) {
                PROBE_LOG(TRANS_LOG_ERROR, "[boce]", "m_bGetFirstData  ERROR %s ", kTextPlayFailed);
                set_failed(true, kVideoNotFlv, kTextPlayFailed);
                return false;
            }
        }
    }
    {
        MutexLock lock(m_recvLock);
        if (m_recv != nullptr)
            m_recv->writeData(static_cast<char*>(data), length);
    }
    // Counts each chunk after it has been written to the receiver, including the chunk that
    // crosses the cap. With a cap of 30000 and chunks of 1000, the 31st chunk makes 31000, which
    // stops the download, while the test itself plays on.
    const uint32_t total =
        m_recvBytes.fetch_add(static_cast<uint32_t>(length)) + static_cast<uint32_t>(length);
    if (m_param.dwMaxRecvLen != 0 && total > m_param.dwMaxRecvLen) {
        PROBE_LOG(TRANS_LOG_ERROR, "[boce]", "get MaxRecv Len  %d ", static_cast<int>(total));
        StopHttp();
        return false;
    }
    return true;
}

void CVideoQualityTest::AddVideoBuf(int frameKind, int timestamp) {
    // Only the first frame is checked, and it is still handed to the player.
    if (!m_firstFrameSeen.load() && frameKind != 0) {
        PROBE_LOG(TRANS_LOG_ERROR, "[boce]", "ReportResult_PLAY_FAILED_NOT_I ");
        set_failed(true, kVideoFirstNotKey, kTextPlayFailedNotI);
    }
    m_firstFrameSeen.store(true);
    if (CJitterBufferThread* player = m_player.load())
        player->AddVideoBuf(frameKind, timestamp);
}

void CVideoQualityTest::AddAudioBuf(char* data, unsigned short length) {
    if (CJitterBufferThread* player = m_player.load())
        player->AddAudioBuf(data, length);
}

void CVideoQualityTest::StopTest(int code, std::string message) {
    set_failed(true, code, message);
}

void CVideoQualityTest::PauseTest() {
    CJitterBufferThread* player = m_player.load();
    if (player == nullptr)
        return;
    // Pauses the download exactly when the player reports its buffer full, and resumes it
    // otherwise.
    const bool full = player->CheckBuffer();
    if (ILiveDownload* download = m_download.load())
        download->pauseDownload(full);
}

bool CVideoQualityTest::NeedRetry() const {
    MutexLock lock(m_resultLock);
    // The listed codes are never retried. Any other code is retried while m_retryCount is below
    // retryLimit.
    switch (m_result.nResult) {
        case 0:
        case 1:
        case 3:
        case 5:
        case 10:
        case 13:
        case 14:
        case 18:
        case 20:
        case 21:
            return false;
        default:
            return m_retryCount < m_param.retryLimit;
    }
}

// Each test is destroyed before the next one starts, so its workers never overlap with another
// test's. Results are appended, not replaced.
void clive_parse(std::vector<MsgVideoParam> items,
                 std::vector<VideoTestResult>* results,
                 const LiveTestEnv& env) {
    for (const MsgVideoParam& item : items) {
        item.show();
        std::unique_ptr<CVideoQualityTest> test(new CVideoQualityTest(item, env));
        test->live_parse();
        if (results != nullptr)
            results->push_back(test->get_res());
    }
}

}  // namespace zel_ru2d
