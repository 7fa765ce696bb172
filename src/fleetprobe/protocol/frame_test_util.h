// Test helpers: frames built byte by byte, independent of the encoders under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/base_msg.h"
#include "protocol/easy_package.h"

namespace zel_ru2d {
namespace fptest {

using Bytes = std::vector<unsigned char>;

// A body written field by field in wire form.
struct Body {
    Bytes b;

    Body& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Body& u16(uint16_t v) {
        b.push_back(static_cast<unsigned char>(v >> 8));
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    Body& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(v >> s));
        return *this;
    }
    Body& u64(uint64_t v) {
        return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
    }
    Body& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    Body& raw(const Bytes& r) {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
    Body& block(const Bytes& r) { return u32(static_cast<uint32_t>(r.size())).raw(r); }
    // The empty session block: 00 00 00 15 and 21 zero-valued bytes with an empty token.
    Body& emptySession() { return block(Body().u32(0).u32(0).u64(0).str("").b); }
};

inline Bytes frame(uint16_t cmd, const Bytes& body, uint32_t seq = 0) {
    Bytes f = {0x02, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    putU16(&f[7], cmd);
    putU32(&f[9], seq);
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(0x03);
    putU32(&f[1], static_cast<uint32_t>(f.size()));
    return f;
}

inline Bytes frameOf(const BaseMsg& m) {
    return Bytes(m.frame(), m.frame() + m.frameLength());
}

template <class M>
int decodeInto(M& m, const Bytes& f) {
    return m.decode(f.data(), static_cast<int>(f.size()));
}

}  // namespace fptest
}  // namespace zel_ru2d
