/*
 * Implements fleetprobe's Utils, whose functions keep no state between calls. The interface
 * queries read the host's interface list once through IfaceList and pass it to the list-taking
 * forms (localHostOf, wanIfNameOf), which tests call directly with fixed lists. Link speed comes
 * from an ethtool ioctl on a short-lived datagram socket. Traffic counters come from scanning
 * /proc/net/dev, or a given path, for one interface's line. The rest are text, hex and byte-order
 * conversions, and each descriptor, FILE or DIR opened here is closed before the function returns.
 */
#include "fleetprobe/core/utils.h"

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/log_file.h"
#include "base/num_str_convert.h"

namespace zel_ru2d {
namespace fleetprobe {

const char* const Utils::kNetDevPath = "/proc/net/dev";

uint32_t Utils::localHostOf(const std::vector<IfaceEntry>& list) {
    // With false, a list where no name matches gives 0 rather than another interface's address, as
    // in the fixture test's docker0 case.
    return IfaceList::hostByPrefixes(list, IfaceList::IFNAME_ARR, 4, false);
}

std::string Utils::wanIfNameOf(const std::vector<IfaceEntry>& list) {
    std::string name = IfaceList::lastPublicName(list);
    if (name.empty()) {
        name = IfaceList::nameByPrefixes(list, IfaceList::IFNAME_ARR, 4);
    }
    return name;
}

uint32_t Utils::GetLocalHost() {
    std::vector<IfaceEntry> list;
    // A failed read gives 0, the same value as "no match", so callers cannot tell the two apart.
    return IfaceList::read(list) ? localHostOf(list) : 0;
}

uint32_t Utils::GetLocalWanHost() {
    std::vector<IfaceEntry> list;
    return IfaceList::read(list) ? IfaceList::firstPublicHost(list) : 0;
}

std::string Utils::GetLocalWanIfName() {
    std::vector<IfaceEntry> list;
    return IfaceList::read(list) ? wanIfNameOf(list) : std::string();
}

int Utils::getNICspeed(const std::string& ifName) {
    // Any socket serves as the handle for SIOCETHTOOL; the interface is named in the request, not
    // bound to the socket.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("Cannot get control socket");
        return 99;
    }
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    // Copying size - 1 bytes into the zeroed struct keeps ifr_name NUL-terminated; a longer name
    // is cut.
    strncpy(req.ifr_name, ifName.c_str(), sizeof(req.ifr_name) - 1);
    struct ethtool_cmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    // ETHTOOL_GSET asks for the ethtool_cmd layout; the driver writes into cmd through ifr_data.
    cmd.cmd = ETHTOOL_GSET;
    req.ifr_data = reinterpret_cast<char*>(&cmd);
    // Stays 98 when the ioctl fails, for example for an interface that does not exist.
    int speed = 98;
    if (ioctl(fd, SIOCETHTOOL, &req) == 0) {
        speed = cmd.speed;  // the 16-bit field; 65535 when the driver does not know
    }
    close(fd);
    return speed;
}

// Reads from the file's current position up to the first matching line and stops there.
bool Utils::netDevLine(FILE* file, const std::string& ifName, std::vector<uint64_t>& out) {
    char line[512];
    while (fgets(line, sizeof(line), file) != nullptr) {
        // The two header lines of /proc/net/dev have no colon and are skipped; strchr finds the
        // first colon, so the name is everything before it.
        char* colon = strchr(line, ':');
        if (colon == nullptr) {
            continue;
        }
        // The name is the text before the colon, without the leading blanks:
        // "veth0" must not answer for "eth0".
        const char* name = line;
        while (*name == ' ' || *name == '\t') {
            ++name;
        }
        // Both length and text must match: for "eth" against "  eth0:", colon - name is 4 against
        // a size of 3, so the line is skipped.
        if (static_cast<size_t>(colon - name) != ifName.size() ||
            strncmp(name, ifName.c_str(), ifName.size()) != 0) {
            continue;
        }
        // Cleared only once the line is found, so a miss leaves out as it was.
        out.clear();
        char* save = nullptr;
        // strtok_r writes NULs into the local line buffer and splits on runs of blanks, tabs and
        // the newline.
        for (char* piece = strtok_r(colon + 1, " \t\n", &save); piece != nullptr;
             piece = strtok_r(nullptr, " \t\n", &save)) {
            uint64_t value = 0;
            NumStrConvert::safeStrtoull(value, piece, 10);
            out.push_back(value);
        }
        return true;
    }
    return false;
}

void Utils::getNICTrafficInfo(const std::string& ifName, std::vector<uint64_t>& counters) {
    getNICTrafficInfo(ifName, counters, kNetDevPath);
}

void Utils::getNICTrafficInfo(const std::string& ifName,
                              std::vector<uint64_t>& counters,
                              const char* path) {
    // resize keeps existing values, pads with zeros or cuts past 16, so a failed read still hands
    // back 16 entries: {7, 8} becomes 7, 8 and fourteen zeros.
    counters.resize(kTrafficCounters, 0);
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        mediaLog(0, TRANS_LOG_DEBUG, "%s [%s-%d] %s %s %d open %s failed",
                 logLevelWord(TRANS_LOG_DEBUG), __FUNCTION__, __LINE__, "[stat]", __FUNCTION__,
                 __LINE__, path);
        return;
    }
    std::vector<uint64_t> found;
    // Parsed into a separate vector so a miss cannot disturb counters; on success the swap gives
    // counters as many entries as the line had.
    if (netDevLine(file, ifName, found)) {
        counters.swap(found);
    }
    fclose(file);
}

std::string Utils::ipToString(const in6_addr& addr) {
    uint16_t words[6];
    // The first 12 bytes are read as six words in this machine's byte order, so on a little-endian
    // host the bytes 0d b8 print as b80d.
    memcpy(words, addr.s6_addr, sizeof(words));
    const unsigned char* b = addr.s6_addr;
    char text[64];
    // %hx prints without leading zeros, so a zero word is "0"; the last four bytes give a dotted
    // tail such as 192.0.2.1.
    snprintf(text, sizeof(text), "%hx.%hx.%hx.%hx.%hx.%hx.%d.%d.%d.%d", words[0], words[1],
             words[2], words[3], words[4], words[5], b[12], b[13], b[14], b[15]);
    return text;
}

int Utils::is_digital_string(const char* text) {
    // An empty string gives 1 because the loop never runs; a sign or a blank gives 0.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
    }
    return 1;
}

uint64_t Utils::htonll(uint64_t value) {
    // Swaps unconditionally, so htonll and ntohll are the same operation and each undoes itself:
    // 0x0102030405060708 becomes 0x0807060504030201.
    return __builtin_bswap64(value);
}

uint64_t Utils::ntohll(uint64_t value) {
    return __builtin_bswap64(value);
}

void Utils::sleepWhole(uint32_t ms) {
    // Unlike select(), sleep_for goes on sleeping what is left when a signal
    // interrupts it.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Utils::trim_string(std::string& text) {
    // Only the space character is trimmed; tabs and newlines stay.
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(' ');
    // A non-space exists here, so last is found: "  a b  " gives first 2 and last 4, hence length
    // 3, "a b".
    text = text.substr(first, last - first + 1);
}

char Utils::to_hex(char c) {
    // Only the low nibble counts: 0x3c gives 'c'; callers shift right by 4 for the high nibble.
    return "0123456789abcdef"[c & 0x0F];
}

void Utils::escape(std::string& text) {
    // strnlen stops at the first NUL or after 1023 bytes, so longer text is cut before escaping:
    // 2000 'a' come back as 1023 'a'.
    size_t n = strnlen(text.c_str(), 1023);
    std::string out;
    // Three output bytes per input byte is the most any input needs, when every byte becomes %xx.
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) || c == '&' || c == '-' || c == '.' || c == '=' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // c is unsigned here, so c >> 4 is the high nibble in 0..15: '/' (0x2f) gives %2f, and
            // 0xff gives %ff.
            out += to_hex(static_cast<char>(c >> 4));
            out += to_hex(static_cast<char>(c));
        }
    }
    text = out;
}

std::string Utils::mem2hex(const char* data, uint32_t len, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (uint32_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string Utils::mem2hex(const std::string& data, bool upper) {
    return mem2hex(data.data(), static_cast<uint32_t>(data.size()), upper);
}

std::string Utils::hex2mem(const char* text, uint32_t len) {
    std::string out;
    // An odd length gives an empty result at once, with nothing decoded: "0a1" gives "".
    if (len % 2 != 0) {
        return out;
    }
    for (uint32_t i = 0; i < len; i += 2) {
        unsigned value = 0;
        // Breaking at the first non-hex character keeps the digits read so far ("1z" gives 1, "zz"
        // gives 0), and a byte is still appended for every pair.
        for (uint32_t k = i; k < i + 2; ++k) {
            int c = static_cast<unsigned char>(text[k]);
            if (!std::isxdigit(c)) {
                break;
            }
            // tolower maps 'A'..'F' onto 'a'..'f', so both cases decode.
            value = value * 16 + (std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
        }
        out += static_cast<char>(value);
    }
    return out;
}

std::string Utils::hex2mem(const std::string& text) {
    return hex2mem(text.data(), static_cast<uint32_t>(text.size()));
}

uint8_t Utils::mem2u8(const char* p) {
    return static_cast<uint8_t>(*p);
}

uint16_t Utils::mem2u16(const char* p) {
    uint16_t v;
    // memcpy reads from any alignment without type punning; the value keeps this machine's byte
    // order.
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t Utils::mem2u32(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint64_t Utils::mem2u64(const char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint16_t Utils::pntohs(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    // Built from single bytes, so the result is big-endian on any host: 01 02 gives 0x0102.
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t Utils::pntohl(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

uint64_t Utils::pntohll(const char* p) {
    // The high half comes from the first four bytes: 01 through 08 give 0x0102030405060708.
    return static_cast<uint64_t>(pntohl(p)) << 32 | pntohl(p + 4);
}

void Utils::list_files(const char* dir, std::vector<std::string>& names) {
    // A null directory returns with names left as is.
    if (dir == nullptr) {
        return;
    }
    DIR* d = opendir(dir);
    if (d == nullptr) {
        perror("could not open directory, make sure folder is a container");
        return;
    }
    // Entries come in the file system's order, and every kind of entry is appended, directories
    // included.
    while (struct dirent* entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(d);
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
