/*
 * Computes MD5 over bytes fed in any pieces. update keeps a 64-byte block buffer and a running bit
 * count, and calls transform on every complete block. finalize pads the last block, appends the
 * count and stores the four state words as the 16-byte digest. The object goes one way, from open
 * to finalized: after finalize, update does nothing and hexdigest formats the stored digest. All
 * words are read and written little-endian through loadLe32 and storeLe32, so the result does not
 * depend on the host.
 */
#include "agent/lib/md5.h"

#include <stdio.h>
#include <string.h>

namespace gosk_lib {
namespace {

// n is only taken from kShift, whose values run from 4 to 23, so neither shift is by 32.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Per-step shift amounts and sine-derived constants of RFC 1321.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Little-endian whatever the host's byte order: the digest is defined on
// little-endian words.
inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

MD5::MD5() {
    init();
}

MD5::MD5(const std::string& text) {
    init();
    update(text.data(), static_cast<unsigned int>(text.size()));
    finalize();
}

void MD5::init() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_nBits = 0;
    memset(m_buffer, 0, sizeof(m_buffer));
    memset(m_digest, 0, sizeof(m_digest));
    m_bFinalized = false;
}

void MD5::transform(const uint8_t block[kBlockSize]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLe32(block + 4 * i);
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    // Runs 64 steps in four rounds of 16; each round has its own mixing function f and its own
    // order g over the block's 16 words, and the result is added to the state at the end.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Each step rotates the four working words: a takes d, d takes c, c takes b, and b takes
        // the new value.
        uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void MD5::update(const unsigned char* data, unsigned int length) {
    if (m_bFinalized || data == nullptr)
        return;
    // The buffered byte count comes from the bit count before this input is added. For example,
    // with 60 bytes buffered and length 10, fill is 4 and the buffer is transformed; no whole
    // 64-byte block is left in the remaining 6 bytes, so those 6 go to buffer[0].
    unsigned int used = static_cast<unsigned int>((m_nBits / 8) % kBlockSize);
    m_nBits += uint64_t(length) * 8;
    unsigned int i = 0;
    if (used + length >= kBlockSize) {
        unsigned int fill = kBlockSize - used;
        memcpy(m_buffer + used, data, fill);
        transform(m_buffer);
        // Whole blocks go to transform straight from the caller's data, without being copied into
        // the buffer.
        for (i = fill; i + kBlockSize <= length; i += kBlockSize)
            transform(data + i);
        used = 0;
    }
    memcpy(m_buffer + used, data + i, length - i);
}

void MD5::update(const char* data, unsigned int length) {
    update(reinterpret_cast<const unsigned char*>(data), length);
}

MD5& MD5::finalize() {
    if (m_bFinalized)
        return *this;
    // Padding is a single 0x80 byte followed by zeros.
    static const uint8_t kPadding[kBlockSize] = {0x80};
    uint8_t bits[8];
    // The length is taken before the padding updates raise m_nBits, so the appended count is the
    // message's own length.
    storeLe32(bits, uint32_t(m_nBits));
    storeLe32(bits + 4, uint32_t(m_nBits >> 32));
    unsigned int used = static_cast<unsigned int>((m_nBits / 8) % kBlockSize);
    // Padding ends the data 8 bytes short of a block boundary. "abc" leaves 3 bytes used, so
    // padLen is 53, and 56 + 8 fills one block; with 56 bytes used, padLen is 64 and the count
    // lands in the next block.
    unsigned int padLen = used < 56 ? 56 - used : 120 - used;
    update(kPadding, padLen);
    update(bits, 8);
    for (int i = 0; i < 4; ++i)
        storeLe32(m_digest + 4 * i, m_state[i]);
    memset(m_buffer, 0, sizeof(m_buffer));
    m_nBits = 0;
    m_bFinalized = true;
    return *this;
}

std::string MD5::hexdigest() const {
    if (!m_bFinalized)
        return std::string();
    char text[33];
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", m_digest[i]);
    return std::string(text, 32);
}

std::ostream& operator<<(std::ostream& out, MD5 md5) {
    return out << md5.hexdigest();
}

std::string md5(std::string text) {
    return MD5(text).hexdigest();
}

}  // namespace gosk_lib
