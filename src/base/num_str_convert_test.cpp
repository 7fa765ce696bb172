/*
 * Table-driven checks of the strict parsers: each row gives a text, a base, whether parsing must
 * succeed and the value that must be stored, which is 0 on failure. Further rows cover the range
 * edges, negative input to the unsigned forms, trailing characters, bad bases, null and
 * std::string input, and the number-to-text forms.
 */
#include "base/num_str_convert.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_ru2d {
namespace {

// One row: the input text, the base passed on, whether the call must return true, and the value
// expected in the output afterwards.
template <typename T>
struct Case {
    const char* text;
    int base;
    bool ok;
    T want;
};

TEST(NumStrConvert, StrictUnsigned32) {
    // For "-4294967295", strtoull negates 4294967295 in 64 bits without overflow, and the sign
    // check must refuse it. "  42 x" passes because only the character right after the digits is
    // examined. "0x1F" passes because strtoull skips a 0x prefix in base 16.
    const Case<uint32_t> cases[] = {
        {"0", 10, true, 0},
        {"4294967295", 10, true, 4294967295u},
        {"4294967296", 10, false, 0},  // beyond 32 bits, on every host
        {"-1", 10, false, 0},
        {"-0", 10, true, 0},
        {"-4294967295", 10, false, 0},  // would negate to 1
        {"  42 x", 10, true, 42},       // only the stop character matters
        {"42\n", 10, true, 42},
        {"42x", 10, false, 0},
        {"", 10, false, 0},
        {"   ", 10, false, 0},
        {"+7", 10, true, 7},
        {"ff", 16, true, 255},
        {"0x1F", 16, true, 31},
        {"12", 1, false, 0},  // not a base
    };
    for (const auto& c : cases) {
        // Starting from 12345 shows that a failing call really stores 0 and does not just leave
        // the output alone.
        uint32_t out = 12345;
        EXPECT_EQ(c.ok, NumStrConvert::safeStrtoul(out, c.text, c.base)) << '"' << c.text << '"';
        EXPECT_EQ(c.want, out) << '"' << c.text << '"';
    }
    uint32_t out = 1;
    // The cast picks the const char* overload; a bare nullptr would be ambiguous with the
    // std::string one.
    EXPECT_FALSE(NumStrConvert::safeStrtoul(out, static_cast<const char*>(nullptr), 10));
    EXPECT_EQ(0u, out);
    EXPECT_TRUE(NumStrConvert::safeStrtoul(out, std::string("17"), 10));
    EXPECT_EQ(17u, out);
}

TEST(NumStrConvert, StrictUnsigned64) {
    // "18446744073709551616" is one past UINT64_MAX, so strtoull sets ERANGE; "12abc" stops at
    // 'a', which is neither a blank nor the end.
    const Case<uint64_t> cases[] = {
        {"  42 a", 10, true, 42},
        {"18446744073709551615", 10, true, 18446744073709551615ull},
        {"18446744073709551616", 10, false, 0},
        {"-1", 10, false, 0},
        {"-18446744073709551615", 10, false, 0},  // would negate to 1
        {"-0", 10, true, 0},
        {"12abc", 10, false, 0},
    };
    for (const auto& c : cases) {
        uint64_t out = 12345;
        EXPECT_EQ(c.ok, NumStrConvert::safeStrtoull(out, c.text, c.base)) << '"' << c.text << '"';
        EXPECT_EQ(c.want, out) << '"' << c.text << '"';
    }
}

TEST(NumStrConvert, StrictSigned) {
    // -2147483647 - 1 writes INT32_MIN as an int expression, because the literal 2147483648 does
    // not fit in an int.
    const Case<int32_t> cases32[] = {
        {"-1", 10, true, -1},          {"2147483647", 10, true, 2147483647},
        {"2147483648", 10, false, 0},  {"-2147483648", 10, true, -2147483647 - 1},
        {"-2147483649", 10, false, 0}, {"-5x", 10, false, 0},
    };
    for (const auto& c : cases32) {
        int32_t out = 12345;
        EXPECT_EQ(c.ok, NumStrConvert::safeStrtol(out, c.text, c.base)) << '"' << c.text << '"';
        EXPECT_EQ(c.want, out) << '"' << c.text << '"';
    }
    const Case<int64_t> cases64[] = {
        {"-9223372036854775808", 10, true, INT64_MIN},
        {"9223372036854775808", 10, false, 0},
        {" -3 ", 10, true, -3},
    };
    for (const auto& c : cases64) {
        int64_t out = 12345;
        EXPECT_EQ(c.ok, NumStrConvert::safeStrtoll(out, c.text, c.base)) << '"' << c.text << '"';
        EXPECT_EQ(c.want, out) << '"' << c.text << '"';
    }
}

TEST(NumStrConvert, StrictDouble) {
    // The base field is ignored here. For "1.5e", strtod takes "1.5" and stops at 'e', which is
    // rejected; "1e999" overflows a double and gives ERANGE.
    const Case<double> cases[] = {
        {"1.5", 0, true, 1.5},  {"1.5e", 0, false, 0}, {" 2.25 ms", 0, true, 2.25},
        {"1e999", 0, false, 0}, {"abc", 0, false, 0},  {"-0.5", 0, true, -0.5},
    };
    for (const auto& c : cases) {
        double out = 12345;
        EXPECT_EQ(c.ok, NumStrConvert::safeStrtodouble(out, c.text)) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(c.want, out) << '"' << c.text << '"';
    }
}

TEST(NumStrConvert, NumberToText) {
    EXPECT_EQ("-7", NumStrConvert::intToStr(-7));
    EXPECT_EQ("4294967295", NumStrConvert::uint32ToStr(4294967295u));
    EXPECT_EQ("18446744073709551615", NumStrConvert::uint64ToStr(18446744073709551615ull));
    EXPECT_EQ("ff00", NumStrConvert::uint32ToHexStr(0xFF00));
    // Zero prints as a single "0", not as an empty string.
    EXPECT_EQ("0", NumStrConvert::uint32ToHexStr(0));
    EXPECT_EQ("123456789abcdef0", NumStrConvert::uint64ToHexStr(0x123456789ABCDEF0ull));
}

}  // namespace
}  // namespace zel_ru2d
