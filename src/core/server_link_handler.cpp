#include "core/server_link_handler.h"

#include "base/log_file.h"
#include "base/utils.h"

namespace zel_ru2d {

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

}  // namespace zel_ru2d
