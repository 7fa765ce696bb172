#pragma once
// What the server clients' links share: the link events none of them acts
// on, the filling of a server list from a list the login service handed out
// or from a resolved host name, the open that marks an address that cannot
// be tried, and the lines for a connection that comes up or goes. Each link
// keeps its own list, its own tag for the log lines and its own rule for
// when a new list is taken.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/log_base_file.h"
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

// The lines of a link's connection, under the link's tag; kind is "tcp" or
// "udp".
namespace server_link_log {
void opening(const char* tag);
void openFailed(const char* tag, const char* kind, uint32_t ip);
void up(ILinkBase* link, const char* tag, const char* kind);
void down(ILinkBase* link, const char* tag, const char* kind, TransEngineLogLevel level);
}  // namespace server_link_log

// Starts a connection toward addr with open (the link's own call; true when
// an attempt started). When none could start (no socket) the address counts
// as failed and is marked used, so the next request tries the next one.
template <class Open>
void openServer(ServerIPMgr& list,
                const NetAddr& addr,
                const char* tag,
                const char* kind,
                Open open) {
    server_link_log::opening(tag);
    if (!open()) {
        server_link_log::openFailed(tag, kind, addr.ip);
        list.setUsed(addr.ip, true);
    }
}

}  // namespace zel_ru2d
