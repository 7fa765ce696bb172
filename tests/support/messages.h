#pragma once
// For the message tests: bytes from hex text, frames with any header, and
// the frames and bodies of encoded messages. Test code only.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utils.h"
#include "protocol/base_msg.h"

namespace zel_ru2d {
namespace support {

using Bytes = std::vector<unsigned char>;

// Bytes of a hex text; spaces and commas are ignored ("00 00 00 01, 00").
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame with the given command, body, header bytes 5 and 6 and sequence; marks and
// length set.
inline Bytes frameWithHead(uint16_t cmd,
                           const Bytes& body,
                           uint8_t b5,
                           uint8_t b6,
                           uint32_t seq = 0) {
    Bytes f(15, 0);
    f[0] = 0x02;
    f[5] = b5;
    f[6] = b6;
    putU16(&f[7], cmd);
    putU32(&f[9], seq);
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(0x03);
    putU32(&f[1], static_cast<uint32_t>(f.size()));
    return f;
}

// The same with header bytes 5 and 6 set to 1, as encoders write them.
inline Bytes frameOf(uint16_t cmd, const Bytes& body, uint32_t seq = 0) {
    return frameWithHead(cmd, body, 1, 1, seq);
}

inline Bytes frame(const BaseMsg& m) {
    return Bytes(m.frame(), m.frame() + m.frameLength());
}

// The body of the message's last encoded frame (between the header and the end mark).
inline Bytes body(const BaseMsg& m) {
    return Bytes(m.frame() + 15, m.frame() + m.frameLength() - 1);
}

template <class M>
int decodeInto(M& m, const Bytes& f) {
    return m.decode(f.data(), static_cast<int>(f.size()));
}

inline uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Utils::ipFromOctets(a, b, c, d);
}

}  // namespace support
}  // namespace zel_ru2d
