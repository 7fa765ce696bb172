// SHA-1 message digest (FIPS 180-1) with a caller-owned state: incremental
// updates, a one-shot form, a stream form and a stepwise form.
//
// The state belongs to its caller: one SHA_INFO must not be used by two threads
// at once.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int SHA_BLOCKSIZE = 64;
constexpr int SHA_DIGESTSIZE = 20;

struct SHA_INFO {
    uint32_t digest[5];  // chaining words
    uint32_t count_lo;   // message length in bits, low word
    uint32_t count_hi;   // and high word
    unsigned char data[SHA_BLOCKSIZE];
    int local;  // bytes waiting in data
};

void sha_init(SHA_INFO* sha_info);
// Adds count bytes; complete blocks are processed, the rest waits in the state.
void sha_update(SHA_INFO* sha_info, const unsigned char* buffer, int count);
// Pads, processes the last block(s) and writes the 20-byte digest.
void sha_final(unsigned char digest[SHA_DIGESTSIZE], SHA_INFO* sha_info);
// Digest of the stream from its position until a read returns nothing.
void sha_stream(unsigned char digest[SHA_DIGESTSIZE], SHA_INFO* sha_info, FILE* fin);
// One-shot digest of a buffer.
void sha_data(const void* data, uint64_t len, unsigned char digest[SHA_DIGESTSIZE]);
// step 1: init and update; 2: update; 3: update and final; 4: all three; any other
// step does nothing.
void calculate_sha(unsigned char digest[SHA_DIGESTSIZE],
                   SHA_INFO* sha_info,
                   const void* data,
                   uint64_t len,
                   int step);
// Writes the digest to standard output as five blank-separated groups of four bytes.
void sha_print(const unsigned char digest[SHA_DIGESTSIZE]);
const char* sha_version();
