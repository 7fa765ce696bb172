#pragma once
// Stateless helpers every subsystem calls: the millisecond tick and sleeps,
// text forms of addresses, number and text conversion, wrap-safe tick and
// rate arithmetic, path tests and directory creation. Any thread; nothing here
// logs or keeps state, apart from the tick's test offset (see getTickCount).
//
// IPv4 addresses are u32 values defined by their octets, independent of the
// host's byte order: for a.b.c.d the value is a | b << 8 | c << 16 | d << 24.
// On a little-endian host this is the same number that in_addr::s_addr holds;
// on a big-endian host it is not, so code that meets the socket API converts
// with ipFromInAddr / ipToInAddr and never copies s_addr directly. 0 means no
// address. Ports are u16 in host order.

#include <netinet/in.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zel_ru2d {

// The kind of IP stack of the host.
enum EIPStack : uint32_t {
    IPSTACK_NONE = 0,
    IPSTACK_IPV4 = 1,
    IPSTACK_IPV6 = 2,
    IPSTACK_DUAL = 3,
};

class Time {
public:
    static const uint32_t m_sec2ms = 1000;
    static const uint32_t m_min2ms = 60000;

    static uint32_t sec2ms(uint32_t s) { return s * m_sec2ms; }
    static uint32_t min2ms(uint32_t m) { return m * m_min2ms; }
};

class Utils {
public:
    // ---- clock and sleep ----

    // Milliseconds of the monotonic clock, truncated to 32 bits: wraps every
    // ~49.7 days, so elapsed time is always an unsigned difference
    // (calcInterval). The result includes the test offset below.
    static uint32_t getTickCount();
    // Test seam: a value added to every tick, so tests can put the clock just
    // before the 2^32 wrap and watch timers and links cross it. 0 in the
    // programs; a test that sets it sets it back to 0.
    static void setTickOffset(uint32_t offset);
    static uint32_t getTickOffset();

    // Waits in select() for ms milliseconds; a signal ends the wait early.
    static void selectSleep(uint32_t ms);
    // Seconds plus nanoseconds of the monotonic clock (a plain wrapping sum).
    static uint32_t getSrandSeed();
    // True with probability percent / 100 (rand()).
    static bool getRandResult(uint32_t percent);

    // ---- addresses ----

    static uint32_t ipFromOctets(uint8_t o1, uint8_t o2, uint8_t o3, uint8_t o4);
    // The n-th octet (0 = first, as written in text) of an address value.
    static uint8_t ipOctet(uint32_t ip, int n) { return static_cast<uint8_t>(ip >> (8 * n)); }
    // Conversions between the address value and the socket API's form.
    static uint32_t ipFromInAddr(const in_addr& addr);
    static in_addr ipToInAddr(uint32_t ip);

    // "[a.b.c.d]" for log lines.
    static std::string ipToString(uint32_t ip);
    // "a.b.c.d" for messages and reports.
    static std::string ipToStringV2(uint32_t ip);
    // "[g0.g1.g2.g3.g4.g5.a.b.c.d]": six 16-bit groups in lowercase hex, each
    // read in network order, then the last four bytes in decimal.
    static std::string ipToString(const in6_addr& addr);
    static std::string parseipstackname(EIPStack stack);
    // table[index] when index < count, else "ERROR".
    static std::string do2String(const char* const* table, uint32_t count, uint32_t index);
    // Uppercase hex, two digits per byte; null data gives "".
    static std::string bufToHex(const void* data, uint32_t len);

    // ---- numbers and text (decimal) ----

    static std::string intToStr(int value);
    static std::string uint32ToStr(uint32_t value);
    static std::string uint64ToStr(uint64_t value);
    // strtoull base 10 without any check (no digits give 0). For input from
    // outside use NumStrConvert's strict parsers instead.
    static uint64_t strToUint64(const std::string& text);

    // ---- arithmetic ----

    // Elapsed units from earlier to later across the tick wrap: 0 when either
    // is 0 (a stamp not set) or when later lies before earlier (the
    // difference later - earlier mod 2^32 is above 0x80000001). unit != 0.
    static uint32_t calcInterval(uint32_t earlier, uint32_t later, uint32_t unit);
    // a / b truncated to 32 bits; 0 when b is 0.
    static uint32_t divInt(uint64_t a, uint64_t b);
    // Percentage part / whole; 0 when whole is 0.
    static uint32_t calcRate(uint64_t part, uint64_t whole);
    // Parts per ten thousand; 0 when whole is 0.
    static uint32_t calcWRate(uint64_t part, uint64_t whole);
    // 100 - success rate in percent, where part succeeded out of whole: 0 when
    // everything (or more) succeeded or nothing was tried (whole 0), 100 when
    // nothing succeeded.
    static uint32_t calcLossRate(uint64_t part, uint64_t whole);
    // a / b; 0 when b truncated toward zero is 0 (-1 < b < 1).
    static float divFloat(float a, float b);
    // offset when offset <= max, else offset mod (max + 1).
    static uint32_t validOffset(uint32_t offset, uint32_t max);
    // Forward distance from `from` to `to` on a ring of max + 1 slots.
    static uint32_t calcDistance(uint32_t from, uint32_t to, uint32_t max);
    static uint32_t checkIndex(uint32_t a, uint32_t b) { return a < b ? a : b; }

    // ---- files and directories ----

    static bool accessPath(const std::string& path);
    // Size from stat(), -1 when stat fails.
    static int64_t getFileSize(const std::string& path);
    // Creates every missing directory of the path with mode 0755. True when
    // the path exists afterwards; directories made before a failure stay.
    static bool mkdirIterative(const std::string& path);

    // ---- host interfaces (utils_host.cpp; rules in IfaceList) ----

    // Address of the first interface whose name begins with name; 0 when none.
    static uint32_t GetIfNameHost(const std::string& name);
    // The LAN-side address by name preference; failing that the first
    // interface's address; 0 when the list cannot be read or is empty.
    static uint32_t GetLocalHost();
    // The WAN-side address by name preference; 0 when none matches.
    static uint32_t GetLocalWanHost();
    // The LAN-side interface name by preference; empty when none matches.
    static std::string GetLocalIfName();

    // ---- file clean-up (utils_host.cpp) ----

    // Logs and deletes the path; false when it does not exist or unlink() fails.
    static bool unlinkFile(const std::string& path);
    // Deletes the directory's entries whose names are longer than suffix and
    // end with it (names beginning with "." are left); false when the
    // directory cannot be opened. The second form spares names whose stem
    // (the name without the suffix) is in keep.
    static bool clearDirFile(const std::string& dir, const std::string& suffix);
    static bool clearDirFile(const std::string& dir,
                             const std::string& suffix,
                             const std::set<std::string>& keep);

    // ---- header and list parsing (utils_host.cpp) ----

    // "bytes <start>-<end>/<total>"; false, outputs untouched, when "bytes ",
    // "-" or "/" is missing. Numbers are read as atoll does (no digits give 0).
    static bool ParseContentRange(const std::string& text,
                                  uint64_t& start,
                                  uint64_t& end,
                                  uint64_t& total);
    // "bytes=<start>-<end>"; an open end gives 0.
    static bool ParseRangeRequest(const std::string& text, uint64_t& start, uint64_t& end);
    // Splits text at separator into decimal numbers (a field that does not
    // parse gives 0; empty fields are skipped). Appends the separator to the
    // caller's text. False, list untouched, for an empty text or separator.
    static bool split2array(std::string& text,
                            const std::string& separator,
                            std::vector<uint32_t>& list);
    static bool split2array64(std::string& text,
                              const std::string& separator,
                              std::vector<uint64_t>& list);

    // ---- checks ----

    // Deliberately do nothing: callers mark states that should not happen and
    // then carry on, which a daemon on a router must do rather than stop.
    static void Assert(bool condition) {}
    static void Abort() { Assert(false); }
};

}  // namespace zel_ru2d
