// STUN family: ping and the call classes; every frame carries sequence 0.
#include "catalog.h"
#include "fleetprobe/protocol/stun_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// Registers the ping and call classes with one sample each.
const Family kStunFamily({
    entry<StunPingReq>("StunPingReq",
                       {{"ping",
                         [](StunPingReq& m) {
                             // With seq at 9 here, the golden frame's sequence 0 shows that the
                             // encoder leaves seq out.
                             m.seq = 9;  // never on the wire
                             m.m_peerId = 0x0000AABBCCDDEEFFull;
                             // 0xFFFFFF00 sits near the top of the 32-bit range, and the response
                             // sample uses the same timestamp.
                             m.m_timestamp = 0xFFFFFF00u;
                         }}}),
    entry<StunPingRsp>("StunPingRsp",
                       {{"public_address",
                         [](StunPingRsp& m) {
                             m.m_msg = "ok";
                             m.m_peerId = 0x0000AABBCCDDEEFFull;
                             m.m_natIp = ip(203, 0, 113, 7);
                             m.m_natPort = 40000;
                             m.m_timestamp = 0xFFFFFF00u;
                         }}}),
    entry<PtlCmdICallSomeOne>("PtlCmdICallSomeOne",
                              {{"call",
                                [](PtlCmdICallSomeOne& m) {
                                    m.m_peerId = 1;
                                    m.m_ip = ip(192, 168, 1, 2);
                                    m.m_port = 4979;
                                    // The second peer id has a 1 above bit 31, unlike the first.
                                    m.m_peerId2 = (1ull << 32) + 2;
                                    m.m_ip2 = ip(1, 2, 3, 4);
                                    m.m_port2 = 1000;
                                    // 0xBEEF has the top bit of its 16 set.
                                    m.m_short1 = 0xBEEF;
                                    m.m_flag1 = 1;
                                }}}),
    entry<PtlCmdICallSomeOneRsp>("PtlCmdICallSomeOneRsp",
                                 {{"busy",
                                   [](PtlCmdICallSomeOneRsp& m) {
                                       // All 32 bits of the return code are set.
                                       m.m_retCode = 0xFFFFFFFFu;
                                       m.m_msg = "busy";
                                       m.m_peerId = 1;
                                       m.m_peerId2 = 2;
                                   }}}),
    entry<PtlCmdSomeOneCallYou>("PtlCmdSomeOneCallYou",
                                {{"peer",
                                  [](PtlCmdSomeOneCallYou& m) {
                                      // The id has eight distinct bytes, so the frame shows where
                                      // each byte lands.
                                      m.m_peerId = 0x1122334455667788ull;
                                      m.m_localIp = ip(192, 168, 1, 2);
                                      m.m_localPort = 4979;
                                      m.m_natIp = ip(1, 2, 3, 4);
                                      m.m_natPort = 1000;
                                      m.m_flag1 = 2;
                                  }}}),
    entry<PtlCmdCallNotify>("PtlCmdCallNotify",
                            {{"notify",
                              [](PtlCmdCallNotify& m) {
                                  m.m_peerId = 3;
                                  m.m_localIp = ip(192, 168, 1, 2);
                                  m.m_localPort = 4979;
                                  m.m_natIp = ip(1, 2, 3, 4);
                                  m.m_natPort = 1000;
                                  m.m_peerId2 = 4;
                                  m.m_ip2 = ip(5, 6, 7, 8);
                                  m.m_port2 = 2000;
                                  m.m_short1 = 1;
                                  m.m_flag1 = 1;
                              }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
