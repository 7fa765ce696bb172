/*
 * Binds the link's UDP socket through innerConnect, trying fallbacks in a fixed order. connect
 * picks a server port from the shuffled list and records the identity's address as the local IP.
 * It then tries the fixed port if one is set, then up to kRandomPortTries random ports, then any
 * address with a system-chosen port. If all of these fail, it closes and starts over.
 */
#include "net/udp_link.h"

#include <cstdlib>
#include <string>

#include "base/log_file.h"
#include "base/utils.h"
#include "net/net_packet.h"
#include "net/net_services.h"

namespace zel_ru2d {

UdpLink::UdpLink(ILinkHandler* linkHandler, IDataHandler* dataHandler)
    : LinkBase(linkHandler, dataHandler), m_localPortSet(false) {
    // Marks the link as UDP for LinkBase and uses UdpLink's own 2000 ms connect timeout.
    m_udpLink = true;
    m_connectTimeoutMs = kConnectTimeoutMs;
}

void UdpLink::doSetLocalPort(uint16_t port) {
    setLocalPort(port);
    m_localPortSet = true;
}

void UdpLink::createConnAtrr() {
    LinkBase::createConnAtrr();
    // Only nonzero values override the base attributes, so a zeroed IP or port leaves LinkBase's
    // value in place.
    if (m_localIp != 0) {
        m_connAttr->localIp = m_localIp;
    }
    if (m_localPort != 0) {
        m_connAttr->localPort = m_localPort;
    }
}

uint32_t UdpLink::wanAddress() {
    INodeIdentity* identity = NetServices::identity();
    return identity != nullptr ? identity->getUdpLocalIp() : Utils::GetLocalHost();
}

uint16_t UdpLink::randomLocalPort() const {
    if (m_randomLocalPort) {
        // For example, rand() returning 35123 gives 123 + 10000 = 10123 on the wide range, or 3 +
        // 4979 = 4982 on the narrow one.
        return static_cast<uint16_t>(rand() % kWideRandomSpan + kWideRandomBase);
    }
    return static_cast<uint16_t>(rand() % kNarrowRandomSpan + kNarrowRandomBase);
}

bool UdpLink::connect() {
    if (m_ports.empty()) {
        return false;
    }
    shufflePorts(m_ports);
    takeLastPort();

    uint32_t localIp = wanAddress();
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[link]", "localIp %u", localIp);
    setLocalIp(localIp);

    // A fixed port gets a single attempt; on failure it falls through to random ports, and
    // m_localPortSet stays true for later calls.
    if (m_localPortSet) {
        if (innerConnect()) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[link]",
                    "%s isLocalPortSet udp connect success: bind ip:%s port:%u connId %u",
                    m_linkName, Utils::ipToString(m_localIp).c_str(),
                    static_cast<unsigned>(m_localPort), m_connId.load());
            return true;
        }
        ZEL_LOG(0, TRANS_LOG_ERROR, "[link]",
                "%s isLocalPortSet udp connect fail: bind ip:%s port:%u connId %u", m_linkName,
                Utils::ipToString(m_localIp).c_str(), static_cast<unsigned>(m_localPort),
                m_connId.load());
    }

    for (int i = 0; i < kRandomPortTries; ++i) {
        setLocalPort(randomLocalPort());
        if (innerConnect()) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[link]", "%s bind udp ip:%s port:%u success, connId %u",
                    m_linkName, Utils::ipToString(m_localIp).c_str(),
                    static_cast<unsigned>(m_localPort), m_connId.load());
            return true;
        }
    }

    // Let the system pick any free port.
    setLocalIp(0);
    setLocalPort(0);
    if (innerConnect()) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[link]", "%s bind udp ip:0.0.0.0 port:0 success, connId %u",
                m_linkName, m_connId.load());
        return true;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[link]", "%s bind udp ip:0.0.0.0 port:0 fail, connId %u",
            m_linkName, m_connId.load());
    // As after any error: move on to the next server port. Whoever called
    // connect tells the owner when this fails too, so the owner hears
    // onChannelClosed once.
    ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s link onerror evt connId %u %s:%hu", m_linkName,
            m_connId.load(), serverText().c_str(), m_serverPort.load());
    close();
    // Restarts the whole sequence, fixed port included. connect returns false only at the
    // empty-m_ports check, so the recursion ends by a successful bind or by an empty list.
    return connect();
}

}  // namespace zel_ru2d
