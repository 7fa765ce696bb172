/*
 * Tests the Utils helpers: the tick counter and its adjustable offset, wrap-safe intervals,
 * division and rate helpers that return 0 on a zero divisor, address and number text forms, and
 * directory creation. Each test calls the static helpers directly and compares the result with the
 * expected value. The tick fixture puts the offset back to 0 after each test, so a shifted clock
 * does not reach later tests. The directory fixture gives each test a fresh temporary directory
 * and removes it afterwards.
 */
#include "base/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/wait.h"

namespace zel_ru2d {
namespace {

class UtilsTick : public ::testing::Test {
protected:
    void TearDown() override { Utils::setTickOffset(0); }
};

TEST_F(UtilsTick, CrossesTheWrapWithTheOffsetSeam) {
    // Put the clock 100 ms before 2^32 and let it run over.
    uint32_t raw = Utils::getTickCount();
    // Unsigned arithmetic makes the raw tick plus this offset equal 2^32 − 100 modulo 2^32, which
    // is 0xFFFFFF9C. The check below leaves room for the few milliseconds that pass between the
    // two reads.
    Utils::setTickOffset(0u - raw - 100u);
    uint32_t before = Utils::getTickCount();
    EXPECT_GE(before, 0xFFFFFF00u);
    Utils::selectSleep(250);
    uint32_t after = Utils::getTickCount();
    EXPECT_LT(after, before);  // wrapped
    // With unit 1, the interval is counted across the wrap. For example, a start at 0xFFFFFF9C and
    // an end at 150 gives 100 + 150 = 250 ms.
    uint32_t elapsed = Utils::calcInterval(before, after, 1);
    EXPECT_GE(elapsed, 240u);
    // The upper bound is stretched by the build's time factor, so a slow machine does not fail the
    // test.
    EXPECT_LT(elapsed, static_cast<uint32_t>(support::scaledMs(60000)));
}

TEST_F(UtilsTick, SleepsAtLeastTheAskedTime) {
    auto start = std::chrono::steady_clock::now();
    uint32_t t0 = Utils::getTickCount();
    Utils::selectSleep(1100);  // seconds and microseconds both used
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1090);
    // The tick difference is an unsigned subtraction, so it stays correct even if the tick wraps
    // during the sleep.
    EXPECT_GE(Utils::getTickCount() - t0, 1090u);
}

TEST(Utils, IntervalsAreWrapSafe) {
    struct Case {
        uint32_t earlier, later, unit, want;
    } cases[] = {
        {0xFFFFFF00u, 256, 1, 512},  // across the wrap
        {5, 5, 1, 0},
        {0, 100, 1, 0},  // 0 is a stamp not set
        {100, 0, 1, 0},
        {200, 100, 1, 0},  // later lies before earlier
        {100, 2100, 1000, 2},
        {1, 0x80000002u, 1, 0x80000001u},  // the farthest difference still counted
        {1, 0x80000003u, 1, 0},
    };
    // Traced cases: 0xFFFFFF00 to 256 is 256 + 256 = 512. 100 to 2100 in units of 1000 is 2000 /
    // 1000 = 2. A difference of 0x80000001 still counts, and one more returns 0.
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, Utils::calcInterval(c.earlier, c.later, c.unit))
            << c.earlier << " -> " << c.later;
    }
}

TEST(Utils, RatesAndDivisions) {
    // calcRate gives a truncated percent (1 of 3 is 33) and calcWRate gives parts per ten thousand
    // (1 of 3 is 3333). Both return 0 when the divisor is 0.
    EXPECT_EQ(33u, Utils::calcRate(1, 3));
    EXPECT_EQ(0u, Utils::calcRate(5, 0));
    EXPECT_EQ(3333u, Utils::calcWRate(1, 3));
    EXPECT_EQ(0u, Utils::calcWRate(1, 0));
    EXPECT_EQ(0u, Utils::divInt(7, 0));
    EXPECT_EQ(0x00000001u, Utils::divInt(0x100000001ull, 1));  // truncated to 32 bits
    EXPECT_FLOAT_EQ(0.0f, Utils::divFloat(3.0f, 0.5f));
    EXPECT_FLOAT_EQ(2.0f, Utils::divFloat(3.0f, 1.5f));
    EXPECT_FLOAT_EQ(-3.0f, Utils::divFloat(3.0f, -1.0f));
    EXPECT_EQ(2u, Utils::validOffset(10, 7));
    EXPECT_EQ(7u, Utils::validOffset(7, 7));
    EXPECT_EQ(3u, Utils::calcDistance(6, 1, 7));
    EXPECT_EQ(2u, Utils::calcDistance(1, 3, 7));
    EXPECT_EQ(4u, Utils::checkIndex(9, 4));
    EXPECT_EQ(5000u, Time::sec2ms(5));
    EXPECT_EQ(120000u, Time::min2ms(2));
}

TEST(Utils, LossRateReportsTotalLossWhenNothingSucceeded) {
    struct Case {
        uint64_t part, whole;
        uint32_t want;
    } cases[] = {
        {1, 4, 75},    {4, 4, 0}, {5, 4, 0},  // more answers than asks: no loss
        {0, 4, 100},                          // nothing answered
        {1, 200, 100},                        // under 1 % answered
        {99, 100, 1},  {0, 0, 0},             // nothing asked: nothing lost
    };
    // The expectations match 100 minus the truncated success percent. For example, 1 of 200
    // answered is 0 %, so 100 is lost. When part is larger than whole, the loss is 0, not
    // negative.
    for (const Case& c : cases) {
        EXPECT_EQ(c.want, Utils::calcLossRate(c.part, c.whole)) << c.part << "/" << c.whole;
    }
}

TEST(Utils, AddressTextFollowsTheOctetsOnAnyHost) {
    // ipFromOctets takes the octets in text order on any host, and ipOctet(ip, 0) returns the
    // first of them.
    uint32_t ip = Utils::ipFromOctets(192, 168, 1, 1);
    EXPECT_EQ("[192.168.1.1]", Utils::ipToString(ip));
    EXPECT_EQ("192.168.1.1", Utils::ipToStringV2(ip));
    EXPECT_EQ("10.0.200.255", Utils::ipToStringV2(Utils::ipFromOctets(10, 0, 200, 255)));
    EXPECT_EQ("[0.0.0.0]", Utils::ipToString(0));
    EXPECT_EQ(192, Utils::ipOctet(ip, 0));
    EXPECT_EQ(1, Utils::ipOctet(ip, 3));

    // To and from the socket API through its bytes, not through host order.
    in_addr a{};
    ASSERT_EQ(1, inet_pton(AF_INET, "10.1.2.3", &a));
    // The conversion goes through the bytes of s_addr, which are in network order. The checks
    // below read those bytes back one by one.
    uint32_t v = Utils::ipFromInAddr(a);
    EXPECT_EQ(Utils::ipFromOctets(10, 1, 2, 3), v);
    in_addr back = Utils::ipToInAddr(v);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&back.s_addr);
    EXPECT_EQ(10, b[0]);
    EXPECT_EQ(1, b[1]);
    EXPECT_EQ(2, b[2]);
    EXPECT_EQ(3, b[3]);
    EXPECT_EQ(a.s_addr, back.s_addr);
}

TEST(Utils, OtherTextForms) {
    in6_addr a6{};
    ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8:0:a::c0a8:101", &a6));
    // The first six groups are printed in hex and the last 32 bits as four decimal octets, all
    // separated by dots.
    EXPECT_EQ("[2001.db8.0.a.0.0.192.168.1.1]", Utils::ipToString(a6));

    EXPECT_EQ("[stack-none]", Utils::parseipstackname(IPSTACK_NONE));
    EXPECT_EQ("[stack-ipv4]", Utils::parseipstackname(IPSTACK_IPV4));
    EXPECT_EQ("[stack-ipv6]", Utils::parseipstackname(IPSTACK_IPV6));
    EXPECT_EQ("[stack-dual]", Utils::parseipstackname(IPSTACK_DUAL));
    // An enum value outside the known stacks gives the unknown name.
    EXPECT_EQ("[stack-unknown]", Utils::parseipstackname(static_cast<EIPStack>(9)));

    const char* const names[] = {"zero", "one"};
    EXPECT_EQ("one", Utils::do2String(names, 2, 1));
    // An index equal to the count is out of range and gives "ERROR".
    EXPECT_EQ("ERROR", Utils::do2String(names, 2, 2));

    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ("00AB7F", Utils::bufToHex(bytes, 3));
    // A null buffer gives an empty string, even when a length is passed.
    EXPECT_EQ("", Utils::bufToHex(nullptr, 3));

    EXPECT_EQ("-12", Utils::intToStr(-12));
    EXPECT_EQ("4294967295", Utils::uint32ToStr(4294967295u));
    EXPECT_EQ("18446744073709551615", Utils::uint64ToStr(18446744073709551615ull));
    // Leading spaces are skipped and parsing stops at the first non-digit. A string with no digits
    // gives 0.
    EXPECT_EQ(42u, Utils::strToUint64("  42abc"));
    EXPECT_EQ(0u, Utils::strToUint64("abc"));
}

class UtilsDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/utils_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
    }
    // The path is quoted so that the shell treats it as a single word.
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    static bool isDir(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    std::string m_dir;
};

TEST_F(UtilsDir, MakesEveryMissingLevelDespiteDoubledAndTrailingSlashes) {
    EXPECT_TRUE(Utils::mkdirIterative(m_dir + "/a//b/"));
    EXPECT_TRUE(isDir(m_dir + "/a"));
    EXPECT_TRUE(isDir(m_dir + "/a/b"));
    EXPECT_TRUE(Utils::mkdirIterative(m_dir + "/a/b/c/d"));
    EXPECT_TRUE(isDir(m_dir + "/a/b/c/d"));
    EXPECT_TRUE(Utils::mkdirIterative(m_dir));  // exists already
    EXPECT_FALSE(Utils::mkdirIterative(""));
    EXPECT_TRUE(Utils::accessPath(m_dir + "/a/b/c"));
}

TEST_F(UtilsDir, StopsAtTheFirstLevelItCannotMake) {
    std::ofstream(m_dir + "/file") << "12345";
    // The regular file blocks the first missing level, so creation stops there and no deeper level
    // is made.
    EXPECT_FALSE(Utils::mkdirIterative(m_dir + "/file/x/y"));
    EXPECT_FALSE(Utils::accessPath(m_dir + "/file/x"));
    EXPECT_EQ(5, Utils::getFileSize(m_dir + "/file"));
    EXPECT_EQ(-1, Utils::getFileSize(m_dir + "/missing"));
    EXPECT_FALSE(Utils::accessPath(m_dir + "/missing"));
}

}  // namespace
}  // namespace zel_ru2d
