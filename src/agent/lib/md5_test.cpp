/*
 * Checks MD5 against the RFC 1321 test suite, through both md5() and the stream operator. It also
 * checks that splitting the input into pieces of various sizes, across the padding and block
 * boundaries, gives the same digest as a single call. A last test pins the finalize rules: there
 * is no digest before it, and the digest stays fixed after it whatever is fed in.
 */
#include "agent/lib/md5.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace gosk_lib {
namespace {

// The test suite of RFC 1321.
struct Vector {
    const char* text;
    const char* digest;
};
const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(LibMd5, MatchesTheRfcTestSuite) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(md5(v.text), v.digest);
        std::ostringstream out;
        out << MD5(v.text);
        EXPECT_EQ(out.str(), v.digest);
    }
}

// Padding crosses into a second block at 56 bytes and the input block
// boundary at 64: feeding in pieces of every size must not change the digest.
TEST(LibMd5, PiecewiseUpdatesMatchOneUpdateAcrossBlockBoundaries) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    // The lengths sit on both sides of 56, where padding spills into a second block, and around
    // 64, 120 and 128. Pieces of 1, 3, 63, 64 and 65 bytes make update start mid-block, fill
    // exactly one block and cross a block.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        const std::string part = text.substr(0, len);
        const std::string whole = md5(part);
        for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
            SCOPED_TRACE(::testing::Message() << "length " << len << " pieces of " << piece);
            MD5 m;
            for (size_t pos = 0; pos < part.size(); pos += piece) {
                size_t n = std::min(piece, part.size() - pos);
                m.update(part.data() + pos, static_cast<unsigned int>(n));
            }
            EXPECT_EQ(m.finalize().hexdigest(), whole);
        }
    }
    // A million 'a's, a well-known figure, covers long inputs.
    MD5 m;
    const std::string chunk(1000, 'a');
    // A thousand updates of 1000 bytes each make one million bytes.
    for (int i = 0; i < 1000; ++i)
        m.update(chunk.data(), 1000);
    EXPECT_EQ(m.finalize().hexdigest(), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(LibMd5, DigestIsEmptyUntilFinalizedAndFixedAfter) {
    MD5 m;
    m.update("abc", 3);
    EXPECT_EQ(m.hexdigest(), "");
    EXPECT_EQ(m.finalize().hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
    // A second finalize and a later update change nothing.
    m.finalize();
    m.update("more", 4);
    EXPECT_EQ(m.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
    const unsigned char bytes[] = {0x61, 0x62, 0x63};
    MD5 u;
    // The unsigned char overload gives the same digest for the same bytes.
    u.update(bytes, 3);
    EXPECT_EQ(u.finalize().hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace gosk_lib
