/*
 * Implements TcpLinkDirect's connection setup and its calls into the current NetConnMgr, each
 * keyed by the link's connection id. Without a manager, the queries return -1 or false and
 * expectStream does nothing.
 */
#include "net/tcp_link_direct.h"

#include "net/net_conn_mgr.h"
#include "net/net_packet.h"
#include "net/net_services.h"

namespace zel_ru2d {

TcpLinkDirect::TcpLinkDirect(ILinkHandler* linkHandler, IDataHandler* dataHandler)
    : LinkBase(linkHandler, dataHandler) {
    m_udpLink = false;
    m_connectTimeoutMs = kConnectTimeoutMs;
}

void TcpLinkDirect::createConnAtrr() {
    LinkBase::createConnAtrr();
    // The raw-stream extension goes into the first empty slot; when all kMaxExt slots are taken,
    // none is added.
    for (int i = 0; i < zelNetMod::ConnAttr::kMaxExt; ++i) {
        if (m_connAttr->ext[i] == nullptr) {
            zelNetMod::NetExtension* raw = new zelNetMod::NetExtension();
            raw->kind = zelNetMod::NetExtension::kRawStream;
            m_connAttr->ext[i] = raw;
            return;
        }
    }
}

bool TcpLinkDirect::connect() {
    // Unlike TcpLink there is no failure count or failed-port reordering, so every port left in
    // the list gets tried.
    if (m_ports.empty()) {
        return false;
    }
    takeLastPort();
    return innerConnect();
}

int TcpLinkDirect::getTcpCwnd() {
    zelNetMod::NetConnMgr* mgr = zelNetMod::NetConnMgr::Current();
    if (mgr == nullptr) {
        return -1;
    }
    return mgr->getTcpCwnd(static_cast<int>(m_connId.load()));
}

bool TcpLinkDirect::readOnProtocolThread() {
    IProtocolThread* thread = NetServices::protocolThread();
    zelNetMod::NetConnMgr* mgr = zelNetMod::NetConnMgr::Current();
    // Without a caller-reads target on the protocol thread, the network thread keeps reading.
    if (thread == nullptr || mgr == nullptr || thread->callerReads() == nullptr)
        return false;
    return mgr->moveReadsToCaller(static_cast<int>(m_connId.load()), thread->callerReads());
}

void TcpLinkDirect::expectStream(uint64_t end) {
    if (zelNetMod::NetConnMgr* mgr = zelNetMod::NetConnMgr::Current())
        mgr->expectStream(static_cast<int>(m_connId.load()), end);
}

}  // namespace zel_ru2d
