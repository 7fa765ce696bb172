#pragma once
// The start-up record: what the command line (or the platform's answer) hands
// to the transport manager's start and, through it, to the node identity.
// Filled once on the main thread before the transport manager exists; only
// read afterwards.

#include <cstdint>
#include <string>

namespace zel_ru2d {

struct TransEngineConfig {
    // From the "peerId" option; the identity replaces it by the id made from
    // the MAC address.
    uint64_t peerId = 0;
    // 5114 unless the "appId" option gives another non-zero number.
    uint32_t appId = 0;
    // NAT type number named by the platform's answer; 0 otherwise.
    uint32_t outsideNatType = 0;
    std::string logPath;
    // As given; the identity appends a slash.
    std::string cachePath;
    std::string wanIfName;  // may be empty
    std::string macAddr;    // "00:11:22:33:44:55" or empty
};

}  // namespace zel_ru2d
