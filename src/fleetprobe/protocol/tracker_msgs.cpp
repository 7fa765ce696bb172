/*
 * Encodes and decodes the tracker messages whose bodies hold lists, an id set, a record list or a
 * map, on top of FpMsg. Each encoder starts with beginWrite(seq), writes the fields in wire order,
 * returns a negative code at the first write that fails, and otherwise returns finish(). Each
 * decoder first checks the frame with receive, then reads the body with bodyReader; it ignores the
 * results of single-field reads, so a short body still yields 0. Only a missing list count or list
 * element returns a code, through the shared writeList, readElements and readCountedList helpers
 * or their inline equivalents.
 */
#include "fleetprobe/protocol/tracker_msgs.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

namespace {

// u32 count, then each element through put(w, e): 0, countCode or elemCode.
template <class C, class Put>
int writeList(FpWriter& w, const C& c, Put put, int countCode, int elemCode) {
    // The count goes out before any element, so a failure inside the loop leaves the count and the
    // earlier elements already in the buffer.
    if (!w.u32(static_cast<uint32_t>(c.size())))
        return countCode;
    for (const auto& e : c) {
        if (!put(w, e))
            return elemCode;
    }
    return 0;
}

bool putStr(FpWriter& w, const std::string& s) {
    return w.str(s);
}
bool putU8(FpWriter& w, uint8_t v) {
    return w.u8(v);
}
bool putU32(FpWriter& w, uint32_t v) {
    return w.u32(v);
}
bool putU64(FpWriter& w, uint64_t v) {
    return w.u64(v);
}

// Reads `count` elements with get(rd, e) into the emptied list: 0, or elemCode at the first
// element that is missing. Every element consumes bytes, so a lying count ends at the end
// mark.
template <class T, class Get>
int readElements(FpReader& rd, std::vector<T>& list, uint32_t count, Get get, int elemCode) {
    // The list is emptied first, so a failing element leaves only the elements read before it, not
    // the old contents.
    list.clear();
    for (uint32_t i = 0; i < count; ++i) {
        // Value-initialised, so get starts each element from zero or empty.
        T e{};
        if (!get(rd, e))
            return elemCode;
        list.push_back(std::move(e));
    }
    return 0;
}

bool getStr(FpReader& rd, std::string& s) {
    // Any result other than kRead counts as a missing element, including a length word that
    // overruns the body; the -5 of "text overruns" in the tests comes from this.
    return rd.str(s) == FpReader::Str::kRead;
}
bool getU8(FpReader& rd, uint8_t& v) {
    return rd.u8(v);
}
bool getU32(FpReader& rd, uint32_t& v) {
    return rd.u32(v);
}

// A counted list whose count is required: countCode when it is missing.
template <class T, class Get>
int readCountedList(FpReader& rd, std::vector<T>& list, Get get, int countCode, int elemCode) {
    uint32_t count = 0;
    if (!rd.u32(count))
        return countCode;
    return readElements(rd, list, count, get, elemCode);
}

}  // namespace

int TrackerLoginReq::encode() {
    FpWriter w = beginWrite(seq);
    // The session block and every scalar share code -1; the block's own two codes are both passed
    // as -1.
    if (writeBlock(w, m_session, -1, -1) != 0 || !w.u8(m_devType) || !w.u8(m_netType) ||
        !w.u8(m_enableP2p) || !w.u8(m_flag1) || !w.u16(m_isp) || !w.u16(m_province)) {
        return -1;
    }
    // For each list, a failed count write gives -1 and a failed element write gives -2.
    if (int r = writeList(w, m_textList, putStr, -1, -2))
        return r;
    if (int r = writeList(w, m_byteList, putU8, -1, -2))
        return r;
    if (!w.str(m_uuid) || !w.u8(m_flag))
        return -1;
    if (int r = writeList(w, m_valueList, putU32, -1, -2))
        return r;
    if (!w.str(m_text1))
        return -1;
    return finish();
}

int TrackerLoginReq::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    FpReader rd = bodyReader();
    // The results of this and the following scalar reads are ignored, so the message's earlier
    // values may remain for absent fields.
    readBlockInto(rd, m_session);
    rd.u8(m_devType);
    rd.u8(m_netType);
    rd.u8(m_enableP2p);
    rd.u8(m_flag1);
    rd.u16(m_isp);
    rd.u16(m_province);
    // The text and byte list counts are required (-4 when absent); a missing element gives -5.
    if (int r = readCountedList(rd, m_textList, getStr, -4, -5))
        return r;
    if (int r = readCountedList(rd, m_byteList, getU8, -4, -5))
        return r;
    rd.str(m_uuid);
    rd.u8(m_flag);
    uint32_t count = 0;
    // The value list count is optional: a body that ends here returns 0 without clearing
    // m_valueList.
    if (!rd.u32(count))
        return 0;
    if (int r = readElements(rd, m_valueList, count, getU32, -5))
        return r;
    // m_text1 is optional too; its read result does not affect the return.
    rd.str(m_text1);
    return 0;
}

int PeerHeartBeatReq::encode() {
    FpWriter w = beginWrite(seq);
    if (writeBlock(w, m_session, -1, -1) != 0 || !w.u8(m_devType) || !w.u8(m_netType) ||
        !w.u8(m_enableP2p) || !w.u32(m_timestamp) || !w.u8(m_flag1) || !w.u32(m_localIp) ||
        !w.u16(m_localPort) || !w.u32(m_natIp) || !w.u16(m_natPort) || !w.u8(m_natType) ||
        !w.u32(m_stunIp) || !w.u16(m_stunPort) || !w.u16(m_wanUploadUsableSubstreamNum) ||
        !w.u16(m_lanUploadUsableSubstreamNum) || !w.u16(m_short1)) {
        return -1;
    }
    if (int r = writeList(w, m_textList, putStr, -1, -2))
        return r;
    if (int r = writeList(w, m_byteList, putU8, -1, -2))
        return r;
    if (!w.u8(m_flag2) || !w.u16(m_short2) || !w.u16(m_short3) || !w.u8(m_flag3) ||
        !w.u8(m_flag4)) {
        return -1;
    }
    return finish();
}

int PeerHeartBeatReq::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    FpReader rd = bodyReader();
    // Like TrackerLoginReq, every field before the two lists is read leniently.
    readBlockInto(rd, m_session);
    rd.u8(m_devType);
    rd.u8(m_netType);
    rd.u8(m_enableP2p);
    rd.u32(m_timestamp);
    rd.u8(m_flag1);
    rd.u32(m_localIp);
    rd.u16(m_localPort);
    rd.u32(m_natIp);
    rd.u16(m_natPort);
    rd.u8(m_natType);
    rd.u32(m_stunIp);
    rd.u16(m_stunPort);
    rd.u16(m_wanUploadUsableSubstreamNum);
    rd.u16(m_lanUploadUsableSubstreamNum);
    rd.u16(m_short1);
    // Same codes as the login request: -4 for a missing count, -5 for a missing element.
    if (int r = readCountedList(rd, m_textList, getStr, -4, -5))
        return r;
    if (int r = readCountedList(rd, m_byteList, getU8, -4, -5))
        return r;
    // The five trailing fields are lenient and may be absent.
    rd.u8(m_flag2);
    rd.u16(m_short2);
    rd.u16(m_short3);
    rd.u8(m_flag3);
    rd.u8(m_flag4);
    return 0;
}

int PeerListQueryReq::encode() {
    FpWriter w = beginWrite(seq);
    if (writeBlock(w, m_session, -1, -1) != 0 || !w.u8(m_flag1) || !w.u8(m_flag2) ||
        !w.u8(m_flag3) || !w.str(m_text1) || !w.str(m_text2) || !w.u32(m_value1) ||
        !w.u8(m_flag4) || !w.u16(m_short1) || !w.u16(m_short2)) {
        return -1;
    }
    if (int r = writeList(w, m_byteList, putU8, -1, -2))
        return r;
    if (!w.u8(m_flag5) || !w.u8(m_flag6))
        return -1;
    if (int r = writeList(w, m_idSet, putU64, -1, -2))
        return r;
    return finish();
}

int PeerListQueryReq::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    FpReader rd = bodyReader();
    readBlockInto(rd, m_session);
    rd.u8(m_flag1);
    rd.u8(m_flag2);
    rd.u8(m_flag3);
    rd.str(m_text1);
    rd.str(m_text2);
    rd.u32(m_value1);
    rd.u8(m_flag4);
    rd.u16(m_short1);
    rd.u16(m_short2);
    // This message uses -3 and -4 for the byte list, not the login request's -4 and -5.
    if (int r = readCountedList(rd, m_byteList, getU8, -3, -4))
        return r;
    rd.u8(m_flag5);
    rd.u8(m_flag6);
    uint32_t count = 0;
    // An absent id count ends the decode with 0 and leaves m_idSet untouched.
    if (!rd.u32(count))
        return 0;
    // Cleared only once a count is present, so a cut id leaves just the ids read before it (7 in
    // the "id cut" case).
    m_idSet.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t id = 0;
        if (!rd.u64(id))
            return -4;
        // set::insert drops repeats: ids 7, 7, 1 give {1, 7}.
        m_idSet.insert(id);
    }
    return 0;
}

int PeerListQueryRsp::encode() {
    FpWriter w = beginWrite(seq);
    if (!w.u32(m_retCode) || !w.str(m_msg) || !w.str(m_text1) || !w.u32(m_value1))
        return -1;
    // Codes: -1 for the count, -2 when a PeerInfo fails to encode its content, -3 when its block
    // does not fit.
    if (int r = writeRecordList(w, m_peers, -1, -2, -3))
        return r;
    return finish();
}

int PeerListQueryRsp::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    FpReader rd = bodyReader();
    rd.u32(m_retCode);
    rd.str(m_msg);
    rd.str(m_text1);
    rd.u32(m_value1);
    uint32_t count = 0;
    // An absent or zero count returns 0 without touching m_peers.
    if (!rd.u32(count) || count == 0)
        return 0;
    // The factory supplies a fresh PeerInfo for each element read.
    return readRecordElements(rd, m_peers, count, [] { return PeerInfo(); });
}

int ConfigControlReq::encode() {
    FpWriter w = beginWrite(seq);
    if (!w.u32(m_sdkVersion) || !w.u32(m_appId) || !w.u64(m_peerId) || !w.u8(m_flag1) ||
        !w.u32(static_cast<uint32_t>(m_configs.size() * 2))) {
        return -1;
    }
    // std::map iterates in ascending key order, so {5,7},{3,9} goes out as 3, 9, 5, 7.
    for (const auto& kv : m_configs) {
        if (!w.u32(kv.first) || !w.u32(kv.second))
            return -2;
    }
    return finish();
}

int ConfigControlReq::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    FpReader rd = bodyReader();
    rd.u32(m_sdkVersion);
    rd.u32(m_appId);
    rd.u64(m_peerId);
    rd.u8(m_flag1);
    uint32_t words = 0;
    // An absent or zero word count returns 0, and the map keeps what it held.
    if (!rd.u32(words) || words == 0)
        return 0;
    // Every pair consumes eight bytes, so a lying word count ends at the end mark.
    for (uint64_t read = 0; read < words; read += 2) {
        uint32_t key = 0;
        uint32_t value = 0;
        // Either half of a pair missing gives -4, and the pairs read before it stay in the map.
        if (!rd.u32(key) || !rd.u32(value))
            return -4;
        // m_configs is never cleared here, so decoded pairs are added to any existing entries.
        m_configs.emplace(key, value);  // the first value of a repeated key stays
    }
    return 0;
}

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
