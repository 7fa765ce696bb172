#pragma once
// The node's TCP connection to the dispatcher and the addresses it may use.
// The dispatcher listens at the addresses and ports of the tracker servers:
// the login client hands each tracker list to this link as well, and the
// link loads it only while its own list is empty. It opens the connection
// for the dispatcher client, moves on to the next address when one fails or
// goes silent, and asks for a fresh list once every address has been used.
// Received frames go from the connection straight to the dispatcher's
// protocol handler.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/server_ip_mgr.h"
#include "base/thread_checker.h"
#include "core/node/login_mgr.h"
#include "core/server_link_handler.h"
#include "net/dns_manager.h"

namespace zel_ru2d {

class DistributionMgr;
class TcpLink;

// The dispatcher's built-in host name (a build setting), resolved only by
// startDNS, and the ports every resolved address gets.
const std::string& distributionDomain();
extern const uint16_t DISTRIBUTION_PORTS_ARR[6];

class DistributionLink : public ServerLinkHandler,
                         public IDnsResolveCallBack,
                         public IDistributionAddrUser {
public:
    // Neither the manager nor the handler is owned.
    DistributionLink(DistributionMgr* mgr, IDataHandler* handler);
    ~DistributionLink() override;

    // Called when every address is used and the list was emptied.
    void setAddrListRequest(std::function<void()> request) {
        m_addrListRequest = std::move(request);
    }
    // The resolver startDNS uses (not owned; null: none). The link leaves the
    // previous one's registry.
    void setDnsManager(DnsManager* dns);

    // A server list from the login client: loaded only into an empty list,
    // then the link opens.
    void onUpdateAddr(const std::vector<TrackerSvrInfo>& list) override;
    // Connects to the first address not marked used, unless a connection is
    // being made or is up; with none left, empties the list and asks for one.
    void openChannel();
    // Closes the connection; markUsed keeps its address out until the list
    // is renewed.
    void closeChannel(bool markUsed);
    TcpLink* getTcpLink() const { return m_tcpLink.get(); }
    NetAddr getCurAddr() const { return m_curAddr; }
    ServerIPMgr* getIpMgr() const { return m_ipMgr.get(); }
    // Resolves the built-in host name while the list is empty.
    void startDNS();

    // ---- ILinkHandler ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;

    // ---- IDnsResolveCallBack ----
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;

private:
    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    DistributionMgr* m_mgr;
    std::unique_ptr<ServerIPMgr> m_ipMgr;
    std::unique_ptr<TcpLink> m_tcpLink;
    NetAddr m_curAddr;
    std::function<void()> m_addrListRequest;
    DnsManager* m_dns = nullptr;
};

}  // namespace zel_ru2d
