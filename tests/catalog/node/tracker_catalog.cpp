// Tracker session: login, heartbeat, exit, settings push and the peer-list query.
#include "node_catalog.h"
#include "protocol/node/tracker_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

const Family kTrackerFamily({
    entry<TrackerLoginReq>("TrackerLoginReq",
                           {{"node_login",
                             [](TrackerLoginReq& m) {
                                 // 0xAABBCCDDu has four different bytes, so a value written or
                                 // read in the wrong byte order comes back different.
                                 m.seq = 0xAABBCCDDu;
                                 m.session = nodeSession("0123456789abcdef");
                                 m.devType = 10;
                                 m.netType = 1;
                                 m.enable_p2p = 1;
                                 m.isp = 3;
                                 m.province = 44;
                                 m.uuid = "uuid-1";
                                 m.flag = 1;
                             }},
                            {"flag_bit_member",
                             [](TrackerLoginReq& m) {
                                 // flag 0x04 has bit 0 clear while flagBit0 is true, so the raw
                                 // byte and the member disagree in this sample.
                                 m.flag = 0x04;
                                 m.flagBit0 = true;
                             }}}),
    entry<TrackerLoginRsp>("TrackerLoginRsp",
                           {{"refused",
                             [](TrackerLoginRsp& m) {
                                 m.seq = 12;
                                 // A refusal: seq, a non-zero retCode and text, nothing else
                                 // assigned.
                                 m.retCode = 3;
                                 m.msg = "unknown peer";
                             }}}),
    entry<PeerHeartBeatReq>("PeerHeartBeatReq",
                            {{"overloaded",
                              [](PeerHeartBeatReq& m) {
                                  m.seq = 0xAABBCCDDu;
                                  m.session = nodeSession("tok");
                                  m.devType = 10;
                                  m.netType = 1;
                                  m.enable_p2p = 1;
                                  m.timestamp = 0xFFFFFF00u;
                                  m.localIp = ip(192, 168, 1, 2);
                                  m.localPort = 4979;
                                  m.natIp = ip(203, 0, 113, 7);
                                  m.natPort = 40000;
                                  m.natType = 9;
                                  m.stunIp = ip(1, 2, 3, 4);
                                  m.stunPort = 3478;
                                  // Both substream counts are 24 and overload is 1, as the sample
                                  // name says.
                                  m.wanUploadUsableSubstreamNum = 24;
                                  m.lanUploadUsableSubstreamNum = 24;
                                  m.overload = 1;
                              }}}),
    entry<PeerHeartBeatRsp>("PeerHeartBeatRsp",
                            {{"echo",
                              [](PeerHeartBeatRsp& m) {
                                  m.msg = "ok";
                                  // Carries the same timestamp value as the heartbeat request
                                  // sample.
                                  m.timestamp = 0xFFFFFF00u;
                              }}}),
    entry<PeerListQueryReq>("PeerListQueryReq",
                            {{"query",
                              [](PeerListQueryReq& m) {
                                  m.session = nodeSession("tok");
                                  m.devType = 10;
                                  m.resId = "res-id";
                                  // (1ull << 32) + 5 = 4294967301, a size past 32 bits.
                                  m.fileSize = (1ull << 32) + 5;
                                  m.rangeStart = 1024;
                                  m.wantPeerNum = 8;
                                  m.maxPeerNum = 30;
                                  m.natType = 2;
                                  // 0x80000001u sets only the top and bottom bits.
                                  m.queryFlags = 0x80000001u;
                                  // excludePeers is unsorted and holds 1ull << 40, past 32 bits;
                                  // valueList repeats 5, so an unsorted list and a duplicate are
                                  // both present.
                                  m.excludePeers = {9, 3, 1ull << 40};
                                  m.valueList = {5, 1, 5};
                                  m.fileName = "movie.mp4";
                              }}}),
    entry<PeerListQueryRsp>("PeerListQueryRsp",
                            {{"two_peers",
                              [](PeerListQueryRsp& m) {
                                  m.msg = "ok";
                                  m.resId = "res-id";
                                  m.fileSize = 4096;
                                  PeerInfo a;
                                  a.peerId = 7;
                                  a.localIp = ip(192, 168, 1, 2);
                                  a.localPort = 4979;
                                  a.natType = 3;
                                  // a's two ranges, 1024 bytes each, leave the gap 1024..2047
                                  // inside the 4096-byte file.
                                  a.ranges = {{0, 1023}, {2048, 4095}};
                                  // b assigns different fields than a: identity fields, a peerId
                                  // of 1ull << 63 with only the top bit set and the largest 16-bit
                                  // substream count, while its addresses and ranges stay
                                  // unassigned.
                                  PeerInfo b;
                                  b.sdkVersion = 1;
                                  b.appId = 2;
                                  b.peerId = 1ull << 63;
                                  b.lanUploadUsableSubstreamNum = 65535;
                                  m.peers = {a, b};
                                  m.queryInterval = 30;
                              }}}),
    entry<PeerExitReq>("PeerExitReq",
                       {{"bye",
                         [](PeerExitReq& m) {
                             m.seq = 0xAABBCCDDu;
                             m.session = nodeSession("0123456789abcdef");
                         }}}),
    entry<ConfigControlReq>("ConfigControlReq",
                            {{"settings",
                              [](ConfigControlReq& m) {
                                  m.seq = 3;
                                  m.sdkVersion = 5050011;
                                  m.appId = 5114;
                                  m.peerId = 0x0000AABBCCDDEEFFull;
                                  m.ctrlFlag = 1;
                                  // Three key-value pairs, the last value with all 32 bits set.
                                  m.configs = {{126, 40}, {104, 10}, {180, 0xFFFFFFFFu}};
                              }},
                             {"empty", [](ConfigControlReq& m) {}}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
