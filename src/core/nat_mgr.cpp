/*
 * Runs NAT type detection as a state machine whose state is m_status. startNatDetect picks the
 * probe port and asks the resolver; onDnsResolved keeps two service addresses and opens the link
 * toward server 1. On each tick with a ready link, checkGetNatType sends the current step, resends
 * it and times it out, while onNatTypeRsp advances on a matching answer. Both paths end in
 * setNatType, which stores the type, applies the open offset and closes the link; resetNatMgr
 * returns everything to idle for a new startNatDetect.
 */
#include "core/nat_mgr.h"

#include <cstdlib>
#include <iterator>

#include "base/log_file.h"
#include "base/utils.h"
#include "core/nat_link.h"
#include "core/nat_protocol_handler.h"
#include "net/udp_link.h"
#include "protocol/nat_msgs.h"

// The build names the NAT service (a cache setting); this placeholder only
// resolves where a hosts file maps it.
#ifndef ZEL_NAT_SERVER_DOMAIN
#define ZEL_NAT_SERVER_DOMAIN "nat.dizu.invalid"
#endif

namespace zel_ru2d {

const uint16_t NAT_PORTS_ARR[6] = {10851, 20851, 30851, 40851, 50851, 60851};

const std::string& natServerDomain() {
    static const std::string domain(ZEL_NAT_SERVER_DOMAIN);
    return domain;
}

namespace {

// Indexed by the NatType value; getNatTypeString checks the index against NAT_TYPE_COUNT before
// reading.
const char* const kNatTypeNames[NAT_TYPE_COUNT] = {
    "UNKOWN",        "UDP_BLOCKED",      "OPEN_SYMMETRIC", "SYMMETRIC",      "OPEN_PORT_RESTRICT",
    "PORT_RESTRICT", "OPEN_IP_RESTRICT", "IP_RESTRICT",    "OPEN_FULL_CONE", "FULL_CONE",
};

}  // namespace

NatMgr::NatMgr(Sources sources)
    : NatMgr(std::move(sources),
             natServerDomain(),
             std::vector<uint16_t>(std::begin(NAT_PORTS_ARR), std::end(NAT_PORTS_ARR))) {}

NatMgr::NatMgr(Sources sources, const std::string& host, const std::vector<uint16_t>& ports)
    : m_sources(std::move(sources)),
      m_host(host),
      m_ports(ports),
      m_handler(new NatProtocolHandler(this)),
      m_link(new NatLink(this, m_handler.get())) {}

NatMgr::~NatMgr() {
    // The link holds a pointer to the handler: it goes first.
    m_link.reset();
    m_handler.reset();
}

// onNatTypeRsp reads the time here because an answer arrives without a tick value.
uint32_t NatMgr::clockNow() const {
    return m_sources.clock ? m_sources.clock() : Utils::getTickCount();
}

bool NatMgr::bindRandomPort() const {
    return m_sources.bindRandomPort ? m_sources.bindRandomPort() : false;
}

bool NatMgr::isServerAddr(uint32_t ip) const {
    for (uint32_t server : m_serverAddrs) {
        // An ip of 0 never counts as a service address.
        if (server == ip && ip != 0) {
            return true;
        }
    }
    return false;
}

void NatMgr::startNatDetect() {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_INFO, "[nat]", "startNatDetect domain: %s", m_host.c_str());
    if (m_ports.empty()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[nat]", "no nat port, host: %s", m_host.c_str());
        return;
    }
    // The modulo keeps any picked value in range; with the six default ports, an index of 13 gives
    // 13 % 6 = 1, port 20851.
    uint32_t index = m_sources.pickPort ? m_sources.pickPort() : static_cast<uint32_t>(rand());
    m_probePort = m_ports[index % m_ports.size()];
    // Without a resolver, m_waitingDns stays false and the status stays idle, so no DNS answer or
    // tick ever starts the probe.
    if (!m_sources.resolve) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[nat]", "no resolver for host: %s", m_host.c_str());
        return;
    }
    // Set before calling resolve, so an answer delivered inside that call is still taken.
    m_waitingDns = true;
    m_sources.resolve(m_host, this);
}

void NatMgr::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The resolver answers every detector registered for the name; one that
    // did not ask (a finished main detection while the UPnP detector looks
    // the name up) leaves its result alone.
    if (!m_waitingDns || host != m_host) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[nat]", "dns answer not asked for, host: %s, status: %u",
                host.c_str(), m_status.load());
        return;
    }
    m_waitingDns = false;
    // Fewer than two addresses end the detection at once as unknown, and setNatType closes the
    // link.
    if (ips.size() < kServerCount) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[nat]",
                "dns resolve failed, ip size %u is less then %u, host: %s",
                static_cast<unsigned>(ips.size()), kServerCount, host.c_str());
        setNatType(NAT_UNKOWN);
        return;
    }
    m_serverAddrs.clear();
    // Only the first kServerCount addresses are kept; any further ones are ignored.
    for (uint32_t i = 0; i < kServerCount; ++i) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[nat]", "dns resolve, domain: %s, ip: %s", host.c_str(),
                Utils::ipToString(ips[i]).c_str());
        m_serverAddrs.push_back(ips[i]);
    }
    // The socket opens toward server 1; every probe names its destination.
    NetAddr first;
    first.ip = ips[0];
    first.udpPorts = m_ports;
    m_link->updateAddrs(first);
}

void NatMgr::sendStep(uint8_t step, uint32_t now) {
    uint32_t server1 = m_serverAddrs.size() > 0 ? m_serverAddrs[0] : 0;
    uint32_t server2 = m_serverAddrs.size() > 1 ? m_serverAddrs[1] : 0;
    // Steps 1 and 4 go to server 1, step 2 goes to server 1 with server 2's address in stunIp2,
    // and step 3 goes to server 2; any other step number sends nothing.
    switch (step) {
        case 1:
            sendNatTypeReq(1, server1, m_probePort, 0, now);
            break;
        case 2:
            sendNatTypeReq(2, server1, m_probePort, server2, now);
            break;
        case 3:
            sendNatTypeReq(3, server2, m_probePort, 0, now);
            break;
        case 4:
            sendNatTypeReq(4, server1, m_probePort, 0, now);
            break;
        default:
            break;
    }
}

void NatMgr::sendNatTypeReq(uint8_t step, uint32_t ip, uint16_t port, uint32_t ip2, uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    PtlCmdNatTypeReq req;
    req.m_cmd = step;
    req.appId = m_sources.appId ? m_sources.appId() : 0;
    req.peerId = m_sources.peerId ? m_sources.peerId() : 0;
    req.stunIp2 = ip2;
    uint32_t old = m_status.load();
    if (step != old) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[nat]", "change NatStatus %u to %u", old,
                static_cast<unsigned>(step));
    }
    // The step number is the status, so sending step n sets status n; each send, first or repeat,
    // restarts the resend timer.
    m_status.store(step);
    m_lastSendTick = now;
    ZEL_LOG(0, TRANS_LOG_INFO, "[nat]",
            "sendNatTypeReq to stun:%s:%d appid: %u, peerId:%llu, cmd:%u, stunIp2:%s",
            Utils::ipToString(ip).c_str(), static_cast<int>(port), req.appId,
            static_cast<unsigned long long>(req.peerId), static_cast<unsigned>(step),
            Utils::ipToString(ip2).c_str());
    m_link->getUdpLink()->send(req, ip, port);
}

void NatMgr::checkGetNatType(uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint32_t status = m_status.load();
    if (status == kStatusDone) {
        return;
    }
    // After the DNS answer, the detector waits here while the socket opens; the first tick with a
    // ready link sends step 1.
    if (!m_link->getUdpLink()->isLinkReady()) {
        return;
    }
    if (status == kStatusIdle) {
        sendStep(1, now);
        return;
    }
    // Unsigned subtraction keeps elapsed right across a wrap of the tick counter.
    uint32_t elapsed = now - m_lastSendTick;
    if (elapsed < kResendMs) {
        return;
    }
    // From a first send at t, count 1 resends at t+100 and count 2 at t+200. Count 3, at t+300,
    // sends nothing. It then waits until 800 ms after the send at t+200, so count 4, at t+1000,
    // resets the count and times the step out.
    if (m_retryCount >= 3 && elapsed < kLastWaitMs) {
        return;
    }
    ++m_retryCount;
    if (m_retryCount <= 2) {
        sendStep(static_cast<uint8_t>(status), now);
    } else if (m_retryCount == 4) {
        m_retryCount = 0;
        onStepTimeout(now);
    }
    // Count 3 sends nothing: the last wait runs from the third send.
}

bool NatMgr::hasTimedWork() const {
    ZEL_CHECK_THREAD(m_threadChecker);
    return m_status.load() != kStatusDone && m_link->getUdpLink()->isLinkReady();
}

// A silent step 2 leads to step 3 with a fresh send time; a silent step 1 or 3 gives UDP_BLOCKED,
// and a silent step 4 gives PORT_RESTRICT.
void NatMgr::onStepTimeout(uint32_t now) {
    switch (m_status.load()) {
        case 1:
            setNatType(NAT_UDP_BLOCKED);
            break;
        case 2:
            sendStep(3, now);
            break;
        case 3:
            setNatType(NAT_UDP_BLOCKED);
            break;
        case 4:
            setNatType(NAT_PORT_RESTRICT);
            break;
        default:
            break;
    }
}

void NatMgr::onNatTypeRsp(const PtlCmdNatTypeRsp& rsp) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint32_t status = m_status.load();
    // Only a step that waits takes an answer: late and duplicate ones, and
    // any arriving before the first send or after the result, are dropped.
    if (status == kStatusIdle || status == kStatusDone || rsp.m_cmd != status) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[nat]", "ignore nat rsp, m_cmd: %u, status: %u",
                static_cast<unsigned>(rsp.m_cmd), status);
        return;
    }
    // Each answer taken starts the next step's retry count from zero.
    m_retryCount = 0;
    uint32_t now = clockNow();
    switch (status) {
        case 1:
            // The step 1 mapping is kept for the comparison in step 3 and checked against the WAN
            // address for the open flag.
            m_mappedIp = rsp.natIp;
            m_mappedPort = rsp.natPort;
            checkIsOpen(rsp.natIp);
            sendStep(2, now);
            break;
        case 2:
            setNatType(NAT_FULL_CONE);
            break;
        case 3:
            // Server 2 seeing the same ip and port as server 1 leads to step 4; any other mapping
            // ends as SYMMETRIC.
            if (rsp.natPort == m_mappedPort && rsp.natIp == m_mappedIp) {
                sendStep(4, now);
            } else {
                setNatType(NAT_SYMMETRIC);
            }
            break;
        case 4:
            setNatType(NAT_IP_RESTRICT);
            break;
        default:
            break;
    }
}

void NatMgr::checkIsOpen(uint32_t ip) {
    uint32_t wan = m_sources.wanHost ? m_sources.wanHost() : Utils::GetLocalWanHost();
    // Only an exact match sets the flag; nothing here clears it, only resetNatMgr does.
    if (wan == ip) {
        m_isOpen = true;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[nat]", "localWanIp: %s, natIp:%s, isOpen:%d",
            Utils::ipToString(wan).c_str(), Utils::ipToString(ip).c_str(),
            static_cast<int>(m_isOpen));
}

void NatMgr::setNatType(uint32_t type) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_status.store(kStatusDone);
    // The OPEN_ form is one below every type (a timed-out step 3 gives 0);
    // only 0 itself has none: it must not wrap.
    if (m_isOpen && type != NAT_UNKOWN) {
        // With the flag set, PORT_RESTRICT (5) is stored as OPEN_PORT_RESTRICT (4), and
        // UDP_BLOCKED (1) as 0.
        type -= 1;
    }
    m_detectedType.store(type);
    ZEL_LOG(0, TRANS_LOG_INFO, "[nat]", "NatTypeDetect: %u, %s", type, getNatTypeString(type));
    // Closing also marks server 1's address used; the next DNS answer's updateAddrs clears that
    // mark for a new run.
    m_link->closeChannel();
}

uint32_t NatMgr::getNatType() const {
    uint32_t outside = m_sources.outsideNatType ? m_sources.outsideNatType() : 0;
    bool useOutside = m_sources.useOutsideNatType ? m_sources.useOutsideNatType() : false;
    // A start-up type of 0 never wins, even when the setting is on; with nothing detected, the
    // start-up value is returned whatever the setting says.
    if (useOutside && outside != 0) {
        return outside;
    }
    uint32_t detected = m_detectedType.load();
    return detected != 0 ? detected : outside;
}

const char* NatMgr::getNatTypeString(uint32_t type) {
    return type < NAT_TYPE_COUNT ? kNatTypeNames[type] : "ERROR";
}

// The link's address list is kept; the next DNS answer adds server 1 again through updateAddrs.
void NatMgr::resetNatMgr() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_link->closeChannel();
    m_probePort = 0;
    m_detectedType.store(0);
    m_status.store(kStatusIdle);
    m_mappedIp = 0;
    m_mappedPort = 0;
    m_lastSendTick = 0;
    m_retryCount = 0;
    m_isOpen = false;
    m_waitingDns = false;
    m_serverAddrs.clear();
}

void NatMgr::SetLocalNatPort(uint16_t port) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The port is handed to the UDP link, which uses it when it next opens.
    m_link->getUdpLink()->doSetLocalPort(port);
}

}  // namespace zel_ru2d
