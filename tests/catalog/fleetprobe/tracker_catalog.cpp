// Tracker family: login, heartbeat, peer list, exit, configuration push, stream and report
// commands.
#include "catalog.h"
#include "fleetprobe/protocol/tracker_msgs.h"
#include "fleetprobe_catalog.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// Builds a PeerInfo with every field fixed except the id, so the two peers of the PeerListQueryRsp
// sample differ only there. Its addresses and ports match those of the filled heartbeat sample.
PeerInfo peer(uint64_t id) {
    PeerInfo p;
    p.m_sdkVersion = 502020;
    p.m_appId = 91407;
    p.m_peerId = id;
    p.m_devType = 8;
    p.m_netType = 1;
    p.m_localIp = ip(192, 168, 1, 2);
    p.m_localPort = 4979;
    p.m_natIp = ip(203, 0, 113, 7);
    p.m_natPort = 40000;
    p.m_natType = 3;
    p.m_stunIp = ip(10, 0, 0, 3);
    p.m_stunPort = 3478;
    p.m_wanUploadUsableSubstreamNum = 6;
    p.m_lanUploadUsableSubstreamNum = 2;
    p.m_flag1 = 1;
    p.m_flag2 = 0;
    return p;
}

// Registers the tracker classes. Several entries carry an empty sample as well as a filled one.
const Family kTrackerFamily({
    entry<TrackerLoginReq>("TrackerLoginReq",
                           {{"lists",
                             [](TrackerLoginReq& m) {
                                 m.seq = 5;
                                 fillSession(m.m_session, "token-1");
                                 m.m_devType = 8;
                                 m.m_netType = 1;
                                 m.m_enableP2p = 1;
                                 m.m_isp = 2;
                                 m.m_province = 31;
                                 // The empty middle text covers a zero-length string between
                                 // non-empty ones in a list.
                                 m.m_textList = {"a", "", "bc"};
                                 // 0 and 255 are the two ends of a byte's range.
                                 m.m_byteList = {0, 255};
                                 m.m_uuid = "u-1";
                                 m.m_flag = 1;
                                 // The list holds 1 and a value with all 32 bits set.
                                 m.m_valueList = {1, 0xFFFFFFFFu};
                                 m.m_text1 = "t";
                             }}}),
    entry<TrackerLoginRsp>("TrackerLoginRsp", {{"ok", [](TrackerLoginRsp& m) { m.m_msg = "ok"; }}}),
    entry<PeerHeartBeatReq>("PeerHeartBeatReq",
                            {{"empty", [](PeerHeartBeatReq&) {}},
                             {"filled",
                              [](PeerHeartBeatReq& m) {
                                  // Unlike the empty sample, this one fills the session and every
                                  // address field.
                                  m.seq = 9;
                                  fillSession(m.m_session, "token-1");
                                  m.m_devType = 8;
                                  m.m_timestamp = 1700000000;
                                  m.m_localIp = ip(192, 168, 1, 2);
                                  m.m_localPort = 4979;
                                  m.m_natIp = ip(203, 0, 113, 7);
                                  m.m_natPort = 40000;
                                  m.m_natType = 3;
                                  m.m_stunIp = ip(10, 0, 0, 3);
                                  m.m_stunPort = 3478;
                                  m.m_wanUploadUsableSubstreamNum = 6;
                                  m.m_lanUploadUsableSubstreamNum = 2;
                                  m.m_textList = {"x"};
                                  m.m_byteList = {7};
                                  m.m_flag4 = 1;
                              }}}),
    entry<PeerHeartBeatRsp>("PeerHeartBeatRsp",
                            {{"ok",
                              [](PeerHeartBeatRsp& m) {
                                  m.m_msg = "ok";
                                  m.m_timestamp = 1700000001;
                              }}}),
    entry<PeerListQueryReq>("PeerListQueryReq",
                            {{"ids",
                              [](PeerListQueryReq& m) {
                                  // The session carries an empty access token.
                                  fillSession(m.m_session, "");
                                  m.m_text1 = "res";
                                  m.m_value1 = 3;
                                  m.m_byteList = {1, 2};
                                  // The ids are listed out of order, and one of them, 1 << 40,
                                  // lies above 32 bits.
                                  m.m_idSet = {9, 7, (1ull << 40)};
                              }}}),
    entry<PeerListQueryRsp>("PeerListQueryRsp",
                            {{"two_peers",
                              [](PeerListQueryRsp& m) {
                                  m.m_text1 = "res";
                                  // Both peers come from peer(): one has a small id and the other
                                  // an id whose eight bytes all differ.
                                  m.m_peers = {peer(1), peer(0x1122334455667788ull)};
                              }}}),
    entry<PeerExitReq>("PeerExitReq",
                       {{"exit", [](PeerExitReq& m) { fillSession(m.m_session, "token-1"); }}}),
    entry<ConfigControlReq>("ConfigControlReq",
                            {{"two_keys",
                              [](ConfigControlReq& m) {
                                  m.m_sdkVersion = 502020;
                                  m.m_appId = 91407;
                                  m.m_peerId = 1;
                                  // There are two pairs, with key 5 placed before the smaller key
                                  // 3; the "empty" sample leaves the list empty.
                                  m.m_configs = {{5, 7}, {3, 9}};
                              }},
                             {"empty", [](ConfigControlReq&) {}}}),
    entry<StartStreamReq>("StartStreamReq",
                          {{"start",
                            [](StartStreamReq& m) {
                                m.m_text1 = "stream";
                                m.m_text2 = "sub";
                                m.m_value1 = 1;
                                m.m_flag1 = 2;
                                m.m_flag2 = 3;
                                m.m_value2 = 4;
                            }}}),
    entry<StopStreamReq>("StopStreamReq", {{"stop", [](StopStreamReq& m) { m.m_text1 = "s"; }}}),
    entry<PeerReportReq>("PeerReportReq",
                         {{"report",
                           [](PeerReportReq& m) {
                               fillSession(m.m_session, "token-1");
                               m.m_short1 = 1;
                               // All 16 bits are set.
                               m.m_short5 = 0xFFFF;
                               m.m_value1 = 2;
                               // Only the top bit of 32 is set.
                               m.m_value3 = 0x80000000u;
                           }}}),
    entry<ControlCmdReq>("ControlCmdReq",
                         {{"command", [](ControlCmdReq& m) { m.m_text1 = "reboot"; }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
