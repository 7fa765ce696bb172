#pragma once
// The host's IPv4 interfaces as (name, address) pairs in the kernel's order,
// and the preference rules that pick the node's LAN or WAN interface from
// them. Reading the list is the only part that touches the system; the rules
// work on any list, so a router's names ("br-lan", "pppoe-wan") can be tried
// on a machine that has none of them.
// Any thread; no state.

#include <cstdint>
#include <string>
#include <vector>

namespace zel_ru2d {

struct IfaceEntry {
    std::string name;
    uint32_t ip;  // as Utils holds addresses; 0 means none
};

class IfaceList {
public:
    // Name prefixes in order of preference.
    static const char* const IFNAME_ARR[4];      // LAN side
    static const char* const WAN_IFNAME_ARR[4];  // WAN side
    static const int kMaxEntries = 50;

    // Reads up to 50 entries with SIOCGIFCONF; false when the socket or the
    // query fails.
    static bool read(std::vector<IfaceEntry>& out);

    // The address of the first entry whose name begins with name; 0 when none.
    static uint32_t hostByName(const std::vector<IfaceEntry>& list, const std::string& name);
    // For each prefix in order, the address of the first entry whose name
    // begins with it (an entry with address 0 moves on to the next prefix);
    // failing all, the first entry's address when fallbackToFirst, else 0.
    static uint32_t hostByPrefixes(const std::vector<IfaceEntry>& list,
                                   const char* const* prefixes,
                                   size_t count,
                                   bool fallbackToFirst);
    // For each prefix in order, the name of the first entry that begins with
    // it; empty when none does.
    static std::string nameByPrefixes(const std::vector<IfaceEntry>& list,
                                      const char* const* prefixes,
                                      size_t count);

    // Public-address rules. Two readings of "not public" are in use: the
    // address rule skips every unroutable range, the loopback names and two
    // placeholder addresses; the interface rule skips fewer (0.0.0.0 alone of
    // 0/8, link-local and the placeholders stay public), since it picks the
    // name of the WAN interface rather than an address to announce.
    static bool isPublicForAddress(const IfaceEntry& entry);
    static bool isPublicForInterface(const IfaceEntry& entry);
    // The address of the first entry, in list order, public by the address
    // rule; 0 when none is.
    static uint32_t firstPublicHost(const std::vector<IfaceEntry>& list);
    // The name of the last entry public by the interface rule; empty when
    // none is.
    static std::string lastPublicName(const std::vector<IfaceEntry>& list);
};

}  // namespace zel_ru2d
