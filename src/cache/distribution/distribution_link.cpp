/*
 * Keeps the node's TCP connection to the dispatcher and the server addresses it may use. Addresses
 * come from a tracker list (onUpdateAddr) or from resolving the built-in host name (startDNS, then
 * onDnsResolved), and either source fills the list only while it is empty. openChannel connects to
 * an address not yet marked used and records it as m_curAddr. When the channel closes, that
 * address is marked used and the next one is tried. Once none is left, the list is cleared and
 * m_addrListRequest is called. The callbacks and channel methods assert that they run on the
 * thread m_threadChecker is bound to.
 */
#include "cache/distribution/distribution_link.h"

#include "base/log_file.h"
#include "base/utils.h"
#include "cache/distribution/distribution_mgr.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"

// The build may name the dispatcher; nothing in the node resolves it unless
// startDNS is called, so this placeholder only matters where a hosts file
// maps it.
#ifndef ZEL_DISPATCHER_DOMAIN
#define ZEL_DISPATCHER_DOMAIN "dispatch.dizu.invalid"
#endif

namespace zel_ru2d {

const uint16_t DISTRIBUTION_PORTS_ARR[6] = {14763, 24763, 34763, 44763, 54763, 64763};

// A function-local static is built once, on first use, so callers during static initialization
// still get a constructed string.
const std::string& distributionDomain() {
    static const std::string domain(ZEL_DISPATCHER_DOMAIN);
    return domain;
}

DistributionLink::DistributionLink(DistributionMgr* mgr, IDataHandler* handler)
    : m_mgr(mgr), m_ipMgr(new ServerIPMgr()), m_tcpLink(new TcpLink(this, handler)) {
    m_tcpLink->setLinkName("DistributionTcpLink");
}

// Leaving the resolver first means no onDnsResolved can reach a destroyed link.
DistributionLink::~DistributionLink() {
    setDnsManager(nullptr);
    m_tcpLink->close();
}

void DistributionLink::setDnsManager(DnsManager* dns) {
    // Re-setting the same manager keeps the registration; only a change leaves the old registry.
    if (m_dns != nullptr && m_dns != dns) {
        m_dns->removeHandler(this);
    }
    m_dns = dns;
}

void DistributionLink::onUpdateAddr(const std::vector<TrackerSvrInfo>& list) {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]", "update addr, num: %u",
            static_cast<unsigned>(list.size()));
    // The list in use is kept while any of its addresses is still untried.
    if (list.empty() || !m_ipMgr->empty()) {
        return;
    }
    addServers(*m_ipMgr, list, ServerPorts::kTcp, "[distribution]");
    openChannel();
}

void DistributionLink::openChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Any state from opening to logged in counts as busy, so repeated calls never start a second
    // connection.
    if (m_tcpLink->isLinkOpening() || m_tcpLink->isLinkOpened() || m_tcpLink->isLinkReady() ||
        m_tcpLink->isLoggedIn()) {
        return;
    }
    NetAddr addr;
    if (!m_ipMgr->getUnused(addr)) {
        // Clearing is what lets onUpdateAddr and onDnsResolved accept the next list, since both
        // ignore input while any entry remains.
        m_ipMgr->clear();
        if (m_addrListRequest) {
            m_addrListRequest();
        }
        return;
    }
    // Stored before opening so closeChannel knows which address to mark used.
    m_curAddr = addr;
    openServer(*m_ipMgr, addr, "[distribution]", "tcp",
               [&] { return m_tcpLink->open(addr.ip, addr.tcpPorts); });
}

void DistributionLink::closeChannel(bool markUsed) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpLink->close();
    if (markUsed) {
        m_ipMgr->setUsed(m_curAddr.ip, true);
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]", "closeChannel!!!");
}

void DistributionLink::startDNS() {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]", "startDNS ipSize %u",
            static_cast<unsigned>(m_ipMgr->size()));
    if (!m_ipMgr->empty()) {
        return;
    }
    if (m_dns == nullptr) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[distribution]", "no resolver for host: %s",
                distributionDomain().c_str());
        return;
    }
    m_dns->addTaskHosts(distributionDomain(), this);
}

void DistributionLink::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (!m_ipMgr->empty()) {
        return;
    }
    if (ips.empty()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[distribution]", "dns resolve failed, empty ip addr, host: %s",
                host.c_str());
        return;
    }
    addResolvedServers(
        *m_ipMgr, host, ips,
        std::vector<uint16_t>(std::begin(DISTRIBUTION_PORTS_ARR), std::end(DISTRIBUTION_PORTS_ARR)),
        "[distribution]");
    openChannel();
}

void DistributionLink::onChannelConnected(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]", "open tcp link success, connId %u, addr: %s:%u",
            link->getConnId(), Utils::ipToString(link->getServerIp()).c_str(),
            static_cast<unsigned>(link->getServerPort()));
    m_tcpLink->onReady();
    // Ready and login are set at once, with no exchange in this code, so openChannel treats the
    // link as up from here.
    m_tcpLink->onLogin();
    m_mgr->onLinkReady();
}

void DistributionLink::onChannelClosed(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::down(link, "[distribution]", "tcp", TRANS_LOG_INFO);
    m_mgr->resetShortLink();
    // Example with addresses A and B: a close on A marks A, and openChannel opens B. A later close
    // on B marks B, getUnused fails, the list is cleared and a new one is requested.
    closeChannel(true);
    openChannel();
}

}  // namespace zel_ru2d
