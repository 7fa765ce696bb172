#include "fleetprobe/routerstat/router_stat_link.h"

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"
#include "net/frame_cutter.h"
#include "net/net_packet.h"
#include "net/tcp_link.h"
#include "protocol/base_msg.h"

namespace zel_ru2d {
namespace fleetprobe {

const char* const SVR_DOMAIN = ZEL_FP_STAT_DOMAIN;
const uint16_t SVR_PORTS_ARR[3] = {11700, 21700, 31700};

// The TCP link with the frames cut here rather than in the engine, so that
// bytes which cannot be cut into frames (the server's fault: the address is
// written off) are told apart from a connection the server ends, which the
// TCP link handles as any broken connection: it reopens on another port of
// the same address while one is left, then gives up (onChannelClosed). The
// engine passes every read on as it came (the raw-stream layer); the frames
// cut from it reach the data handler one by one, as the framing engine would
// hand them.
class RouterStatLink::StatTcpLink : public TcpLink {
public:
    StatTcpLink(RouterStatLink* owner, IDataHandler* handler)
        : TcpLink(owner, handler), m_owner(owner) {}

    void createConnAtrr() override {
        TcpLink::createConnAtrr();
        for (int i = 0; i < zelNetMod::ConnAttr::kMaxExt; ++i) {
            if (m_connAttr->ext[i] == nullptr) {
                zelNetMod::NetExtension* raw = new zelNetMod::NetExtension();
                raw->kind = zelNetMod::NetExtension::kRawStream;
                m_connAttr->ext[i] = raw;
                break;
            }
        }
        // A new connection starts a new stream.
        m_stream.clear();
        ++m_connection;
    }

    void onData(const char* data, uint32_t len, uint32_t recvTick, uint32_t nowTick) override {
        m_stream.append(data, len);
        const uint32_t connection = m_connection;
        size_t off = 0;
        while (off < m_stream.size()) {
            int r = zelNetMod::FrameCutter::frameLength(
                m_stream.data() + off, static_cast<uint32_t>(m_stream.size() - off));
            if (r == 0) {
                break;
            }
            if (r < 0) {
                const uint32_t rest = static_cast<uint32_t>(m_stream.size() - off);
                m_stream.clear();
                m_owner->onUnframeable(rest);
                return;
            }
            // The handler may close the connection or open another, which
            // empties the stream: it gets a copy of its frame.
            const std::string frame = m_stream.substr(off, static_cast<size_t>(r));
            off += static_cast<size_t>(r);
            LinkBase::onData(frame.data(), static_cast<uint32_t>(frame.size()), recvTick, nowTick);
            if (connection != m_connection) {
                return;  // another connection opened: its stream starts empty
            }
            if (!(isLinkReady() || isLinkOpened())) {
                m_stream.clear();  // what followed belonged to a connection now closed
                return;
            }
        }
        m_stream.erase(0, off);
    }

private:
    RouterStatLink* m_owner;
    // Protocol thread only (the engine's events and the opens run there).
    std::string m_stream;
    uint32_t m_connection = 0;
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
    openServer(*m_ipMgr, addr, "[routerStatsSend]", "tcp",
               [&] { return m_tcpLink->open(addr.ip, addr.tcpPorts); });
}

void RouterStatLink::closeChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpLink->close();
    m_ipMgr->setUsed(m_curAddr.ip, true);
}

void RouterStatLink::closeAfterReply() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpLink->close();
}

void RouterStatLink::onUnframeable(uint32_t len) {
    ZEL_CHECK_THREAD(m_threadChecker);
    FP_LOG(TRANS_LOG_ERROR, "%s err cmd type, len: %u from addr: %s:%u", "[protocal]", len,
           Utils::ipToString(m_tcpLink->getServerIp()).c_str(),
           static_cast<unsigned>(m_tcpLink->getServerPort()));
    closeChannel();
    openChannel();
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
    // A connection that stood and was closed by the server keeps its address:
    // the report written on it is lost (nothing is resent) and the next one
    // goes to the same address.
    if (!m_connectedSinceOpen) {
        m_ipMgr->setUsed(m_curAddr.ip, true);
    }
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
