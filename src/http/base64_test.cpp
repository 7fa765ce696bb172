/*
 * Checks the encoder against the published test vectors, with NUL and high bytes, and with line
 * breaks, whose count and placement are checked and whose removal must give the plain encoding.
 */
#include "http/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_ru2d {
namespace {

TEST(Base64, PublishedVectorsAndPadding) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
    };
    for (const auto& c : cases) {
        // Seeded with text so the test shows that encode clears `out` before writing.
        std::string out = "stale";
        Base64().encode(std::string(c.in), out, false);
        EXPECT_EQ(c.want, out) << '"' << c.in << '"';
    }
}

TEST(Base64, EncodesEveryByteValue) {
    // High bytes and NUL must not be taken as signed or as a terminator.
    std::string in;
    in.push_back('\0');
    in.push_back('\xff');
    in.push_back('\xfe');
    std::string out;
    Base64().encode(in, out, false);
    EXPECT_EQ("AP/+", out);
    Base64().encode(in.data(), 1, out, false);
    EXPECT_EQ("AA==", out);
}

TEST(Base64, LineBreaksEvery76CharactersNeverAtTheEnd) {
    struct Case {
        size_t inBytes;
        size_t wantLineFeeds;
    } cases[] = {{57, 0}, {58, 1}, {114, 1}, {115, 2}, {1, 0}};
    for (const auto& c : cases) {
        std::string in(c.inBytes, 'x');
        std::string out;
        Base64().encode(in, out, true);
        size_t lf = 0;
        for (char ch : out)
            lf += ch == '\n';
        EXPECT_EQ(c.wantLineFeeds, lf) << c.inBytes;
        EXPECT_NE('\n', out.back()) << c.inBytes;
        std::string plain;
        Base64().encode(in, plain, false);
        std::string joined;
        for (char ch : out)
            if (ch != '\n')
                joined += ch;
        EXPECT_EQ(plain, joined) << c.inBytes;
        if (lf > 0) {
            // Index 76 holds the first line feed, because the first line is exactly 76 characters.
            EXPECT_EQ('\n', out[76]) << "the 77th character starts the second line";
        }
    }
}

}  // namespace
}  // namespace zel_ru2d
