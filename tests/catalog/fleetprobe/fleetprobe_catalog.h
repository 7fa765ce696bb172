// What fleetprobe's catalogue families share: the box's session block as its login and
// tracker samples send it.
#pragma once

#include <utility>
#include <vector>

#include "catalog.h"
#include "fleetprobe/protocol/records.h"

namespace zel_ru2d {
namespace catalog {

inline void fillSession(PeerSession& s, const char* token) {
    s.m_sdkVersion = 502020;
    s.m_appId = 91407;
    s.m_peerId = 0x0000AABBCCDDEEFFull;
    s.m_accessToken = token;
}

inline TrackerSvrInfo trackerEntry(uint32_t ipValue, std::vector<uint16_t> ports) {
    TrackerSvrInfo e;
    e.m_ip = ipValue;
    e.m_ports = std::move(ports);
    return e;
}

inline StunSvrInfo stunEntry(uint32_t ipValue, std::vector<uint16_t> ports) {
    StunSvrInfo e;
    e.m_ip = ipValue;
    e.m_ports = std::move(ports);
    return e;
}

}  // namespace catalog
}  // namespace zel_ru2d
