/*
 * Implements the SHA-1 digest declared in sha1.h on a caller-owned SHA_INFO. sha_update adds to
 * the message length in bits and feeds each complete 64-byte block to sha_transform, keeping any
 * partial block in data and local. sha_final pads that remainder, appends the length and writes
 * the five chaining words big-endian. sha_data, sha_stream and calculate_sha order init, update
 * and final for a buffer, a FILE or a sequence of calls. The 64-bit-length paths go through
 * sha_update_long because sha_update takes an int.
 */
#include "base/sha1.h"

#include <climits>
#include <cstring>

namespace {

inline uint32_t rotl(uint32_t v, int s) {
    // Callers pass only 1, 5 and 30, so neither shift reaches 32.
    return (v << s) | (v >> (32 - s));
}

// Words are big-endian whatever the host's byte order.
inline uint32_t load_be(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Processes one 64-byte block: expands its 16 big-endian words to 80, runs the 80 rounds, then
// adds the working values into the chaining words so the state carries over to the next block.
void sha_transform(SHA_INFO* sha_info, const unsigned char* block) {
    uint32_t W[80];
    for (int i = 0; i < 16; ++i)
        W[i] = load_be(block + 4 * i);
    for (int i = 16; i < 80; ++i)
        W[i] = rotl(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);

    uint32_t A = sha_info->digest[0];
    uint32_t B = sha_info->digest[1];
    uint32_t C = sha_info->digest[2];
    uint32_t D = sha_info->digest[3];
    uint32_t E = sha_info->digest[4];
    // Each group of 20 rounds uses its own mixing function and constant.
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (B & C) | (~B & D);
            k = 0x5a827999;
        } else if (i < 40) {
            f = B ^ C ^ D;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (B & C) | (B & D) | (C & D);
            k = 0x8f1bbcdc;
        } else {
            f = B ^ C ^ D;
            k = 0xca62c1d6;
        }
        uint32_t temp = rotl(A, 5) + f + E + W[i] + k;
        E = D;
        D = C;
        C = rotl(B, 30);
        B = A;
        A = temp;
    }
    sha_info->digest[0] += A;
    sha_info->digest[1] += B;
    sha_info->digest[2] += C;
    sha_info->digest[3] += D;
    sha_info->digest[4] += E;
}

// sha_update takes an int count; longer buffers go in pieces so that none is cut.
void sha_update_long(SHA_INFO* sha_info, const void* data, uint64_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Pieces of 2^30 bytes stay below INT_MAX; for example, 3 GiB of input is fed as three calls.
    const uint64_t kPiece = 1u << 30;
    while (len > 0) {
        uint64_t n = len < kPiece ? len : kPiece;
        sha_update(sha_info, p, static_cast<int>(n));
        p += n;
        len -= n;
    }
}

}  // namespace

void sha_init(SHA_INFO* sha_info) {
    sha_info->digest[0] = 0x67452301;
    sha_info->digest[1] = 0xefcdab89;
    sha_info->digest[2] = 0x98badcfe;
    sha_info->digest[3] = 0x10325476;
    sha_info->digest[4] = 0xc3d2e1f0;
    sha_info->count_lo = 0;
    sha_info->count_hi = 0;
    sha_info->local = 0;
}

void sha_update(SHA_INFO* sha_info, const unsigned char* buffer, int count) {
    if (count <= 0)
        return;
    // The shift drops the top three bits of count, and those bits are added to the high word below
    // as count >> 29. Example: with count_lo at 0xfffffff8 and one byte, lo wraps to 0 and
    // count_hi gains 1.
    uint32_t bits = static_cast<uint32_t>(count) << 3;
    uint32_t lo = sha_info->count_lo + bits;
    if (lo < sha_info->count_lo)
        ++sha_info->count_hi;
    sha_info->count_lo = lo;
    sha_info->count_hi += static_cast<uint32_t>(count) >> 29;

    // A partial block left by an earlier call is filled first; if the new bytes do not complete
    // it, they wait in the state and nothing is processed.
    if (sha_info->local) {
        int i = SHA_BLOCKSIZE - sha_info->local;
        if (i > count)
            i = count;
        memcpy(sha_info->data + sha_info->local, buffer, i);
        count -= i;
        buffer += i;
        sha_info->local += i;
        if (sha_info->local < SHA_BLOCKSIZE)
            return;
        sha_transform(sha_info, sha_info->data);
        sha_info->local = 0;
    }
    // Whole blocks are hashed straight from the caller's buffer without copying; the tail of under
    // 64 bytes is kept for the next call or for sha_final.
    while (count >= SHA_BLOCKSIZE) {
        sha_transform(sha_info, buffer);
        buffer += SHA_BLOCKSIZE;
        count -= SHA_BLOCKSIZE;
    }
    memcpy(sha_info->data, buffer, count);
    sha_info->local = count;
}

void sha_final(unsigned char digest[SHA_DIGESTSIZE], SHA_INFO* sha_info) {
    uint32_t lo = sha_info->count_lo;
    uint32_t hi = sha_info->count_hi;
    int used = sha_info->local;
    // The 0x80 byte marks the end of the message; there is always room for it because local stays
    // below 64.
    sha_info->data[used++] = 0x80;
    // Example: with 56 bytes waiting, used becomes 57, which leaves no room for the 8-byte length.
    // This block is zero-filled and hashed, and the length goes into an extra block of zeros.
    if (used > SHA_BLOCKSIZE - 8) {
        memset(sha_info->data + used, 0, SHA_BLOCKSIZE - used);
        sha_transform(sha_info, sha_info->data);
        used = 0;
    }
    memset(sha_info->data + used, 0, SHA_BLOCKSIZE - 8 - used);
    // The bit count fills the last 8 bytes, high word first.
    store_be(sha_info->data + 56, hi);
    store_be(sha_info->data + 60, lo);
    sha_transform(sha_info, sha_info->data);
    for (int i = 0; i < 5; ++i)
        store_be(digest + 4 * i, sha_info->digest[i]);
}

// A null FILE reads nothing, so the digest is that of the empty message; a read error ends the
// loop the same way end of file does.
void sha_stream(unsigned char digest[SHA_DIGESTSIZE], SHA_INFO* sha_info, FILE* fin) {
    unsigned char data[8192];
    sha_init(sha_info);
    size_t n;
    while (fin != nullptr && (n = fread(data, 1, sizeof(data), fin)) > 0)
        sha_update(sha_info, data, static_cast<int>(n));
    sha_final(digest, sha_info);
}

void sha_data(const void* data, uint64_t len, unsigned char digest[SHA_DIGESTSIZE]) {
    SHA_INFO sha_info;
    sha_init(&sha_info);
    sha_update_long(&sha_info, data, len);
    sha_final(digest, &sha_info);
}

// Steps 1 and 2 leave digest untouched; only steps 3 and 4 write it.
void calculate_sha(unsigned char digest[SHA_DIGESTSIZE],
                   SHA_INFO* sha_info,
                   const void* data,
                   uint64_t len,
                   int step) {
    switch (step) {
        case 1:
            sha_init(sha_info);
            sha_update_long(sha_info, data, len);
            break;
        case 2:
            sha_update_long(sha_info, data, len);
            break;
        case 3:
            sha_update_long(sha_info, data, len);
            sha_final(digest, sha_info);
            break;
        case 4:
            sha_init(sha_info);
            sha_update_long(sha_info, data, len);
            sha_final(digest, sha_info);
            break;
        default:
            break;
    }
}

void sha_print(const unsigned char digest[SHA_DIGESTSIZE]) {
    for (int g = 0; g < 5; ++g) {
        if (g > 0)
            printf(" ");
        for (int i = 0; i < 4; ++i)
            printf("%02x", digest[4 * g + i]);
    }
    printf("\n");
}

const char* sha_version() {
    return "SHA-1";
}
