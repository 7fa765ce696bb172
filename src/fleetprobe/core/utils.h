#pragma once
// fleetprobe's additions to the shared utilities: its own readings of the
// host's interfaces (the LAN address without a fallback to the first
// interface, the WAN address and interface by public address ranges), link
// speed and traffic counters, and small text and byte conversions. Where a
// function of the shared Utils has a fleetprobe form (GetLocalHost,
// GetLocalWanHost, ipToString), this class hides it, so fleetprobe's code
// gets its own form by writing Utils:: inside its namespace.
// Any thread; no state.

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/iface_list.h"
#include "base/utils.h"

namespace zel_ru2d {
namespace fleetprobe {

class Utils : public zel_ru2d::Utils {
public:
    static const char* const kNetDevPath;  // "/proc/net/dev"
    static const size_t kTrafficCounters = 16;

    // The address of the first interface matching the LAN name preferences
    // (wlan0, br-lan, eth, ens); 0 when none matches.
    static uint32_t GetLocalHost();
    // The first public address in the system's order; 0 when none.
    static uint32_t GetLocalWanHost();
    // The name of the last interface with a public address; failing that the
    // LAN interface name (GetLocalIfName); empty when the list cannot be read.
    static std::string GetLocalWanIfName();
    // The same rules over a given list (the seam for tests).
    static uint32_t localHostOf(const std::vector<IfaceEntry>& list);
    static std::string wanIfNameOf(const std::vector<IfaceEntry>& list);

    // Link speed in Mbit/s from the driver; 99 when no socket can be made,
    // 98 when the driver does not answer (65535: speed unknown to it).
    static int getNICspeed(const std::string& ifName);
    // counters := the 16 numbers of ifName's line of /proc/net/dev (or of
    // `path`); they keep their earlier values, resized to 16, when the file
    // cannot be read or has no line for exactly that interface.
    static void getNICTrafficInfo(const std::string& ifName, std::vector<uint64_t>& counters);
    static void getNICTrafficInfo(const std::string& ifName,
                                  std::vector<uint64_t>& counters,
                                  const char* path);
    // The numbers after "ifName:" on the line of exactly that interface;
    // false when there is none. A piece that is not a number gives 0.
    static bool netDevLine(FILE* file, const std::string& ifName, std::vector<uint64_t>& out);

    // "a.b.c.d", no brackets.
    static std::string ipToString(uint32_t ip) { return ipToStringV2(ip); }
    // The first six 16-bit words as they lie in memory (this machine's byte
    // order), in hex, then the last four bytes in decimal, joined by ".".
    static std::string ipToString(const in6_addr& addr);

    // 1 when every character is a decimal digit (also for ""), else 0.
    static int is_digital_string(const char* text);
    static uint64_t htonll(uint64_t value);
    static uint64_t ntohll(uint64_t value);
    // Sleeps ms in full: a signal that interrupts the sleep (a stop request
    // landing on this thread) does not end it early.
    static void sleepWhole(uint32_t ms);
    // b - a when a < b, else 0.
    static uint32_t calcSafeSubtract(uint32_t a, uint32_t b) { return a < b ? b - a : 0; }
    // Removes the spaces at both ends.
    static void trim_string(std::string& text);
    static char to_hex(char c);
    // URL-style escaping of the first 1023 bytes (up to a NUL): letters,
    // digits and "&-.=_~" stay, a space becomes "+", the rest "%xx".
    static void escape(std::string& text);
    static std::string mem2hex(const char* data, uint32_t len, bool upper);
    static std::string mem2hex(const std::string& data, bool upper);
    // Bytes from pairs of hex digits; empty for an odd length. A pair reads
    // up to its first non-hex character ("1z" is 1).
    static std::string hex2mem(const char* text, uint32_t len);
    static std::string hex2mem(const std::string& text);
    // Values read in this machine's byte order...
    static uint8_t mem2u8(const char* p);
    static uint16_t mem2u16(const char* p);
    static uint32_t mem2u32(const char* p);
    static uint64_t mem2u64(const char* p);
    // ...and big-endian.
    static uint16_t pntohs(const char* p);
    static uint32_t pntohl(const char* p);
    static uint64_t pntohll(const char* p);
    // Appends the entries of dir but "." and ".." (names is not cleared).
    static void list_files(const char* dir, std::vector<std::string>& names);
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
