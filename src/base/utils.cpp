/*
 * Implements the Utils helpers: the monotonic millisecond tick with its test offset, a
 * select-based sleep, a rand-based chance, IPv4 conversions that do not depend on byte order, text
 * forms, number formatting, wrap-safe interval and rate arithmetic, and path tests with directory
 * creation. The only shared state is the atomic tick offset, which getTickCount adds to every
 * reading and setTickOffset replaces. It is read and written with relaxed ordering and orders no
 * other data. calcLossRate builds on calcRate and calcInterval, and calcDistance builds on
 * validOffset.
 */
#include "base/utils.h"

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/str_stream.h"

namespace zel_ru2d {

namespace {
// Atomic so that any thread may read the tick while a test changes the offset.
std::atomic<uint32_t> g_tickOffset{0};
}

uint32_t Utils::getTickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computed in 64 bits so that seconds times 1000 cannot overflow before the truncation below.
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Both the truncation and the addition wrap mod 2^32. With the offset at 2^32 - 5000 and the
    // clock at 2000 ms, the tick reads 2^32 - 3000, and 3 s later it reads 0.
    return static_cast<uint32_t>(ms) + g_tickOffset.load(std::memory_order_relaxed);
}

void Utils::setTickOffset(uint32_t offset) {
    g_tickOffset.store(offset, std::memory_order_relaxed);
}

uint32_t Utils::getTickOffset() {
    return g_tickOffset.load(std::memory_order_relaxed);
}

void Utils::selectSleep(uint32_t ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    // With no descriptors select only waits. Its result, and any wait cut short, are ignored.
    select(0, nullptr, nullptr, nullptr, &tv);
}

uint32_t Utils::getSrandSeed() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec) + static_cast<uint32_t>(ts.tv_nsec);
}

bool Utils::getRandResult(uint32_t percent) {
    // rand() % 100 lies in 0..99, so percent 0 never gives true and 100 or more always does.
    return static_cast<uint32_t>(std::rand() % 100) < percent;
}

uint32_t Utils::ipFromOctets(uint8_t o1, uint8_t o2, uint8_t o3, uint8_t o4) {
    // The first octet lands in the low byte: ipFromOctets(192, 168, 1, 2) is 0x0201A8C0.
    return static_cast<uint32_t>(o1) | static_cast<uint32_t>(o2) << 8 |
           static_cast<uint32_t>(o3) << 16 | static_cast<uint32_t>(o4) << 24;
}

uint32_t Utils::ipFromInAddr(const in_addr& addr) {
    // s_addr holds the octets in memory order on every host.
    unsigned char b[4];
    // Copying bytes rather than the integer keeps the octets in their written order whatever the
    // host's endianness.
    std::memcpy(b, &addr.s_addr, 4);
    return ipFromOctets(b[0], b[1], b[2], b[3]);
}

in_addr Utils::ipToInAddr(uint32_t ip) {
    unsigned char b[4] = {ipOctet(ip, 0), ipOctet(ip, 1), ipOctet(ip, 2), ipOctet(ip, 3)};
    in_addr addr;
    std::memcpy(&addr.s_addr, b, 4);
    return addr;
}

std::string Utils::ipToString(uint32_t ip) {
    char text[24];
    std::snprintf(text, sizeof(text), "[%d.%d.%d.%d]", ipOctet(ip, 0), ipOctet(ip, 1),
                  ipOctet(ip, 2), ipOctet(ip, 3));
    return text;
}

std::string Utils::ipToStringV2(uint32_t ip) {
    char text[24];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", ipOctet(ip, 0), ipOctet(ip, 1), ipOctet(ip, 2),
                  ipOctet(ip, 3));
    return text;
}

std::string Utils::ipToString(const in6_addr& addr) {
    const unsigned char* b = addr.s6_addr;
    unsigned short g[6];
    for (int i = 0; i < 6; ++i) {
        // Each group joins two bytes, high byte first. The last four bytes are printed in decimal
        // like a dotted IPv4 tail.
        g[i] = static_cast<unsigned short>(b[2 * i] << 8 | b[2 * i + 1]);
    }
    char text[64];
    std::snprintf(text, sizeof(text), "[%hx.%hx.%hx.%hx.%hx.%hx.%d.%d.%d.%d]", g[0], g[1], g[2],
                  g[3], g[4], g[5], b[12], b[13], b[14], b[15]);
    return text;
}

std::string Utils::parseipstackname(EIPStack stack) {
    switch (stack) {
        case IPSTACK_NONE:
            return "[stack-none]";
        case IPSTACK_IPV4:
            return "[stack-ipv4]";
        case IPSTACK_IPV6:
            return "[stack-ipv6]";
        case IPSTACK_DUAL:
            return "[stack-dual]";
    }
    // Reached for any value outside the four enumerators.
    return "[stack-unknown]";
}

std::string Utils::do2String(const char* const* table, uint32_t count, uint32_t index) {
    if (table == nullptr || index >= count) {
        return "ERROR";
    }
    // A null entry inside the range gives an empty string, not "ERROR".
    return table[index] != nullptr ? table[index] : "";
}

std::string Utils::bufToHex(const void* data, uint32_t len) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (data == nullptr) {
        return text;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    text.reserve(2 * static_cast<size_t>(len));
    for (uint32_t i = 0; i < len; ++i) {
        // High nibble first, so the byte 0x3A gives "3A".
        text.push_back(kDigits[p[i] >> 4]);
        text.push_back(kDigits[p[i] & 0x0F]);
    }
    return text;
}

std::string Utils::intToStr(int value) {
    StrStream ss(64);
    ss << value;
    return ss.str();
}

std::string Utils::uint32ToStr(uint32_t value) {
    StrStream ss(64);
    ss << value;
    return ss.str();
}

std::string Utils::uint64ToStr(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    return text;
}

uint64_t Utils::strToUint64(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

uint32_t Utils::calcInterval(uint32_t earlier, uint32_t later, uint32_t unit) {
    if (earlier == 0 || later == 0) {
        return 0;
    }
    uint32_t back = earlier - later;
    if (back != 0 && back < 0x7FFFFFFFu) {
        return 0;  // later lies before earlier
    }
    // Across the wrap: earlier 0xFFFFFFF0 and later 0x10 give back 0xFFFFFFE0, which is past the
    // threshold, so the result is 0x20 / unit, 32 for unit 1. Equal stamps give back 0 and a
    // result of 0.
    return (later - earlier) / unit;
}

uint32_t Utils::divInt(uint64_t a, uint64_t b) {
    return b == 0 ? 0 : static_cast<uint32_t>(a / b);
}

uint32_t Utils::calcRate(uint64_t part, uint64_t whole) {
    // The multiplication wraps only for part above about 1.8e17, and divInt truncates the quotient
    // to 32 bits.
    return divInt(part * 100, whole);
}

uint32_t Utils::calcWRate(uint64_t part, uint64_t whole) {
    return divInt(part * 10000, whole);
}

uint32_t Utils::calcLossRate(uint64_t part, uint64_t whole) {
    if (whole == 0) {
        return 0;  // nothing tried, nothing lost
    }
    uint32_t rate = calcRate(part, whole);
    if (rate == 0) {
        // Nothing (or less than 1 %) succeeded. Going through calcInterval
        // would read the 0 as "stamp not set" and report no loss at all.
        return 100;
    }
    // 75 of 100 succeeded gives rate 75. calcInterval(75, 100, 1) sees back = 75 - 100 wrapped to
    // a huge value and returns 25. Rate 100 gives back 0 and a result of 0, and rate 120 (part
    // above whole) gives back 20, so 0 as well.
    return calcInterval(rate, 100, 1);
}

float Utils::divFloat(float a, float b) {
    // The negated comparison also sends a NaN divisor to 0.
    if (!(std::fabs(b) >= 1.0f)) {
        return 0.0f;
    }
    return a / b;
}

uint32_t Utils::validOffset(uint32_t offset, uint32_t max) {
    if (offset <= max) {
        return offset;
    }
    // offset 13 with max 9 gives 13 % 10 = 3.
    return offset % (max + 1);  // max < 2^32 - 1 here, since offset > max
}

uint32_t Utils::calcDistance(uint32_t from, uint32_t to, uint32_t max) {
    uint32_t f = validOffset(from, max);
    uint32_t t = validOffset(to, max);
    // From 8 to 2 with max 9 gives 2 + 10 - 8 = 4 steps forward around the ring.
    return t >= f ? t - f : t + max + 1 - f;
}

bool Utils::accessPath(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

int64_t Utils::getFileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool Utils::mkdirIterative(const std::string& path) {
    if (accessPath(path)) {
        return true;
    }
    if (path.empty()) {
        return false;
    }
    // Leading slashes are skipped so that the first prefix is a real component: "/a/b" tries "/a"
    // and then "/a/b".
    size_t pos = path.find_first_not_of('/');
    if (pos == std::string::npos) {
        return false;
    }
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        // Any prefix that already exists, of whatever kind, passes the accessPath test; only a
        // missing one is created.
        if (!accessPath(prefix) && mkdir(prefix.c_str(), 0755) != 0) {
            // Another thread may have made it in between; that is success.
            struct stat st;
            if (!(errno == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
                return false;
            }
        }
        if (slash == std::string::npos) {
            return true;
        }
        // A doubled slash yields a prefix ending in '/', such as "a/", which accessPath finds
        // existing, so it creates nothing extra.
        pos = slash + 1;
    }
}

}  // namespace zel_ru2d
