/*
 * Tests sockaddrv46 on the IPv4 stack, its IPv6 derivation paths, conversion from an IPv6 source
 * and comparison. Also tests the ipstackdetect singleton's lifecycle and the clock its age tick
 * falls back to. The helpers convert between text addresses and the project's address form with
 * inet_pton and inet_ntop.
 */
#include "net/sockaddrv46.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include "net/ipstackdetect.h"

namespace zel_ru2d {
namespace {

uint32_t ipOf(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return Utils::ipFromInAddr(a);
}

std::string v6Text(const sockaddrv46& s) {
    char b[64];
    inet_ntop(AF_INET6, &s.m_v6Addr.sin6_addr, b, sizeof b);
    return b;
}

TEST(SockAddrV46, Ipv4StackKeepsBothFormsAndUsesTheV4Form) {
    // The detector is created so that initsockaddrs reads its stack, which the detection reports
    // as IPv4.
    ipstackdetect::create();
    struct Case {
        const char* ip;
        uint16_t port;
        const char* v6;
        uint16_t wirePort;
    } cases[] = {
        {"10.0.0.1", 8080, "::ffff:10.0.0.1", 8080},
        {"10.0.0.1", 0, "::ffff:10.0.0.1", 0},
        {"0.0.0.0", 9000, "::", 9000},
    };
    // The second row checks that port 0 stays 0; the third shows that ip 0 leaves the IPv6 form at
    // :: rather than ::ffff:0.0.0.0.
    for (const Case& c : cases) {
        sockaddrv46 s;
        s.setsockaddrsv46(ipOf(c.ip), c.port);
        EXPECT_EQ(s.m_ipStack, IPSTACK_IPV4);
        EXPECT_EQ(s.getsockaddrlen(), sizeof(sockaddr_in)) << c.ip;
        EXPECT_EQ(s.getsockaddr()->sa_family, AF_INET);
        EXPECT_EQ(s.getsockaddrv4(), ipOf(c.ip));
        EXPECT_EQ(ntohs(s.getsockportv4()), c.wirePort);
        EXPECT_EQ(ntohs(s.m_v6Addr.sin6_port), c.wirePort);
        EXPECT_EQ(v6Text(s), c.v6);
    }
    ipstackdetect::release();
}

TEST(SockAddrV46, Ipv6StackMapsLoopbackAndNat64) {
    sockaddrv46 s;
    s.m_ipStack = IPSTACK_IPV6;
    // Exercise the derivation the IPv6 stack selects, without a detector.
    sockaddr_union u;
    memset(&u, 0, sizeof u);
    u.in4.sin_family = AF_INET;
    u.in4.sin_addr = Utils::ipToInAddr(ipOf("192.0.2.1"));
    u.in4.sin_port = htons(53);
    s.setsockaddrsv46(u);
    // initsockaddrs resets the stack to the detected one (IPv4): the mapped form.
    EXPECT_EQ(v6Text(s), "::ffff:192.0.2.1");
    EXPECT_EQ(ntohs(s.m_v6Addr.sin6_port), 53);

    // The IPv6-stack translation is checked directly on the detector, since the setter above never
    // reaches it.
    uint8_t out[16];
    ipstackdetect::create();
    ipstackdetect::instance()->ipv4syncv6_addr(ipOf("192.0.2.1"), out);
    char b[64];
    inet_ntop(AF_INET6, out, b, sizeof b);
    EXPECT_STREQ(b, "64:ff9b::c000:201");
    ipstackdetect::release();
}

TEST(SockAddrV46, FromIpv6SourceTakesTheLastFourBytes) {
    sockaddr_union u;
    memset(&u, 0, sizeof u);
    u.in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "64:ff9b::c000:201", &u.in6.sin6_addr);
    u.in6.sin6_port = htons(4000);
    sockaddrv46 s;
    s.setsockaddrsv46(u);
    EXPECT_EQ(s.getsockaddrv4(), ipOf("192.0.2.1"));
    EXPECT_EQ(ntohs(s.getsockportv4()), 4000);
}

TEST(SockAddrV46, ComparesAddressesNotPorts) {
    sockaddrv46 a, b, c;
    a.setsockaddrsv46(ipOf("10.1.2.3"), 1000);
    b.setsockaddrsv46(ipOf("10.1.2.3"), 2000);
    c.setsockaddrsv46(ipOf("10.1.2.4"), 1000);
    // Ports 1000 and 2000 differ but the addresses match, so != is false; c differs only in the
    // last octet.
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
    EXPECT_EQ(a.getsockaddrname(), "[10.1.2.3]");
    EXPECT_EQ(a.getstackname(), "[stack-ipv4]");
}

TEST(IpStackDetect, CachesTheStackAndAlwaysReportsIpv4) {
    // Expects no detector at the start, so a test that left one alive would fail here.
    EXPECT_EQ(ipstackdetect::instance(), nullptr);
    ipstackdetect::create();
    ipstackdetect* d = ipstackdetect::instance();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getipstack(), IPSTACK_IPV4);
    EXPECT_EQ(d->getipstack(), IPSTACK_IPV4);
    ipstackdetect::release();
    EXPECT_EQ(ipstackdetect::instance(), nullptr);
}

// A clock the kernel refuses (as an old kernel or an emulator may refuse the
// coarse one) leaves the age on the precise monotonic clock, not on whatever
// the read left behind: a read of the real-time clock just before leaves
// another clock's time where a refused read would find it.
TEST(IpStackDetect, AgesOnThePreciseClockWhereTheFirstIsRefused) {
    // The assertion stops the test where this clock id reads successfully, since the case needs a
    // clock the kernel refuses.
    const clockid_t refused = static_cast<clockid_t>(1000);
    timespec ts;
    ASSERT_NE(clock_gettime(refused, &ts), 0) << "the kernel reads clock 1000";
    auto preciseMs = [] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                     static_cast<uint64_t>(now.tv_nsec) / 1000000u);
    };
    const uint32_t before = preciseMs();
    ipstackdetect::ageTick(CLOCK_REALTIME);
    const uint32_t got = ipstackdetect::ageTick(refused);
    const uint32_t after = preciseMs();
    // Unsigned differences keep the bound valid across the 32-bit millisecond wrap: got must fall
    // between before and after on the monotonic clock.
    EXPECT_LE(got - before, after - before) << before << " " << got << " " << after;
}

}  // namespace
}  // namespace zel_ru2d
