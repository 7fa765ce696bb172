#include "fleetprobe/probe/h264_parser.h"

#include "fleetprobe/probe/video_test_types.h"

namespace zel_ru2d {

namespace {

constexpr int kNalNonIdr = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
// A parameter set this long without a start code inside is not believed.
constexpr uint32_t kMaxPlainParamSet = 1024;

inline uint32_t be32(const char* p) { return static_cast<uint32_t>(getIntFromBuffer(p, 4)); }

}  // namespace

int CZRH264Parser::parseData(char* body, int length, tag_decode_data& out) {
    if (body == nullptr || length < m_lengthSize)
        return kNothing;
    const uint8_t first = static_cast<uint8_t>(body[0]);
    m_frameType = first >> 4;
    if ((first & 0x0F) != 7)
        return kNothing;
    switch (static_cast<uint8_t>(body[1])) {
    case 0:
        return kSequenceHeader;
    case 1:
        return parseNALU(body + 2, length - 2, out);
    default:
        return kNothing;
    }
}

bool CZRH264Parser::startCodeWithin(const char* p, int available) {
    if (available >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return true;
    return available >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

bool CZRH264Parser::naluHasStartCode(const char* p) { return startCodeWithin(p, 4); }

int CZRH264Parser::parseNALU(char* data, int length, tag_decode_data& out) {
    if (length < 4)
        return kNothing;
    // 3 bytes of composition time, then the first unit's 4-byte length: its
    // header byte, or an Annex-B start code, sits at offset 7.
    if (length > 7 && startCodeWithin(data + 7, length - 7))
        return parseNALUWithStartCode(data, length, out);
    return parseNALUNoStartCode(data, length, out);
}

int CZRH264Parser::parseNALUWithStartCode(char* data, int length, tag_decode_data& out) {
    if (length < 7)
        return kNothing;
    const uint32_t unitLength = be32(data + 3);
    if (unitLength > static_cast<uint32_t>(length - 7))
        return kNothing;  // incomplete
    if (m_frameType == 1) {
        m_keyFrameSeen = true;
        out.frameKind = 0;
        return kFrame;
    }
    if (m_keyFrameSeen) {
        out.frameKind = 1;
        return kFrame;
    }
    return kNothing;  // frames before the first key frame are not reported
}

int CZRH264Parser::parseNALUNoStartCode(char* data, int length, tag_decode_data& out) {
    int64_t pos = 7;
    if (pos >= length)
        return kFrame;  // no unit: the caller's kind stands
    if (m_stopped.load())
        return kNothing;
    uint32_t kind = 1;
    for (;;) {
        // pos < length and pos >= 7: the header byte and the 4 length bytes
        // before it lie inside the payload.
        const int type = static_cast<uint8_t>(data[pos]) & 0x1F;
        const uint32_t unitLength = be32(data + pos - 4);
        const int64_t remaining = length - pos;
        if (unitLength > remaining)
            return kNothing;  // a length beyond the payload
        switch (type) {
        case kNalIdr:
        case kNalSei:
            m_keyFrameSeen = true;
            kind = 0;
            break;
        case kNalNonIdr:
            // Slice data before any key frame: the frame is dropped, as the
            // start-code form drops it.
            if (!m_keyFrameSeen)
                return kNothing;
            kind = 1;
            break;
        case kNalSps:
        case kNalPps:
            if (findFirstStartCode(data + pos, static_cast<int>(unitLength)) != nullptr) {
                int idrLength = 0;
                if (getNalu(data + pos, static_cast<int>(remaining), &idrLength, kNalIdr) !=
                    nullptr) {
                    m_keyFrameSeen = true;
                    kind = 0;
                }
            } else if (unitLength > kMaxPlainParamSet) {
                return kNothing;
            }
            break;
        default:
            break;
        }
        pos += static_cast<int64_t>(unitLength) + 4;
        if (m_keyFrameSeen)
            out.frameKind = kind;
        if (pos >= length)
            return kFrame;
        if (m_stopped.load())
            return kNothing;
    }
}

const char* CZRH264Parser::findFirstStartCode(const char* p, int count) const {
    if (p == nullptr || count <= 0 || m_stopped.load())
        return nullptr;
    for (int i = 0; i + 3 <= count; ++i) {
        if (p[i] != 0 || p[i + 1] != 0)
            continue;
        if (p[i + 2] == 1)
            return p + i;
        if (i + 4 <= count && p[i + 2] == 0 && p[i + 3] == 1)
            return p + i;
    }
    return nullptr;
}

const char* CZRH264Parser::getNalu(const char* p, int count, int* length, int type) const {
    if (p == nullptr || count <= 0 || m_stopped.load())
        return nullptr;
    for (int i = 0; i + 3 < count; ++i) {
        int codeLen = 0;
        if (i + 4 < count && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1)
            codeLen = 4;
        else if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            codeLen = 3;
        if (codeLen == 0)
            continue;
        const int unit = i + codeLen;  // < count by the loop bounds
        if ((static_cast<uint8_t>(p[unit]) & 0x1F) != type)
            continue;  // a 4-byte code's inner 3-byte code is tried next
        const char* next = findFirstStartCode(p + unit, count - unit);
        if (length != nullptr)
            *length = next != nullptr ? static_cast<int>(next - (p + unit)) : count - unit - 1;
        return p + unit;
    }
    return nullptr;
}

}  // namespace zel_ru2d
