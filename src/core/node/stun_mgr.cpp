/*
 * Runs the STUN client's timers. Each second it may ping the current server and, every fifth
 * second, checks liveness, reopening on the next server when no dispatched frame has refreshed the
 * receive tick within the window. The 10 ms tick retries a port rebind until the socket has the
 * port or the retry window ends. The receive tick is the only state other threads touch. Reopens
 * go through the link, which marks servers used and asks for a new list through the wired fetcher.
 */
#include "core/node/stun_mgr.h"

#include "base/log_file.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/stun_link.h"
#include "core/node/stun_protocol_handler.h"
#include "core/server_config.h"
#include "protocol/node/stun_msgs.h"

namespace zel_ru2d {

StunMgr::StunMgr()
    : m_handler(new StunProtocolHandler(this)),
      m_link(new StunLink(this, m_handler.get())),
      m_lastRecvTick(Utils::getTickCount()) {}

StunMgr::~StunMgr() {
    // The socket goes first, so no datagram can reach the handler any more.
    m_link.reset();
    m_handler.reset();
}

uint32_t StunMgr::stunPingInterval() {
    ConfigMgr* config = ConfigMgr::instance();
    // Without a configuration the default of 3 seconds applies.
    if (config == nullptr || config->getServerConfig() == nullptr) {
        return kDefaultPingIntervalSec;
    }
    return config->getServerConfig()->getStunPingInterval();
}

void StunMgr::fetchStunList() {
    // With no fetcher wired nothing is asked for, and the list stays empty.
    if (m_fetchStunList) {
        m_fetchStunList();
    }
}

void StunMgr::onTimeout(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    sendPingReq(seconds, nowMs);
    checkStun(seconds, nowMs);
}

int StunMgr::sendPingReq(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint32_t interval = stunPingInterval();
    // A configured 0 would make the modulo below undefined, so 3 seconds is used; with 3, pings go
    // out at seconds 3, 6 and 9.
    if (interval == 0) {
        interval = kDefaultPingIntervalSec;
    }
    if (seconds % interval != 0) {
        return 0;
    }
    UdpLink* udp = m_link->udpLink();
    // No ping while the socket is closed or still opening.
    if (!udp->isLinkReady()) {
        return 0;
    }
    StunPingReq req;
    SdkInfo* info = SdkInfo::instance();
    req.peerId = info != nullptr ? info->getPeerid() : 0;
    req.sendTime = Utils::getTickCount();
    // To the server, never to the last peer that wrote to the socket.
    udp->send(req);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[stun]", "send StunPingReq, peerid: %llu",
            static_cast<unsigned long long>(req.peerId));
    return 1;
}

void StunMgr::checkStun(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (seconds % kCheckEverySeconds != 0) {
        return;
    }
    m_handler->printMsgCmdStatInfo();
    // Key 105 as it stands: 0 gives the bare margin here.
    uint32_t window = ServerConfig::secondsAsMs(ServerConfig::KEY_STUN_PING_INTERVAL,
                                                stunPingInterval(), kLivenessMarginMs);
    const uint32_t last = getLastRecvTick();
    uint32_t deadline = last + window;
    // Unsigned comparison that holds across the tick wrap: it returns while the deadline is ahead
    // by less than 0x7FFFFFFF and reopens once now reaches or passes it. With key 105 at 3 the
    // window is 13000 ms: last 1000 gives deadline 14000, so now 13999 waits and 14000 reopens;
    // last 0xFFFFF000 wraps the deadline to 8904.
    if (deadline != nowMs && deadline - nowMs < 0x7FFFFFFFu) {
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[stun]", "onTimeout reopen, lastStamp %u interval %u now %u", last,
            window, nowMs);
    // Restarting the tick gives the new socket a full window before a later check could reopen it
    // again.
    onStunRecv(nowMs);
    m_link->closeChannel();
    m_link->openChannel();
}

void StunMgr::reopenWithLocalPort(uint16_t localPort, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    UdpLink* udp = m_link->udpLink();
    // Already on the port: no reopen, and the liveness tick is left as it was.
    if (udp->getLocalPort() == localPort) {
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[stun]", "reconnWithLocalPort reopen, oldPort %u newPort %u",
            static_cast<unsigned>(udp->getLocalPort()), static_cast<unsigned>(localPort));
    onStunRecv(nowMs);
    m_link->rebindLocalPort(localPort);
    // Both times start at the request, so the first retry comes kRebindRetryMs later and the
    // retries end kRebindRetryWindowMs after the request.
    m_rebindPort = localPort;
    m_rebindSince = nowMs;
    m_rebindTried = nowMs;
}

void StunMgr::onTaskTimer(uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (m_rebindPort == 0) {
        return;
    }
    UdpLink* udp = m_link->udpLink();
    if (udp->isLinkReady() && udp->getLocalPort() == m_rebindPort) {
        // The socket is up on the wanted port, so nothing is left to retry.
        m_rebindPort = 0;
        return;
    }
    // Unsigned difference, so a request just before the wrap still ends on time: since 0xFFFFFFFF
    // - 500 and now 499 differ by 1000.
    if (static_cast<uint32_t>(nowMs - m_rebindSince) >= kRebindRetryWindowMs) {
        // Whoever wants the port asks again; the socket stays where it is.
        ZEL_LOG(0, TRANS_LOG_ERROR, "[stun]", "reconnWithLocalPort port %u still taken, stay on %u",
                static_cast<unsigned>(m_rebindPort), static_cast<unsigned>(udp->getLocalPort()));
        m_rebindPort = 0;
        return;
    }
    // Only a socket that is up fell back to another port; a closed one
    // (waiting for a server list) binds the wanted port when it opens.
    if (!udp->isLinkReady() || static_cast<uint32_t>(nowMs - m_rebindTried) < kRebindRetryMs) {
        return;
    }
    m_rebindTried = nowMs;
    ZEL_LOG(0, TRANS_LOG_INFO, "[stun]", "reconnWithLocalPort retry, port %u, now on %u",
            static_cast<unsigned>(m_rebindPort), static_cast<unsigned>(udp->getLocalPort()));
    // Reopens on the same server; only a reopen that gets no socket at all moves on to the next
    // server.
    m_link->retryLocalPort(m_rebindPort);
}

}  // namespace zel_ru2d
