/*
 * Runs the tracker client's per-second work and its shutdown notice. Each one-second tick first
 * sends a heartbeat when the second count is a multiple of the configured period, then checks
 * whether the tracker has been silent past its window. Every request goes through sendMsg, which
 * hands it to sendOnShortLink with the link and the short-link helper. When a connection comes up,
 * onLinkReady drains the helper's queue and rebuilds its count of outstanding requests. A liveness
 * reopen closes and reopens the channel, restarts the silence clock, clears the login flag and
 * resets the helper. leave() bypasses the link and writes the encoded exit notice on a socket of
 * its own under one deadline.
 */
#include "core/node/tracker_mgr.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "base/log_file.h"
#include "base/md5.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/tracker_link.h"
#include "core/node/tracker_protocol_handler.h"
#include "core/server_config.h"
#include "core/short_link_send.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "protocol/easy_package.h"
#include "protocol/node/tracker_msgs.h"

namespace zel_ru2d {

namespace {

// Reads the heartbeat period in seconds from the server settings. It falls back to
// kDefaultPingIntervalSec only when no ConfigMgr exists, so a configured 0 reaches each caller
// unchanged and each caller decides what 0 means.
uint32_t trackerPingIntervalSetting() {
    ConfigMgr* config = ConfigMgr::instance();
    return config != nullptr ? config->getServerConfig()->getTrackerPingInterval()
                             : TrackerMgr::kDefaultPingIntervalSec;
}

// Milliseconds left until deadline, or -1 when it has passed.
int msLeft(uint32_t deadline) {
    // The unsigned subtraction wraps, so a deadline already passed yields a value of 2^31 or more,
    // which is reported as -1. Example: deadline 100 and now 150 give 0xFFFFFFCE, so -1. Deadline
    // 0x10 just after the tick wrap and now 0xFFFFFFF0 give 32 ms.
    uint32_t left = deadline - Utils::getTickCount();
    return left < 0x80000000u ? static_cast<int>(left) : -1;
}

// Writes the frame on a connection of its own to ip:port within the deadline.
bool writeFrameBounded(uint32_t ip, uint16_t port, const std::string& frame, uint32_t deadline) {
    // The socket is non-blocking, so neither connect nor send can stall past the deadline; poll
    // does all the waiting, with the time recomputed from msLeft.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = Utils::ipToInAddr(ip);
    addr.sin_port = htons(port);
    bool ok = false;
    // A non-blocking connect normally reports EINPROGRESS, and an immediate success also proceeds.
    // Any other error skips the loop, so the result stays false.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
        errno == EINPROGRESS) {
        size_t sent = 0;
        bool connected = false;
        while (true) {
            // The time left is recomputed on every pass, so the connect wait and all partial sends
            // share the one deadline rather than each getting a fresh one.
            int wait = msLeft(deadline);
            if (wait < 0) {
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            // A poll timeout (0) or a poll error ends the attempt with ok still false.
            if (poll(&p, 1, wait) <= 0) {
                break;
            }
            // Writability after a non-blocking connect only says the connect finished; SO_ERROR
            // says whether it succeeded. This is checked once, on the first writable wake.
            if (!connected) {
                int err = 0;
                socklen_t errLen = sizeof(err);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
                    break;
                }
                connected = true;
            }
            // MSG_NOSIGNAL turns a peer reset into an EPIPE error instead of a SIGPIPE. Sending
            // from offset `sent` resumes a partial write where it stopped.
            ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                // EAGAIN means the buffer is full, so the loop goes back to poll for room; EINTR
                // simply retries.
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                break;
            }
            sent += static_cast<size_t>(n);
            if (sent == frame.size()) {
                ok = true;
                break;
            }
        }
    }
    // The kernel still delivers what was written after the close; the
    // tracker does not answer the notice.
    close(fd);
    return ok;
}

}  // namespace

// Delegates with an empty Sources, so every heartbeat field taken from other managers falls back
// to its default.
TrackerMgr::TrackerMgr() : TrackerMgr(Sources()) {}

// The helper and the handler are built before the link because the link's constructor is given the
// handler's pointer. The header declares the members in this same order.
TrackerMgr::TrackerMgr(Sources sources)
    : m_sources(std::move(sources)),
      m_shortLinkHelper(new ShortLinkHelper()),
      m_handler(new TrackerProtocolHandler(this)),
      m_link(new TrackerLink(this, m_handler.get())) {}

// Resets explicitly in reverse order of construction: the link, which was given the handler's
// pointer, goes before the handler, and the helper goes last.
TrackerMgr::~TrackerMgr() {
    m_link.reset();
    m_handler.reset();
    m_shortLinkHelper.reset();
}

// Splits the peer id into eight bytes, least significant first, takes their MD5, and reads the
// first four digest bytes least significant first. The result depends only on the peer id, not on
// host byte order.
uint32_t TrackerMgr::seqFromPeerId(uint64_t peerId) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(peerId >> (8 * i));
    }
    unsigned char digest[16];
    md5bin(bytes, sizeof(bytes), digest);
    return static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
           static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
}

void TrackerMgr::init() {
    SdkInfo* info = SdkInfo::instance();
    // Without SdkInfo the sequence is derived from peer id 0.
    m_seq = seqFromPeerId(info != nullptr ? info->getPeerid() : 0);
}

void TrackerMgr::onTimeout(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The heartbeat goes before the liveness check, so a reopen in the same second does not hold
    // back that second's heartbeat.
    sendPingReq(seconds, nowMs);
    checkTracker(seconds, nowMs);
}

void TrackerMgr::sendMsg(BaseMsg& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    sendOnShortLink(msg, *m_link, *m_shortLinkHelper, "[tracker]");
}

void TrackerMgr::sendLoginReq() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // At most one login goes out per session. Only checkTracker's reopen clears the flag again.
    if (m_loginSent) {
        return;
    }
    SdkInfo* info = SdkInfo::instance();
    if (info == nullptr) {
        return;
    }
    // The flag is set only once SdkInfo exists, so a call made without SdkInfo leaves a later call
    // free to send the login.
    m_loginSent = true;
    TrackerLoginReq req;
    req.seq = m_seq;
    req.session = info->getSession();
    req.devType = info->getDevType();
    req.netType = info->getNetType();
    req.enable_p2p = 1;
    req.isp = info->getIsp();
    req.province = info->getProvince();
    req.uuid = info->getUuid();
    req.flag = 1;
    sendMsg(req);
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]",
            "send TrackerLoginReq, seq: %u devType: %u, netType: %u, enable_p2p: %u, isp: %u, "
            "m_province: %u, uuid: %s, appId: %u, peerId: %llu, flag: %u",
            m_seq, static_cast<unsigned>(req.devType), static_cast<unsigned>(req.netType),
            static_cast<unsigned>(req.enable_p2p), static_cast<unsigned>(req.isp),
            static_cast<unsigned>(req.province), req.uuid.c_str(), req.session.appId,
            static_cast<unsigned long long>(req.session.peerId), static_cast<unsigned>(req.flag));
}

// Without SdkInfo, session, devType and netType keep whatever values the caller's req already
// holds.
void TrackerMgr::fillHeartBeat(PeerHeartBeatReq& req, uint32_t nowMs) {
    SdkInfo* info = SdkInfo::instance();
    req.seq = m_seq;
    if (info != nullptr) {
        req.session = info->getSession();
        req.devType = info->getDevType();
        req.netType = info->getNetType();
    }
    req.enable_p2p = 1;
    req.timestamp = nowMs;
    if (m_sources.myAddrs) {
        NodeAddrs addrs = m_sources.myAddrs();
        req.localIp = addrs.localIp;
        req.localPort = addrs.localPort;
        req.natIp = addrs.natIp;
        req.natPort = addrs.natPort;
    }
    uint32_t upnpResult = m_sources.upnpResult ? m_sources.upnpResult() : 0;
    uint32_t natType = 0;
    // Only a UPnP result of exactly 1 switches the announced NAT type to the UPnP detector's. Any
    // other value, including 0 from an unset source, uses the main detector's type. Example:
    // natType 5 with upnpResult 0 announces 5; with upnpResult 1 and upnpNatType 8 it announces 8.
    if (upnpResult == 1) {
        natType = m_sources.upnpNatType ? m_sources.upnpNatType() : 0;
    } else {
        natType = m_sources.natType ? m_sources.natType() : 0;
    }
    // Truncated to the message's 8-bit field.
    req.natType = static_cast<uint8_t>(natType);
    req.stunIp = m_sources.stunIp ? m_sources.stunIp() : 0;
    req.stunPort = m_sources.stunPort ? m_sources.stunPort() : 0;
    // The usable count comes from the source first, then from the settings' initial budget, and is
    // 0 without either. The same count fills both the WAN and the LAN field, truncated to 16 bits.
    uint32_t usable = 0;
    if (m_sources.usableSubstreamNum) {
        usable = m_sources.usableSubstreamNum();
    } else if (ConfigMgr* config = ConfigMgr::instance()) {
        usable = config->getServerConfig()->getUpLinkDefaultSupportSubStreamNum();
    }
    req.wanUploadUsableSubstreamNum = static_cast<uint16_t>(usable);
    req.lanUploadUsableSubstreamNum = static_cast<uint16_t>(usable);
    req.overload = (m_sources.sysOverload && m_sources.sysOverload()) ? 1 : 0;
}

int TrackerMgr::sendPingReq(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint32_t interval = trackerPingIntervalSetting();
    // A period of 0 becomes 5 here. Example: with period 3, seconds 3, 6, 9… send a heartbeat;
    // every other second returns 0 without touching the link.
    if (interval == 0) {
        interval = kDefaultPingIntervalSec;
    }
    if (seconds % interval != 0) {
        return 0;
    }
    PeerHeartBeatReq req;
    fillHeartBeat(req, nowMs);
    sendMsg(req);
    ZEL_LOG(
        0, TRANS_LOG_DEBUG, "[tracker]",
        "send PeerHeartBeatReq, seq:%u peerid:%llu, local:%s:%u, nat:%s:%u, stun:%s:%u, "
        "nat_type:%u, wanUploadUsableSubstreamNum:%u, lanUploadUsableSubstreamNum:%u, "
        "dev_type %u, net_type %u, enable_p2p %u, overload %u timestamp %lu",
        m_seq, static_cast<unsigned long long>(req.session.peerId),
        Utils::ipToString(req.localIp).c_str(), static_cast<unsigned>(req.localPort),
        Utils::ipToString(req.natIp).c_str(), static_cast<unsigned>(req.natPort),
        Utils::ipToString(req.stunIp).c_str(), static_cast<unsigned>(req.stunPort),
        static_cast<unsigned>(req.natType), static_cast<unsigned>(req.wanUploadUsableSubstreamNum),
        static_cast<unsigned>(req.lanUploadUsableSubstreamNum), static_cast<unsigned>(req.devType),
        static_cast<unsigned>(req.netType), static_cast<unsigned>(req.enable_p2p),
        static_cast<unsigned>(req.overload), static_cast<unsigned long>(req.timestamp));
    return 1;
}

void TrackerMgr::checkTracker(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The check runs only on multiples of kCheckEverySeconds; other seconds return at once.
    if (seconds % kCheckEverySeconds != 0) {
        return;
    }
    // The first check only starts the clock, so a manager that has never heard from the tracker
    // gets a full window from this point.
    if (m_lastRecvTick == 0) {
        m_lastRecvTick = nowMs;
        return;
    }
    // Unlike the heartbeat, the window takes a period of 0 as it is.
    uint32_t window = ServerConfig::secondsAsMs(ServerConfig::KEY_TRACKER_PING_INTERVAL,
                                                trackerPingIntervalSetting(), kLivenessMarginMs);
    // The window is the period in milliseconds plus kLivenessMarginMs: 20000 for period 5 and
    // 15000 for period 0. secondsAsMs bounds very large periods, as the push test checks.
    uint32_t deadline = m_lastRecvTick + window;
    // The check is wrap-safe: a difference below 2^31-1 means the deadline still lies ahead, and
    // equality falls through, so the reopen happens exactly at the deadline. Example: last tick
    // 0xFFFFF000 and window 20000 wrap the deadline to 0x3E20. At now = last tick + 15000 the
    // difference is 5000, so it keeps waiting; at + 20000 it reopens.
    if (deadline != nowMs && deadline - nowMs < 0x7FFFFFFFu) {
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[tracker]", "onTimeout reopen, lastStamp %u interval %u now %u",
            m_lastRecvTick, window, nowMs);
    // The reopen restarts the clock at now, so the next window counts from here, clears the login
    // flag so sendLoginReq may send again, and resets the helper so no queued request or
    // outstanding count carries over.
    m_link->closeChannel(true);
    m_link->openChannel();
    onTrackerRecv(nowMs);
    m_loginSent = false;
    m_shortLinkHelper->reset();
}

void TrackerMgr::onLinkReady() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A new connection: requests sent on an earlier one can no longer be
    // answered there, so only the queued ones are outstanding. Otherwise a
    // reconnect after a rejected frame would keep the count of the old
    // connection and the new one would never close.
    TcpLink* tcp = m_link->getTcpLink();
    // takeQueuedAndReset empties the queue and zeroes the count. Each queued frame is then counted
    // with onIncrease as it is sent, so the count covers exactly this connection's requests.
    for (auto& q : takeQueuedAndReset(*m_shortLinkHelper)) {
        m_shortLinkHelper->onIncrease();
        tcp->send(q.data(), static_cast<uint32_t>(q.size()));
    }
}

// Runs without the thread check because it is called on the main thread after the protocol thread
// has stopped.
bool TrackerMgr::leave(uint32_t boundMs) {
    SdkInfo* info = SdkInfo::instance();
    PeerExitReq req;
    req.seq = m_seq;
    if (info != nullptr) {
        req.session = info->getSession();
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]", "send PeerExitReq seq: %u , peerid:%llu", m_seq,
            static_cast<unsigned long long>(req.session.peerId));
    // When the notice cannot be encoded, nothing is sent and the result is false.
    if (!encodeWhole(req, "[tracker]")) {
        return false;
    }
    // The protocol thread has stopped: a queued notice would never leave.
    // Write it on a connection of its own, to the tracker in use (its last
    // port first), within the bound.
    NetAddr addr = m_link->getCurAddr();
    // An ip of 0 means no tracker is in use, for example when no list was ever taken.
    if (addr.ip == 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[tracker]", "no tracker addr, PeerExitReq not sent");
        return false;
    }
    std::vector<uint16_t> ports;
    // When the TCP link last connected to this same ip, its port is tried first, then the list's
    // ports in order without that port. Example: last port 8001 and tcpPorts {8000, 8001} give the
    // order 8001, 8000.
    uint16_t last = m_link->getTcpLink()->getServerPort();
    if (last != 0 && m_link->getTcpLink()->getServerIp() == addr.ip) {
        ports.push_back(last);
    }
    for (uint16_t p : addr.tcpPorts) {
        if (p != last) {
            ports.push_back(p);
        }
    }
    std::string frame(reinterpret_cast<const char*>(req.frame()),
                      static_cast<size_t>(req.frameLength()));
    // One deadline covers every port, so a port that hangs uses up the time left for the others.
    uint32_t deadline = Utils::getTickCount() + boundMs;
    for (uint16_t port : ports) {
        // Stops before opening another connection once the bound is spent.
        if (msLeft(deadline) < 0) {
            break;
        }
        // The first port that takes every byte ends the search. True means the bytes were written;
        // no answer is awaited.
        if (writeFrameBounded(addr.ip, port, frame, deadline)) {
            return true;
        }
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[tracker]", "PeerExitReq not delivered, addr: %s",
            Utils::ipToString(addr.ip).c_str());
    return false;
}

}  // namespace zel_ru2d
