/*
 * Keeps the tracker address list in a ServerIPMgr and one TcpLink, opening toward the first
 * address not marked used. Addresses arrive from the login client's list through onUpdateAddr, or
 * from a resolved name with the fixed ports in TRACKER_PORTS_ARR, and either arrival opens the
 * channel. When the link closes, the short-link helper is reset, the current address is marked
 * used and the next one opened; a connected link is readied, reported to the manager and followed
 * by a login request. The current address sits behind a mutex so other threads can read it.
 */
#include "core/node/tracker_link.h"

#include <iterator>

#include "base/log_file.h"
#include "base/utils.h"
#include "core/node/tracker_mgr.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"

namespace zel_ru2d {

const uint16_t TRACKER_PORTS_ARR[6] = {14763, 24763, 34763, 44763, 54763, 64763};

TrackerLink::TrackerLink(TrackerMgr* mgr, IDataHandler* handler)
    : m_mgr(mgr), m_ipMgr(new ServerIPMgr()), m_tcpLink(new TcpLink(this, handler)) {
    m_tcpLink->setLinkName("TrackerTcpLink");
}

// Closes the link before the members are destroyed; m_tcpLink was given this object at
// construction.
TrackerLink::~TrackerLink() {
    m_tcpLink->close();
}

NetAddr TrackerLink::getCurAddr() const {
    MutexLock guard(m_curAddrLock);
    return m_curAddr;
}

void TrackerLink::setCurAddr(const NetAddr& addr) {
    MutexLock guard(m_curAddrLock);
    m_curAddr = addr;
}

void TrackerLink::openChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (m_tcpLink->isLinkOpening() || m_tcpLink->isLinkOpened() || m_tcpLink->isLoggedIn()) {
        return;
    }
    NetAddr addr;
    // With every address used, the list is emptied and a new one fetched; nothing opens now, and
    // the next open comes from onUpdateAddr or onDnsResolved once addresses arrive.
    if (!m_ipMgr->getUnused(addr)) {
        m_ipMgr->clear();
        const TrackerMgr::Sources& sources = m_mgr->sources();
        if (sources.fetchTracker) {
            sources.fetchTracker();
        }
        return;
    }
    // Recorded before opening so that a later closeChannel(true) marks this address used.
    setCurAddr(addr);
    openServer(*m_ipMgr, addr, "[tracker]", "tcp",
               [&] { return m_tcpLink->open(addr.ip, addr.tcpPorts, false); });
}

void TrackerLink::closeChannel(bool markUsed) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpLink->close();
    if (markUsed) {
        m_ipMgr->setUsed(getCurAddr().ip, true);
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]", "closeChannel!!!");
}

bool TrackerLink::isNeedGetTrackerAddr() {
    return !m_tcpLink->isLoggedIn() && m_ipMgr->empty();
}

void TrackerLink::onUpdateAddr(const std::vector<TrackerSvrInfo>& list) {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]", "update addr, num: %u",
            static_cast<unsigned>(list.size()));
    // Only an empty list takes the login service's: a held list is used up first.
    if (list.empty() || !m_ipMgr->empty()) {
        return;
    }
    addServers(*m_ipMgr, list, ServerPorts::kTcp, "[tracker]");
    openChannel();
}

void TrackerLink::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    ZEL_CHECK_THREAD(m_threadChecker);
    addResolvedServers(
        *m_ipMgr, host, ips,
        std::vector<uint16_t>(std::begin(TRACKER_PORTS_ARR), std::end(TRACKER_PORTS_ARR)),
        "[tracker]");
    // An empty resolution adds nothing, so there is nothing to open toward.
    if (!ips.empty()) {
        openChannel();
    }
}

void TrackerLink::onChannelConnected(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::up(link, "[tracker]", "tcp");
    m_tcpLink->onReady();
    m_mgr->onLinkReady();
    m_mgr->sendLoginReq();
}

void TrackerLink::onChannelClosed(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::down(link, "[tracker]", "tcp", TRANS_LOG_INFO);
    m_mgr->getShortLinkHepler()->reset();
    // Marking the address used before reopening moves openChannel on to the next address, or to
    // fetching a new list when none is left.
    closeChannel(true);
    openChannel();
}

}  // namespace zel_ru2d
