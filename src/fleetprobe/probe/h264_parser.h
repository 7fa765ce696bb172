#pragma once
// Classifies the body of one FLV video tag without decoding it: is it an AVC
// sequence header, a frame a player would show, and is that frame a key
// frame. One parser per FLV container; it remembers across tags whether a key
// frame has been seen (frames before the first one are not reported).
//
// Every walk stays inside the `length` bytes it is given, whatever lengths the
// payload claims. Receive thread only (Stop may come from the thread that
// ends reception; it is a flag read between units).

#include <atomic>
#include <cstdint>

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
    // The start-code test bounded by the bytes available: a missing byte is
    // never part of a start code.
    static bool startCodeWithin(const char* p, int available);

    bool m_keyFrameSeen = false;
    int m_lengthSize = 4;  // the decoder configuration record is not read
    uint32_t m_frameType = 0;
    std::atomic<bool> m_stopped{false};
};

}  // namespace zel_ru2d
