#pragma once
// What the server clients' links share: the link events none of them acts
// on, and the filling of a server list from a list the login service handed
// out or from a resolved host name. Each link keeps its own list, its own
// tag for the log lines and its own rule for when a new list is taken.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/server_ip_mgr.h"
#include "net/link_base.h"
#include "protocol/svr_info.h"

namespace zel_ru2d {

// The owner of one server link. Not copyable: the link holds a pointer to it.
class ServerLinkHandler : public ILinkHandler {
public:
    ServerLinkHandler() = default;
    ServerLinkHandler(const ServerLinkHandler&) = delete;
    ServerLinkHandler& operator=(const ServerLinkHandler&) = delete;

    void onChannelPing(ILinkBase* link) override {}
    void onOpenTcpChannel(ILinkBase* link, uint32_t result) override {}
    void onThreeShakeHands(ILinkBase* link) override {}
    bool findFailPort(uint16_t port) override { return false; }
    void addFailPort(uint16_t port) override {}
};

// Which of an address's port lists a server entry's ports fill.
enum class ServerPorts { kTcp, kUdp };

// Adds the entry with its ports, logged under tag; an entry without ports
// is logged and left out (false).
bool addServer(ServerIPMgr& list, const SvrInfoFields& entry, ServerPorts kind, const char* tag);

template <class Entry>
void addServers(ServerIPMgr& list,
                const std::vector<Entry>& entries,
                ServerPorts kind,
                const char* tag) {
    for (const Entry& entry : entries) {
        addServer(list, entry, kind, tag);
    }
}

// Adds every resolved address of host with the given TCP ports, one line
// each under tag.
void addResolvedServers(ServerIPMgr& list,
                        const std::string& host,
                        const std::deque<uint32_t>& ips,
                        const std::vector<uint16_t>& tcpPorts,
                        const char* tag);

}  // namespace zel_ru2d
