/*
 * Fills the live playback test's parameter and result records with their starting values, checks
 * whether a parameter record may run, and defines the texts recorded beside the result codes. Both
 * constructors call Reset, so calling it again returns a reused record to the same state.
 */
#include "fleetprobe/probe/video_test_types.h"

#include <cstdio>

namespace zel_ru2d {

const char* const kTextClockBack = "ReportResult_CLIENT_TIMER_ABNORMAL";
const char* const kTextIllegalParam = "ReportResult_ILLEGAL_PARAM";
const char* const kTextPlayFailed = "ReportResult_PLAY_FAILED";
const char* const kTextPlayFailedNotI = "ReportResult_PLAY_FAILED_NOT_I";
const char* const kTextProtocolNotSupport = "ReportResult_PROTOCOL_NOT_SUPPORT";
const char* const kTextTimeout = "ReportResult_TIMEOUT";

void MsgVideoParam::Reset() {
    strUrl.clear();
    boce_id = 0;
    host.clear();
    eProtocol = 0;
    dwTimeout = 0;
    // These two defaults are not zero: 30000 ms of play after the first frame shown, and a receive
    // cap of 20971520 bytes.
    dwMaxDuration = 30000;
    dwMaxRecvLen = 20971520;
    dwJitterbufSize = 0;
    dwStuckThreshold = 0;
    dwAftercallThreshold = 0;
    dwFrameLeapThreshold = 0;
    unusedU0 = 0;
    unusedText0.clear();
    unusedI0 = 1;
    const uint32_t five[5] = {0, 0, 0, 40, 2000};
    for (int i = 0; i < 5; ++i)
        unusedU5[i] = five[i];
    retryLimit = 0;
    const uint32_t four[4] = {0, 5000, 0, 0};
    for (int i = 0; i < 4; ++i)
        unusedU4[i] = four[i];
    headers.clear();
    unusedText1.clear();
}

bool MsgVideoParam::IsValid() const {
    // All three conditions must hold. A URL with protocol 1 and dwTimeout 1800000 passes, and so
    // does dwTimeout 0. dwTimeout 1800001 or protocol 2 fails.
    return !strUrl.empty() && eProtocol == kProtocolHttpFlv && dwTimeout <= kMaxTimeoutMs;
}

void MsgVideoParam::show() const {
    std::printf("strUrl: %s\n", strUrl.c_str());
    std::printf("eProtocol: %u\n", eProtocol);
    std::printf("dwMaxRecvLen%u\n", dwMaxRecvLen);
    std::fflush(stdout);
}

void VideoTestResult::Reset() {
    boce_id = 0;
    nResult = 0;
    strResult.clear();
    nRedirectCnt = 0;
    nRedirectTime = 0;
    strLasturl.clear();
    nLocaldns.clear();
    nServerip.clear();
    nDomain.clear();
    nHttpType = "http";
    nDnsTime = 0;
    nTcpconnTime = 0;
    nHandShakeTime = 0;
    nPretransferTime = 0;
    nFirstDelay = 0;
    nHttpCode = 0;
    nDownloadTime = 0;
    nPkgSize = 0;
    nFirstFrameDelay = 0;
    nPlayDuration = 0;
    nStuckDuration = 0;
    nStuckCnt = 0;
    nFirstPlayDelay = 0;
    nRestDuration = 0;
    nStartConnectTime = 0;
    dwDtsAbnormalCnt = 0;
    dwFrameLeapCnt = 0;
    dwSucessNum = 1;
}

}  // namespace zel_ru2d
