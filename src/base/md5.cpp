/*
 * Computes MD5 digests as RFC 1321 defines them, through an incremental context. md5_init sets the
 * chaining values. md5_update buffers input and hands each full 64-byte block to body. md5_final
 * pads the input, appends the bit length and writes the 16 digest bytes. The one-shot helpers and
 * md5file run that init, update, final order on a context kept on their own stack, then render the
 * digest as hexadecimal or as six characters.
 */
#include "base/md5.h"

#include <cstring>

namespace zel_ru2d {

namespace {

// The round functions of RFC 1321; G and I in their cheaper equivalent forms.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// s must be 1 to 31, because a shift by 32 is undefined; every step passes 4 to 23.
inline uint32_t rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// Words are little-endian whatever the host's byte order.
inline uint32_t load_le(const unsigned char* p) {
    // Example: the bytes 01 02 03 04 load as 0x04030201.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

const char kHex[] = "0123456789abcdef";
const char kSum6Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// These are the four starting chaining values RFC 1321 gives, and the byte counters start at zero.
void md5_init(MD5_CTX* ctx) {
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->lo = 0;
    ctx->hi = 0;
}

void md5_update(MD5_CTX* ctx, const void* data, unsigned long size) {
    if (size == 0)
        return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    // lo keeps the byte count modulo 2^29 and hi keeps the rest. That is why lo << 3 in md5_final
    // is the low 32 bits of the bit length and hi is the high 32 bits. When the sum wraps lo below
    // its old value, one carry goes to hi, and bits 29 and up of size are added to hi directly.
    uint32_t saved_lo = ctx->lo;
    if ((ctx->lo = (saved_lo + size) & 0x1fffffff) < saved_lo)
        ctx->hi++;
    ctx->hi += static_cast<uint32_t>(static_cast<uint64_t>(size) >> 29);

    // used counts the bytes still waiting in the buffer from earlier calls. Example: with 60
    // waiting and size 10, 4 bytes complete the buffer, it is processed, and the other 6 start it
    // anew; lo & 0x3f = 70 & 63 = 6 agrees.
    unsigned long used = saved_lo & 0x3f;
    if (used) {
        unsigned long available = 64 - used;
        if (size < available) {
            memcpy(&ctx->buffer[used], in, size);
            return;
        }
        memcpy(&ctx->buffer[used], in, available);
        in += available;
        size -= available;
        body(ctx, ctx->buffer, 64);
    }
    // Whole blocks are read straight from the input, and body returns the pointer past them; fewer
    // than 64 bytes remain for the buffer.
    if (size >= 64) {
        in = static_cast<const unsigned char*>(body(ctx, in, size & ~0x3fUL));
        size &= 0x3f;
    }
    memcpy(ctx->buffer, in, size);
}

void md5_final(unsigned char* result, MD5_CTX* ctx) {
    // The padding is 0x80, then zeros up to byte 56, then the 8-byte length. With 55 bytes
    // waiting, the 0x80 fills byte 55 and one block suffices. With 56 waiting, only 7 bytes stay
    // free, fewer than the length needs, so that block is zero-filled and processed, and the
    // length goes into a second block of zeros.
    unsigned long used = ctx->lo & 0x3f;
    ctx->buffer[used++] = 0x80;
    unsigned long available = 64 - used;
    if (available < 8) {
        memset(&ctx->buffer[used], 0, available);
        body(ctx, ctx->buffer, 64);
        used = 0;
        available = 64;
    }
    memset(&ctx->buffer[used], 0, available - 8);
    // Bit length, little-endian: the low 29 byte-count bits shifted by 3, then the rest.
    store_le(&ctx->buffer[56], ctx->lo << 3);
    store_le(&ctx->buffer[60], ctx->hi);
    body(ctx, ctx->buffer, 64);
    // The digest is a, b, c, d in that order, each written little-endian.
    store_le(&result[0], ctx->a);
    store_le(&result[4], ctx->b);
    store_le(&result[8], ctx->c);
    store_le(&result[12], ctx->d);
}

// Each byte gives two characters, high nibble first: 0xa5 becomes "a5".
std::string to_hex(const unsigned char* digest, size_t n) {
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

// Computes a = b + rotl(a + f(b,c,d) + x + t, s). It expands to three statements, so it works only
// as a whole statement, never as the body of an unbraced if.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = rotl((a), (s));                \
    (a) += (b);

// Processes only whole 64-byte blocks and leaves any shorter tail untouched; the returned pointer
// marks where that tail starts. The words of each block are loaded into ctx->block.
const void* body(MD5_CTX* ctx, const void* data, unsigned long size) {
    const unsigned char* ptr = static_cast<const unsigned char*>(data);
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    uint32_t* X = ctx->block;

    for (; size >= 64; size -= 64, ptr += 64) {
        // Each block's result is added to these values at the end of the loop, so every block
        // builds on the state before it.
        uint32_t sa = a, sb = b, sc = c, sd = d;
        for (int i = 0; i < 16; ++i)
            X[i] = load_le(ptr + 4 * i);

        MD5_STEP(F, a, b, c, d, X[0], 0xd76aa478, 7)
        MD5_STEP(F, d, a, b, c, X[1], 0xe8c7b756, 12)
        MD5_STEP(F, c, d, a, b, X[2], 0x242070db, 17)
        MD5_STEP(F, b, c, d, a, X[3], 0xc1bdceee, 22)
        MD5_STEP(F, a, b, c, d, X[4], 0xf57c0faf, 7)
        MD5_STEP(F, d, a, b, c, X[5], 0x4787c62a, 12)
        MD5_STEP(F, c, d, a, b, X[6], 0xa8304613, 17)
        MD5_STEP(F, b, c, d, a, X[7], 0xfd469501, 22)
        MD5_STEP(F, a, b, c, d, X[8], 0x698098d8, 7)
        MD5_STEP(F, d, a, b, c, X[9], 0x8b44f7af, 12)
        MD5_STEP(F, c, d, a, b, X[10], 0xffff5bb1, 17)
        MD5_STEP(F, b, c, d, a, X[11], 0x895cd7be, 22)
        MD5_STEP(F, a, b, c, d, X[12], 0x6b901122, 7)
        MD5_STEP(F, d, a, b, c, X[13], 0xfd987193, 12)
        MD5_STEP(F, c, d, a, b, X[14], 0xa679438e, 17)
        MD5_STEP(F, b, c, d, a, X[15], 0x49b40821, 22)

        MD5_STEP(G, a, b, c, d, X[1], 0xf61e2562, 5)
        MD5_STEP(G, d, a, b, c, X[6], 0xc040b340, 9)
        MD5_STEP(G, c, d, a, b, X[11], 0x265e5a51, 14)
        MD5_STEP(G, b, c, d, a, X[0], 0xe9b6c7aa, 20)
        MD5_STEP(G, a, b, c, d, X[5], 0xd62f105d, 5)
        MD5_STEP(G, d, a, b, c, X[10], 0x02441453, 9)
        MD5_STEP(G, c, d, a, b, X[15], 0xd8a1e681, 14)
        MD5_STEP(G, b, c, d, a, X[4], 0xe7d3fbc8, 20)
        MD5_STEP(G, a, b, c, d, X[9], 0x21e1cde6, 5)
        MD5_STEP(G, d, a, b, c, X[14], 0xc33707d6, 9)
        MD5_STEP(G, c, d, a, b, X[3], 0xf4d50d87, 14)
        MD5_STEP(G, b, c, d, a, X[8], 0x455a14ed, 20)
        MD5_STEP(G, a, b, c, d, X[13], 0xa9e3e905, 5)
        MD5_STEP(G, d, a, b, c, X[2], 0xfcefa3f8, 9)
        MD5_STEP(G, c, d, a, b, X[7], 0x676f02d9, 14)
        MD5_STEP(G, b, c, d, a, X[12], 0x8d2a4c8a, 20)

        MD5_STEP(H, a, b, c, d, X[5], 0xfffa3942, 4)
        MD5_STEP(H, d, a, b, c, X[8], 0x8771f681, 11)
        MD5_STEP(H, c, d, a, b, X[11], 0x6d9d6122, 16)
        MD5_STEP(H, b, c, d, a, X[14], 0xfde5380c, 23)
        MD5_STEP(H, a, b, c, d, X[1], 0xa4beea44, 4)
        MD5_STEP(H, d, a, b, c, X[4], 0x4bdecfa9, 11)
        MD5_STEP(H, c, d, a, b, X[7], 0xf6bb4b60, 16)
        MD5_STEP(H, b, c, d, a, X[10], 0xbebfbc70, 23)
        MD5_STEP(H, a, b, c, d, X[13], 0x289b7ec6, 4)
        MD5_STEP(H, d, a, b, c, X[0], 0xeaa127fa, 11)
        MD5_STEP(H, c, d, a, b, X[3], 0xd4ef3085, 16)
        MD5_STEP(H, b, c, d, a, X[6], 0x04881d05, 23)
        MD5_STEP(H, a, b, c, d, X[9], 0xd9d4d039, 4)
        MD5_STEP(H, d, a, b, c, X[12], 0xe6db99e5, 11)
        MD5_STEP(H, c, d, a, b, X[15], 0x1fa27cf8, 16)
        MD5_STEP(H, b, c, d, a, X[2], 0xc4ac5665, 23)

        MD5_STEP(I, a, b, c, d, X[0], 0xf4292244, 6)
        MD5_STEP(I, d, a, b, c, X[7], 0x432aff97, 10)
        MD5_STEP(I, c, d, a, b, X[14], 0xab9423a7, 15)
        MD5_STEP(I, b, c, d, a, X[5], 0xfc93a039, 21)
        MD5_STEP(I, a, b, c, d, X[12], 0x655b59c3, 6)
        MD5_STEP(I, d, a, b, c, X[3], 0x8f0ccc92, 10)
        MD5_STEP(I, c, d, a, b, X[10], 0xffeff47d, 15)
        MD5_STEP(I, b, c, d, a, X[1], 0x85845dd1, 21)
        MD5_STEP(I, a, b, c, d, X[8], 0x6fa87e4f, 6)
        MD5_STEP(I, d, a, b, c, X[15], 0xfe2ce6e0, 10)
        MD5_STEP(I, c, d, a, b, X[6], 0xa3014314, 15)
        MD5_STEP(I, b, c, d, a, X[13], 0x4e0811a1, 21)
        MD5_STEP(I, a, b, c, d, X[4], 0xf7537e82, 6)
        MD5_STEP(I, d, a, b, c, X[11], 0xbd3af235, 10)
        MD5_STEP(I, c, d, a, b, X[2], 0x2ad7d2bb, 15)
        MD5_STEP(I, b, c, d, a, X[9], 0xeb86d391, 21)

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
    return ptr;
}

#undef MD5_STEP

void md5bin(const void* data, unsigned int size, unsigned char* out) {
    MD5_CTX ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, size);
    md5_final(out, &ctx);
    // Wipes the context so the buffered input and chaining values do not remain in this stack
    // frame.
    memset(&ctx, 0, sizeof(ctx));
}

std::string md5(const void* data, unsigned int size) {
    unsigned char digest[16];
    md5bin(data, size, digest);
    return to_hex(digest, sizeof(digest));
}

std::string md5(const std::string& data) {
    return md5(data.data(), static_cast<unsigned int>(data.size()));
}

std::string md5file(FILE* fp) {
    MD5_CTX ctx;
    md5_init(&ctx);
    unsigned char buf[4096];
    size_t n;
    // A null stream is never read, so the result is the digest of zero bytes, not an empty string.
    while (fp != nullptr && (n = fread(buf, 1, sizeof(buf), fp)) > 0)
        md5_update(&ctx, buf, n);
    unsigned char digest[16];
    md5_final(digest, &ctx);
    memset(&ctx, 0, sizeof(ctx));
    return to_hex(digest, sizeof(digest));
}

std::string md5file(const char* path) {
    // A null path and a failed open both give an empty string, which no digest equals, since every
    // digest has 32 characters.
    FILE* fp = path != nullptr ? fopen(path, "rb") : nullptr;
    if (fp == nullptr)
        return std::string();
    std::string out = md5file(fp);
    fclose(fp);
    return out;
}

std::string md5sum6(const void* data, unsigned int size) {
    unsigned char digest[16];
    md5bin(data, size, digest);
    std::string out(6, '0');
    // Each of the first six digest bytes, taken modulo 62, indexes the alphabet: 255 gives 7 and
    // so '7', and 61 gives 'Z'.
    for (int i = 0; i < 6; ++i)
        out[i] = kSum6Alphabet[digest[i] % 62];
    return out;
}

std::string md5sum6(const std::string& data) {
    return md5sum6(data.data(), static_cast<unsigned int>(data.size()));
}

}  // namespace zel_ru2d
