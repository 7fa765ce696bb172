/*
 * Parse resets all state, then walks a buffer tag by tag through ParseTag. For each video tag,
 * ParseTagVideo reads the FLV video header and hands its length-prefixed NAL units to
 * walkSeiUnits, which unescapes each SEI unit and passes it to ParseSei and ParseSeiContent. Those
 * fill m_seq, m_frameNum and m_seiTimeStamp, and a nonzero m_seq ends the walk, where the frame
 * number is compared with the tag sizes kept in m_tagSizes. Members carry results from step to
 * step, so a parser holds one buffer's state at a time.
 */
#include "fleetprobe/probe/flv_parser.h"

#include <cstring>
#include <vector>

#include "fleetprobe/probe/probe_log.h"

namespace zel_ru2d {

const std::string kTYPE_NALU_SEI_UUID = "VelmoraStreamSEI";

namespace {

// 2 MiB; ParseTag refuses larger tags of a known type before checking that they are held whole.
constexpr unsigned kMaxTagSize = 2097152;
constexpr unsigned kMaxUnitsWalked = 20;
constexpr unsigned kHexLogBytes = 256;  // the line is bounded anyway

// Big-endian reads; each byte goes through uint8_t first so a negative char does not sign-extend
// into the high bits.
uint32_t rd24(const char* p) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8 | static_cast<uint8_t>(p[2]);
}
uint32_t rd32(const char* p) {
    return rd24(p) << 8 | static_cast<uint8_t>(p[3]);
}
uint64_t rd64(const char* p) {
    return static_cast<uint64_t>(rd32(p)) << 32 | rd32(p + 4);
}

std::string hexText(const char* p, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    if (n > kHexLogBytes)
        n = kHexLogBytes;
    std::string s;
    s.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        s += digits[static_cast<uint8_t>(p[i]) >> 4];
        s += digits[static_cast<uint8_t>(p[i]) & 0x0F];
    }
    return s;
}

// Removes the emulation-prevention bytes: every 00 00 03 becomes 00 00.
std::vector<char> unescape(const char* p, unsigned n) {
    std::vector<char> out;
    out.reserve(n);
    // zeros counts consecutive zero bytes and restarts after a removed 03, so 00 00 03 00 00 03 01
    // becomes 00 00 00 00 01.
    int zeros = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

}  // namespace

FlvParser::FlvParser() : m_tagSizes(20) {
    Reset();
}

// Parse calls this first, so nothing from an earlier buffer, the counted tag sizes included,
// carries over.
void FlvParser::Reset() {
    m_headerSeen = false;
    m_uiTagSize = 0;
    m_timestamp = 0;
    m_ucTagType = 0;
    m_frameType = 254;
    m_codecId = 254;
    m_packetType = 254;
    m_naluLength = 0;
    m_seiUuid.clear();
    m_seq = 0;
    m_frameNum = 0;
    m_seiTimeStamp = 0;
    m_sum = 0;
    m_offset = 0;
    m_tagSizes.reset();
    m_frameNumFailed = false;
}

int FlvParser::Parse(const char* data, unsigned length) {
    Reset();
    if (data == nullptr)
        return 0;
    unsigned offset = 0;
    while (offset < length) {
        const int r = ParseTag(data + offset, length - offset);
        // A tag not yet held whole (0) stops the walk with 0; a negative code is passed on.
        if (r <= 0)
            return r < 0 ? r : 0;
        m_tagSizes.add(static_cast<unsigned>(r), 0);
        offset += static_cast<unsigned>(r);
        m_offset = static_cast<int32_t>(offset);
        // m_seq is set only by ParseSeiContent, and a zero there counts as no stamp: the walk goes
        // on counting tags.
        if (m_seq == 0)
            continue;
        if (m_headerSeen) {
            // With the file header in the buffer, the sum comes from m_tagSizes for m_frameNum
            // tags and no frame check is made.
            m_sum = static_cast<int32_t>(m_tagSizes.getLatestSum(m_frameNum));
            return static_cast<int>(length);
        }
        m_sum = m_offset;
        // Example: three audio tags and the stamped video tag give four sizes, so a stamp carrying
        // frameNum 4 passes and one carrying 5 sets m_frameNumFailed.
        if (m_frameNum != m_tagSizes.getSampleSize()) {
            m_frameNumFailed = true;
            PROBE_LOG(TRANS_LOG_ERROR, "[flv]",
                      "frameNum check failed, seq %u SEI frameNum %u real frameNum %u", m_seq,
                      m_frameNum, m_tagSizes.getSampleSize());
        }
        return static_cast<int>(length);
    }
    return 0;
}

int FlvParser::ParseTag(const char* p, unsigned length) {
    // At least 13 bytes are needed: the 11-byte tag header plus more, and the whole 13-byte file
    // header (9 bytes plus the first 4-byte previous-tag size).
    if (p == nullptr || length <= 12)
        return 0;
    if (std::memcmp(p, "FLV", 3) == 0) {
        m_uiTagSize = 13;
        m_headerSeen = true;
        PROBE_LOG(TRANS_LOG_DEBUG, "[flv]", "Parse flv header m_uiTagSize: %u", m_uiTagSize);
        return 13;
    }
    m_ucTagType = static_cast<uint8_t>(p[0]);
    const uint32_t dataSize = rd24(p + 1);
    // The fourth timestamp byte is the extended one and supplies bits 24 to 31.
    m_timestamp = rd24(p + 4) | static_cast<uint32_t>(static_cast<uint8_t>(p[7])) << 24;
    // 11 header bytes plus the 4-byte trailer: a 3-byte body gives 18.
    m_uiTagSize = dataSize + 15;
    PROBE_LOG(TRANS_LOG_DEBUG, "[flv]", "ParseTag tagType: 0x%02X tagSize: %u", m_ucTagType,
              m_uiTagSize);
    const bool whole = length >= m_uiTagSize;
    switch (m_ucTagType) {
        case 3:
        case 8:
        case 15:
        case 9:
        case 18:
            if (m_uiTagSize > kMaxTagSize) {
                PROBE_LOG(TRANS_LOG_ERROR, "[flv]", "Bug!!! m_uiTagSize: %u", m_uiTagSize);
                return -2;
            }
            break;
        default:
            PROBE_LOG(TRANS_LOG_ERROR, "[flv]", "Bug!!! m_ucTagType: %u", m_ucTagType);
            return -1;
    }
    if (m_ucTagType != 9)
        return whole ? static_cast<int>(m_uiTagSize) : 0;
    // Only the body bytes actually held are examined.
    const unsigned held = length - 11;
    // Example: 30 bytes held of a tag with a 100-byte body pass 19 body bytes, so the unit walk
    // stays inside the buffer.
    if (ParseTagVideo(p + 11, dataSize < held ? dataSize : held) > 0)
        return static_cast<int>(m_uiTagSize);
    if (!whole)
        return 0;
    // Packet type 1 carries NAL units; a whole tag of them without a stamping SEI is an error,
    // while a sequence header (0) is not.
    if (m_packetType == 1) {
        PROBE_LOG(TRANS_LOG_ERROR, "[flv]", "video nalu no SEI");
        return -3;
    }
    return static_cast<int>(m_uiTagSize);
}

int FlvParser::ParseTagVideo(const char* body, unsigned length) {
    if (length <= 4)
        return 0;
    m_frameType = static_cast<uint8_t>(body[0]) >> 4;
    m_codecId = static_cast<uint8_t>(body[0]) & 0x0F;
    if (m_codecId != 7 && m_codecId != 12)
        return 0;
    m_packetType = static_cast<uint8_t>(body[1]);
    if (m_packetType == 0)
        return 0;
    // Units start at body + 5, after the frame byte, the packet type and the 3-byte composition
    // time.
    return m_codecId == 7 ? ParseNalSei(body + 5, length - 5)
                          : Parse265NalSei(body + 5, length - 5);
}

int FlvParser::ParseNalSei(const char* p, unsigned length) {
    return walkSeiUnits(p, length, false);
}

int FlvParser::Parse265NalSei(const char* p, unsigned length) {
    return walkSeiUnits(p, length, true);
}

int FlvParser::ParseNalUnit(const char* p, unsigned length, bool h265) {
    if (length < (h265 ? 6u : 5u))
        return -1;
    m_naluLength = rd32(p);
    if (m_naluLength > length - 4)
        return -1;
    const uint8_t head = static_cast<uint8_t>(p[4]);
    // The H.264 NAL type is the low 5 bits, the H.265 type bits 1 to 6; 6 and 39 are the SEI types
    // accepted.
    if (h265 ? ((head >> 1) & 0x3F) == 39 : (head & 0x1F) == 6)
        return 0;
    return -2;
}

int FlvParser::walkSeiUnits(const char* p, unsigned length, bool h265) {
    const unsigned headerLen = h265 ? 2 : 1;
    unsigned off = 0;
    // At most 20 units are looked at; one that overruns what remains ends the walk with 0.
    for (unsigned n = 0; n < kMaxUnitsWalked && off < length; ++n) {
        const int r = ParseNalUnit(p + off, length - off, h265);
        if (r == -1)
            return 0;
        const unsigned unitLen = m_naluLength;
        if (r == 0 && unitLen > headerLen) {
            const char* unit = p + off + 4;
            PROBE_LOG(TRANS_LOG_DEBUG, "[flv]", "before SEI: %s", hexText(unit, unitLen).c_str());
            std::vector<char> plain = unescape(unit, unitLen);
            PROBE_LOG(TRANS_LOG_DEBUG, "[flv]", "after  SEI: %s",
                      hexText(plain.data(), static_cast<unsigned>(plain.size())).c_str());
            // The NAL header is skipped after unescaping; the positive return tells ParseTag that
            // the stamp was found.
            if (plain.size() > headerLen &&
                ParseSei(plain.data() + headerLen,
                         static_cast<unsigned>(plain.size() - headerLen)) == 0)
                return static_cast<int>(length - off);
        }
        off += 4 + unitLen;
    }
    return 0;
}

int FlvParser::ParseSei(const char* p, unsigned length) {
    if (p == nullptr || length < 2)
        return -1;
    if (static_cast<uint8_t>(p[0]) != 5)
        return -2;  // not user data unregistered
    const unsigned size = static_cast<uint8_t>(p[1]);
    // The size byte must fit in what follows, and more than 17 bytes must hold the type, the size
    // and the 16-byte identifier.
    if (size > length - 2 || length <= 17)
        return -1;
    if (std::memcmp(p + 2, kTYPE_NALU_SEI_UUID.data(), 16) != 0)
        return -2;
    m_seiUuid.assign(p + 2, 16);
    return ParseSeiContent(p + 18, length - 18);
}

int FlvParser::ParseSeiContent(const char* p, unsigned length) {
    // 14 bytes: seq (4), frame number (2) and time stamp (8), all big-endian.
    if (length < 14)
        return -1;  // the identifier without its fields
    m_seq = rd32(p);
    m_frameNum =
        static_cast<uint16_t>(static_cast<uint8_t>(p[4]) << 8 | static_cast<uint8_t>(p[5]));
    m_seiTimeStamp = rd64(p + 6);
    PROBE_LOG(TRANS_LOG_DEBUG, "[flv]",
              "ParseTagVideo timestamp %u(ms) codecId %u SEI: uuid %s seq %u frameNum %u "
              "seiTimeStamp %lu(us) tagSize %u",
              m_timestamp, m_codecId, m_seiUuid.c_str(), m_seq, m_frameNum,
              static_cast<unsigned long>(m_seiTimeStamp), m_uiTagSize);
    return 0;
}

bool FlvParser::checkTagOK(const char* data, unsigned length) {
    if (data == nullptr || length == 0)
        return false;
    uint64_t off = 0;
    // Each step reads the 24-bit body size after the type byte and adds 15. Example: bodies of 5
    // and 7 give steps of 20 and 22, ending at 42; with length 41 the second step overshoots and
    // the result is false.
    while (length - off > 4) {
        off += (rd32(data + off) & 0xFFFFFF) + 15;
        if (off >= length)
            break;
    }
    return off == length;
}

}  // namespace zel_ru2d
