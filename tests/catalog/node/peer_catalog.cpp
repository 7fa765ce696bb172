// Node-to-node messages: punch, ping, leave and the data path.
#include <string>

#include "catalog.h"
#include "protocol/node/peer_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// Builds n bytes where byte i is the low 8 bits of i * 7 + 3, e.g. 3, 10, 17; because 7 is odd the
// values repeat only every 256 bytes, so a shifted or truncated payload does not match the
// expected one.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

const Family kPeerFamily({
    entry<PtlPunchNodeReq>("PtlPunchNodeReq",
                           {{"lan",
                             [](PtlPunchNodeReq& m) {
                                 m.seq = 99;  // never on the wire
                                 m.peerId = (1ull << 32) + 2;
                                 m.localIp = ip(192, 168, 1, 2);
                                 m.localPort = 4979;
                                 m.natIp = ip(1, 2, 3, 4);
                                 m.natPort = 1000;
                                 m.dstPeerId = 0x1122334455667788ull;
                             }}}),
    entry<PtlPunchNodeRsp>("PtlPunchNodeRsp",
                           {{"permit",
                             [](PtlPunchNodeRsp& m) {
                                 m.peerId = 0x1122334455667788ull;
                                 // peerId and dstPeerId hold the punch request's two ids with
                                 // their roles swapped.
                                 m.dstPeerId = (1ull << 32) + 2;
                                 m.isPermit = 1;
                             }},
                            {"refuse",
                             [](PtlPunchNodeRsp& m) {
                                 // isPermit is left unassigned here, unlike the permit sample,
                                 // which sets it to 1.
                                 m.peerId = 5;
                                 m.dstPeerId = 6;
                             }}}),
    entry<PeerPingReq>("PeerPingReq",
                       {{"ping",
                         [](PeerPingReq& m) {
                             m.peerId = 0xA1B2C3D4E5F60718ull;
                             // 0xFFFFFF00u is 4294967040, 256 below the 32-bit wrap; 65535 is the
                             // largest 16-bit value.
                             m.sendTime = 0xFFFFFF00u;
                             m.sentTotal = 10;
                             m.wanUploadUsableSubstreamNum = 65535;
                         }}}),
    entry<PeerPingRsp>("PeerPingRsp",
                       {{"answer",
                         [](PeerPingRsp& m) {
                             m.peerId = 42;
                             m.sendTime = 0xFFFFFF00u;
                             m.sent = 7;
                             m.recv = 6;
                         }}}),
    entry<PeerLeaveNetwork>("PeerLeaveNetwork",
                            {{"kick",
                              [](PeerLeaveNetwork& m) {
                                  m.peerId = 0x0102030405060708ull;
                                  m.reason = PeerLeaveNetwork::kKickPeer;
                              }},
                             {"unknown_reason",
                              [](PeerLeaveNetwork& m) {
                                  m.peerId = 3;
                                  // reason is the raw number 7 rather than a named constant, as
                                  // the sample's name says.
                                  m.reason = 7;
                              }}}),
    entry<PeerPacketData>("PeerPacketData",
                          {{"full_block",
                            [](PeerPacketData& m) {
                                m.peerId = 0x1122334455667788ull;
                                m.taskId = 77;
                                m.requestId = 5;
                                m.fileName = "0123456789abcdef0123456789abcdef";
                                // (1ull << 32) + 1024 = 4294968320, an offset past 32 bits.
                                m.offset = (1ull << 32) + 1024;
                                m.data = pattern(1024);
                            }},
                           {"last_block_resend",
                            [](PeerPacketData& m) {
                                m.peerId = 9;
                                m.taskId = 1;
                                m.requestId = 2;
                                m.fileName = "res";
                                m.offset = 1024;
                                // The resend flag with a 477-byte payload, shorter than the 1024
                                // bytes of full_block.
                                m.m_flags = PeerPacketData::kFlagResend;
                                m.data = pattern(477);
                            }}}),
    entry<PeerDataAckMsg>(
        "PeerDataAckMsg",
        {{"windows",
          [](PeerDataAckMsg& m) {
              m.peerId = 0x0A0B0C0D01020304ull;
              m.taskId = 77;
              m.requestId = 5;
              m.fileName = "res";
              // Each triple holds edge values: 65535, 0xFFFFFFFFu with all 32 bits set, and
              // 0x80000001u with only the top and bottom bits set.
              m.m_pieceInfo = {{65535, 1, 0}, {32, 40, 0xFFFFFFFFu}, {100, 31, 0x80000001u}};
          }}}),
    entry<PeerRangeReq>("PeerRangeReq",
                        {{"two_ranges",
                          [](PeerRangeReq& m) {
                              m.srcPeerId = 0x1122334455667788ull;
                              m.m_requestId = 5;
                              m.m_taskId = 77;
                              m.m_resId = "res-id";
                              // The first range spans 2048 bytes from 1ull << 32 = 4294967296; the
                              // second starts lower, so the list is not in ascending order.
                              m.m_ranges = {{(1ull << 32), (1ull << 32) + 2047}, {0, 1500}};
                              m.m_valueList = {1, 0xFFFFFFFFu};
                              m.m_filename = "movie.mp4";
                          }},
                         {"no_ranges",
                          [](PeerRangeReq& m) {
                              // Only srcPeerId and m_resId are set, so the range, value and
                              // filename fields stay unassigned.
                              m.srcPeerId = 1;
                              m.m_resId = "r";
                          }}}),
    entry<PeerRangeRsp>("PeerRangeRsp",
                        {{"refused",
                          [](PeerRangeRsp& m) {
                              m.peerId = 0x1122334455667788ull;
                              m.requestId = 5;
                              m.taskId = 77;
                              m.m_resId = "abcd";
                              // result is kNoCapacity, the only named result constant these
                              // samples use for this type.
                              m.result = PeerRangeRsp::kNoCapacity;
                          }}}),
    entry<PeerRemoveRange>("PeerRemoveRange",
                           {{"cancel",
                             [](PeerRemoveRange& m) {
                                 m.peerId = 0x1122334455667788ull;
                                 m.requestId = 5;
                                 m.taskId = 77;
                                 m.resId = "res-id";
                             }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
