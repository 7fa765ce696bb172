/*
 * Drives one engine connection to a server through its life. open stores the server address and
 * shuffles the candidate ports, then calls connect. innerConnect creates the engine connection,
 * routes its events to this link through the protocol thread, starts the connection and arms the
 * login timer. Status then moves from OPENING through OPENED (onConnected) to READY (onReady). An
 * error or a login timeout closes the link and tries connect again, and the handler hears
 * onChannelClosed only when that fails. Most methods check that they run on the protocol thread.
 * The send paths do not; they read only the atomic connection id and addresses.
 */
#include "net/link_base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log_file.h"
#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "net/net_mem_pool.h"
#include "net/net_mod.h"
#include "net/net_packet.h"
#include "net/net_services.h"

namespace zel_ru2d {

namespace {
const char* typeText(bool udp) {
    return udp ? "udp" : "tcp";
}
}  // namespace

// The timers are bound to onPingTimeOut and onLoginTimeout. The link starts closed with no
// connection id.
LinkBase::LinkBase(ILinkHandler* linkHandler, IDataHandler* dataHandler)
    : m_connAttr(nullptr),
      m_dataHandler(dataHandler),
      m_linkHandler(linkHandler),
      m_pingTimer(this, &LinkBase::onPingTimeOut),
      m_loginTimer(this, &LinkBase::onLoginTimeout),
      m_connId(kInvalidConnId),
      m_serverIp(0),
      m_serverPort(0),
      m_remoteIp(0),
      m_remotePort(0),
      m_localIp(0),
      m_localPort(0),
      m_wanIp(0),
      m_wanIsp(0),
      m_wanPort(0),
      m_udpLink(false),
      m_linkStatus(LINK_STATUS_CLOSED),
      m_connectTimeoutMs(0),
      m_loggedIn(false),
      m_randomLocalPort(false) {
    // A zeroed name lets logging before setLinkName print an empty name.
    memset(m_linkName, 0, sizeof(m_linkName));
}

// close returns early on a link with no valid connection without touching the timers, so they are
// disarmed here as well.
LinkBase::~LinkBase() {
    close();
    disarmTimer(m_pingTimer);
    disarmTimer(m_loginTimer);
    clearConnAttr();
}

void LinkBase::setLinkName(const char* name) {
    // A null name becomes empty, and a long one is cut to fit the buffer, which always ends in a
    // terminator.
    snprintf(m_linkName, sizeof(m_linkName), "%s", name != nullptr ? name : "");
}

std::string LinkBase::serverText() const {
    return Utils::ipToString(m_serverIp.load());
}

// Each position i swaps with a random index from 0 to i. For {80, 443}, i is 1 and j is 0 or 1, so
// either order can result.
void LinkBase::shufflePorts(std::vector<uint16_t>& ports) {
    for (size_t i = 1; i < ports.size(); ++i) {
        size_t j = static_cast<size_t>(rand()) % (i + 1);
        std::swap(ports[i], ports[j]);
    }
}

// Takes the port from the back of the list, so the list must not be empty. The server and remote
// ports become the same.
void LinkBase::takeLastPort() {
    uint16_t port = m_ports.back();
    m_ports.pop_back();
    m_serverPort.store(port);
    m_remotePort.store(port);
}

// The link marks the timer armed even when no pool exists. Deleting before adding makes re-arming
// restart the interval rather than queue it twice.
void LinkBase::armTimer(TimerHandler<LinkBase>& timer, uint32_t intervalMs) {
    ZEL_CHECK_PROTOCOL_THREAD();
    TimerPool* pool = TimerPool::getInstance();
    timer.setArmed(true);
    if (pool != nullptr) {
        pool->deleteTimeout(&timer);
        pool->addTimeout(intervalMs, &timer);
    }
}

// The armed flag makes repeat calls harmless, as from close and then the destructor.
void LinkBase::disarmTimer(TimerHandler<LinkBase>& timer) {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (!timer.isArmed()) {
        return;
    }
    timer.setArmed(false);
    TimerPool* pool = TimerPool::getInstance();
    if (pool != nullptr) {
        pool->deleteTimeout(&timer);
    }
}

// The ports stay 0 until one is taken from the shuffled copy of the list.
bool LinkBase::open(uint32_t ip, const std::vector<uint16_t>& ports, bool randomLocalPort) {
    ZEL_CHECK_PROTOCOL_THREAD();
    m_serverIp.store(ip);
    m_remoteIp.store(ip);
    m_serverPort.store(0);
    m_remotePort.store(0);
    m_ports = ports;
    shufflePorts(m_ports);
    m_randomLocalPort = randomLocalPort;
    return connect();
}

// Here connect starts nothing and reports failure, so open returns false and onClosed goes on to
// tell the handler the channel closed.
bool LinkBase::connect() {
    return false;
}

// The attributes come from the current server address and local port. The event handler is null
// when there is no protocol thread.
void LinkBase::createConnAtrr() {
    clearConnAttr();
    m_connAttr = new zelNetMod::ConnAttr();
    m_connAttr->sockType = isTcpLink() ? zelNetMod::SOCKET_TCP : zelNetMod::SOCKET_UDP;
    m_connAttr->remoteIp = m_serverIp.load();
    m_connAttr->remotePort = m_serverPort.load();
    m_connAttr->localPort = m_localPort;
    IProtocolThread* thread = NetServices::protocolThread();
    m_connAttr->handler = thread != nullptr ? thread->netEventHandler() : nullptr;
}

// The attribute's ext slots are deleted as well, up to kMaxExt.
void LinkBase::clearConnAttr() {
    if (m_connAttr == nullptr) {
        return;
    }
    for (int i = 0; i < zelNetMod::ConnAttr::kMaxExt; ++i) {
        delete m_connAttr->ext[i];
        m_connAttr->ext[i] = nullptr;
    }
    delete m_connAttr;
    m_connAttr = nullptr;
}

// Any earlier connection is closed first. The attributes exist only while NetConnCreate runs, and
// -1 from it means no connection was made.
bool LinkBase::innerConnect() {
    ZEL_CHECK_PROTOCOL_THREAD();
    close();
    createConnAtrr();
    int id = zelNetMod::NetConnCreate(m_connAttr);
    clearConnAttr();
    if (id == -1) {
        return false;
    }
    m_connId.store(static_cast<uint32_t>(id));
    // Routed before the connection is attempted, so that no event of it can
    // find the protocol thread without a link to hand it to.
    IProtocolThread* thread = NetServices::protocolThread();
    if (thread != nullptr) {
        thread->addConnection(m_connId.load(), this);
    }
    int result = zelNetMod::NetConnConnect(id, 0, 0);
    if (m_udpLink && result != 0) {
        // The connection stays until the next close releases it; no event of
        // it reaches the link.
        if (thread != nullptr) {
            thread->deleteConnection(m_connId.load());
        }
        return false;
    }
    // For TCP, a nonzero result does not fail the call. The handler receives the result, and the
    // login timer bounds the wait for onConnected.
    if (!m_udpLink && m_linkHandler != nullptr) {
        m_linkHandler->onOpenTcpChannel(this, static_cast<uint32_t>(result));
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[link]",
            "%s link connect connId %u type %s ip %s port %u, localPort %u", m_linkName,
            m_connId.load(), typeText(m_udpLink), serverText().c_str(),
            static_cast<unsigned>(m_serverPort.load()), static_cast<unsigned>(m_localPort));
    setLinkStatus(LINK_STATUS_OPENING);
    // If the connection never reaches READY in m_connectTimeoutMs, onLoginTimeout closes it and
    // tries connect again.
    armTimer(m_loginTimer, m_connectTimeoutMs);
    // A UDP socket has nothing to wait for.
    if (m_udpLink) {
        // The status is OPENING here, so onConnected moves the UDP link straight to OPENED.
        onConnected();
    }
    return true;
}

// Returns true whether or not there was a connection to close.
bool LinkBase::close() {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (!isValidLink()) {
        return true;
    }
    uint32_t connId = m_connId.load();
    ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s link close connId %u type %s ip %s port %u",
            m_linkName, connId, typeText(m_udpLink), serverText().c_str(),
            static_cast<unsigned>(m_serverPort.load()));
    // Unregister before closing so that no event of this connection can reach
    // the link afterwards.
    IProtocolThread* thread = NetServices::protocolThread();
    if (thread != nullptr) {
        thread->deleteConnection(connId);
    }
    zelNetMod::NetConnClose(static_cast<int>(connId));
    clearConnAttr();
    setLinkStatus(LINK_STATUS_CLOSED);
    // The id is invalidated only after NetConnClose, which still needs it. From then on the send
    // paths refuse.
    m_connId.store(kInvalidConnId);
    disarmTimer(m_pingTimer);
    disarmTimer(m_loginTimer);
    m_loggedIn = false;
    return true;
}

// The link is closed before connect is tried again. The handler is told only when that reconnect
// fails.
void LinkBase::onClosed() {
    ZEL_CHECK_PROTOCOL_THREAD();
    close();
    if (!connect() && m_linkHandler != nullptr) {
        m_linkHandler->onChannelClosed(this);
    }
}

void LinkBase::setLinkStatus(uint32_t status) {
    ZEL_CHECK_PROTOCOL_THREAD();
    ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s set link status, connId %u %s:%hu status %u",
            m_linkName, m_connId.load(), serverText().c_str(), m_serverPort.load(), status);
    m_linkStatus = status;
}

// Only a valid link still OPENING moves to OPENED. A TCP event in any other state is logged; a UDP
// one is ignored.
void LinkBase::onConnected() {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (isValidLink() && isLinkOpening()) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s link onconnected evt connId %u %s:%hu type %s",
                m_linkName, m_connId.load(), serverText().c_str(), m_serverPort.load(),
                typeText(m_udpLink));
        setLinkStatus(LINK_STATUS_OPENED);
        if (m_linkHandler != nullptr) {
            m_linkHandler->onChannelConnected(this);
        }
        return;
    }
    if (!m_udpLink) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s !!!bug on link onConnected connId %u %u type %s",
                m_linkName, m_connId.load(), m_linkStatus, "tcp");
    }
}

// Ready ends the login wait. The handler gets a ping at once, and the ping timer is armed only
// when the link choices enable it.
void LinkBase::onReady() {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (!isValidLink()) {
        return;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s link ready connId %u %s:%u type %s", m_linkName,
            m_connId.load(), serverText().c_str(), static_cast<unsigned>(m_serverPort.load()),
            typeText(m_udpLink));
    disarmTimer(m_loginTimer);
    if (NetServices::linkChoices().pingTimer) {
        armTimer(m_pingTimer, kPingIntervalMs);
    }
    setLinkStatus(LINK_STATUS_READY);
    if (m_linkHandler != nullptr) {
        m_linkHandler->onChannelPing(this);
    }
}

// An error goes down the same path as a close event: close, then reconnect or report.
void LinkBase::onError() {
    ZEL_CHECK_PROTOCOL_THREAD();
    ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s link onerror evt connId %u %s:%hu", m_linkName,
            m_connId.load(), serverText().c_str(), m_serverPort.load());
    onClosed();
}

void LinkBase::onConnState() {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (m_linkHandler != nullptr) {
        m_linkHandler->onThreeShakeHands(this);
    }
}

// __LINE__ is always this line, and the function name is printed twice.
void LinkBase::traceFrame(const char* function, uint32_t len, uint32_t ip, uint16_t port) {
    if (NetServices::linkChoices().traceFrames) {
        mediaLog(0, TRANS_LOG_DEBUG, "%s [%s-%d] %s data_len:%u ip:%s port:%u",
                 logLevelWord(TRANS_LOG_DEBUG), function, __LINE__, function, len,
                 Utils::ipToString(ip).c_str(), static_cast<unsigned>(port));
    }
}

// Both receive paths count bytes here, so a frame is counted once whichever thread takes it.
void LinkBase::countReceived(uint32_t len, uint32_t ip, uint16_t port) {
    traceFrame("onData", len, ip, port);
    IStatsCounters* counters = NetServices::counters();
    if (counters != nullptr) {
        counters->peerStatsInc(PS_BYTES_RECEIVED, len);
    }
}

// The frame is attributed to the stored remote address, not to a per-datagram sender.
void LinkBase::onData(const char* data, uint32_t len, uint32_t recvTick, uint32_t nowTick) {
    ZEL_CHECK_PROTOCOL_THREAD();
    countReceived(len, m_remoteIp.load(), m_remotePort.load());
    if (m_dataHandler != nullptr) {
        m_dataHandler->handle(data, len, recvTick, this, nowTick);
    }
}

// Only UDP links whose data handler accepts network-thread delivery qualify.
bool LinkBase::takesFramesOnNetworkThread() const {
    return m_udpLink && m_dataHandler != nullptr && m_dataHandler->takesOnNetworkThread();
}

// The bytes are counted only when the handler takes the frame. On false, nothing is counted here.
bool LinkBase::takeFrameOnNetworkThread(const char* data,
                                        uint32_t len,
                                        uint32_t ip,
                                        uint16_t port) {
    // The remote address stays the protocol thread's: it names the sender of
    // the datagram that thread is handling.
    if (m_dataHandler == nullptr || !m_dataHandler->takeOnNetworkThread(data, len, ip, port))
        return false;
    countReceived(len, ip, port);
    return true;
}

void LinkBase::onPingTimeOut() {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (m_linkHandler != nullptr) {
        m_linkHandler->onChannelPing(this);
    }
}

// A login timeout counts as an error, so the link closes and tries connect again.
void LinkBase::onLoginTimeout() {
    ZEL_CHECK_PROTOCOL_THREAD();
    ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s link login timeout connId %u %s:%hu type %s",
            m_linkName, m_connId.load(), serverText().c_str(), m_serverPort.load(),
            typeText(m_udpLink));
    onError();
}

// Acts only on a READY link. It goes back to OPENED, with pings stopped and the login timer
// restarted, and the handler sees a fresh onChannelConnected.
void LinkBase::tryLoginRoutine() {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (!isLinkReady()) {
        return;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[link]", "%s meet retry from login routine.(connid %u %s:%hu)",
            m_linkName, m_connId.load(), serverText().c_str(), m_serverPort.load());
    setLinkStatus(LINK_STATUS_OPENED);
    disarmTimer(m_pingTimer);
    armTimer(m_loginTimer, m_connectTimeoutMs);
    if (m_linkHandler != nullptr) {
        m_linkHandler->onChannelConnected(this);
    }
}

// The current port goes back on the end of the list unless it is 0 or already listed, so
// takeLastPort picks it next.
void LinkBase::reusePort() {
    ZEL_CHECK_PROTOCOL_THREAD();
    uint16_t port = m_serverPort.load();
    if (port == 0) {
        return;
    }
    for (uint16_t p : m_ports) {
        if (p == port) {
            return;
        }
    }
    m_ports.push_back(port);
}

int LinkBase::send(const char* data, uint32_t len) {
    return doSend(data, len, m_serverIp.load(), m_serverPort.load());
}

// On a failed encode, bytes 7 and 8 are logged as a big-endian type. For example, 0x01 and 0x02
// give 258. This needs more than 8 bytes.
void LinkBase::sendEncoded(int encodeResult,
                           const char* frame,
                           uint32_t len,
                           uint32_t ip,
                           uint16_t port) {
    if (encodeResult != 0 || frame == nullptr) {
        unsigned type = 0;
        if (frame != nullptr && len > 8) {
            type = (static_cast<unsigned>(static_cast<unsigned char>(frame[7])) << 8) |
                   static_cast<unsigned char>(frame[8]);
        }
        ZEL_LOG(0, TRANS_LOG_ERROR, "[link]", "send bug! enode error, type %u", type);
        return;
    }
    doSend(frame, len, ip, port);
}

// Returns -1 without a connection or without bytes. Otherwise it returns 0 once the bytes are
// handed to the engine, whatever the engine makes of them.
int LinkBase::doSend(const char* data, uint32_t len, uint32_t ip, uint16_t port) {
    uint32_t connId = m_connId.load();
    // Nothing leaves a closed link, so nothing is counted as sent.
    if (connId == kInvalidConnId || data == nullptr || len == 0) {
        return -1;
    }
    traceFrame(__FUNCTION__, len, ip, port);
    // Bytes sent are counted by the engine when they reach the socket, so a
    // send that is refused or fails later is never billed. A datagram the
    // socket takes at once is written straight from the caller's frame; the
    // engine copies only what has to wait.
    sockaddrv46 to;
    to.setsockaddrsv46(ip, port);
    zelNetMod::NetConnSendBytes(static_cast<int>(connId), data, len, to);
    return 0;
}

// room is kNetSlotBytes when a slot is handed out and 0 otherwise. The caller writes the frame
// into the slot and then calls commitSlot.
char* LinkBase::sendSlot(uint32_t& room) {
    uint32_t connId = m_connId.load();
    char* slot =
        connId != kInvalidConnId ? zelNetMod::NetConnSendSlot(static_cast<int>(connId)) : nullptr;
    room = slot != nullptr ? zelNetMod::kNetSlotBytes : 0;
    return slot;
}

// Fails on a closed link, a zero length, or an engine refusal. Only a committed slot is traced,
// under the doSend label.
bool LinkBase::commitSlot(uint32_t len, uint32_t ip, uint16_t port) {
    uint32_t connId = m_connId.load();
    if (connId == kInvalidConnId || len == 0)
        return false;
    sockaddrv46 to;
    to.setsockaddrsv46(ip, port);
    if (!zelNetMod::NetConnCommitSlot(static_cast<int>(connId), len, to))
        return false;
    traceFrame("doSend", len, ip, port);
    return true;
}

}  // namespace zel_ru2d
