// The tracker family (2101-2113): login to a tracker, heartbeat, peer list, exit, the
// tracker's configuration push and the stream and report commands. Sequence on the wire as
// held; an encoder stops at the first field that does not fit and keeps what it wrote;
// decoders are lenient, with codes of their own for lists. Lists are held in their wire
// order; the id set and the configuration map ascending.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fleetprobe/protocol/codec.h"
#include "fleetprobe/protocol/records.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

// 2101. encode: -1, or -2 for an element of m_textList, m_byteList or m_valueList.
// decode: m_textList / m_byteList count missing -4, element missing -5; m_valueList count
// missing ends with 0, element missing -5; the rest lenient.
class TrackerLoginReq : public FpMsg {
public:
    static constexpr uint16_t kCommand = 2101;
    static constexpr int kCapacity = 2048;

    TrackerLoginReq() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    PeerSession m_session;
    uint8_t m_devType = 0;
    uint8_t m_netType = 0;
    uint8_t m_enableP2p = 0;
    uint8_t m_flag1 = 0;
    uint16_t m_isp = 0;
    uint16_t m_province = 0;
    std::vector<std::string> m_textList;
    std::vector<uint8_t> m_byteList;
    std::string m_uuid;
    uint8_t m_flag = 0;
    std::vector<uint32_t> m_valueList;
    std::string m_text1;
};

// 2102.
class TrackerLoginRsp : public FpFlatMsg<TrackerLoginRsp, 2102, 512, FpFamily::kLenient> {
public:
    uint32_t m_retCode = 0;
    std::string m_msg;

    template <class F>
    void fields(F& f) {
        f.u32(m_retCode);
        f.str(m_msg);
    }
};

// 2103. encode: -1, or -2 for an element of m_textList or m_byteList. decode: those two
// lists as in TrackerLoginReq (-4 count, -5 element); the rest lenient.
class PeerHeartBeatReq : public FpMsg {
public:
    static constexpr uint16_t kCommand = 2103;
    static constexpr int kCapacity = 2048;

    PeerHeartBeatReq() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    PeerSession m_session;
    uint8_t m_devType = 0;
    uint8_t m_netType = 0;
    uint8_t m_enableP2p = 0;
    uint32_t m_timestamp = 0;
    uint8_t m_flag1 = 0;
    uint32_t m_localIp = 0;
    uint16_t m_localPort = 0;
    uint32_t m_natIp = 0;
    uint16_t m_natPort = 0;
    uint8_t m_natType = 0;
    uint32_t m_stunIp = 0;
    uint16_t m_stunPort = 0;
    uint16_t m_wanUploadUsableSubstreamNum = 0;
    uint16_t m_lanUploadUsableSubstreamNum = 0;
    uint16_t m_short1 = 0;
    std::vector<std::string> m_textList;
    std::vector<uint8_t> m_byteList;
    uint8_t m_flag2 = 0;
    uint16_t m_short2 = 0;
    uint16_t m_short3 = 0;
    uint8_t m_flag3 = 0;
    uint8_t m_flag4 = 0;
};

// 2104.
class PeerHeartBeatRsp : public FpFlatMsg<PeerHeartBeatRsp, 2104, 512, FpFamily::kLenient> {
public:
    uint32_t m_retCode = 0;
    std::string m_msg;
    uint32_t m_timestamp = 0;

    template <class F>
    void fields(F& f) {
        f.u32(m_retCode);
        f.str(m_msg);
        f.u32(m_timestamp);
    }
};

// 2105. encode: -1, or -2 for an element of m_byteList or m_idSet. decode: m_byteList count
// missing -3, element missing -4; m_idSet count missing ends with 0, element missing -4;
// the rest lenient.
class PeerListQueryReq : public FpMsg {
public:
    static constexpr uint16_t kCommand = 2105;
    static constexpr int kCapacity = 2048;

    PeerListQueryReq() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    PeerSession m_session;
    uint8_t m_flag1 = 0;
    uint8_t m_flag2 = 0;
    uint8_t m_flag3 = 0;
    std::string m_text1;
    std::string m_text2;
    uint32_t m_value1 = 0;
    uint8_t m_flag4 = 0;
    uint16_t m_short1 = 0;
    uint16_t m_short2 = 0;
    std::vector<uint8_t> m_byteList;
    uint8_t m_flag5 = 0;
    uint8_t m_flag6 = 0;
    std::set<uint64_t> m_idSet;
};

// 2106. encode: -1 a field or the count, -2 a PeerInfo whose EncodeContent fails, -3 a
// PeerInfo block that does not fit. decode: count missing or 0 ends with 0; an element's
// length word or bytes missing -4; each element is decoded into a fresh PeerInfo and
// appended whatever that gave.
class PeerListQueryRsp : public FpMsg {
public:
    static constexpr uint16_t kCommand = 2106;
    static constexpr int kCapacity = 8192;

    PeerListQueryRsp() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    uint32_t m_retCode = 0;
    std::string m_msg;
    std::string m_text1;
    uint32_t m_value1 = 0;
    std::vector<PeerInfo> m_peers;
};

// 2107.
class PeerExitReq : public FpFlatMsg<PeerExitReq, 2107, 512, FpFamily::kLenient> {
public:
    PeerSession m_session;

    template <class F>
    void fields(F& f) {
        f.record(m_session);
    }
};

// 2108. The map travels as a u32 word count (twice the entries), then key, value pairs in
// ascending key order. encode: -1, or -2 for a key or value. decode: word count missing or
// 0 ends with 0; pairs are read while fewer words than announced have been read, each key
// and value needing four bytes (else -4); the first value of a repeated key stays; the map
// is added to, not emptied.
class ConfigControlReq : public FpMsg {
public:
    static constexpr uint16_t kCommand = 2108;
    static constexpr int kCapacity = 8192;

    ConfigControlReq() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    uint32_t m_sdkVersion = 0;
    uint32_t m_appId = 0;
    uint64_t m_peerId = 0;
    uint8_t m_flag1 = 0;
    std::map<uint32_t, uint32_t> m_configs;
};

// 2110.
class StartStreamReq : public FpFlatMsg<StartStreamReq, 2110, 512, FpFamily::kLenient> {
public:
    std::string m_text1;
    std::string m_text2;
    uint32_t m_value1 = 0;
    uint8_t m_flag1 = 0;
    uint8_t m_flag2 = 0;
    uint32_t m_value2 = 0;

    template <class F>
    void fields(F& f) {
        f.str(m_text1);
        f.str(m_text2);
        f.u32(m_value1);
        f.u8(m_flag1);
        f.u8(m_flag2);
        f.u32(m_value2);
    }
};

// 2111 and 2113: one text.
template <class Derived, uint16_t Command>
class OneTextReq : public FpFlatMsg<Derived, Command, 512, FpFamily::kLenient> {
public:
    std::string m_text1;

    template <class F>
    void fields(F& f) {
        f.str(m_text1);
    }
};

class StopStreamReq : public OneTextReq<StopStreamReq, 2111> {};
class ControlCmdReq : public OneTextReq<ControlCmdReq, 2113> {};

// 2112.
class PeerReportReq : public FpFlatMsg<PeerReportReq, 2112, 512, FpFamily::kLenient> {
public:
    PeerSession m_session;
    uint16_t m_short1 = 0;
    uint16_t m_short2 = 0;
    uint16_t m_short3 = 0;
    uint16_t m_short4 = 0;
    uint16_t m_short5 = 0;
    uint32_t m_value1 = 0;
    uint32_t m_value2 = 0;
    uint32_t m_value3 = 0;

    template <class F>
    void fields(F& f) {
        f.record(m_session);
        f.u16(m_short1);
        f.u16(m_short2);
        f.u16(m_short3);
        f.u16(m_short4);
        f.u16(m_short5);
        f.u32(m_value1);
        f.u32(m_value2);
        f.u32(m_value3);
    }
};

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
