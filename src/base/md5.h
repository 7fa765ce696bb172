// MD5 message digest (RFC 1321): raw, hexadecimal, of buffers and of files, and a
// short six-character identifier drawn from it. The tracker and dispatcher seed
// their request sequence numbers from the raw digest of the peer id.
//
// Any thread: every computation keeps its state on the stack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zel_ru2d {

// Working state of one computation; its layout is internal to md5.cpp.
struct MD5_CTX {
    uint32_t lo, hi;  // message length in bytes: low 29 bits, then the rest
    uint32_t a, b, c, d;
    unsigned char buffer[64];
    uint32_t block[16];
};

// Runs the block function over size bytes (a multiple of 64); returns the
// pointer past them.
const void* body(MD5_CTX* ctx, const void* data, unsigned long size);

// Writes the 16-byte raw digest of the buffer to out.
void md5bin(const void* data, unsigned int size, unsigned char* out);
// The digest as 32 lowercase hexadecimal characters.
std::string md5(const void* data, unsigned int size);
std::string md5(const std::string& data);
// Digest of the stream from its position to its end; the stream stays open. A
// read error ends the input like the end of the file.
std::string md5file(FILE* fp);
// Digest of the file; empty when it cannot be opened.
std::string md5file(const char* path);
// Six characters from [0-9a-zA-Z], one per leading digest byte.
std::string md5sum6(const void* data, unsigned int size);
std::string md5sum6(const std::string& data);

}  // namespace zel_ru2d
