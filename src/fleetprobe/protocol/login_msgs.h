// The login family (1101-1106): login, and the tracker and STUN server queries with their
// answers. The node's requests open with the session block; the answers carry server lists
// as u32-counted lists of server-entry blocks. Sequence on the wire as held; lenient reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleetprobe/protocol/codec.h"
#include "fleetprobe/protocol/records.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

// 1101. encode: 0 or -1. decode: lenient throughout.
class PeerLoginReq : public FpFlatMsg<PeerLoginReq, 1101, 512, FpFamily::kLenient> {
public:
    uint32_t m_sdkVersion = 0;
    uint32_t m_appId = 0;
    uint64_t m_peerId = 0;
    uint8_t m_devType = 0;
    std::string m_tokenText1;
    uint32_t m_value1 = 0;
    std::string m_tokenText2;
    uint8_t m_flag1 = 0;

    template <class F>
    void fields(F& f) {
        f.u32(m_sdkVersion);
        f.u32(m_appId);
        f.u64(m_peerId);
        f.u8(m_devType);
        f.str(m_tokenText1);
        f.u32(m_value1);
        f.str(m_tokenText2);
        f.u8(m_flag1);
    }
};

// 1102. encode: -1 for a field or a list count, -2 an entry whose EncodeContent fails, -3
// an entry block that does not fit, -4 m_isp or m_province. decode: a list whose count is
// missing is skipped; an entry's length word or bytes missing: -4 (the entries before it
// stay appended). Lists are appended to.
class PeerLoginRsp : public FpMsg {
public:
    static constexpr uint16_t kCommand = 1102;
    static constexpr int kCapacity = 8192;

    PeerLoginRsp() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    uint32_t m_retCode = 0;
    std::string m_msg;
    std::string m_accessToken;
    std::vector<TrackerSvrInfo> m_trackers;
    std::vector<StunSvrInfo> m_stuns;
    uint8_t m_isp = 0;
    uint8_t m_province = 0;
};

// 1103 and 1105: the session block, then two u8. encode: 0 or -1 (also when the session's
// EncodeContent fails). decode: the session block's DecodeContent result when negative
// (-1 a block longer than its capacity, -2 none or too long to frame), then lenient. The
// frame has room for a block longer than the session's capacity, so each of those
// outcomes can be told apart.
template <uint16_t Command>
class ServerQueryReq : public FpMsg {
public:
    static constexpr uint16_t kCommand = Command;
    static constexpr int kCapacity = 1024;

    ServerQueryReq() : FpMsg(kCommand, kCapacity) {}

    int encode() override {
        FpWriter w = beginWrite(seq);
        if (writeBlock(w, m_session, -1, -1) != 0 || !w.u8(m_devType) || !w.u8(m_workMode))
            return -1;
        return finish();
    }
    int decode(const unsigned char* data, int len) override {
        if (int r = receive(data, len))
            return r;
        FpReader rd = bodyReader();
        if (int r = readBlockInto(rd, m_session); r < 0)
            return r;
        rd.u8(m_devType);
        rd.u8(m_workMode);
        return 0;
    }

    PeerSession m_session;
    uint8_t m_devType = 0;
    uint8_t m_workMode = 0;
};

class TrackerQueryReq : public ServerQueryReq<1103> {};
class StunQueryReq : public ServerQueryReq<1105> {};

// 1104 and 1106: u32, string, list of server entries. encode: -1 a field or the count, -2
// an entry whose EncodeContent fails, -3 an entry block that does not fit. decode: count
// missing or 0 ends with 0; an entry's length word or bytes missing: -4 (the entries before
// it stay appended).
template <uint16_t Command, class Entry>
class ServerListRsp : public FpMsg {
public:
    static constexpr uint16_t kCommand = Command;
    static constexpr int kCapacity = 8192;

    ServerListRsp() : FpMsg(kCommand, kCapacity) {}

    int encode() override {
        FpWriter w = beginWrite(seq);
        if (!w.u32(m_retCode) || !w.str(m_msg))
            return -1;
        if (int r = writeRecordList(w, servers(), -1, -2, -3))
            return r;
        return finish();
    }
    int decode(const unsigned char* data, int len) override {
        if (int r = receive(data, len))
            return r;
        FpReader rd = bodyReader();
        rd.u32(m_retCode);
        rd.str(m_msg);
        uint32_t count = 0;
        if (!rd.u32(count) || count == 0)
            return 0;
        return readRecordElements(rd, servers(), count, [] { return Entry(); });
    }

    uint32_t m_retCode = 0;
    std::string m_msg;

protected:
    virtual std::vector<Entry>& servers() = 0;
};

class TrackerQueryRsp : public ServerListRsp<1104, TrackerSvrInfo> {
public:
    std::vector<TrackerSvrInfo> m_trackers;

protected:
    std::vector<TrackerSvrInfo>& servers() override { return m_trackers; }
};

class StunQueryRsp : public ServerListRsp<1106, StunSvrInfo> {
public:
    std::vector<StunSvrInfo> m_stuns;

protected:
    std::vector<StunSvrInfo>& servers() override { return m_stuns; }
};

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
