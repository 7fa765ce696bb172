#include "fleetprobe/routerstat/router_stat_link.h"

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"
#include "net/tcp_link.h"
#include "protocol/base_msg.h"

namespace zel_ru2d {
namespace fleetprobe {

const char* const SVR_DOMAIN = ZEL_FP_STAT_DOMAIN;
const uint16_t SVR_PORTS_ARR[3] = {11700, 21700, 31700};

// The framed TCP link with one addition: a connection that breaks while a
// report's reply is awaited is the address's fault, not a port's.
class RouterStatLink::StatTcpLink : public TcpLink {
public:
    StatTcpLink(RouterStatLink* owner, IDataHandler* handler)
        : TcpLink(owner, handler), m_owner(owner) {}
    void onError() override {
        if (!m_owner->onConnectionError()) {
            TcpLink::onError();
        }
    }

private:
    RouterStatLink* m_owner;
};

RouterStatLink::RouterStatLink(IDataHandler* handler,
                               Resolve resolve,
                               Forget forget,
                               const std::string& host,
                               const std::vector<uint16_t>& ports)
    : m_resolve(std::move(resolve)),
      m_forget(std::move(forget)),
      m_host(host),
      m_ports(ports),
      m_ipMgr(new ServerIPMgr()),
      m_tcpLink(new StatTcpLink(this, handler)) {
    m_tcpLink->setLinkName("RouterStatTcpLink");
}

RouterStatLink::~RouterStatLink() {
    if (m_forget) {
        m_forget(this);
    }
    m_tcpLink->close();
}

int RouterStatLink::login() {
    ZEL_CHECK_THREAD(m_threadChecker);
    FP_LOG(TRANS_LOG_INFO, "%s domain: %s", "[routerStatsSend]", m_host.c_str());
    resolve();
    return 1;
}

void RouterStatLink::resolve() {
    if (!m_resolve) {
        FP_LOG(TRANS_LOG_ERROR, "%s no resolver for host: %s", "[login]", m_host.c_str());
        return;
    }
    m_resolve(m_host, this);
}

void RouterStatLink::openChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A ready link is left alone too: the reply on it is still to come.
    if (m_tcpLink->isLinkOpening() || m_tcpLink->isLinkOpened() || m_tcpLink->isLinkReady()) {
        return;
    }
    NetAddr addr;
    if (!m_ipMgr->getUnused(addr)) {
        m_ipMgr->clear();
        resolve();
        return;
    }
    m_curAddr = addr;
    m_connectedSinceOpen = false;
    m_awaitingReply = false;
    openServer(*m_ipMgr, addr, "[routerStatsSend]", "tcp",
               [&] { return m_tcpLink->open(addr.ip, addr.tcpPorts); });
}

void RouterStatLink::closeChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpLink->close();
    m_awaitingReply = false;
    m_ipMgr->setUsed(m_curAddr.ip, true);
}

void RouterStatLink::closeAfterReply() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpLink->close();
    m_awaitingReply = false;
}

bool RouterStatLink::onConnectionError() {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (!m_tcpLink->isLinkReady() || !m_awaitingReply) {
        return false;
    }
    FP_LOG(TRANS_LOG_ERROR, "%s connection ended before the reply, connid: %u, addr: %s:%u",
           "[routerStatsSend]", m_tcpLink->getConnId(),
           Utils::ipToString(m_tcpLink->getServerIp()).c_str(),
           static_cast<unsigned>(m_tcpLink->getServerPort()));
    closeChannel();
    openChannel();
    return true;
}

bool RouterStatLink::sendMsgLater(BaseMsg& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (msg.encode() != 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s send bug! enode error, type %u", "[link]",
               static_cast<unsigned>(msg.command()));
        return false;
    }
    m_pendingFrame.assign(reinterpret_cast<const char*>(msg.frame()),
                          static_cast<size_t>(msg.frameLength()));
    openChannel();
    return true;
}

void RouterStatLink::checkSendBuf() {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (!m_pendingFrame.empty()) {
        openChannel();
    }
}

void RouterStatLink::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (host != m_host) {
        return;
    }
    if (ips.empty()) {
        FP_LOG(TRANS_LOG_ERROR, "%s dns resolve failed, empty ip addr, host: %s", "[login]",
               host.c_str());
        return;
    }
    // Not opened here: the next second's checkSendBuf opens while a frame waits.
    for (uint32_t ip : ips) {
        FP_LOG(TRANS_LOG_INFO, "%s dns resolve, domain: %s, ip: %s", "[login]", host.c_str(),
               Utils::ipToString(ip).c_str());
        NetAddr addr;
        addr.ip = ip;
        addr.tcpPorts = m_ports;
        m_ipMgr->add(addr);
    }
}

void RouterStatLink::onChannelConnected(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    FP_LOG(TRANS_LOG_INFO, "%s open tcp link success, connid: %u, addr: %s:%u", "[login]",
           link->getConnId(), Utils::ipToString(link->getServerIp()).c_str(),
           static_cast<unsigned>(link->getServerPort()));
    m_connectedSinceOpen = true;
    m_tcpLink->onReady();
    if (!m_pendingFrame.empty()) {
        FP_LOG(TRANS_LOG_INFO, "%s send data to LoginSvr", "[login]");
        std::string frame;
        frame.swap(m_pendingFrame);
        m_tcpLink->send(frame.data(), static_cast<uint32_t>(frame.size()));
        m_awaitingReply = true;
    }
}

void RouterStatLink::onChannelClosed(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    FP_LOG(TRANS_LOG_ERROR, "%s tcp link close, connid: %u, ip: %s, port: %u", "[routerStatsSend]",
           link->getConnId(), Utils::ipToString(link->getServerIp()).c_str(),
           static_cast<unsigned>(link->getServerPort()));
    // The link gave up on every port without ever connecting: the address is
    // written off like one whose reply could not be used, so the waiting
    // frame goes to the next address instead of to this one every second.
    // A connection that stood and was closed by the server keeps its address.
    if (!m_connectedSinceOpen) {
        m_ipMgr->setUsed(m_curAddr.ip, true);
    }
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
