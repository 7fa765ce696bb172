#pragma once
// The records of the live playback test: its parameters (one item of a
// "live" probe task), its result, the result codes, and the interfaces
// through which its workers report to it (receive thread -> test, player ->
// test, download -> test).

#include <cstdint>
#include <string>
#include <vector>

namespace zel_ru2d {

// Result codes ("nResult") and the texts recorded beside them.
enum VideoTestCode : uint32_t {
    kVideoPlayed = 0,
    kVideoClockBack = 2,
    kVideoIllegalParam = 5,
    kVideoNeverShown = 6,
    kVideoNotFlv = 8,
    kVideoFirstNotKey = 9,
    kVideoProtocolNotSupported = 10,
    kVideoTimeout = 18,
};
extern const char* const kTextClockBack;           // "ReportResult_CLIENT_TIMER_ABNORMAL"
extern const char* const kTextIllegalParam;        // "ReportResult_ILLEGAL_PARAM"
extern const char* const kTextPlayFailed;          // "ReportResult_PLAY_FAILED"
extern const char* const kTextPlayFailedNotI;      // "ReportResult_PLAY_FAILED_NOT_I"
extern const char* const kTextProtocolNotSupport;  // "ReportResult_PROTOCOL_NOT_SUPPORT"
extern const char* const kTextTimeout;             // "ReportResult_TIMEOUT"

struct ReqHeader {
    std::string name;
    std::string value;
    bool enabled = false;
};

// Parameters of one test. Members the test never reads are kept so that the
// record has the shape the task runner fills.
struct MsgVideoParam {
    static constexpr uint32_t kMaxTimeoutMs = 1800000;
    static constexpr uint32_t kProtocolHttpFlv = 1;

    MsgVideoParam() { Reset(); }
    void Reset();
    // A test runs only with a URL, protocol 1 and a time-out of at most 30 min.
    bool IsValid() const;
    // Three lines to standard output: URL, protocol, receive cap.
    void show() const;

    std::string strUrl;
    uint32_t boce_id;
    std::string host;  // address the transfer pins the URL's host name to
    uint32_t eProtocol;
    uint32_t dwTimeout;         // ms; 0: no limit of the item's own
    uint32_t dwMaxDuration;     // ms of play after the first frame shown; 0: none
    uint32_t dwMaxRecvLen;      // bytes; 0: no cap
    uint32_t dwJitterbufSize;   // ms of stream buffered before the first frame
    uint32_t dwStuckThreshold;  // ms of an empty player that count a stall
    uint32_t dwAftercallThreshold;
    uint32_t dwFrameLeapThreshold;  // ms; 0 disables the count
    // Carried, never filled or read by the test.
    uint32_t unusedU0;
    std::string unusedText0;
    int32_t unusedI0;
    uint32_t unusedU5[5];
    int32_t retryLimit;  // read only by NeedRetry
    uint32_t unusedU4[4];
    std::vector<ReqHeader> headers;
    std::string unusedText1;
};

// The result of one test.
struct VideoTestResult {
    VideoTestResult() { Reset(); }
    void Reset();

    uint32_t boce_id;
    uint32_t nResult;
    std::string strResult;  // text recorded with the code; not reported
    uint32_t nRedirectCnt;
    int32_t nRedirectTime;
    std::string strLasturl;
    std::string nLocaldns;
    std::string nServerip;
    std::string nDomain;
    std::string nHttpType;
    uint32_t nDnsTime;
    uint32_t nTcpconnTime;
    uint32_t nHandShakeTime;
    uint32_t nPretransferTime;
    uint32_t nFirstDelay;
    uint32_t nHttpCode;
    uint32_t nDownloadTime;
    uint32_t nPkgSize;
    int32_t nFirstFrameDelay;
    uint32_t nPlayDuration;
    uint32_t nStuckDuration;
    uint32_t nStuckCnt;
    int32_t nFirstPlayDelay;
    int32_t nRestDuration;
    uint32_t nStartConnectTime;
    uint32_t dwDtsAbnormalCnt;
    uint32_t dwFrameLeapCnt;
    uint32_t dwSucessNum;
};

// Unused by the system; kept as the record the stream code declares.
struct FlvPacket {
    bool flag = false;
    uint32_t values[3] = {0, 0, 0};
    uint64_t position = 0;
};

// Receive thread -> test. Frame kind 0 is a key frame, 1 any other frame;
// timestamps are the FLV tag timestamps in ms. Called on the receive thread
// (not under the receive buffer's lock): implementations take only their own
// locks.
class IZRStreamDataNotify {
public:
    virtual void AddVideoBuf(int frameKind, int timestamp) {}
    virtual void AddAudioBuf(char* data, unsigned short length) {}
    virtual void RTMPStop() {}

protected:
    ~IZRStreamDataNotify() = default;
};

// Player -> test.
class IZRJitterBufferNotify {
public:
    virtual void StopTest(int code, std::string message) {}
    virtual void PauseTest() {}

protected:
    ~IZRJitterBufferNotify() = default;
};

// Download -> test, for every received chunk; false aborts the transfer.
class ChttpDownloadNotify {
public:
    virtual bool OnRecvData(void* data, int length) { return true; }

protected:
    ~ChttpDownloadNotify() = default;
};

// The unsigned big-endian value of `count` bytes (1 to 4) at `data`, as a
// signed 32-bit number; 0 when count is 0 or less. The caller guarantees the
// bytes are there. Inline: every tag header and NAL length goes through it.
// Spelled out per count so that a constant count compiles to plain loads.
inline int getIntFromBuffer(const char* data, int count) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    switch (count) {
        case 1:
            return p[0];
        case 2:
            return p[0] << 8 | p[1];
        case 3:
            return p[0] << 16 | p[1] << 8 | p[2];
        default:
            if (count <= 0)
                return 0;
            return static_cast<int>(static_cast<uint32_t>(p[0]) << 24 |
                                    static_cast<uint32_t>(p[1]) << 16 |
                                    static_cast<uint32_t>(p[2]) << 8 | p[3]);
    }
}

}  // namespace zel_ru2d
