// The STUN family (3101-3108): ping with the node's public address in the answer, and the
// call classes that introduce two nodes to each other. Sequence 0 on the wire whatever `seq`
// holds (a received one is stored); an encoder that runs out of room resets to an empty
// body and returns -1; decoders are strict: -3 at the first field that is missing, a string
// running past the end included. Bytes behind the last field are ignored.
#pragma once

#include <cstdint>
#include <string>

#include "fleetprobe/protocol/codec.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

// 3101.
class StunPingReq : public FpFlatMsg<StunPingReq, 3101, 512, FpFamily::kStrict> {
public:
    uint64_t m_peerId = 0;
    uint32_t m_timestamp = 0;

    template <class F>
    void fields(F& f) {
        f.u64(m_peerId);
        f.u32(m_timestamp);
    }
};

// 3102.
class StunPingRsp : public FpFlatMsg<StunPingRsp, 3102, 512, FpFamily::kStrict> {
public:
    uint32_t m_retCode = 0;
    std::string m_msg;
    uint64_t m_peerId = 0;
    uint32_t m_natIp = 0;
    uint16_t m_natPort = 0;
    uint32_t m_timestamp = 0;

    template <class F>
    void fields(F& f) {
        f.u32(m_retCode);
        f.str(m_msg);
        f.u64(m_peerId);
        f.u32(m_natIp);
        f.u16(m_natPort);
        f.u32(m_timestamp);
    }
};

// 3103.
class PtlCmdICallSomeOne : public FpFlatMsg<PtlCmdICallSomeOne, 3103, 512, FpFamily::kStrict> {
public:
    uint64_t m_peerId = 0;
    uint32_t m_ip = 0;
    uint16_t m_port = 0;
    uint64_t m_peerId2 = 0;
    uint32_t m_ip2 = 0;
    uint16_t m_port2 = 0;
    uint16_t m_short1 = 0;
    uint8_t m_flag1 = 0;

    template <class F>
    void fields(F& f) {
        f.u64(m_peerId);
        f.u32(m_ip);
        f.u16(m_port);
        f.u64(m_peerId2);
        f.u32(m_ip2);
        f.u16(m_port2);
        f.u16(m_short1);
        f.u8(m_flag1);
    }
};

// 3104.
class PtlCmdICallSomeOneRsp
    : public FpFlatMsg<PtlCmdICallSomeOneRsp, 3104, 512, FpFamily::kStrict> {
public:
    uint32_t m_retCode = 0;
    std::string m_msg;
    uint64_t m_peerId = 0;
    uint64_t m_peerId2 = 0;

    template <class F>
    void fields(F& f) {
        f.u32(m_retCode);
        f.str(m_msg);
        f.u64(m_peerId);
        f.u64(m_peerId2);
    }
};

// 3105.
class PtlCmdSomeOneCallYou : public FpFlatMsg<PtlCmdSomeOneCallYou, 3105, 512, FpFamily::kStrict> {
public:
    uint64_t m_peerId = 0;
    uint32_t m_localIp = 0;
    uint16_t m_localPort = 0;
    uint32_t m_natIp = 0;
    uint16_t m_natPort = 0;
    uint8_t m_flag1 = 0;

    template <class F>
    void fields(F& f) {
        f.u64(m_peerId);
        f.u32(m_localIp);
        f.u16(m_localPort);
        f.u32(m_natIp);
        f.u16(m_natPort);
        f.u8(m_flag1);
    }
};

// 3108.
class PtlCmdCallNotify : public FpFlatMsg<PtlCmdCallNotify, 3108, 512, FpFamily::kStrict> {
public:
    uint64_t m_peerId = 0;
    uint32_t m_localIp = 0;
    uint16_t m_localPort = 0;
    uint32_t m_natIp = 0;
    uint16_t m_natPort = 0;
    uint64_t m_peerId2 = 0;
    uint32_t m_ip2 = 0;
    uint16_t m_port2 = 0;
    uint16_t m_short1 = 0;
    uint8_t m_flag1 = 0;

    template <class F>
    void fields(F& f) {
        f.u64(m_peerId);
        f.u32(m_localIp);
        f.u16(m_localPort);
        f.u32(m_natIp);
        f.u16(m_natPort);
        f.u64(m_peerId2);
        f.u32(m_ip2);
        f.u16(m_port2);
        f.u16(m_short1);
        f.u8(m_flag1);
    }
};

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
