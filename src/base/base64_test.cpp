/*
 * Checks Base64 against known encodings, padding of short groups, every byte value, the line-break
 * rule and decoding that stops early, ending with a round trip over all 256 byte values.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_ru2d {
namespace {

TEST(Base64, PublishedVectorsAndPadding) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
    };
    for (const auto& c : cases) {
        // Seeded with stale text so each case also shows that encode clears out first.
        std::string out = "stale";
        Base64().encode(std::string(c.in), out, false);
        EXPECT_EQ(c.want, out) << '"' << c.in << '"';
    }
}

TEST(Base64, EncodesEveryByteValue) {
    // High bytes and NUL must not be taken as signed or as a terminator.
    std::string in;
    // NUL, 0xff and 0xfe must give AP/+; encoding only the first byte then checks that the pointer
    // overload goes by len, not by a terminator.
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
        // Even when the text fills whole lines, it must not end with a line feed.
        EXPECT_NE('\n', out.back()) << c.inBytes;
        std::string plain;
        Base64().encode(in, plain, false);
        // Dropping the feeds must give the plain encoding, so breaks only add characters.
        std::string joined;
        for (char ch : out)
            if (ch != '\n')
                joined += ch;
        EXPECT_EQ(plain, joined) << c.inBytes;
        if (lf > 0) {
            EXPECT_EQ('\n', out[76]) << "the 77th character starts the second line";
        }
    }
}

TEST(Base64, DecodesPublishedVectorsAndStopsAtTheFirstForeignCharacter) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        // A final group without its padding still gives its bytes; one
        // character alone gives nothing.
        {"Zm9vYg", "foob"},
        {"Zm9vYmE", "fooba"},
        {"Zm9vY", "foo"},
        // Decoding ends at the first "=", line break, space or other byte.
        {"Zg==Zm9v", "f"},
        {"Zm9v\nYmFy", "foo"},
        {"Zm9v YmFy", "foo"},
        {"Zm9v-YmFy", "foo"},
        {"Zm9v\xffYmFy", "foo"},
        {"AP/+", std::string("\0\xff\xfe", 3)},
    };
    for (const auto& c : cases) {
        // Seeded with stale text so each case also checks that decode clears out.
        std::string out = "stale";
        Base64().decode(c.in, out);
        EXPECT_EQ(c.want, out) << '"' << c.in << '"';
    }
}

TEST(Base64, DecodeUndoesEncodeForEveryByteValue) {
    std::string in;
    for (int i = 0; i < 256; ++i)
        in.push_back(static_cast<char>(i));
    // Lengths 0 to 3 cover every padding case; 255 and 256 put each byte value through.
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(255), size_t(256)}) {
        std::string enc;
        std::string dec;
        Base64().encode(in.substr(0, n), enc, false);
        Base64().decode(enc, dec);
        EXPECT_EQ(in.substr(0, n), dec) << n;
    }
}

}  // namespace
}  // namespace zel_ru2d
