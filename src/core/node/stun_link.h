#pragma once
// The node's one UDP socket, "StunUdpLink", and the list of STUN servers the
// login service handed out. The socket keeps the STUN session and carries
// every peer message: whatever the node sends to a peer leaves through
// sendMsg. A reopen moves on to the next server not marked used; a list used
// up is cleared and a new one asked for.
//
// Protocol thread only, except sendMsg, isSendReady and getCurAddr, which any
// thread may call (the upload workers send data packets through here): the
// "may send" state is an atomic mirror of the link's status kept by this
// class, and the current server entry sits under m_curAddrLock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/server_ip_mgr.h"
#include "base/thread_checker.h"
#include "core/node/login_mgr.h"
#include "core/server_link_handler.h"
#include "net/udp_link.h"

namespace zel_ru2d {

class StunMgr;

class StunLink : public ServerLinkHandler, public IStunAddrUser {
public:
    // Neither the manager nor the handler is owned.
    StunLink(StunMgr* mgr, IDataHandler* handler);
    ~StunLink() override;

    // Opens the socket towards the first server not marked used, unless it
    // is opening, open or logged in; with none left, clears the list and asks
    // the login service for a new one.
    void openChannel();
    // Closes the socket and marks the current server used.
    void closeChannel();
    // Closes, binds the next socket to localPort and opens again (the UPnP
    // manager maps that port on the gateway). Does nothing when the socket
    // already has that port.
    void rebindLocalPort(uint16_t localPort);
    // Binds localPort again on the open socket's own server (no used mark):
    // the last bind found the port still held and the socket fell back to
    // another one. Nothing while the socket is not ready.
    void retryLocalPort(uint16_t localPort);

    // Sends one datagram to ip:port when the socket is ready and logged in;
    // false (nothing sent, nothing logged) otherwise. Any thread.
    template <class Msg>
    bool sendMsg(Msg& msg, uint32_t ip, uint16_t port) {
        if (!m_sendReady.load(std::memory_order_acquire)) {
            return false;
        }
        m_udpLink->send(msg, ip, port);
        return true;
    }
    // A data packet written in place in the calling thread's send batch
    // (LinkBase::sendSlot and commitSlot) while sendMsg would send; null or
    // false otherwise. Any thread.
    char* sendSlot(uint32_t& room) {
        room = 0;
        return m_sendReady.load(std::memory_order_acquire) ? m_udpLink->sendSlot(room) : nullptr;
    }
    bool commitSlot(uint32_t len, uint32_t ip, uint16_t port) {
        return m_sendReady.load(std::memory_order_acquire) && m_udpLink->commitSlot(len, ip, port);
    }
    // Whether sendMsg would send now. Any thread.
    bool isSendReady() const { return m_sendReady.load(std::memory_order_acquire); }

    LinkBase* getUdpLink() const { return m_udpLink.get(); }
    UdpLink* udpLink() const { return m_udpLink.get(); }
    // The server entry taken by the last successful open. Any thread.
    NetAddr getCurAddr() const EXCLUDES(m_curAddrLock);
    // Whether the list holds this server.
    bool hasServer(uint32_t ip);

    // ---- IStunAddrUser (login client) ----
    bool isNeedGetStunAddr() override;
    void onUpdateAddr(const std::vector<StunSvrInfo>& list) override;

    // ---- ILinkHandler ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;

private:
    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    StunMgr* m_mgr;
    std::unique_ptr<ServerIPMgr> m_ipMgr;
    std::unique_ptr<UdpLink> m_udpLink;
    // Set once the socket is up and logged in, cleared before it closes.
    std::atomic<bool> m_sendReady{false};

    mutable Mutex m_curAddrLock;
    NetAddr m_curAddr GUARDED_BY(m_curAddrLock);
};

}  // namespace zel_ru2d
