/*
 * Keeps the TCP connection to the log server on the protocol thread. The host is resolved through
 * the injected resolver and its addresses pooled in m_serverIpMgr; openChannel picks an unused one
 * at random and closeChannel marks it used, so the next opening tries another, and when none is
 * left the pool is cleared and resolved again. m_ready mirrors the TCP link's readiness for the
 * billing thread, and incoming data goes through the handler to the manager's onResponse.
 */
#include "fleetprobe/billing/billing_log_upload_link.h"

#include <cstdlib>

#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

namespace {
const char* const kTag = "[billingLogSend]";
}

BillingLogUploadLink::BillingLogUploadLink(BillingLogUploadMgr* mgr,
                                           IDataHandler* handler,
                                           const std::string& host,
                                           uint16_t port,
                                           BillingResolver resolver)
    : m_mgr(mgr),
      m_host(host),
      m_port(port),
      m_resolver(std::move(resolver)),
      m_tcpLink(this, handler) {
    m_tcpLink.setLinkName("BillingLogUploadTcpLink");
}

BillingLogUploadLink::~BillingLogUploadLink() {
    // The resolver keeps callbacks registered: a late answer must not reach a
    // link that is gone.
    if (m_resolver.withdraw) {
        m_resolver.withdraw(this);
    }
    m_tcpLink.close();
}

void BillingLogUploadLink::resolve() {
    if (m_resolver.resolve) {
        m_resolver.resolve(m_host, this);
    }
}

int BillingLogUploadLink::login() {
    FP_LOG(TRANS_LOG_INFO, "%s domain: %s", kTag, m_host.c_str());
    resolve();
    // Only starts the lookup; addresses arrive later in onDnsResolved and a connection is opened
    // only by openChannel.
    return 1;
}

void BillingLogUploadLink::openChannel() {
    ZEL_CHECK_PROTOCOL_THREAD();
    // Ready counts as open: an opening asked for while the link was not
    // ready may arrive after it became so.
    if (m_tcpLink.isLinkOpening() || m_tcpLink.isLinkOpened() || m_tcpLink.isLinkReady()) {
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "%s begin to parse dns", kTag);
    std::deque<NetAddr> candidates;
    // At most kMaxCandidates addresses not yet marked used.
    m_serverIpMgr.getUnused(kMaxCandidates, candidates);
    if (candidates.empty()) {
        // Every address was used: the pool starts over and a new lookup refills it, so this call
        // opens nothing and a later openChannel connects.
        m_serverIpMgr.clear();
        resolve();
        return;
    }
    // E.g. with three candidates and rand() giving 7, 7 % 3 picks the second.
    m_curAddr = candidates[static_cast<size_t>(rand()) % candidates.size()];
    m_tcpLink.open(m_curAddr.ip, m_curAddr.tcpPorts, false);
    FP_LOG(TRANS_LOG_DEBUG, "%s begin to openChannel ip: %s", kTag,
           fleetprobe::Utils::ipToString(m_curAddr.ip).c_str());
}

void BillingLogUploadLink::closeChannel() {
    ZEL_CHECK_PROTOCOL_THREAD();
    // Cleared before closing so the billing thread stops reading the link as ready from this
    // point.
    m_ready.store(false, std::memory_order_release);
    FP_LOG(TRANS_LOG_DEBUG, "%s closeChannel ip: %s", kTag,
           fleetprobe::Utils::ipToString(m_curAddr.ip).c_str());
    m_tcpLink.close();
    // Marked used so later openings try the other addresses until all are spent.
    m_serverIpMgr.setUsed(m_curAddr.ip, true);
}

bool BillingLogUploadLink::sendRequest(const std::string& bytes) {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (m_tcpLink.isLinkReady() &&
        m_tcpLink.send(bytes.data(), static_cast<uint32_t>(bytes.size())) == 0) {
        return true;
    }
    // The connection went after the billing thread saw it ready: the next
    // send finds the link not ready and opens it.
    m_ready.store(m_tcpLink.isLinkReady(), std::memory_order_release);
    FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr::send tcp link refused the data");
    return false;
}

void BillingLogUploadLink::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    FP_LOG(TRANS_LOG_INFO, "%s onDnsResolved, host: %s", kTag, host.c_str());
    // Nothing is added, so the pool stays empty and the next openChannel asks again.
    if (ips.empty()) {
        FP_LOG(TRANS_LOG_ERROR, "%s dns resolve failed, empty ip addr, host: %s", kTag,
               host.c_str());
        return;
    }
    for (uint32_t ip : ips) {
        FP_LOG(TRANS_LOG_INFO, "%s dns resolve, domain: %s, ip: %s", kTag, host.c_str(),
               fleetprobe::Utils::ipToString(ip).c_str());
        NetAddr addr;
        addr.ip = ip;
        // Every address gets the single configured port.
        addr.tcpPorts.push_back(m_port);
        m_serverIpMgr.add(addr);
    }
}

void BillingLogUploadLink::onChannelConnected(ILinkBase* link) {
    FP_LOG(TRANS_LOG_INFO, "%s open tcp link success, connid: %u, addr: %s:%u", kTag,
           link->getConnId(), fleetprobe::Utils::ipToString(link->getServerIp()).c_str(),
           static_cast<unsigned>(link->getServerPort()));
    // The link is marked logged in and ready on connect, with no exchange with the server first.
    m_tcpLink.onLogin();
    m_tcpLink.onReady();
    // Release order, so a reader that sees the flag also sees the link state set before it.
    m_ready.store(m_tcpLink.isLinkReady(), std::memory_order_release);
}

void BillingLogUploadLink::onChannelClosed(ILinkBase* link) {
    FP_LOG(TRANS_LOG_INFO, "%s BillingLogUploadLink onChannelClosed, connid: %u, ip: %s, port: %u",
           kTag, link->getConnId(), fleetprobe::Utils::ipToString(link->getServerIp()).c_str(),
           static_cast<unsigned>(link->getServerPort()));
    // The address is marked used only in closeChannel, so a connection closed from the other side
    // may reopen to the same address.
    m_ready.store(false, std::memory_order_release);
}

void BillingLogUploadRspHandler::handle(const char* data,
                                        uint32_t len,
                                        uint32_t /*recvTick*/,
                                        ILinkBase* link,
                                        uint32_t /*nowTick*/) {
    // Connection id 0 when no link is passed.
    m_mgr->onResponse(link != nullptr ? link->getConnId() : 0, data, len);
}

}  // namespace zel_ru2d
