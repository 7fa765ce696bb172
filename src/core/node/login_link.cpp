/*
 * Drives the login connection from host name to live link. login and resolveAgain hand the name to
 * the resolver; onDnsResolved adds the answered addresses to m_addrList and calls openChannel,
 * which picks an address not yet marked used. Each close marks the current address used and opens
 * the next, so a round of refusals ends in resolveAgain. sendMsgLater writes to a ready link or
 * keeps one frame in m_pendingFrame, which the owner collects through takePendingFrame once
 * connected.
 */
#include "core/node/login_link.h"

#include "base/log_file.h"
#include "base/utils.h"
#include "core/node/login_mgr.h"
#include "core/short_link_send.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "protocol/base_msg.h"
#include "protocol/easy_package.h"

namespace zel_ru2d {

LoginLink::LoginLink(LoginMgr* owner,
                     IDataHandler* handler,
                     DnsManager* dns,
                     const std::string& host,
                     const std::vector<uint16_t>& ports)
    : m_owner(owner),
      m_dns(dns),
      m_hostName(host),
      m_ports(ports),
      m_addrList(new ServerIPMgr()),
      m_tcpLink(new TcpLink(this, handler)) {
    m_tcpLink->setLinkName("LoginTcpLink");
    m_resolveTimer.bind(this, &LoginLink::onResolveAgainTimer);
}

LoginLink::~LoginLink() {
    // Unregisters from the resolver first, so it stops calling back into this link before the
    // members are torn down.
    setDnsManager(nullptr);
    m_tcpLink->close();
}

void LoginLink::setDnsManager(DnsManager* dns) {
    // Only a different resolver is told to drop this link; passing the current one again keeps its
    // registration.
    if (m_dns != nullptr && m_dns != dns) {
        m_dns->removeHandler(this);
    }
    m_dns = dns;
}

void LoginLink::login() {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]", "domain: %s", m_hostName.c_str());
    resolve();
}

void LoginLink::resolve() {
    if (m_dns == nullptr) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[login]", "no resolver for host: %s", m_hostName.c_str());
        return;
    }
    // This stamp and m_resolved are what resolveAgain measures kResolveAgainMs against.
    m_resolveTick = Utils::getTickCount();
    m_resolved = true;
    m_dns->addTaskHosts(m_hostName, this);
}

void LoginLink::resolveAgain() {
    if (m_resolveTimer.isArmed()) {
        return;  // the next resolution is already due
    }
    // The unsigned difference stays correct across tick wraparound. For example, resolved at tick
    // 400 and now 700: since is 300, so the timer is set for the remaining 700 ms.
    const uint32_t since = Utils::getTickCount() - m_resolveTick;
    TimerPool* pool = TimerPool::getInstance();
    if (!m_resolved || since >= kResolveAgainMs || pool == nullptr) {
        resolve();
        return;
    }
    m_resolveTimer.setArmed(true);
    // Drops any earlier entry for this timer before scheduling the remaining wait.
    pool->deleteTimeout(&m_resolveTimer);
    pool->addTimeout(kResolveAgainMs - since, &m_resolveTimer);
}

void LoginLink::onResolveAgainTimer() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // One firing: the pool would repeat the entry.
    m_resolveTimer.setArmed(false);
    if (TimerPool* pool = TimerPool::getInstance()) {
        pool->deleteTimeout(&m_resolveTimer);
    }
    resolve();
}

void LoginLink::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (ips.empty()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[login]", "dns resolve failed, empty ip addr, host: %s",
                host.c_str());
        return;
    }
    addResolvedServers(*m_addrList, host, ips, m_ports, "[login]");
    openChannel();
}

void LoginLink::openChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A connection being opened or already up is kept: a later resolver
    // answer must not replace a live connection and lose what was sent on it.
    if (m_tcpLink->isLinkOpening() || m_tcpLink->isLinkOpened() || m_tcpLink->isLinkReady()) {
        return;
    }
    NetAddr addr;
    // With no unused address left, emptying the list discards the marked ones, so the next
    // resolver answer starts a fresh round.
    if (!m_addrList->getUnused(addr)) {
        m_addrList->clear();
        resolveAgain();
        return;
    }
    m_currentAddr = addr;
    // A failed address is tried again by the next request or fifth second.
    openServer(*m_addrList, addr, "[login]", "tcp",
               [&] { return m_tcpLink->open(addr.ip, addr.tcpPorts); });
}

void LoginLink::closeChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpLink->close();
    // Marking the address used makes the following openChannel, as called from onChannelClosed or
    // LoginMgr::onTimeout, move on to the next address.
    m_addrList->setUsed(m_currentAddr.ip, true);
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]", "closeChannel!!!");
}

bool LoginLink::sendMsgLater(BaseMsg& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (!encodeWhole(msg, "[login]")) {
        return false;
    }
    // Copies the encoded bytes, so the frame can be kept after msg is gone.
    std::string frame(reinterpret_cast<const char*>(msg.frame()),
                      static_cast<size_t>(msg.frameLength()));
    if (m_tcpLink->isLinkReady()) {
        m_owner->getShortLinkHelper()->onIncrease();
        m_tcpLink->send(frame.data(), static_cast<uint32_t>(frame.size()));
        return true;
    }
    m_pendingFrame = std::move(frame);
    openChannel();
    return true;
}

bool LoginLink::takePendingFrame(std::string& out) {
    if (m_pendingFrame.empty()) {
        return false;
    }
    out = std::move(m_pendingFrame);
    // A moved-from string has unspecified contents; clearing it makes hasPendingFrame report
    // false.
    m_pendingFrame.clear();
    return true;
}

void LoginLink::onChannelConnected(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::up(link, "[login]", "tcp");
    // The link is marked ready before the owner is told, because the owner's onLinkReady sends
    // queued frames on it straight away.
    m_tcpLink->onReady();
    m_owner->onLinkReady();
}

void LoginLink::onChannelClosed(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    server_link_log::down(link, "[login]", "tcp", TRANS_LOG_ERROR);
    // Outstanding requests are forgotten, because none sent on the closed connection can be
    // answered. Then the address is marked used and the next one is opened.
    m_owner->getShortLinkHelper()->reset();
    closeChannel();
    openChannel();
}

}  // namespace zel_ru2d
