#pragma once
// Test helper: packets in the library's default framing.

#include <string>

namespace gosk_lib {

// One BER SEQUENCE of n content bytes (short length form below 128, else the
// three-byte long form).
inline std::string berPacket(size_t n, char fill) {
    std::string p(1, '\x30');
    if (n < 0x80) {
        p.push_back(static_cast<char>(n));
    } else {
        p.push_back('\x83');
        p.push_back(static_cast<char>(n >> 16));
        p.push_back(static_cast<char>(n >> 8));
        p.push_back(static_cast<char>(n));
    }
    return p + std::string(n, fill);
}

}  // namespace gosk_lib
