// The node report: the box sends its figures as a JSON text (10001), the statistics server
// answers with the figures it wants next (10002), and the box acknowledges that answer with
// a second 10001 whose figures text is empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleetprobe/protocol/codec.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

// 10001. encode: 0, or -1 at the first field that does not fit. decode: the receive check,
// then each field in order; the first missing u32 or length word ends the decode with 0,
// leaving the members behind it as they were.
class CNodeReportReq : public FpMsg {
public:
    static constexpr uint16_t kCommand = 10001;
    static constexpr int kCapacity = 32768;

    CNodeReportReq() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    std::string m_mac;
    uint32_t m_version = 0;
    uint32_t m_echoValue = 0;
    uint32_t m_mark = 0;
    std::string m_reserved;
    std::string m_routerInfo;
};

// 10002. encode: -1 for a field up to m_reserved, -2 for the item count or an item; an
// m_manufacture that does not fit is left out (0). decode: -3 when the body ends before the
// item count, -4 when an item is missing; m_manufacture is optional. Items travel as u32,
// of which the low 8 bits count.
class CNodeReportRsp : public FpMsg {
public:
    static constexpr uint16_t kCommand = 10002;
    static constexpr int kCapacity = 8192;

    CNodeReportRsp() : FpMsg(kCommand, kCapacity) {}

    int encode() override;
    int decode(const unsigned char* data, int len) override;

    std::string m_mac;
    uint32_t m_version = 0;
    uint32_t m_echoValue = 0;
    uint32_t m_mark = 0;
    std::string m_reserved;
    std::vector<uint8_t> m_items;
    uint32_t m_manufacture = 0;
};

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
