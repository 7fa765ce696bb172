#pragma once
// The one TCP connection of the billing-log upload to the log server: it
// learns the server's addresses from the name resolver, opens the raw-stream
// link to a random one of the first ten not yet used, and marks an address
// used when the manager closes an idle connection, so the next connection
// goes elsewhere; once every address is used the name is resolved again.
// There is no login exchange: a connected link is ready at once.
//
// Protocol thread only: the link is opened, written and closed there, and
// its events and the resolver's answers arrive there; the billing thread
// reaches it only by posting work to that thread (see the manager) and reads
// nothing of it but ready(), an atomic copy of the link's state.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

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

    // Opens the connection unless it is opening, open or ready; with no
    // unused address it asks the resolver instead.
    void openChannel();
    // Closes the connection and marks its address used.
    void closeChannel();
    // Writes one request's bytes (copied by the link); false, with a log
    // line, when the connection went since the billing thread saw it ready
    // (nothing is sent).
    bool sendRequest(const std::string& bytes);
    // Asks the resolver for the host. 1.
    int login();
    TcpLinkDirect* getTcpLink() { return &m_tcpLink; }
    const std::string& host() const { return m_host; }
    // Any thread: whether the connection was ready when the protocol thread
    // last looked (set when it is ready, cleared when it closes).
    bool ready() const { return m_ready.load(std::memory_order_acquire); }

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

    // The addresses known.
    size_t addressCount() const { return m_serverIpMgr.size(); }

private:
    void resolve();

    [[maybe_unused]] BillingLogUploadMgr* m_mgr;  // not owned; the link reports through its handler
    const std::string m_host;
    const uint16_t m_port;
    BillingResolver m_resolver;
    ServerIPMgr m_serverIpMgr;
    NetAddr m_curAddr;
    TcpLinkDirect m_tcpLink;
    std::atomic<bool> m_ready{false};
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
