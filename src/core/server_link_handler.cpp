/*
 * Fills a server list, either from entries that were handed out or from the addresses a host name
 * resolved to, and writes the lines a server link logs when it opens, comes up or goes down. Every
 * line goes under the tag the caller passes in.
 */
#include "core/server_link_handler.h"

#include "base/log_file.h"
#include "base/utils.h"

namespace zel_ru2d {

// kind decides which of the address's port lists is filled; the other list stays as a
// default-constructed NetAddr leaves it. An entry without ports is rejected before anything is
// added.
bool addServer(ServerIPMgr& list, const SvrInfoFields& entry, ServerPorts kind, const char* tag) {
    if (entry.ports.empty()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, tag, "update addr not found port, ip: %s",
                Utils::ipToString(entry.ip).c_str());
        return false;
    }
    NetAddr addr;
    addr.ip = entry.ip;
    (kind == ServerPorts::kTcp ? addr.tcpPorts : addr.udpPorts) = entry.ports;
    list.add(addr);
    ZEL_LOG(0, TRANS_LOG_INFO, tag, "update addr, ip: %s, portNum: %u",
            Utils::ipToString(entry.ip).c_str(), static_cast<unsigned>(entry.ports.size()));
    return true;
}

// Every address gets the same TCP ports, with no check that they are empty; an empty ips adds
// nothing.
void addResolvedServers(ServerIPMgr& list,
                        const std::string& host,
                        const std::deque<uint32_t>& ips,
                        const std::vector<uint16_t>& tcpPorts,
                        const char* tag) {
    for (uint32_t ip : ips) {
        ZEL_LOG(0, TRANS_LOG_INFO, tag, "dns resolve, domain: %s, ip: %s", host.c_str(),
                Utils::ipToString(ip).c_str());
        NetAddr addr;
        addr.ip = ip;
        addr.tcpPorts = tcpPorts;
        list.add(addr);
    }
}

namespace server_link_log {

void opening(const char* tag) {
    ZEL_LOG(0, TRANS_LOG_INFO, tag, "openChannel!!!");
}

void openFailed(const char* tag, const char* kind, uint32_t ip) {
    ZEL_LOG(0, TRANS_LOG_ERROR, tag, "open %s link failed, addr: %s", kind,
            Utils::ipToString(ip).c_str());
}

void up(ILinkBase* link, const char* tag, const char* kind) {
    ZEL_LOG(0, TRANS_LOG_INFO, tag, "open %s link success, connid: %u, addr: %s:%u", kind,
            link->getConnId(), Utils::ipToString(link->getServerIp()).c_str(),
            static_cast<unsigned>(link->getServerPort()));
}

// The caller picks the level, so an expected close and a failure can be logged at different
// levels.
void down(ILinkBase* link, const char* tag, const char* kind, TransEngineLogLevel level) {
    ZEL_LOG(0, level, tag, "%s link close, connid: %u, ip: %s, port: %u", kind, link->getConnId(),
            Utils::ipToString(link->getServerIp()).c_str(),
            static_cast<unsigned>(link->getServerPort()));
}

}  // namespace server_link_log

}  // namespace zel_ru2d
