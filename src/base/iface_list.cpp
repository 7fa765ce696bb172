/*
 * Turns the kernel's SIOCGIFCONF answer into a list of interface names with their IPv4 addresses,
 * then answers questions about that list without touching the system again. Only read() needs a
 * socket; the lookups take any list, so a caller reads once and asks several questions of the same
 * snapshot. Prefix lookups try the caller's prefixes in order and compare only the start of a
 * name. The two public-address tests share the ranges in inCommonPrivate and differ in what else
 * they reject.
 */
#include "base/iface_list.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/utils.h"

namespace zel_ru2d {

const char* const IfaceList::IFNAME_ARR[4] = {"wlan0", "br-lan", "eth", "ens"};
const char* const IfaceList::WAN_IFNAME_ARR[4] = {"wlan0", "pppoe-wan", "eth", "ens"};

namespace {
// True when name starts with prefix; an empty prefix matches every name, and a prefix longer than
// name never matches.
bool beginsWith(const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

bool IfaceList::read(std::vector<IfaceEntry>& out) {
    out.clear();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    // The kernel fills at most this array, so interfaces beyond kMaxEntries are not reported.
    struct ifreq reqs[kMaxEntries];
    memset(reqs, 0, sizeof(reqs));
    struct ifconf conf;
    memset(&conf, 0, sizeof(conf));
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        close(fd);
        return false;
    }
    // The entries are already in reqs, so the socket is not needed after the query.
    close(fd);
    // ifc_len comes back as the number of bytes filled; for example, 3 entries give 3 *
    // sizeof(ifreq).
    int n = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = 0; i < n && i < kMaxEntries; ++i) {
        // A name that fills all IFNAMSIZ bytes has no terminator, hence the extra byte.
        char name[IFNAMSIZ + 1];
        memcpy(name, reqs[i].ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        uint32_t ip = 0;
        // Entries of any other family keep address 0.
        if (reqs[i].ifr_addr.sa_family == AF_INET) {
            struct sockaddr_in sin;
            memcpy(&sin, &reqs[i].ifr_addr, sizeof(sin));
            ip = Utils::ipFromInAddr(sin.sin_addr);
        }
        out.push_back(IfaceEntry{name, ip});
    }
    return true;
}

uint32_t IfaceList::hostByName(const std::vector<IfaceEntry>& list, const std::string& name) {
    for (const auto& e : list) {
        if (beginsWith(e.name, name)) {
            return e.ip;
        }
    }
    return 0;
}

uint32_t IfaceList::hostByPrefixes(const std::vector<IfaceEntry>& list,
                                   const char* const* prefixes,
                                   size_t count,
                                   bool fallbackToFirst) {
    for (size_t p = 0; p < count; ++p) {
        for (const auto& e : list) {
            // Only the first entry matching a prefix is looked at: with eth0 at 0 and eth1 holding
            // an address, prefix "eth" yields nothing and the next prefix is tried.
            if (beginsWith(e.name, prefixes[p])) {
                if (e.ip != 0) {
                    return e.ip;
                }
                break;  // the first match has no address: try the next prefix
            }
        }
    }
    if (fallbackToFirst && !list.empty()) {
        // The first entry's address may itself be 0.
        return list.front().ip;
    }
    return 0;
}

std::string IfaceList::nameByPrefixes(const std::vector<IfaceEntry>& list,
                                      const char* const* prefixes,
                                      size_t count) {
    for (size_t p = 0; p < count; ++p) {
        for (const auto& e : list) {
            // Unlike hostByPrefixes, the address is not checked, so an entry without one still
            // answers.
            if (beginsWith(e.name, prefixes[p])) {
                return e.name;
            }
        }
    }
    return std::string();
}

namespace {

// An address in host order, as the ranges are written.
uint32_t hostOrder(uint32_t ip) {
    return static_cast<uint32_t>(Utils::ipOctet(ip, 0)) << 24 |
           static_cast<uint32_t>(Utils::ipOctet(ip, 1)) << 16 |
           static_cast<uint32_t>(Utils::ipOctet(ip, 2)) << 8 | Utils::ipOctet(ip, 3);
}

bool inRange(uint32_t host, uint32_t base, int bits) {
    uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return (host & mask) == (base & mask);
}

// Ranges that are not public for both rules.
bool inCommonPrivate(uint32_t h) {
    return inRange(h, 0x0A000000u, 8) ||   // 10.0.0.0/8
           inRange(h, 0x64400000u, 10) ||  // 100.64.0.0/10
           inRange(h, 0x7F000000u, 8) ||   // 127.0.0.0/8
           inRange(h, 0xAC100000u, 12) ||  // 172.16.0.0/12
           inRange(h, 0xC0A80000u, 16) ||  // 192.168.0.0/16
           h == 0xFFFFFFFFu;
}

}  // namespace

bool IfaceList::isPublicForAddress(const IfaceEntry& entry) {
    uint32_t h = hostOrder(entry.ip);
    // A name starting with "lo" is rejected whatever its address.
    if (beginsWith(entry.name, "lo") || inCommonPrivate(h)) {
        return false;
    }
    return !inRange(h, 0x00000000u, 8) &&   // 0.0.0.0/8
           !inRange(h, 0xA9FE0000u, 16) &&  // 169.254.0.0/16
           h != 0x01000002u &&              // 1.0.0.2
           h != 0x06060606u;                // 6.6.6.6
}

bool IfaceList::isPublicForInterface(const IfaceEntry& entry) {
    uint32_t h = hostOrder(entry.ip);
    return h != 0 && !inCommonPrivate(h);
}

uint32_t IfaceList::firstPublicHost(const std::vector<IfaceEntry>& list) {
    for (const auto& e : list) {
        if (isPublicForAddress(e)) {
            return e.ip;
        }
    }
    return 0;
}

std::string IfaceList::lastPublicName(const std::vector<IfaceEntry>& list) {
    std::string name;
    for (const auto& e : list) {
        if (isPublicForInterface(e)) {
            // Each later match overwrites the earlier one, so the last public entry in kernel
            // order wins.
            name = e.name;
        }
    }
    return name;
}

}  // namespace zel_ru2d
