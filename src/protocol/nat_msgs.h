// NAT detection: the node probes two detection servers over UDP, one request per probe step,
// and each answer tells it the address and port the server saw the request come from.
//
// The node encodes 8401 and decodes 8402; the other halves exist with the same layouts for
// the server side. Requests go out with `seq` as held (0); a received sequence is stored and
// compared by nobody. Addresses are IPv4 values with the first octet in bits 0-7.
#pragma once

#include <cstdint>

#include "protocol/base_msg.h"

namespace zel_ru2d {

// 8401: one probe step (1 to 4). stunIp2 names the second server in step 2, else 0.
class PtlCmdNatTypeReq : public FieldMsg<PtlCmdNatTypeReq, 8401, 512> {
public:
    uint8_t m_cmd = 0;
    uint32_t appId = 0;
    uint64_t peerId = 0;
    uint32_t reservedU32 = 0;
    uint16_t reservedU16 = 0;
    uint32_t stunIp2 = 0;

    template <class F>
    void fields(F& f) {
        f.u8(m_cmd);
        f.u32(appId);
        f.u64(peerId);
        f.u32(reservedU32);
        f.u16(reservedU16);
        f.ipv4(stunIp2);
    }
};

// 8402: the node's address as the server saw it, for probe step m_cmd. Bytes after natPort
// are ignored.
class PtlCmdNatTypeRsp : public FieldMsg<PtlCmdNatTypeRsp, 8402, 512> {
public:
    uint8_t m_cmd = 0;
    uint32_t natIp = 0;
    uint16_t natPort = 0;

    template <class F>
    void fields(F& f) {
        f.u8(m_cmd);
        f.ipv4(natIp);
        f.u16(natPort);
    }
};

}  // namespace zel_ru2d
