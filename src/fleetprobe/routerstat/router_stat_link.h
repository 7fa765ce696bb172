#pragma once
// The node report's connection to the statistics server: resolves the
// server's host name, keeps its addresses (each with the three report ports)
// and opens the TCP link "RouterStatTcpLink" to the first address not written
// off. At most one encoded frame waits for the connection, the newest; it
// goes out as soon as the connection stands. An address is written off when
// its connection never came up, when the reply handler refused what came on
// it, or when the bytes that came cannot be cut into frames; with every
// address written off the list is emptied and the name resolved again. A
// connection the server ends is reopened by the TCP link on another port of
// the same address while one is left; the address keeps its mark, and a
// report written on the ended connection is lost (nothing is resent).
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
#include "core/server_link_handler.h"
#include "net/dns_manager.h"

namespace zel_ru2d {

class BaseMsg;
class TcpLink;

namespace fleetprobe {

// The statistics server's host name (a build setting) and its ports.
extern const char* const SVR_DOMAIN;
extern const uint16_t SVR_PORTS_ARR[3];

class RouterStatLink : public ServerLinkHandler, public IDnsResolveCallBack {
public:
    // Queues a lookup of host whose answer reaches cb on the protocol thread.
    using Resolve = std::function<void(const std::string& host, IDnsResolveCallBack* cb)>;
    // Makes the resolver forget cb; once it returns cb is not called again.
    using Forget = std::function<void(IDnsResolveCallBack* cb)>;

    // The data handler is not owned. Nothing is opened or resolved yet.
    RouterStatLink(IDataHandler* handler,
                   Resolve resolve,
                   Forget forget,
                   const std::string& host,
                   const std::vector<uint16_t>& ports);
    ~RouterStatLink() override;

    // Opens a connection unless one is being opened or is up: to the first
    // address not written off, or, with none left, empties the list and asks
    // the resolver again.
    void openChannel();
    // Closes the connection and writes its address off.
    void closeChannel();
    // Closes the connection after a reply was handled; the address stays.
    void closeAfterReply();
    // Encodes msg into the waiting frame (replacing one that waits) and opens
    // the link; false (logged) when it does not encode.
    bool sendMsgLater(BaseMsg& msg);
    // Every second: opens the link while a frame waits.
    void checkSendBuf();
    // Logs the host and asks the resolver for it; 1.
    int login();

    TcpLink* getTcpLink() const { return m_tcpLink.get(); }
    bool hasPendingFrame() const { return !m_pendingFrame.empty(); }
    ServerIPMgr& addressList() { return *m_ipMgr; }
    const NetAddr& currentAddr() const { return m_curAddr; }
    const std::string& host() const { return m_host; }
    const std::string& pendingFrame() const { return m_pendingFrame; }

    // ---- ILinkHandler ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;

    // ---- IDnsResolveCallBack ----
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;

private:
    class StatTcpLink;

    void resolve();
    // Bytes that cannot start a frame came on the connection (len of them).
    void onUnframeable(uint32_t len);

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    Resolve m_resolve;
    Forget m_forget;
    std::string m_host;
    std::vector<uint16_t> m_ports;
    std::unique_ptr<ServerIPMgr> m_ipMgr;
    std::unique_ptr<TcpLink> m_tcpLink;
    NetAddr m_curAddr;
    // Whether the connection toward m_curAddr came up since it was opened: a
    // link that gives up without ever connecting has failed on the address.
    bool m_connectedSinceOpen = false;
    // One whole frame; empty when nothing waits.
    std::string m_pendingFrame;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
