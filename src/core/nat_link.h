#pragma once
// The NAT probe socket: the UDP link "NatUdpLink" and the service addresses
// it may open toward. It opens toward the first address not marked used;
// every probe names its destination itself, so one socket serves both
// service addresses. A socket that fails marks its address used and the next
// one is tried; with none left the list is emptied and the link stays closed.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <memory>

#include "base/server_ip_mgr.h"
#include "base/thread_checker.h"
#include "core/server_link_handler.h"

namespace zel_ru2d {

class BaseMsg;
class NatMgr;
class UdpLink;

class NatLink : public ServerLinkHandler {
public:
    // Neither the owner nor the handler is owned.
    NatLink(NatMgr* owner, IDataHandler* handler);
    ~NatLink() override;

    // Adds the address (clearing its used mark if it is known) and opens.
    void updateAddrs(const NetAddr& addr);
    // Opens toward the first unused address, unless a socket is open.
    void openChannel();
    // Closes the socket and marks its address used.
    void closeChannel();
    // Sends to (ip, port) when the socket is ready; false otherwise.
    bool sendMsg(BaseMsg& msg, uint32_t ip, uint16_t port);
    UdpLink* getUdpLink() const { return m_udpLink.get(); }
    NetAddr getCurAddr() const { return m_curAddr; }
    bool isAddrListEmpty() const { return m_addrList->empty(); }

    // ---- ILinkHandler ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;

private:
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    NatMgr* m_owner;
    std::unique_ptr<ServerIPMgr> m_addrList;
    std::unique_ptr<UdpLink> m_udpLink;
    NetAddr m_curAddr;
};

}  // namespace zel_ru2d
