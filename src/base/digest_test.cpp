// MD5 and SHA-1 against the published test vectors and against OpenSSL on
// random buffers of every length around the block and padding boundaries.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/sha1.h"

namespace zel_ru2d {
namespace {

// Lower-case hex, high nibble first, the form that the expected digests and md5() results use.
std::string hex(const unsigned char* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

// Reference digest from OpenSSL's one-shot EVP_Digest; a failing call is recorded as a test
// failure.
std::string opensslHex(const EVP_MD* md, const std::vector<unsigned char>& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
    return hex(out, n);
}

// SHA-1 of a buffer in one call through sha_data, as hex.
std::string shaHex(const void* data, uint64_t len) {
    unsigned char d[SHA_DIGESTSIZE];
    sha_data(data, len, d);
    return hex(d, sizeof(d));
}

// Each byte is the low 8 bits of one generator output, so a fixed seed gives the same data on
// every run.
std::vector<unsigned char> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

// A null digest means that algorithm has no expected value for that input.
struct Vector {
    std::string input;
    const char* md5;
    const char* sha1;
};

// A million 'a' characters, long enough to run through many blocks.
const std::string kMillionA(1000000, 'a');

TEST(Digest, MatchesThePublishedTestVectors) {
    const Vector cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f", nullptr},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", nullptr},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {kMillionA, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Vector& c : cases) {
        if (c.md5 != nullptr) {
            EXPECT_EQ(md5(c.input), c.md5) << c.input.substr(0, 20);
            unsigned char raw[16];
            // md5bin gives the raw 16 bytes, whose hex must equal the string that md5() returns.
            md5bin(c.input.data(), static_cast<unsigned int>(c.input.size()), raw);
            EXPECT_EQ(hex(raw, 16), c.md5);
        }
        if (c.sha1 != nullptr) {
            EXPECT_EQ(shaHex(c.input.data(), c.input.size()), c.sha1) << c.input.substr(0, 20);
        }
    }
}

TEST(Digest, AgreesWithOpenSslAcrossBlockAndPaddingBoundaries) {
    std::mt19937 rng(12345);
    // Every length from 0 to 200 crosses the 64-byte block size and the point near 56 bytes where
    // the padding and length spill into an extra block; the larger lengths sit on both sides of
    // 4096 and 8192.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (size_t n : {1000u, 4095u, 4096u, 4097u, 8191u, 8192u, 8193u, 100000u})
        lengths.push_back(n);
    for (size_t n : lengths) {
        std::vector<unsigned char> data = randomBytes(rng, n);
        EXPECT_EQ(md5(data.data(), static_cast<unsigned int>(n)), opensslHex(EVP_md5(), data)) << n;
        EXPECT_EQ(shaHex(data.data(), n), opensslHex(EVP_sha1(), data)) << n;
    }
}

TEST(Digest, IncrementalShaAgreesWithOpenSslForAnySplit) {
    std::mt19937 rng(777);
    for (int round = 0; round < 200; ++round) {
        // Random lengths below 700 are fed in pieces of 0 to 129 bytes, so empty updates and
        // splits both inside and across blocks all occur.
        std::vector<unsigned char> data = randomBytes(rng, rng() % 700);
        SHA_INFO st;
        sha_init(&st);
        size_t pos = 0;
        while (pos < data.size()) {
            size_t n = std::min<size_t>(data.size() - pos, rng() % 130);
            sha_update(&st, data.data() + pos, static_cast<int>(n));
            pos += n;
        }
        unsigned char d[SHA_DIGESTSIZE];
        sha_final(d, &st);
        EXPECT_EQ(hex(d, sizeof(d)), opensslHex(EVP_sha1(), data)) << data.size();
    }
}

TEST(Digest, StepwiseShaJoinsBuffersAndIgnoresUnknownSteps) {
    const std::string a = "abcdbcdecdefdefgefghfghighij", b = "hijkijkljklmklmnlmnomnopnopq";
    SHA_INFO st;
    unsigned char d[SHA_DIGESTSIZE];
    // Step 1 with a and step 3 with b must give the digest of a followed by b, so step 1 starts
    // and feeds while step 3 feeds and finishes. Below, step 2 feeds more in between, and step 4
    // alone does the whole digest.
    calculate_sha(d, &st, a.data(), a.size(), 1);
    calculate_sha(d, &st, b.data(), b.size(), 3);
    EXPECT_EQ(hex(d, sizeof(d)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

    calculate_sha(d, &st, a.data(), 10, 1);
    calculate_sha(d, &st, a.data() + 10, a.size() - 10, 2);
    calculate_sha(d, &st, b.data(), b.size(), 3);
    EXPECT_EQ(hex(d, sizeof(d)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

    calculate_sha(d, &st, "abc", 3, 4);
    EXPECT_EQ(hex(d, sizeof(d)), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Steps outside 1-4 touch neither the state nor the output.
    calculate_sha(d, &st, a.data(), 0, 1);
    // Snapshot taken after a step-1 call with no data; the out-of-range steps below must leave it
    // the same byte for byte.
    SHA_INFO before = st;
    unsigned char out[SHA_DIGESTSIZE];
    // Filled with a marker byte so that any write by an out-of-range step shows.
    memset(out, 0x5a, sizeof(out));
    for (int step : {0, 5, -1})
        calculate_sha(out, &st, "xyz", 3, step);
    EXPECT_EQ(memcmp(&before, &st, sizeof(st)), 0);
    for (unsigned char c : out)
        EXPECT_EQ(c, 0x5a);
}

TEST(Digest, ShortIdentifierFromTheLeadingDigestBytes) {
    EXPECT_EQ(md5sum6(std::string("abc")), "k1isYo");
    EXPECT_EQ(md5sum6("", 0), "qtgvj0");
    // Every character is drawn from the 62-letter alphabet.
    std::mt19937 rng(1);
    for (int i = 0; i < 50; ++i) {
        std::vector<unsigned char> v = randomBytes(rng, i);
        std::string id = md5sum6(v.data(), static_cast<unsigned int>(v.size()));
        // For every length from 0 to 49, the identifier has exactly six characters.
        ASSERT_EQ(id.size(), 6u);
        for (char ch : id)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << id;
    }
}

class DigestFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's with a unique suffix, so each test gets its own directory,
        // which TearDown removes.
        char tmpl[] = "/tmp/digest_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string write(const std::string& name, const std::vector<unsigned char>& data) {
        std::string path = m_dir + "/" + name;
        FILE* fp = fopen(path.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        if (!data.empty())
            fwrite(data.data(), 1, data.size(), fp);
        fclose(fp);
        return path;
    }

    std::string m_dir;
};

TEST_F(DigestFile, FileDigestsMatchTheBufferDigests) {
    std::mt19937 rng(99);
    // An empty file, and sizes on both sides of 4096 and 8192, compared with OpenSSL over the same
    // bytes.
    for (size_t n : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 8193u, 50000u}) {
        std::vector<unsigned char> data = randomBytes(rng, n);
        std::string path = write("f" + std::to_string(n), data);
        EXPECT_EQ(md5file(path.c_str()), opensslHex(EVP_md5(), data)) << n;

        FILE* fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        SHA_INFO st;
        unsigned char d[SHA_DIGESTSIZE];
        // sha_stream reads from a stream the caller opened; the test closes it itself.
        sha_stream(d, &st, fp);
        fclose(fp);
        EXPECT_EQ(hex(d, sizeof(d)), opensslHex(EVP_sha1(), data)) << n;
    }
}

TEST_F(DigestFile, StreamDigestStartsAtTheCurrentPositionAndLeavesTheStreamOpen) {
    std::string path = write("s", {'x', 'y', 'a', 'b', 'c'});
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseek(fp, 2, SEEK_SET), 0);
    // The stream was moved past "xy", so only "abc" is digested.
    EXPECT_EQ(md5file(fp), "900150983cd24fb0d6963f7d28e17f72");
    // Read to the end already: the digest of nothing.
    EXPECT_EQ(md5file(fp), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(fseek(fp, 0, SEEK_SET), 0);  // still open
    fclose(fp);
}

TEST_F(DigestFile, UnopenableFileGivesAnEmptyDigest) {
    EXPECT_EQ(md5file((m_dir + "/missing").c_str()), "");
    // A directory opens but cannot be read: the read error ends the input.
    EXPECT_EQ(md5file(m_dir.c_str()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, PrintsShaInFiveGroupsAndNamesItself) {
    unsigned char d[SHA_DIGESTSIZE];
    sha_data("abc", 3, d);
    testing::internal::CaptureStdout();
    sha_print(d);
    // sha_print writes the 20 bytes as five groups of eight hex digits, then a newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d\n");
    EXPECT_STREQ(sha_version(), "SHA-1");
}

}  // namespace
}  // namespace zel_ru2d
