/*
 * Encodes and decodes the two peer messages with variable parts: a data packet carrying a byte
 * block, and a data acknowledgement carrying a map of piece entries. Encoders write the fields in
 * order and call resetFail at the first one that does not fit. Decoders run the receive check,
 * then read each field leniently, keeping a member's value when its bytes are missing, and return
 * 0.
 */
#include "fleetprobe/protocol/peer_msgs.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

int PeerPacketData::encode() {
    FpWriter w = beginWrite(seq);
    if (!w.u64(m_srcPeerId) || !w.str(m_filename) || !w.u32(m_value1) || !w.u64(m_offset) ||
        !w.u8(m_flag1) || !w.u16(m_short1) || !w.u8(m_flags) || !w.u32(m_value2) ||
        !w.block(m_data.data(), m_data.size()) || !w.u32(m_value3)) {
        return resetFail();
    }
    return finish();
}

int PeerPacketData::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    FpReader rd = bodyReader();
    rd.u64(m_srcPeerId);
    rd.str(m_filename);
    rd.u32(m_value1);
    rd.u64(m_offset);
    rd.u8(m_flag1);
    rd.u16(m_short1);
    rd.u8(m_flags);
    // Emptied first, so a decode never leaves an earlier packet's bytes behind.
    m_data.clear();
    // The block is tried only when m_value2 was read. It is assigned only when its length and all
    // its bytes are present.
    if (rd.u32(m_value2)) {
        FpReader::Block b = rd.block();
        if (b.data != nullptr)
            m_data.assign(b.data, b.data + b.n);
    }
    rd.u32(m_value3);
    // Derived after reading, so a missing m_flags yields the bits of the value it kept.
    m_bit0 = (m_flags & 0x01) != 0;
    m_bit1 = (m_flags & 0x02) != 0;
    return 0;
}

int PeerDataAckMsg::encode() {
    FpWriter w = beginWrite(seq);
    if (!w.u64(m_peerId) || !w.str(m_filename) || !w.u8(m_flag1) || !w.u8(m_flag2) ||
        !w.u32(m_value1) || !w.u16(m_short1) || !w.u32(static_cast<uint32_t>(m_pieceInfo.size()))) {
        return resetFail();
    }
    // std::map iterates in ascending key order, which is the order on the wire.
    for (const auto& kv : m_pieceInfo) {
        if (!w.u32(kv.first) || !w.u16(kv.second.m_short1) || !w.u16(kv.second.m_short2) ||
            !w.u64(kv.second.m_ackBits)) {
            return resetFail();
        }
    }
    return finish();
}

int PeerDataAckMsg::decode(const unsigned char* data, int len) {
    if (int r = receive(data, len))
        return r;
    FpReader rd = bodyReader();
    rd.u64(m_peerId);
    rd.str(m_filename);
    rd.u8(m_flag1);
    rd.u8(m_flag2);
    rd.u32(m_value1);
    rd.u16(m_short1);
    uint32_t count = 0;
    // Without a count the map is left untouched.
    if (!rd.u32(count))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int before = rd.pos();
        uint32_t key = 0;
        rd.u32(key);
        // operator[] creates a zeroed entry for a new key. A repeated key reads into the same
        // entry again, overwriting whatever fields it reads.
        PieceAckmsg& entry = m_pieceInfo[key];
        // m_short2 is tried only when m_short1 was read.
        if (rd.u16(entry.m_short1))
            rd.u16(entry.m_short2);
        rd.u64(entry.m_ackBits);
        // An entry that read nothing leaves the position where it was: every further one
        // would do exactly the same to the entry of key 0, so a count of 2^32-1 in a short
        // body ends here instead of looping for minutes.
        if (rd.pos() == before)
            break;
    }
    return 0;
}

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
