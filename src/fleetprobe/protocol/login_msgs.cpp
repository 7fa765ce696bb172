/*
 * Encodes and decodes the login answer: return code, two texts, the tracker and STUN lists, then
 * two u8, with each failing step mapped to its own code.
 */
#include "fleetprobe/protocol/login_msgs.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

int PeerLoginRsp::encode() {
    FpWriter w = beginWrite(seq);
    if (!w.u32(m_retCode) || !w.str(m_msg) || !w.str(m_accessToken))
        return -1;
    if (int r = writeRecordList(w, m_trackers, -1, -2, -3))
        return r;
    if (int r = writeRecordList(w, m_stuns, -1, -2, -3))
        return r;
    if (!w.u8(m_isp) || !w.u8(m_province))
        return -4;
    return finish();
}

int PeerLoginRsp::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    FpReader rd = bodyReader();
    rd.u32(m_retCode);
    rd.str(m_msg);
    rd.str(m_accessToken);
    uint32_t count = 0;
    // The count word is reused for the STUN list. A list whose count is missing is skipped, and
    // reading goes on at the same place.
    if (rd.u32(count)) {
        if (int r = readRecordElements(rd, m_trackers, count, [] { return TrackerSvrInfo(); }))
            return r;
    }
    if (rd.u32(count)) {
        if (int r = readRecordElements(rd, m_stuns, count, [] { return StunSvrInfo(); }))
            return r;
    }
    rd.u8(m_isp);
    rd.u8(m_province);
    return 0;
}

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
