#include "base/str_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace zel_ru2d {
namespace {

TEST(StrStream, CutsAtCapacityAndStaysCut) {
    StrStream ss(8);
    ss << "0123456789";
    EXPECT_STREQ("0123456", ss.str());
    EXPECT_EQ(7u, ss.size());
    ss << "x" << 5 << std::string("more");
    EXPECT_STREQ("0123456", ss.str());
    EXPECT_EQ(7u, ss.size());
}

TEST(StrStream, ExactFitStaysWholeThenNothingMoreFits) {
    StrStream ss(8);
    ss << "0123" << 456u;
    ss << (unsigned char)7;
    EXPECT_STREQ("0123456", ss.str());
    EXPECT_EQ(7u, ss.size());
    ss << "";
    ss << 9;
    EXPECT_STREQ("0123456", ss.str());
    EXPECT_EQ(7u, ss.size());
}

TEST(StrStream, CutInsideANumberKeepsTheTerminator) {
    StrStream ss(4);
    ss << 123456789u;
    EXPECT_STREQ("123", ss.str());
    EXPECT_EQ(3u, ss.size());
}

TEST(StrStream, FormatsEachOperandType) {
    StrStream ss;
    EXPECT_EQ(2048u, ss.capacity());
    ss << (unsigned char)65 << "|" << (unsigned short)65535 << "|" << 4294967295u << "|"
       << 18446744073709551615ull << "|" << -2147483647 - 1 << "|" << std::string("abc\0def", 7)
       << "|" << (const char*)nullptr << "|" << 1.005f << "|" << INT64_MIN << "|"
       << (unsigned long)42 << "|" << (long)-42;
    EXPECT_STREQ(
        "65|65535|4294967295|18446744073709551615|-2147483648|abc||1.00|-9223372036854775808|42|-"
        "42",
        ss.str());
}

TEST(StrStream, ResetEmptiesAndAcceptsAFullTextAgain) {
    StrStream ss(6);
    ss.reset();  // on an empty builder: nothing to do
    EXPECT_TRUE(ss.empty());
    ss << "abcdefgh";
    EXPECT_EQ(5u, ss.size());
    ss.reset();
    EXPECT_TRUE(ss.empty());
    EXPECT_STREQ("", ss.str());
    ss << "vwxyz";
    EXPECT_STREQ("vwxyz", ss.str());
}

TEST(StrStream, WithoutABufferIgnoresEveryAppend) {
    StrStream ss(0);
    ss << "abc" << 1 << 2u << std::string("x");
    ss.reset();
    EXPECT_STREQ("", ss.str());
    EXPECT_EQ(0u, ss.size());
    EXPECT_TRUE(ss.empty());
}

// Builders travel through the process-wide pool: one thread fills a builder
// and gives it back (reset), and another thread may take it next. In debug
// builds a builder that stayed bound to its first user would stop the program here.
TEST(StrStream, ABuilderGivenBackByResetServesTheNextThread) {
    StrStream text(64);
    std::thread first([&] {
        text << "first " << 1u;
        EXPECT_STREQ(text.str(), "first 1");
        text.reset();
    });
    first.join();
    std::thread second([&] {
        text << "second " << 2;
        EXPECT_STREQ(text.str(), "second 2");
        text.reset();
    });
    second.join();
    text << "third";
    EXPECT_STREQ(text.str(), "third");
}

}  // namespace
}  // namespace zel_ru2d
