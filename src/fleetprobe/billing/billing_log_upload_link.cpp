#include "fleetprobe/billing/billing_log_upload_link.h"

#include <cstdlib>

#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"

namespace zel_ru2d {

namespace {
const char* const kTag = "[billingLogSend]";
}

BillingLogUploadLink::BillingLogUploadLink(BillingLogUploadMgr* mgr,
                                           IDataHandler* handler,
                                           const std::string& host,
                                           uint16_t port,
                                           BillingResolver resolver)
    : m_mgr(mgr), m_host(host), m_port(port), m_resolver(std::move(resolver)), m_tcpLink(this, handler) {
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
    return 1;
}

void BillingLogUploadLink::takeResolved() {
    std::deque<NetAddr> resolved;
    {
        MutexLock guard(m_resolvedLock);
        resolved.swap(m_resolved);
    }
    for (NetAddr& addr : resolved) {
        m_serverIpMgr.add(addr);
    }
}

size_t BillingLogUploadLink::addressCount() {
    takeResolved();
    return m_serverIpMgr.size();
}

void BillingLogUploadLink::openChannel() {
    if (m_tcpLink.openingOrOpened()) {
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "%s begin to parse dns", kTag);
    takeResolved();
    std::deque<NetAddr> candidates;
    m_serverIpMgr.getUnused(kMaxCandidates, candidates);
    if (candidates.empty()) {
        m_serverIpMgr.clear();
        resolve();
        return;
    }
    m_curAddr = candidates[static_cast<size_t>(rand()) % candidates.size()];
    m_tcpLink.openTo(m_curAddr.ip, m_curAddr.tcpPorts);
    FP_LOG(TRANS_LOG_DEBUG, "%s begin to openChannel ip: %s", kTag,
           fleetprobe::Utils::ipToString(m_curAddr.ip).c_str());
}

void BillingLogUploadLink::closeChannel() {
    FP_LOG(TRANS_LOG_DEBUG, "%s closeChannel ip: %s", kTag,
           fleetprobe::Utils::ipToString(m_curAddr.ip).c_str());
    m_tcpLink.close();
    m_serverIpMgr.setUsed(m_curAddr.ip, true);
}

void BillingLogUploadLink::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    FP_LOG(TRANS_LOG_INFO, "%s onDnsResolved, host: %s", kTag, host.c_str());
    if (ips.empty()) {
        FP_LOG(TRANS_LOG_ERROR, "%s dns resolve failed, empty ip addr, host: %s", kTag,
               host.c_str());
        return;
    }
    MutexLock guard(m_resolvedLock);
    for (uint32_t ip : ips) {
        FP_LOG(TRANS_LOG_INFO, "%s dns resolve, domain: %s, ip: %s", kTag, host.c_str(),
               fleetprobe::Utils::ipToString(ip).c_str());
        NetAddr addr;
        addr.ip = ip;
        addr.tcpPorts.push_back(m_port);
        m_resolved.push_back(addr);
    }
}

void BillingLogUploadLink::onChannelConnected(ILinkBase* link) {
    FP_LOG(TRANS_LOG_INFO, "%s open tcp link success, connid: %u, addr: %s:%u", kTag,
           link->getConnId(), fleetprobe::Utils::ipToString(link->getServerIp()).c_str(),
           static_cast<unsigned>(link->getServerPort()));
    m_tcpLink.onLogin();
    m_tcpLink.onReady();
}

void BillingLogUploadLink::onChannelClosed(ILinkBase* link) {
    FP_LOG(TRANS_LOG_INFO, "%s BillingLogUploadLink onChannelClosed, connid: %u, ip: %s, port: %u",
           kTag, link->getConnId(), fleetprobe::Utils::ipToString(link->getServerIp()).c_str(),
           static_cast<unsigned>(link->getServerPort()));
}

void BillingLogUploadRspHandler::handle(const char* data,
                                        uint32_t len,
                                        uint32_t /*recvTick*/,
                                        ILinkBase* link,
                                        uint32_t /*nowTick*/) {
    m_mgr->onResponse(link != nullptr ? link->getConnId() : 0, data, len);
}

}  // namespace zel_ru2d
