/*
 * Encodes and decodes the node report request and its reply field by field through FpWriter and
 * FpReader. Each method starts with beginWrite or receive, which together with finish and
 * bodyReader frame the body. The request's decode stops quietly with 0 at the first missing field,
 * while the reply's decode reports -3 or -4.
 */
#include "fleetprobe/protocol/node_report_msgs.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

int CNodeReportReq::encode() {
    FpWriter w = beginWrite(seq);
    if (!w.str(m_mac) || !w.u32(m_version) || !w.u32(m_echoValue) || !w.u32(m_mark) ||
        !w.str(m_reserved) || !w.str(m_routerInfo)) {
        return -1;
    }
    return finish();
}

int CNodeReportReq::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    using Str = FpReader::Str;
    FpReader rd = bodyReader();
    // Only a missing length word stops the decode. A string whose length runs past the body
    // returns another Str value, and reading goes on.
    if (rd.str(m_mac) == Str::kNoLength || !rd.u32(m_version) || !rd.u32(m_echoValue) ||
        !rd.u32(m_mark) || rd.str(m_reserved) == Str::kNoLength) {
        return 0;
    }
    // m_routerInfo is the last field, so its result is not needed.
    rd.str(m_routerInfo);
    return 0;
}

int CNodeReportRsp::encode() {
    FpWriter w = beginWrite(seq);
    if (!w.str(m_mac) || !w.u32(m_version) || !w.u32(m_echoValue) || !w.u32(m_mark) ||
        !w.str(m_reserved)) {
        return -1;
    }
    if (!w.u32(static_cast<uint32_t>(m_items.size())))
        return -2;
    for (uint8_t item : m_items) {
        if (!w.u32(item))
            return -2;
    }
    w.u32(m_manufacture);  // optional: the frame is finished without it when it does not fit
    return finish();
}

int CNodeReportRsp::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    using Str = FpReader::Str;
    FpReader rd = bodyReader();
    uint32_t count = 0;
    if (rd.str(m_mac) == Str::kNoLength || !rd.u32(m_version) || !rd.u32(m_echoValue) ||
        !rd.u32(m_mark) || rd.str(m_reserved) == Str::kNoLength || !rd.u32(count)) {
        return -3;
    }
    // Cleared only once the head and count are read, so a -3 leaves the earlier items in place.
    m_items.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t item = 0;
        if (!rd.u32(item))
            return -4;  // every item consumes four bytes: a lying count ends here
        // Only the low byte is kept, so 261 is stored as 5.
        m_items.push_back(static_cast<uint8_t>(item));
    }
    // An absent m_manufacture keeps its earlier value, and the decode still returns 0.
    rd.u32(m_manufacture);
    return 0;
}

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
