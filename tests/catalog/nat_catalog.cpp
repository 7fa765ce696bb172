// NAT detection: probe request and answer.
#include "catalog.h"
#include "protocol/nat_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// Two request samples differ in m_cmd, and only step2 sets stunIp2, so the second STUN address is
// absent from step1 and present in step2.
const Family kNatFamily({
    entry<PtlCmdNatTypeReq>("PtlCmdNatTypeReq",
                            {{"step1",
                              [](PtlCmdNatTypeReq& m) {
                                  m.m_cmd = 1;
                                  m.appId = 5114;
                                  m.peerId = 1;
                              }},
                             {"step2",
                              [](PtlCmdNatTypeReq& m) {
                                  m.m_cmd = 2;
                                  m.appId = 5114;
                                  // (1ull << 32) + 2 is 4294967298: the high 32 bits are 1 and the
                                  // low 32 bits are 2, so a peerId cut to 32 bits would read back
                                  // as 2.
                                  m.peerId = (1ull << 32) + 2;
                                  m.stunIp2 = ip(10, 0, 0, 2);
                              }}}),
    entry<PtlCmdNatTypeRsp>("PtlCmdNatTypeRsp",
                            {{"seen",
                              [](PtlCmdNatTypeRsp& m) {
                                  m.m_cmd = 1;
                                  m.natIp = ip(1, 2, 3, 4);
                                  m.natPort = 1000;
                              }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
