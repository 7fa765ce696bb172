/*
 * Gives the net code a log call and helpers for tick counts, IPv4 and IPv6 address formatting,
 * IP-stack names, and conversion between a uint32_t address and in_addr.
 */
#pragma once
// TEMPORARY: stands in for the base library until it lands. Deleted before landing.
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>

namespace zel_ru2d {

enum TransEngineLogLevel { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_NOTICE = 3, LOG_ERROR = 4 };
enum EIPStack : uint32_t { EIPStackNone = 0, EIPStackIpv4 = 1, EIPStackIpv6 = 2, EIPStackDual = 3 };

inline void mediaLog(int key, TransEngineLogLevel level, const char* format, ...) {
    // Debug messages pass only when NET_SHIM_DEBUG is set, and nothing is printed unless
    // NET_SHIM_LOG is set; output is cut to 2047 bytes.
    if (level < LOG_INFO && !getenv("NET_SHIM_DEBUG")) return;
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (getenv("NET_SHIM_LOG")) fprintf(stderr, "%s\n", buf);
}

class Utils {
public:
    static uint32_t getTickCount() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Monotonic milliseconds truncated to 32 bits, so the count wraps after about 49.7 days.
        return (uint32_t)(ts.tv_sec * 1000ULL + ts.tv_nsec / 1000000);
    }
    static std::string ipToString(uint32_t ip) {
        char b[32];
        snprintf(b, sizeof b, "[%d.%d.%d.%d]", ip & 255, (ip >> 8) & 255, (ip >> 16) & 255, ip >> 24);
        return b;
    }
    static std::string ipToStringV2(uint32_t ip) {
        char b[32];
        snprintf(b, sizeof b, "%d.%d.%d.%d", ip & 255, (ip >> 8) & 255, (ip >> 16) & 255, ip >> 24);
        return b;
    }
    static std::string ipToString(const in6_addr& a) {
        char b[80];
        // The first six 16-bit words are printed in hex as read in host order, and the last four
        // bytes in decimal.
        const uint16_t* w = (const uint16_t*)a.s6_addr;
        snprintf(b, sizeof b, "[%hx.%hx.%hx.%hx.%hx.%hx.%d.%d.%d.%d]", w[0], w[1], w[2], w[3], w[4], w[5],
                 a.s6_addr[12], a.s6_addr[13], a.s6_addr[14], a.s6_addr[15]);
        return b;
    }
    static std::string parseipstackname(EIPStack s) {
        switch (s) {
            case 0: return "[stack-none]";
            case 1: return "[stack-ipv4]";
            case 2: return "[stack-ipv6]";
            case 3: return "[stack-dual]";
        }
        return "[stack-unknown]";
    }
    static in_addr ipToInAddr(uint32_t ip) {
        in_addr a;
        // The low byte is stored first, so inAddrToIp below reverses this exactly.
        unsigned char* b = (unsigned char*)&a.s_addr;
        b[0] = ip & 255; b[1] = (ip >> 8) & 255; b[2] = (ip >> 16) & 255; b[3] = ip >> 24;
        return a;
    }
    static uint32_t inAddrToIp(in_addr a) {
        const unsigned char* b = (const unsigned char*)&a.s_addr;
        return b[0] | (b[1] << 8) | (b[2] << 16) | ((uint32_t)b[3] << 24);
    }
};

}  // namespace zel_ru2d
