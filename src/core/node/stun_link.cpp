/*
 * Drives the node's single STUN UDP socket over a list of servers. An open takes the next server
 * not marked used and records it under the lock. A close marks that server used, so a close
 * followed by openChannel moves on; a used-up list is cleared and a new one is asked for through
 * the manager. Link callbacks close the loop: a connect publishes readiness into the flag other
 * threads read, and a close reopens on the next server.
 */
#include "core/node/stun_link.h"

#include "base/log_file.h"
#include "base/utils.h"
#include "core/node/stun_mgr.h"

namespace zel_ru2d {

StunLink::StunLink(StunMgr* mgr, IDataHandler* handler)
    : m_mgr(mgr), m_ipMgr(new ServerIPMgr()), m_udpLink(new UdpLink(this, handler)) {
    m_udpLink->setLinkName("StunUdpLink");
}

StunLink::~StunLink() {
    // Cleared before the socket is freed, so sendMsg and the slot calls refuse from here on.
    m_sendReady.store(false, std::memory_order_release);
    m_udpLink.reset();
}

NetAddr StunLink::getCurAddr() const {
    MutexLock guard(m_curAddrLock);
    return m_curAddr;
}

bool StunLink::hasServer(uint32_t ip) {
    ZEL_CHECK_THREAD(m_threadChecker);
    return m_ipMgr->find(ip) != nullptr;
}

void StunLink::openChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Keeps a second open from starting while one is in progress or up.
    if (m_udpLink->isLinkOpening() || m_udpLink->isLinkOpened() || m_udpLink->isLoggedIn()) {
        return;
    }
    NetAddr addr;
    if (m_ipMgr->getUnused(addr)) {
        {
            MutexLock guard(m_curAddrLock);
            // Recorded before the open, so closeChannel later marks this server and other threads
            // read the server being opened.
            m_curAddr = addr;
        }
        ZEL_LOG(0, TRANS_LOG_INFO, "[stun]", "openChannel!!!");
        m_udpLink->open(addr.ip, addr.udpPorts, false);
        return;
    }
    // Every entry is used: the list starts over and a new one is asked for; until it arrives
    // isNeedGetStunAddr is true.
    m_ipMgr->clear();
    m_mgr->fetchStunList();
}

void StunLink::closeChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The flag drops before the close so other threads stop sending first; marking the server used
    // is what makes the next openChannel take another.
    m_sendReady.store(false, std::memory_order_release);
    m_udpLink->close();
    m_ipMgr->setUsed(getCurAddr().ip, true);
}

void StunLink::rebindLocalPort(uint16_t localPort) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Close before setting the port so the next socket binds it; the current server is marked
    // used, so the reopen goes to the next one.
    closeChannel();
    m_udpLink->doSetLocalPort(localPort);
    openChannel();
}

void StunLink::retryLocalPort(uint16_t localPort) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (!m_udpLink->isLinkReady()) {
        return;
    }
    NetAddr addr = getCurAddr();
    m_sendReady.store(false, std::memory_order_release);
    m_udpLink->close();
    m_udpLink->doSetLocalPort(localPort);
    // Same server and no used mark, unlike closeChannel.
    if (!m_udpLink->open(addr.ip, addr.udpPorts, false)) {
        // No socket at all: on to the next server, as after a closed link.
        closeChannel();
        openChannel();
    }
}

bool StunLink::isNeedGetStunAddr() {
    ZEL_CHECK_THREAD(m_threadChecker);
    return !m_udpLink->isLoggedIn() && m_ipMgr->empty();
}

void StunLink::onUpdateAddr(const std::vector<StunSvrInfo>& list) {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_INFO, "[stun]", "update addr, num: %u",
            static_cast<unsigned>(list.size()));
    // An empty list leaves the socket as it is.
    if (list.empty()) {
        return;
    }
    addServers(*m_ipMgr, list, ServerPorts::kUdp, "[stun]");
    openChannel();
}

void StunLink::onChannelConnected(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::up(link, "[stun]", "udp");
    // A connect marks the link ready and logged in at once; only then is readiness published to
    // other threads.
    m_udpLink->onReady();
    m_udpLink->onLogin();
    m_sendReady.store(m_udpLink->isLinkReady(), std::memory_order_release);
}

void StunLink::onChannelClosed(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::down(link, "[stun]", "udp", TRANS_LOG_ERROR);
    closeChannel();
    openChannel();
}

}  // namespace zel_ru2d
