#pragma once
// The one TCP connection of the billing-log upload to the log server: it
// learns the server's addresses from the name resolver, opens the raw-stream
// link to a random one of the first ten not yet used, and marks an address
// used when the manager closes an idle connection, so the next connection
// goes elsewhere; once every address is used the name is resolved again.
// There is no login exchange: a connected link is ready at once.
//
// Threads: openChannel, closeChannel and the sends run on the billing thread
// (inside the manager's cycle); the link's events and the resolver's answers
// come on the protocol thread and never take the manager's mutex (the
// billing thread holds it while it opens the link, which takes the link's
// own lock). The address list is the billing thread's alone: the resolver's
// answers wait in a locked hand-over list until the next opening takes them.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "base/server_ip_mgr.h"
#include "net/dns_manager.h"
#include "net/tcp_link_direct.h"

namespace zel_ru2d {

class BillingLogUploadMgr;

// How the link reaches the process's name resolver.
struct BillingResolver {
    // Queues host; the answer comes as onDnsResolved on the protocol thread.
    std::function<void(const std::string& host, IDnsResolveCallBack* cb)> resolve;
    // Withdraws cb from every host; once it returns no answer reaches cb.
    std::function<void(IDnsResolveCallBack* cb)> withdraw;
};

// The raw TCP link as the billing thread uses it: the link's status is
// atomic, and an event that reaches the link while the billing thread starts
// an attempt is handed to that thread (see LinkBase).
class BillingTcpLink : public TcpLinkDirect {
public:
    using TcpLinkDirect::TcpLinkDirect;

    bool ready() { return isLinkReady(); }
    bool openingOrOpened() { return isLinkOpening() || isLinkOpened(); }
    bool openTo(uint32_t ip, const std::vector<uint16_t>& ports) {
        return open(ip, ports, false);
    }
};

class BillingLogUploadLink : public ILinkHandler, public IDnsResolveCallBack {
public:
    static constexpr uint16_t kServerPort = 11700;
    static constexpr uint32_t kMaxCandidates = 10;

    BillingLogUploadLink(BillingLogUploadMgr* mgr,
                         IDataHandler* handler,
                         const std::string& host,
                         uint16_t port,
                         BillingResolver resolver);
    // Withdraws the resolver's callback, then closes and destroys the link.
    // Must run where no event of the link can be under way (the protocol
    // thread, or with none running).
    ~BillingLogUploadLink() override;

    // Billing thread: opens the connection unless it is opening or open; with
    // no unused address it asks the resolver instead.
    void openChannel();
    // Billing thread: closes the connection and marks its address used.
    void closeChannel();
    // Asks the resolver for the host. 1.
    int login();
    BillingTcpLink* getTcpLink() { return &m_tcpLink; }
    const std::string& host() const { return m_host; }

    // ---- ILinkHandler (protocol thread) ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;
    void onChannelPing(ILinkBase* /*link*/) override {}
    void onOpenTcpChannel(ILinkBase* /*link*/, uint32_t /*value*/) override {}
    void onThreeShakeHands(ILinkBase* /*link*/) override {}
    bool findFailPort(uint16_t /*port*/) override { return false; }
    void addFailPort(uint16_t /*port*/) override {}

    // ---- IDnsResolveCallBack (protocol thread) ----
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;

    // Billing thread: the addresses known (after taking the resolver's answers).
    size_t addressCount();

private:
    void takeResolved();
    void resolve();

    BillingLogUploadMgr* m_mgr;  // not owned
    const std::string m_host;
    const uint16_t m_port;
    BillingResolver m_resolver;
    // Billing thread only:
    ServerIPMgr m_serverIpMgr;
    NetAddr m_curAddr;
    BillingTcpLink m_tcpLink;

    // Answers of the resolver not yet taken by the billing thread.
    Mutex m_resolvedLock;
    std::deque<NetAddr> m_resolved GUARDED_BY(m_resolvedLock);
};

// The link's data handler: hands every received byte range to the manager.
class BillingLogUploadRspHandler : public IDataHandler {
public:
    explicit BillingLogUploadRspHandler(BillingLogUploadMgr* mgr) : m_mgr(mgr) {}

    // Protocol thread.
    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

private:
    BillingLogUploadMgr* m_mgr;  // not owned
};

}  // namespace zel_ru2d
