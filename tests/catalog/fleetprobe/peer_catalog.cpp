// Peer family: punch, ping, data and acknowledgement, subscriptions, leave.
#include <string>

#include "catalog.h"
#include "fleetprobe/protocol/peer_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// 1024 bytes with NULs among them.
std::vector<unsigned char> packet() {
    // Each byte is i * 7 cut to 8 bits. Because 7 is odd, the product is a multiple of 256 only
    // when i is, so the NULs fall at 0, 256, 512 and 768. For example, i = 256 gives 1792, which
    // cuts to 0.
    std::vector<unsigned char> d(1024);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<unsigned char>(i * 7);
    return d;
}

// Registers one entry per peer message class at static initialisation. Each entry has a single
// sample except PeerPacketData, which has two.
const Family kPeerFamily({
    entry<PtlPunchNodeReq>("PtlPunchNodeReq",
                           {{"punch",
                             [](PtlPunchNodeReq& m) {
                                 m.seq = 2;
                                 m.m_punchTimes = 3;
                                 m.m_peerId = 1;
                                 m.m_localIp = ip(192, 168, 1, 2);
                                 m.m_localPort = 4979;
                                 m.m_natIp = ip(1, 2, 3, 4);
                                 m.m_natPort = 1000;
                                 // The ids here are 1 and 2; the response sample below swaps them
                                 // to 2 and 1.
                                 m.m_peerId2 = 2;
                             }}}),
    entry<PtlPunchNodeRsp>("PtlPunchNodeRsp",
                           {{"permit",
                             [](PtlPunchNodeRsp& m) {
                                 m.m_flag1 = 1;
                                 m.m_peerId = 2;
                                 m.m_peerId2 = 1;
                                 m.m_flag2 = 1;
                             }}}),
    entry<PeerPingReq>("PeerPingReq",
                       {{"ping",
                         [](PeerPingReq& m) {
                             m.m_peerId = 1;
                             m.m_value1 = 100;
                             m.m_value2 = 200;
                             m.m_wanUploadUsableSubstreamNum = 6;
                             m.m_lanUploadUsableSubstreamNum = 2;
                             m.m_flag1 = 1;
                             m.m_flag2 = 0;
                         }}}),
    entry<PeerPingRsp>("PeerPingRsp",
                       {{"pong",
                         [](PeerPingRsp& m) {
                             m.m_peerId = 2;
                             m.m_value1 = 100;
                             m.m_value2 = 5;
                             m.m_value3 = 4;
                         }}}),
    entry<PeerPacketData>("PeerPacketData",
                          {{"full_packet",
                            [](PeerPacketData& m) {
                                m.m_srcPeerId = 1;
                                m.m_filename = "f.ts";
                                // The high word is 1, so this value fits only in a field wider
                                // than 32 bits.
                                m.m_offset = (1ull << 32) + 1024;
                                m.m_flags = 3;
                                // The four bytes are all distinct, so the frame shows their byte
                                // order.
                                m.m_value2 = 0x12345678;
                                m.m_data = packet();
                                m.m_value3 = 9;
                            }},
                           {"flags2",
                            [](PeerPacketData& m) {
                                // This is a second variant with flags 2 instead of 3, no source
                                // peer, and a three-byte payload with NULs at both ends.
                                m.m_filename = "g";
                                m.m_flags = 2;
                                m.m_data = {0, 1, 0};
                            }}}),
    entry<PeerDataAckMsg>("PeerDataAckMsg",
                          {{"two_entries",
                            [](PeerDataAckMsg& m) {
                                m.m_peerId = 1;
                                m.m_filename = "f.ts";
                                // Entry 4 is written before entry 1. The third value, 0xFF << 32,
                                // is 0xFF00000000, which lies above 32 bits.
                                m.m_pieceInfo[4] = {1, 2, 0xFFull << 32};
                                m.m_pieceInfo[1] = {3, 4, 5};
                            }}}),
    entry<PeerSubcribeReq>("PeerSubcribeReq",
                           {{"subscribe",
                             [](PeerSubcribeReq& m) {
                                 m.m_flag1 = 1;
                                 m.m_peerId = 1;
                                 m.m_text1 = "stream";
                                 m.m_flag2 = 2;
                                 m.m_value1 = 3;
                             }}}),
    entry<PeerSubcribeRsp>("PeerSubcribeRsp",
                           {{"answer",
                             [](PeerSubcribeRsp& m) {
                                 m.m_peerId = 2;
                                 m.m_text1 = "stream";
                                 m.m_value1 = 3;
                                 m.m_flag3 = 1;
                             }}}),
    entry<PeerRemoveSubStreamSubscribe>("PeerRemoveSubStreamSubscribe",
                                        {{"remove",
                                          [](PeerRemoveSubStreamSubscribe& m) {
                                              m.m_peerId = 2;
                                              m.m_text1 = "stream";
                                              m.m_flag2 = 1;
                                          }}}),
    entry<PeerLeaveNetwork>("PeerLeaveNetwork",
                            {{"leave",
                              [](PeerLeaveNetwork& m) {
                                  m.m_peerId = 1;
                                  m.m_reason = 2;
                              }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
