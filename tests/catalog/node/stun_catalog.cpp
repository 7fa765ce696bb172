// STUN conversation: ping, the call classes nothing builds, and someone-calls-you.
#include "catalog.h"
#include "protocol/node/stun_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

const Family kStunFamily({
    entry<StunPingReq>("StunPingReq",
                       {{"ping",
                         [](StunPingReq& m) {
                             m.seq = 77;  // never on the wire
                             m.peerId = 0x0000AABBCCDDEEFFull;
                             // 0xFFFFFF00u is 4294967040, 256 below the point where a 32-bit value
                             // wraps.
                             m.sendTime = 0xFFFFFF00u;
                         }}}),
    entry<StunPingRsp>("StunPingRsp",
                       {{"public_address",
                         [](StunPingRsp& m) {
                             // natIp, natPort and sendTime are the fields this sample has and
                             // failed lacks.
                             m.natIp = ip(203, 0, 113, 7);
                             m.natPort = 40000;
                             m.sendTime = 0xFFFFFF00u;
                         }},
                        {"failed",
                         [](StunPingRsp& m) {
                             // Only retCode and msg are set, so a failure carries no address and
                             // no time.
                             m.retCode = 5;
                             m.msg = "no session";
                         }}}),
    entry<PtlCmdICallSomeOneReq>("PtlCmdICallSomeOneReq",
                                 {{"call",
                                   [](PtlCmdICallSomeOneReq& m) {
                                       m.peerId = 1;
                                       m.ip = ip(192, 168, 1, 2);
                                       m.port = 4979;
                                       m.dstPeerId = (1ull << 32) + 2;
                                       m.dstIp = ip(1, 2, 3, 4);
                                       m.dstPort = 1000;
                                       m.callType = 0xBEEF;
                                   }}}),
    entry<PtlCmdICallSomeOneRsp>("PtlCmdICallSomeOneRsp",
                                 {{"answer",
                                   [](PtlCmdICallSomeOneRsp& m) {
                                       // retCode 0xFFFFFFFFu has all 32 bits set.
                                       m.retCode = 0xFFFFFFFFu;
                                       m.msg = "busy";
                                       m.peerId = 1;
                                       m.dstPeerId = 2;
                                   }}}),
    entry<PtlCmdSomeOneCallYou>("PtlCmdSomeOneCallYou",
                                {{"peer",
                                  [](PtlCmdSomeOneCallYou& m) {
                                      // Same local and public addresses as the punch request in
                                      // the peer family, under a different peerId.
                                      m.peerId = 0x1122334455667788ull;
                                      m.localIp = ip(192, 168, 1, 2);
                                      m.localPort = 4979;
                                      m.natIp = ip(1, 2, 3, 4);
                                      m.natPort = 1000;
                                  }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
