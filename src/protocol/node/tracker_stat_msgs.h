// The per-minute statistics report to the tracker (2413) and its answer (2414), and an older
// report layout (2411/2412) that keeps its encoders and decoders although nothing builds it.
//
// A report's `stats` map holds statistic ids (0 and up) and error codes (negative, each
// mapped to how often it occurred); it travels as a u32-counted list of (i32, u32) pairs in
// ascending signed key order, so every error code precedes every statistic id.
//
// The report has a fixed 8192-byte buffer: with bizId "VOD_QOR" and an empty extraText 1016
// pairs fit. Pairs beyond what fits are left out, the count on the wire says how many were
// written, and truncated() / statsWritten() tell the sender, who must split or cap.
//
// Requests carry `seq` as held; a received sequence is stored in `seq` and compared by nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "protocol/base_msg.h"

namespace zel_ru2d {
inline namespace seednode {

// 2413: the node's statistics of the past minute.
class QorKeyStatReq : public FieldMsg<QorKeyStatReq, 2413, 8192> {
public:
    uint64_t peerId = 0;
    std::string bizId;
    uint32_t appId = 0;
    uint32_t sdkVersion = 0;
    uint8_t devType = 0;
    uint8_t isp = 0;
    uint8_t province = 0;
    uint8_t natType = 0;
    uint32_t extraValue = 0;
    std::string extraText;
    std::map<int32_t, uint32_t> stats;

    template <class F>
    void fields(F& f) {
        f.u64(peerId);
        f.str(bizId);
        f.u32(appId);
        f.u32(sdkVersion);
        f.u8(devType);
        f.u8(isp);
        f.u8(province);
        f.u8(natType);
        f.u32(extraValue);
        f.str(extraText);
        auto pair = [](auto& g, auto& kv) {
            g.i32(kv.first);
            g.u32(kv.second);
        };
        if constexpr (F::kReading) {
            f.template list<uint32_t>(stats, pair);
        } else {
            m_statsWritten = f.template list<uint32_t>(stats, pair);
        }
    }
    int encode() override {
        m_statsWritten = 0;
        return encodeFields(*this);
    }

    // After encode(): how many pairs of `stats` went out, the first ones in key order. Less
    // than stats.size() exactly when the report did not fit (truncated() is then true).
    size_t statsWritten() const { return m_statsWritten; }

private:
    size_t m_statsWritten = 0;
};

// 2414: the tracker's answer, only logged by the node.
class QorKeyStatRsp : public FieldMsg<QorKeyStatRsp, 2414, 8192> {
public:
    uint32_t retCode = 0;
    std::string msg;

    template <class F>
    void fields(F& f) {
        f.u32(retCode);
        f.str(msg);
    }
};

// 2411: the older report layout: the first eight fields of 2413, a network type, a version
// text, then the numbered statistics and a second table keyed by name. Nothing builds it. The
// named table is optional on receipt: reading stops at its first short pair with result 0.
class BrelKeyStatReq : public FieldMsg<BrelKeyStatReq, 2411, 8192> {
public:
    uint64_t peerId = 0;
    std::string bizId;
    uint32_t appId = 0;
    uint32_t sdkVersion = 0;
    uint8_t devType = 0;
    uint8_t isp = 0;
    uint8_t province = 0;
    uint8_t natType = 0;
    uint8_t netType = 0;
    std::string version;
    uint32_t extraValue = 0;
    std::string extraText;
    std::map<int32_t, uint32_t> stats;
    std::map<std::string, uint32_t> namedStats;  // byte-wise ascending keys

    template <class F>
    void fields(F& f) {
        requiredFields(f);
        f.template list<uint32_t>(namedStats, [](auto& g, auto& kv) {
            g.str(kv.first);
            g.u32(kv.second);
        });
    }
    int decode(const unsigned char* data, int len) override;

private:
    template <class F>
    void requiredFields(F& f) {
        f.u64(peerId);
        f.str(bizId);
        f.u32(appId);
        f.u32(sdkVersion);
        f.u8(devType);
        f.u8(isp);
        f.u8(province);
        f.u8(natType);
        f.u8(netType);
        f.str(version);
        f.u32(extraValue);
        f.str(extraText);
        f.template list<uint32_t>(stats, [](auto& g, auto& kv) {
            g.i32(kv.first);
            g.u32(kv.second);
        });
    }
};

// 2412: the answer to 2411, laid out like 2414. Nothing decodes it.
class BrelKeyStatRsp : public FieldMsg<BrelKeyStatRsp, 2412, 8192> {
public:
    uint32_t retCode = 0;
    std::string msg;

    template <class F>
    void fields(F& f) {
        f.u32(retCode);
        f.str(msg);
    }
};

}  // namespace seednode
}  // namespace zel_ru2d
