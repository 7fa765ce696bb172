#pragma once
// The login client's connection: resolves the login service's host name,
// keeps the resolved addresses (each with the six login ports) and opens the
// TCP link "LoginTcpLink" to the first address not yet marked used. A failed
// address is marked and the next one tried; when all are marked, the list is
// emptied and the name resolved again, no sooner than kResolveAgainMs after
// the previous resolution began: the resolver answers a known name at once,
// and a service that refuses every connection at once (a closed port answers
// with a reset) would otherwise be tried again and again as fast as the
// network thread reports the refusals, flooding the run log and the service.
//
// Protocol thread only; no lock. (Built, given its resolver, and deleted
// while the protocol thread does not run.)

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/server_ip_mgr.h"
#include "base/thread_checker.h"
#include "core/server_link_handler.h"
#include "net/dns_manager.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

class BaseMsg;
class LoginMgr;
class TcpLink;

class LoginLink : public ServerLinkHandler, public IDnsResolveCallBack {
public:
    // The least time from one resolution of the name to the next that
    // follows a round of failed addresses.
    static constexpr uint32_t kResolveAgainMs = 1000;

    // Neither the owner, the handler nor the resolver is owned; the link stays
    // registered with the resolver until setDnsManager or its destruction.
    LoginLink(LoginMgr* owner,
              IDataHandler* handler,
              DnsManager* dns,
              const std::string& host,
              const std::vector<uint16_t>& ports);
    ~LoginLink() override;

    // Unregisters from the previous resolver and uses this one (null: none).
    // While the protocol thread does not run.
    void setDnsManager(DnsManager* dns);
    // Start of the conversation: resolve the host name; the answer opens the
    // connection.
    void login();
    // Opens the connection to the first address not marked used, unless one
    // is being opened or is up; with every address used, empties the list and
    // resolves the name again (at once, or when kResolveAgainMs have passed
    // since the last resolution).
    void openChannel();
    // Closes the connection and marks its address used.
    void closeChannel();
    // Encodes the message into the pending frame (replacing one that waits)
    // and opens the connection; the frame goes out, counted as a request,
    // once the connection is ready. On a ready connection it goes out at
    // once. A message that does not encode whole is dropped (false).
    bool sendMsgLater(BaseMsg& msg);
    // Moves the pending frame into out; false when none waits.
    bool takePendingFrame(std::string& out);
    bool hasPendingFrame() const { return !m_pendingFrame.empty(); }
    TcpLink* getTcpLink() const { return m_tcpLink.get(); }
    const std::string& getHostName() const { return m_hostName; }

    // ---- ILinkHandler ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;

    // ---- IDnsResolveCallBack ----
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;

private:
    void resolve();
    // The resolution that starts the next round, paced by kResolveAgainMs.
    void resolveAgain();
    void onResolveAgainTimer();

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    LoginMgr* m_owner;
    DnsManager* m_dns;
    std::string m_hostName;
    std::vector<uint16_t> m_ports;
    std::unique_ptr<ServerIPMgr> m_addrList;
    std::unique_ptr<TcpLink> m_tcpLink;
    NetAddr m_currentAddr;
    // Empty when nothing waits.
    std::string m_pendingFrame;
    // When the name was last given to the resolver (valid once m_resolved).
    uint32_t m_resolveTick = 0;
    bool m_resolved = false;
    // Armed while a resolution waits for kResolveAgainMs to pass.
    TimerHandler<LoginLink> m_resolveTimer;
};

}  // namespace zel_ru2d
