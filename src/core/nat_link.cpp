/*
 * Keeps one probe socket open toward the first unused service address. updateAddrs adds an address
 * and calls openChannel. A closed channel marks its address used and reopens toward the next,
 * until the list is used up and cleared.
 */
#include "core/nat_link.h"

#include "base/log_file.h"
#include "base/utils.h"
#include "core/nat_mgr.h"
#include "net/udp_link.h"
#include "protocol/base_msg.h"

namespace zel_ru2d {

NatLink::NatLink(NatMgr* owner, IDataHandler* handler)
    : m_owner(owner), m_addrList(new ServerIPMgr()), m_udpLink(new UdpLink(this, handler)) {
    m_udpLink->setLinkName("NatUdpLink");
}

NatLink::~NatLink() {
    m_udpLink->close();
}

void NatLink::updateAddrs(const NetAddr& addr) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_addrList->add(addr);
    openChannel();
}

void NatLink::openChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // An opening, open or logged-in socket is left alone, so repeated updateAddrs calls never open
    // a second one.
    if (m_udpLink->isLinkOpening() || m_udpLink->isLinkOpened() || m_udpLink->isLoggedIn()) {
        return;
    }
    NetAddr addr;
    if (!m_addrList->getUnused(addr)) {
        // Nothing left to try; the detection waits for a reset and a new start.
        m_addrList->clear();
        return;
    }
    // Remembered so that closeChannel marks this address, and no other, as used.
    m_curAddr = addr;
    openServer(*m_addrList, addr, "[nat]", "udp",
               [&] { return m_udpLink->open(addr.ip, addr.udpPorts, m_owner->bindRandomPort()); });
}

void NatLink::closeChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_udpLink->close();
    m_addrList->setUsed(m_curAddr.ip, true);
}

bool NatLink::sendMsg(BaseMsg& msg, uint32_t ip, uint16_t port) {
    if (!m_udpLink->isLinkReady() || !m_udpLink->isLoggedIn()) {
        return false;
    }
    m_udpLink->send(msg, ip, port);
    return true;
}

void NatLink::onChannelConnected(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::up(link, "[nat]", "udp");
    // The link is marked ready and logged in as soon as it connects; sendMsg needs both, and
    // NatMgr's ticks wait for ready.
    m_udpLink->onReady();
    m_udpLink->onLogin();
}

void NatLink::onChannelClosed(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::down(link, "[nat]", "udp", TRANS_LOG_ERROR);
    // The address is marked used before reopening, so openChannel moves on to the next one instead
    // of retrying the same.
    closeChannel();
    openChannel();
}

}  // namespace zel_ru2d
