#pragma once
// MD5 message digest (RFC 1321) with a lower-case hexadecimal text form. Feed
// bytes with update, close with finalize, read hexdigest. Not for security:
// MD5 is broken for that; it names and checks content.
//
// Threads: no lock; one thread at a time per object.

#include <stdint.h>

#include <ostream>
#include <string>

namespace gosk_lib {

class MD5 {
public:
    MD5();
    // Digest of `text`, finalized.
    explicit MD5(const std::string& text);

    // Adds bytes; ignored once finalized.
    void update(const unsigned char* data, unsigned int length);
    void update(const char* data, unsigned int length);
    // Pads, appends the bit length and computes the digest; clears the input
    // block and count. Does nothing when already finalized.
    MD5& finalize();
    // 32 lower-case hex digits; empty before finalize.
    std::string hexdigest() const;

private:
    static const unsigned int kBlockSize = 64;
    void init();
    void transform(const uint8_t block[kBlockSize]);

    uint32_t m_state[4];
    uint64_t m_nBits;  // message length so far, bits (wraps as RFC 1321 says)
    uint8_t m_buffer[kBlockSize];
    uint8_t m_digest[16];
    bool m_bFinalized;
};

std::ostream& operator<<(std::ostream& out, MD5 md5);
std::string md5(std::string text);

}  // namespace gosk_lib
