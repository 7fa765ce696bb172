// The peer family (27001-27010): punch, ping, the data packets and their acknowledgement,
// subscriptions and the leave notice between two nodes. Sequence on the wire as held; an
// encoder that runs out of room resets to an empty body and returns -1; decoders are
// lenient (a missing field keeps its value) and return 0 after the receive check.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fleetprobe/protocol/codec.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

// 27001.
class PtlPunchNodeReq : public FpFlatMsg<PtlPunchNodeReq, 27001, 512, FpFamily::kReset> {
public:
    uint8_t m_punchTimes = 0;
    uint64_t m_peerId = 0;
    uint32_t m_localIp = 0;
    uint16_t m_localPort = 0;
    uint32_t m_natIp = 0;
    uint16_t m_natPort = 0;
    uint64_t m_peerId2 = 0;

    template <class F>
    void fields(F& f) {
        f.u8(m_punchTimes);
        f.u64(m_peerId);
        f.u32(m_localIp);
        f.u16(m_localPort);
        f.u32(m_natIp);
        f.u16(m_natPort);
        f.u64(m_peerId2);
    }
};

// 27002.
class PtlPunchNodeRsp : public FpFlatMsg<PtlPunchNodeRsp, 27002, 512, FpFamily::kReset> {
public:
    uint8_t m_flag1 = 0;
    uint64_t m_peerId = 0;
    uint64_t m_peerId2 = 0;
    uint8_t m_flag2 = 0;

    template <class F>
    void fields(F& f) {
        f.u8(m_flag1);
        f.u64(m_peerId);
        f.u64(m_peerId2);
        f.u8(m_flag2);
    }
};

// 27003.
class PeerPingReq : public FpFlatMsg<PeerPingReq, 27003, 512, FpFamily::kReset> {
public:
    uint64_t m_peerId = 0;
    uint32_t m_value1 = 0;
    uint32_t m_value2 = 0;
    uint16_t m_wanUploadUsableSubstreamNum = 0;
    uint16_t m_lanUploadUsableSubstreamNum = 0;
    uint8_t m_flag1 = 0;
    uint8_t m_flag2 = 0;

    template <class F>
    void fields(F& f) {
        f.u64(m_peerId);
        f.u32(m_value1);
        f.u32(m_value2);
        f.u16(m_wanUploadUsableSubstreamNum);
        f.u16(m_lanUploadUsableSubstreamNum);
        f.u8(m_flag1);
        f.u8(m_flag2);
    }
};

// 27004.
class PeerPingRsp : public FpFlatMsg<PeerPingRsp, 27004, 512, FpFamily::kReset> {
public:
    uint64_t m_peerId = 0;
    uint32_t m_value1 = 0;
    uint32_t m_value2 = 0;
    uint32_t m_value3 = 0;

    template <class F>
    void fields(F& f) {
        f.u64(m_peerId);
        f.u32(m_value1);
        f.u32(m_value2);
        f.u32(m_value3);
    }
};

// 27005. m_data is bytes, NULs included, and travels as u32 n and exactly n bytes. decode:
// m_data is always assigned: the block's bytes when m_value2, the block's length and all
// its bytes are there, else empty; m_bit0 and m_bit1 (not on the wire) are bits 0 and 1 of
// m_flags as it stands after the decode.
class PeerPacketData : public FpMsg {
public:
    static constexpr uint16_t kCommand = 27005;
    static constexpr int kCapacity = 2048;

    PeerPacketData() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    uint64_t m_srcPeerId = 0;
    std::string m_filename;
    uint32_t m_value1 = 0;
    uint64_t m_offset = 0;
    uint8_t m_flag1 = 0;
    uint16_t m_short1 = 0;
    uint8_t m_flags = 0;
    uint32_t m_value2 = 0;
    std::vector<unsigned char> m_data;
    uint32_t m_value3 = 0;
    bool m_bit0 = false;
    bool m_bit1 = false;
};

struct PieceAckmsg {
    uint16_t m_short1 = 0;
    uint16_t m_short2 = 0;
    uint64_t m_ackBits = 0;

    bool operator==(const PieceAckmsg& o) const {
        return m_short1 == o.m_short1 && m_short2 == o.m_short2 && m_ackBits == o.m_ackBits;
    }
};

// 27006. m_pieceInfo travels as a u32 entry count, then in ascending key order u32 key, u16,
// u16, u64. decode: the count missing ends with 0; each announced entry reads what is there
// (a missing key reads as 0, missing values stay) into the entry of its key, created with
// zeros when absent; the map is added to, not emptied. Once the body is used up the
// remaining entries would all land on key 0 alike, so reading stops there.
class PeerDataAckMsg : public FpMsg {
public:
    static constexpr uint16_t kCommand = 27006;
    static constexpr int kCapacity = 2048;

    PeerDataAckMsg() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    uint64_t m_peerId = 0;
    std::string m_filename;
    uint8_t m_flag1 = 0;
    uint8_t m_flag2 = 0;
    uint32_t m_value1 = 0;
    uint16_t m_short1 = 0;
    std::map<uint32_t, PieceAckmsg> m_pieceInfo;
};

// 27007.
class PeerSubcribeReq : public FpFlatMsg<PeerSubcribeReq, 27007, 512, FpFamily::kReset> {
public:
    uint8_t m_flag1 = 0;
    uint64_t m_peerId = 0;
    std::string m_text1;
    uint8_t m_flag2 = 0;
    uint32_t m_value1 = 0;

    template <class F>
    void fields(F& f) {
        f.u8(m_flag1);
        f.u64(m_peerId);
        f.str(m_text1);
        f.u8(m_flag2);
        f.u32(m_value1);
    }
};

// 27008.
class PeerSubcribeRsp : public FpFlatMsg<PeerSubcribeRsp, 27008, 512, FpFamily::kReset> {
public:
    uint8_t m_flag1 = 0;
    uint64_t m_peerId = 0;
    std::string m_text1;
    uint8_t m_flag2 = 0;
    uint32_t m_value1 = 0;
    uint8_t m_flag3 = 0;

    template <class F>
    void fields(F& f) {
        f.u8(m_flag1);
        f.u64(m_peerId);
        f.str(m_text1);
        f.u8(m_flag2);
        f.u32(m_value1);
        f.u8(m_flag3);
    }
};

// 27009.
class PeerRemoveSubStreamSubscribe
    : public FpFlatMsg<PeerRemoveSubStreamSubscribe, 27009, 512, FpFamily::kReset> {
public:
    uint8_t m_flag1 = 0;
    uint64_t m_peerId = 0;
    std::string m_text1;
    uint8_t m_flag2 = 0;

    template <class F>
    void fields(F& f) {
        f.u8(m_flag1);
        f.u64(m_peerId);
        f.str(m_text1);
        f.u8(m_flag2);
    }
};

// 27010.
class PeerLeaveNetwork : public FpFlatMsg<PeerLeaveNetwork, 27010, 512, FpFamily::kReset> {
public:
    uint64_t m_peerId = 0;
    uint8_t m_reason = 0;

    template <class F>
    void fields(F& f) {
        f.u64(m_peerId);
        f.u8(m_reason);
    }
};

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
