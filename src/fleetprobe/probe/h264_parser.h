#pragma once
// Classifies the body of one FLV video tag without decoding it: is it an AVC
// sequence header, a frame a player would show, and is that frame a key
// frame. One parser per FLV container; it remembers across tags whether a key
// frame has been seen (frames before the first one are not reported).
//
// Every walk stays inside the `length` bytes it is given, whatever lengths the
// payload claims. Receive thread only (Stop may come from the thread that
// ends reception; it is a flag read between units).
//
// The walk every video tag takes is defined below the class, so that the FLV
// container compiles it into its own loop; the start-code searches, met only
// in parameter sets, stay in h264_parser.cpp.

#include <atomic>
#include <cstdint>

#include "fleetprobe/probe/video_test_types.h"

namespace zel_ru2d {

// The parser's answer for one tag: kind 0 key frame, 1 other frame. The caller
// sets it to 0 before each call; the parser writes it only where it decides.
struct tag_decode_data {
    uint32_t frameKind = 0;
};

class CZRH264Parser {
public:
    // parseData results.
    static constexpr int kNothing = 0;
    static constexpr int kSequenceHeader = 1;
    static constexpr int kFrame = 2;

    // `body` is a whole video tag body, without the trailing 4-byte size.
    int parseData(char* body, int length, tag_decode_data& out);
    // `data` is the body after its frame/codec and packet-type bytes.
    int parseNALU(char* data, int length, tag_decode_data& out);
    int parseNALUWithStartCode(char* data, int length, tag_decode_data& out);
    int parseNALUNoStartCode(char* data, int length, tag_decode_data& out);

    // True when p begins with 00 00 01 or 00 00 00 01 (reads up to 4 bytes).
    static bool naluHasStartCode(const char* p);
    // The first 3- or 4-byte start code lying wholly within the count bytes.
    const char* findFirstStartCode(const char* p, int count) const;
    // The first unit of `type` behind a start code within the count bytes;
    // *length gets its size up to the next start code (or the end less one).
    const char* getNalu(const char* p, int count, int* length, int type) const;

    void Stop() { m_stopped.store(true); }
    bool keyFrameSeen() const { return m_keyFrameSeen; }

private:
    static constexpr int kNalNonIdr = 1;
    static constexpr int kNalIdr = 5;
    static constexpr int kNalSei = 6;
    static constexpr int kNalSps = 7;
    static constexpr int kNalPps = 8;
    // A parameter set this long without a start code inside is not believed.
    static constexpr uint32_t kMaxPlainParamSet = 1024;

    // The start-code test bounded by the bytes available: a missing byte is
    // never part of a start code.
    static bool startCodeWithin(const char* p, int available);
    // A parameter set of `unitLength` bytes at `unit`, `remaining` bytes left
    // in the payload: false when it cannot be believed (the walk gives up);
    // otherwise true, with *key set when it wraps an IDR slice in start codes.
    bool paramSetUnit(const char* unit, uint32_t unitLength, int64_t remaining, bool* key) const;

    bool m_keyFrameSeen = false;
    int m_lengthSize = 4;  // the decoder configuration record is not read
    uint32_t m_frameType = 0;
    std::atomic<bool> m_stopped{false};
};

inline int CZRH264Parser::parseData(char* body, int length, tag_decode_data& out) {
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

inline bool CZRH264Parser::startCodeWithin(const char* p, int available) {
    if (available >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return true;
    return available >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

inline int CZRH264Parser::parseNALU(char* data, int length, tag_decode_data& out) {
    if (length < 4)
        return kNothing;
    // 3 bytes of composition time, then the first unit's 4-byte length: its
    // header byte, or an Annex-B start code, sits at offset 7.
    if (length > 7 && startCodeWithin(data + 7, length - 7))
        return parseNALUWithStartCode(data, length, out);
    return parseNALUNoStartCode(data, length, out);
}

inline int CZRH264Parser::parseNALUWithStartCode(char* data, int length, tag_decode_data& out) {
    if (length < 7)
        return kNothing;
    const uint32_t unitLength = static_cast<uint32_t>(getIntFromBuffer(data + 3, 4));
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

inline int CZRH264Parser::parseNALUNoStartCode(char* data, int length, tag_decode_data& out) {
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
        const uint32_t unitLength = static_cast<uint32_t>(getIntFromBuffer(data + pos - 4, 4));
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
            case kNalPps: {
                bool key = false;
                if (!paramSetUnit(data + pos, unitLength, remaining, &key))
                    return kNothing;
                if (key) {
                    m_keyFrameSeen = true;
                    kind = 0;
                }
                break;
            }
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

}  // namespace zel_ru2d
