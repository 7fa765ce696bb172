// Login family: login and the tracker and STUN server queries.
#include "catalog.h"
#include "fleetprobe/protocol/login_msgs.h"
#include "fleetprobe_catalog.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// Each sample pairs a name with a fill that a Sample's make applies to a freshly built message;
// the golden frames come from these filled messages.
const Family kLoginFamily({
    entry<PeerLoginReq>("PeerLoginReq",
                        {{"login",
                          [](PeerLoginReq& m) {
                              m.seq = 1;
                              m.m_sdkVersion = 502020;
                              m.m_appId = 91407;
                              m.m_peerId = (1ull << 32) + 2;  // 00 00 00 02 00 00 00 01
                              m.m_devType = 8;
                              m.m_tokenText1 = "linux";
                              m.m_value1 = 4;
                              // An empty text puts a zero-length string into the frame.
                              m.m_tokenText2 = "";
                              m.m_flag1 = 0xFF;
                          }}}),
    entry<PeerLoginRsp>(
        "PeerLoginRsp",
        {{"servers",
          [](PeerLoginRsp& m) {
              m.m_msg = "ok";
              m.m_accessToken = "token-1";
              m.m_trackers = {trackerEntry(167772161u, {80, 443})};
              // The second STUN entry has no ports, which covers an empty port list inside a list
              // entry.
              m.m_stuns = {stunEntry(ip(10, 0, 0, 3), {3478}), stunEntry(ip(10, 0, 0, 4), {})};
              m.m_isp = 2;
              m.m_province = 31;
          }},
         {"refused",
          [](PeerLoginRsp& m) {
              // Only the return code and message are set. Every other field keeps its default, so
              // this frame shows how an answer without servers encodes.
              m.m_retCode = 403;
              m.m_msg = "denied";
          }}}),
    entry<TrackerQueryReq>("TrackerQueryReq",
                           {{"empty_session",
                             [](TrackerQueryReq& m) {
                                 // There is no fillSession call, so the session stays default; the
                                 // next sample fills it for contrast.
                                 m.m_devType = 8;
                                 m.m_workMode = 4;
                             }},
                            {"session",
                             [](TrackerQueryReq& m) {
                                 fillSession(m.m_session, "abc");
                                 m.m_devType = 8;
                                 m.m_workMode = 4;
                             }}}),
    entry<TrackerQueryRsp>("TrackerQueryRsp",
                           {{"one_tracker",
                             [](TrackerQueryRsp& m) {
                                 m.m_trackers = {trackerEntry(167772161u, {80, 443})};
                             }}}),
    entry<StunQueryReq>("StunQueryReq",
                        {{"session",
                          [](StunQueryReq& m) {
                              fillSession(m.m_session, "abc");
                              m.m_devType = 8;
                              m.m_workMode = 4;
                          }}}),
    entry<StunQueryRsp>(
        "StunQueryRsp",
        {{"two_stuns",
          [](StunQueryRsp& m) {
              m.m_msg = "ok";
              // One entry has two ports and the other has none.
              m.m_stuns = {stunEntry(ip(1, 2, 3, 4), {3478, 3479}), stunEntry(ip(5, 6, 7, 8), {})};
          }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
