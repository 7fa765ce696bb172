/*
 * Keeps the node's peer tables and drives punching, pinging and expiry over them. A peer announced
 * by the server enters the punching table through addPunchingPeer, and checkPeerPunch sends it
 * punch requests. A punch request or a permitting response from that peer moves it to the punched
 * table through addPunchedPeer, which makes room by dropping an unproven peer and then by asking
 * the assessor to force a kick. Punched peers are pinged and their answers feed rate control and
 * the assessor. onTimeout drops silent peers, expires failures and runs the assessor's sweep.
 * Changes happen on the thread m_threadChecker checks, with writes to m_punchedPeers under
 * m_punchedLock as writer; other threads only look up punched peers under the reader lock.
 */
#include "upload/node_mgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log_file.h"
#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "core/server_config.h"
#include "net/link_base.h"
#include "net/net_services.h"
#include "protocol/node/peer_msgs.h"
#include "protocol/node/stun_msgs.h"
#include "upload/upload_services.h"
#include "upload/upnp/upnp_port_map_operator.h"

namespace zel_ru2d {

namespace {

std::string ipText(uint32_t ip) {
    return Utils::ipToString(ip);
}

// The local address stored when a STUN answer brings none.
const char* const kFallbackLocalIp = "192.168.1.2";
const uint16_t kFallbackLocalPort = 4979;

// The mask of this host's interface whose address is ip. The list holds the
// socket API's form; the table holds addresses by their octets (the two
// differ on a big-endian router).
bool hostInterfaceMask(uint32_t ip, uint32_t& mask) {
    // Converts the socket form to the table's octet form, so the address and the mask are both
    // compared and stored as the table holds them.
    auto octets = [](uint32_t socketForm) {
        in_addr a;
        a.s_addr = socketForm;
        return Utils::ipFromInAddr(a);
    };
    // The subnet list is read anew on each call and the first interface with the address wins;
    // isInOwnNetwork caches the result.
    for (const auto& net : UpnpPortMapOperator::readConnectedSubnets()) {
        if (octets(net.addr) == ip) {
            mask = octets(net.mask);
            return true;
        }
    }
    return false;
}

}  // namespace

uint16_t IUploadRateControl::getUsableSubstreamNum() {
    // Taken straight from the server config and truncated to 16 bits.
    return static_cast<uint16_t>(
        upload::serverKey(ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM));
}

// The mask lookup is held as a callable, and isInOwnNetwork reaches the interfaces only through
// it.
NodeMgr::NodeMgr() : m_interfaceMask(hostInterfaceMask) {}

NodeMgr::~NodeMgr() {
    // Cleared under the writer lock, as with every other change to the punched table.
    WriterLock guard(m_punchedLock);
    m_punchedPeers.clear();
}

uint32_t NodeMgr::now() const {
    // All ticks from here on are compared by unsigned subtraction, so intervals stay right across
    // the tick wrap.
    return m_clock ? m_clock() : Utils::getTickCount();
}

bool NodeMgr::isSysOverload() const {
    // Without an overload callback the system never counts as overloaded.
    return m_isSysOverload && m_isSysOverload();
}

bool NodeMgr::isInOwnNetwork(uint32_t ip) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const uint32_t mine = m_myNodeInfo.localIp;
    // Without a local address, nothing is inside the node's network.
    if (mine == 0) {
        return false;
    }
    const uint32_t t = now();
    OwnNetwork& own = m_ownNetwork;
    // The mask is looked up again when the local address changes or after kOwnNetworkRereadMs, so
    // an interface change is noticed without a lookup on every call.
    if (!own.read || own.forIp != mine || t - own.readTick >= kOwnNetworkRereadMs) {
        own.read = true;
        own.forIp = mine;
        own.readTick = t;
        // Zeroed first so a failed lookup keeps no mask from the last address; found is then false
        // and every address counts as outside.
        own.mask = 0;
        own.found = m_interfaceMask(mine, own.mask);
    }
    // Same network when both addresses agree under the interface mask.
    return own.found && (ip & own.mask) == (mine & own.mask);
}

uint32_t NodeMgr::maxPunchedPeers() const {
    uint32_t limit = upload::serverKey(ServerConfig::KEY_MAX_SERVICE_PEER_NUM);
    // A configured 0 becomes 1, so the punched and punching limits are never zero and the
    // side-table bounds scale from at least one.
    return limit == 0 ? 1 : limit;
}

void NodeMgr::countStat(uint32_t id, uint64_t amount) {
    // Without a counters service the stat is dropped.
    if (IStatsCounters* counters = NetServices::counters()) {
        counters->peerStatsInc(id, amount);
    }
}

void NodeMgr::setStat(uint32_t id, uint64_t value) {
    if (IStatsCounters* counters = NetServices::counters()) {
        counters->peerStatsSet(id, value);
    }
}

const PeerNodeInfo* NodeMgr::findPunching(uint64_t peerId) const {
    auto it = m_punchingPeers.find(peerId);
    return it != m_punchingPeers.end() ? &it->second : nullptr;
}

const PeerNodeInfo* NodeMgr::findPunched(uint64_t peerId) const {
    auto it = ownPunched().find(peerId);
    return it != ownPunched().end() ? &it->second : nullptr;
}

bool NodeMgr::getFirstCallTick(uint64_t peerId, uint32_t& tick) const {
    auto it = m_firstCallTicks.find(peerId);
    if (it == m_firstCallTicks.end()) {
        return false;
    }
    tick = it->second;
    return true;
}

// ---------------------------------------------------------------- timers

void NodeMgr::onTaskTimer(uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Each pass runs on the first tick more than its span after the last one. With a span of 100
    // and a last pass at 1000, it runs at 1101, not 1100.
    if (nowMs - m_lastPunchPassTick > kPunchPassMs) {
        checkPeerPunch(nowMs);
        m_lastPunchPassTick = nowMs;
    }
    if (nowMs - m_lastPingPassTick > kPingPassMs) {
        checkSendPingReq(nowMs);
        m_lastPingPassTick = nowMs;
    }
}

uint32_t NodeMgr::msToTimedWork(uint32_t nowMs) const {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A pass runs on the first tick more than `span` after the last one.
    auto passIn = [nowMs](uint32_t last, uint32_t span) {
        uint32_t elapsed = nowMs - last;
        // With last = 1000, span = 100 and now = 1050, elapsed is 50 and the wait is 51, landing
        // on 1101 where onTaskTimer's strict test first passes; an overdue pass gives 0.
        return elapsed > span ? 0u : span + 1 - elapsed;
    };
    uint32_t next = kNoTimedWork;
    // Punch passes matter only while someone is being punched, and ping passes only while someone
    // is punched; with neither, kNoTimedWork is returned.
    if (!m_punchingPeers.empty()) {
        next = std::min(next, passIn(m_lastPunchPassTick, kPunchPassMs));
    }
    if (!ownPunched().empty()) {
        next = std::min(next, passIn(m_lastPingPassTick, kPingPassMs));
    }
    return next;
}

void NodeMgr::onTimeout(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    print(seconds);
    // Silent peers leave the assessor here, before its sweep below, so the sweep never kicks them.
    checkPeerTimeout(nowMs);
    checkClearPunchFailedPeerNode(nowMs);
    assessor()->onTimeout(seconds, nowMs);
}

// ---------------------------------------------------------------- punching

void NodeMgr::onSomeoneCallYou(const PtlCmdSomeOneCallYou& msg) {
    PeerNodeInfo info;
    info.peerId = msg.peerId;
    info.natIp = msg.natIp;
    info.natPort = msg.natPort;
    info.localIp = msg.localIp;
    info.localPort = msg.localPort;
    addPunchingPeer(info);
}

void NodeMgr::noteFirstCall(uint64_t peerId, uint32_t nowMs) {
    auto it = m_firstCallTicks.find(peerId);
    if (it != m_firstCallTicks.end()) {
        // A fresh tick is kept as it is, so repeated announcements do not restart the punch-time
        // measurement; a tick at least kFirstCallStaleMs old starts it over.
        if (nowMs - it->second >= kFirstCallStaleMs) {
            it->second = nowMs;
        }
        return;
    }
    size_t bound = static_cast<size_t>(maxPunchedPeers()) * kSideTableFactor;
    // The table is bounded at kSideTableFactor times the punched limit.
    if (m_firstCallTicks.size() >= bound) {
        // Stale entries measure nothing any more; without room the punch
        // time of this peer simply goes unmeasured.
        for (auto s = m_firstCallTicks.begin(); s != m_firstCallTicks.end();) {
            s = nowMs - s->second >= kFirstCallStaleMs ? m_firstCallTicks.erase(s) : std::next(s);
        }
        if (m_firstCallTicks.size() >= bound) {
            return;
        }
    }
    m_firstCallTicks[peerId] = nowMs;
}

void NodeMgr::noteFailure(uint64_t peerId, uint32_t nowMs) {
    size_t bound = static_cast<size_t>(maxPunchedPeers()) * kSideTableFactor;
    // An id already present is only refreshed and needs no room.
    if (m_punchFailedPeers.count(peerId) == 0 && m_punchFailedPeers.size() >= bound) {
        // Room for the new failure: the oldest one goes.
        auto oldest = m_punchFailedPeers.begin();
        for (auto it = m_punchFailedPeers.begin(); it != m_punchFailedPeers.end(); ++it) {
            // Ages, not raw ticks, are compared, so the order holds across the tick wrap.
            if (nowMs - it->second > nowMs - oldest->second) {
                oldest = it;
            }
        }
        m_punchFailedPeers.erase(oldest);
    }
    m_punchFailedPeers[peerId] = nowMs;
}

void NodeMgr::addPunchingPeer(const PeerNodeInfo& info) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Already punched or recently failed ids are not punched again; a failed id returns only after
    // checkClearPunchFailedPeerNode expires it.
    if (ownPunched().count(info.peerId) != 0 || m_punchFailedPeers.count(info.peerId) != 0) {
        return;
    }
    if (upload::serverKey(ServerConfig::KEY_SYS_BAD_DEVICE_PUNCH_SWITCH) != 0 && isSysOverload()) {
        countStat(PS_PUNCH_REJECT_CNT);
        return;
    }
    auto it = m_punchingPeers.find(info.peerId);
    // A full table still takes address updates for the ids it holds; only new ids are dropped.
    if (it == m_punchingPeers.end() && m_punchingPeers.size() >= maxPunchedPeers()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]", "punching table full (%u), drop peer %llu",
                static_cast<unsigned>(m_punchingPeers.size()),
                static_cast<unsigned long long>(info.peerId));
        return;
    }
    uint32_t t = now();
    // Reached for both new and known ids; noteFirstCall keeps a start tick that is still fresh.
    noteFirstCall(info.peerId, t);
    if (it != m_punchingPeers.end()) {
        it->second.natIp = info.natIp;
        it->second.natPort = info.natPort;
        it->second.localIp = info.localIp;
        it->second.localPort = info.localPort;
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]",
                "update peer info, peerid: %llu, local: %s:%u, nat: %s:%u",
                static_cast<unsigned long long>(info.peerId), ipText(info.localIp).c_str(),
                static_cast<unsigned>(info.localPort), ipText(info.natIp).c_str(),
                static_cast<unsigned>(info.natPort));
        return;
    }
    m_punchingPeers.emplace(info.peerId, info);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]",
            "add peer info, peerid: %llu, local: %s:%u, nat: %s:%u",
            static_cast<unsigned long long>(info.peerId), ipText(info.localIp).c_str(),
            static_cast<unsigned>(info.localPort), ipText(info.natIp).c_str(),
            static_cast<unsigned>(info.natPort));
}

void NodeMgr::checkPeerPunch(uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint32_t sent = 0;
    // Sends are capped at kMaxPunchPerPass per pass. Once the cap is hit the walk stops, and the
    // entries after it, failures included, wait for a later pass.
    for (auto it = m_punchingPeers.begin();
         it != m_punchingPeers.end() && sent < kMaxPunchPerPass;) {
        PeerNodeInfo& peer = it->second;
        if (peer.punchTimes < kMaxPunchTimes) {
            // A peer is sent a punch only after more than kPunchRetryMs since its last one; a peer
            // under the retry limit stays in the table even when nothing is sent to it.
            if (nowMs - peer.lastPunchTick > kPunchRetryMs) {
                sendPunchReq(peer);
                peer.punchTimes += 1;
                peer.lastPunchTick = nowMs;
                ++sent;
            }
            ++it;
            continue;
        }
        // A peer that has reached kMaxPunchTimes sends fails on the next pass that reaches it. It
        // moves to the failed table, so addPunchingPeer ignores it.
        countStat(PS_PUNCH_FAIL_CNT);
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "punch failed, peerid: %llu",
                static_cast<unsigned long long>(peer.peerId));
        noteFailure(peer.peerId, nowMs);
        it = m_punchingPeers.erase(it);
    }
}

void NodeMgr::sendPunchReq(PeerNodeInfo& peer) {
    PtlPunchNodeReq req;
    req.peerId = upload::myPeerId();
    req.localIp = m_myNodeInfo.localIp;
    req.localPort = m_myNodeInfo.localPort;
    req.natIp = m_myNodeInfo.natIp;
    req.natPort = m_myNodeInfo.natPort;
    req.dstPeerId = peer.peerId;
    // true sends to the announced NAT address.
    sendMsg(req, peer, true);
    // The local address too, when the peer announced one of its own.
    if (peer.localIp != 0 && peer.localIp != peer.natIp) {
        sendMsg(req, peer, false);
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "send PtlPunchNodeReq to %llu, punchTimes: %u",
            static_cast<unsigned long long>(peer.peerId), peer.punchTimes);
}

void NodeMgr::replyPunchRsp(uint64_t peerId, uint8_t permit, uint32_t ip, uint16_t port) {
    PtlPunchNodeRsp rsp;
    rsp.peerId = upload::myPeerId();
    rsp.dstPeerId = peerId;
    rsp.isPermit = permit;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "reply PtlPunchNodeRsp, peerid: %llu, isPremit: %u",
            static_cast<unsigned long long>(peerId), static_cast<unsigned>(permit));
    // Sent to the request's source address with no record, so no per-peer send count is kept for
    // it.
    sendMsg(nullptr, ip, port, rsp);
}

bool NodeMgr::isLanSwitch(const PeerNodeInfo& record,
                          const PtlPunchNodeReq& req,
                          uint32_t srcIp,
                          uint16_t srcPort) {
    // Only the very address the peer named, naming itself again, and only
    // inside the node's network: a victim's address named at the first punch
    // and a punch forged from there must not point the node at the victim
    // while the sender drives it from its public address.
    return !record.localBound && srcIp != 0 && srcIp == record.localIp &&
           srcPort == record.localPort && srcIp == req.localIp && isInOwnNetwork(srcIp);
}

int NodeMgr::onPeerPunchReq(const PtlPunchNodeReq& req, ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint32_t srcIp = link->getRemoteIp();
    uint16_t srcPort = link->getRemotePort();
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "recv PtlPunchNodeReq from %llu",
            static_cast<unsigned long long>(req.peerId));
    auto punched = ownPunched().find(req.peerId);
    if (punched != ownPunched().end()) {
        PeerNodeInfo& record = punched->second;
        // A punched id is bound: only its own address, or the LAN switch that isLanSwitch allows,
        // may punch it again. A refusal returns 0 without a reply.
        if (!record.isAddrOf(srcIp, srcPort) && !isLanSwitch(record, req, srcIp, srcPort)) {
            // The id is bound to the address it was punched with.
            uint32_t held = 0;
            // pass throttles the refusal line and gives held, the count of refusals since the last
            // line.
            if (m_refusedPunchReq.pass(now(), held)) {
                ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]",
                        "refuse PtlPunchNodeReq of punched peer %llu from %s:%u, bound to%s, "
                        "%u more since the last line",
                        static_cast<unsigned long long>(req.peerId), ipText(srcIp).c_str(),
                        static_cast<unsigned>(srcPort), record.toStr().c_str(), held);
            }
            return 0;
        }
        // A request from the peer's claimed local address switches it to LAN, and a WAN record is
        // rebound to whatever source the request came from. The record is changed under the writer
        // lock because other threads read it.
        if (srcIp == req.localIp || record.isWan != 0) {
            WriterLock guard(m_punchedLock);
            if (srcIp == req.localIp) {
                record.isWan = 0;
            }
            record.updateAddr(srcIp, srcPort);
        }
        // Otherwise a peer in the node's network punched through its router:
        // its local address stays where its own messages come from.
        replyPunchRsp(req.peerId, 1, srcIp, srcPort);
        return 1;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "punch success, peerid: %llu",
            static_cast<unsigned long long>(req.peerId));
    uint8_t permit = 0;
    // Under the overload switch permit stays 0 and the peer is told no, but its punching entry is
    // still dropped below.
    if (upload::serverKey(ServerConfig::KEY_SYS_BAD_DEVICE_PUNCH_SWITCH) != 0 && isSysOverload()) {
        countStat(PS_PUNCH_REJECT_CNT);
    } else {
        // Starts the punch-time measurement here for a peer the server never announced.
        noteFirstCall(req.peerId, now());
        PeerNodeInfo record;
        record.peerId = req.peerId;
        record.natIp = srcIp;
        record.natPort = srcPort;
        record.localIp = req.localIp;
        record.localPort = req.localPort;
        record.isWan = srcIp != req.localIp ? 1 : 0;
        // Only the source was seen: a local address on another host is the
        // sender's claim, unless the STUN server announced the same one.
        const PeerNodeInfo* announced = findPunching(req.peerId);
        record.localBound = record.isWan == 0 || (announced != nullptr && announced->localIp != 0 &&
                                                  announced->localIp == req.localIp &&
                                                  announced->localPort == req.localPort);
        // addPunchedPeer fails when no room can be made, and the peer is then refused with permit
        // 0.
        permit = addPunchedPeer(record) ? 1 : 0;
    }
    m_punchingPeers.erase(req.peerId);
    replyPunchRsp(req.peerId, permit, srcIp, srcPort);
    return 1;
}

int NodeMgr::onPeerPunchRsp(const PtlPunchNodeRsp& rsp, ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint32_t srcIp = link->getRemoteIp();
    uint16_t srcPort = link->getRemotePort();
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "recv PtlPunchNodeRsp from %llu, isPermit: %u",
            static_cast<unsigned long long>(rsp.peerId), static_cast<unsigned>(rsp.isPermit));
    // A response for an id that is already punched changes nothing.
    if (ownPunched().count(rsp.peerId) != 0) {
        return 1;
    }
    auto it = m_punchingPeers.find(rsp.peerId);
    if (it == m_punchingPeers.end()) {
        // A refusal for an id that is no longer punching is still counted.
        if (rsp.isPermit == 0) {
            countStat(PS_PUNCH_REJECT_CNT);
        }
        return 1;
    }
    PeerNodeInfo& peer = it->second;
    // Only the host the node punched can answer for the id.
    if (srcIp != peer.natIp && srcIp != peer.localIp) {
        uint32_t held = 0;
        if (m_refusedPunchRsp.pass(now(), held)) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]",
                    "refuse PtlPunchNodeRsp of peer %llu from %s:%u, punched towards%s, "
                    "%u more since the last line",
                    static_cast<unsigned long long>(rsp.peerId), ipText(srcIp).c_str(),
                    static_cast<unsigned>(srcPort), peer.toStr().c_str(), held);
        }
        return 0;
    }
    if (rsp.isPermit != 0) {
        // LAN when the answer came from the peer's own local address.
        peer.isWan = srcIp != peer.localIp ? 1 : 0;
        peer.updateAddr(srcIp, srcPort);
        // A copy, and the entry dropped by its id after: making room may kick
        // this very peer, which drops its punching entry.
        PeerNodeInfo record = peer;
        // The result is not checked: if no room could be made the peer is not added, and its
        // punching entry goes either way.
        addPunchedPeer(record);
    } else {
        countStat(PS_PUNCH_REJECT_CNT);
    }
    m_punchingPeers.erase(rsp.peerId);
    return 1;
}

bool NodeMgr::addPunchedPeer(PeerNodeInfo& record) {
    // An id already present counts as added, and its record is left untouched.
    if (ownPunched().count(record.peerId) != 0) {
        return true;
    }
    uint32_t t = now();
    if (ownPunched().size() >= maxPunchedPeers()) {
        // Room comes from ids that never proved to be peers first: a crowd
        // of them must not push out, nor lock out, a peer being served.
        auto oldest = ownPunched().end();
        for (auto it = ownPunched().begin(); it != ownPunched().end(); ++it) {
            // Picks the unproven peer that has been silent longest, by the age t - lastRecvTick,
            // which stays right across the wrap.
            if (!it->second.proven &&
                (oldest == ownPunched().end() ||
                 t - it->second.lastRecvTick > t - oldest->second.lastRecvTick)) {
                oldest = it;
            }
        }
        if (oldest != ownPunched().end()) {
            const uint64_t dropped = oldest->first;
            ZEL_LOG(0, TRANS_LOG_INFO, "[p2pNode]",
                    "punched table full, drop unproven peer %llu for peer %llu",
                    static_cast<unsigned long long>(dropped),
                    static_cast<unsigned long long>(record.peerId));
            // Dropped without a leave notice: the assessor forgets it, the entry goes under the
            // writer lock, and its start tick is cleared.
            assessor()->onPeerLeave(dropped);
            {
                WriterLock guard(m_punchedLock);
                m_punchedPeers.erase(oldest);
            }
            m_firstCallTicks.erase(dropped);
        }
    }
    if (ownPunched().size() >= maxPunchedPeers()) {
        // Any kick runs its handler inside this call on this thread, so the size is checked again
        // right after.
        assessor()->forceKickBadestPeers(t);
        countStat(PS_PUNCH_FORCE_KICK_CNT);
        if (ownPunched().size() >= maxPunchedPeers()) {
            // Nobody could be kicked: the limit holds.
            uint32_t held = 0;
            if (m_refusedTableFull.pass(t, held)) {
                ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]",
                        "punched table full (%u), refuse peer %llu at%s, %u more since the last "
                        "line",
                        static_cast<unsigned>(ownPunched().size()),
                        static_cast<unsigned long long>(record.peerId), record.toStr().c_str(),
                        held);
            }
            return false;
        }
    }
    countStat(PS_PUNCH_SUC_CNT);
    m_hasPunched = true;
    // Both ticks start now, so the new peer is neither pinged at once nor counted as silent.
    record.lastPingTick = t;
    record.lastRecvTick = t;
    {
        WriterLock guard(m_punchedLock);
        m_punchedPeers.emplace(record.peerId, record);
    }
    auto first = m_firstCallTicks.find(record.peerId);
    if (first == m_firstCallTicks.end()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]", "stat punch Time error:no start time peerid %llu",
                static_cast<unsigned long long>(record.peerId));
    } else {
        uint32_t start = first->second;
        uint32_t elapsed = t - start;
        // An elapsed time of at least 2^31 means the start lies after t on the wrapping tick; a
        // start 5 ms after t gives 2^32 - 5.
        if (elapsed >= 0x80000000u) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]",
                    "stat punch Time error:now < start time peerid %llu",
                    static_cast<unsigned long long>(record.peerId));
        } else if (elapsed >= kFirstCallStaleMs) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]", "stat punch Time error:time > 10s peerid %llu",
                    static_cast<unsigned long long>(record.peerId));
        } else {
            // A punch timed at 0 ms is recorded as 1.
            countStat(PS_PUNCH_TIME, elapsed == 0 ? 1 : elapsed);
            countStat(PS_PUNCH_TIME_CNT);
        }
        // The start tick goes whether or not the time was recorded.
        m_firstCallTicks.erase(first);
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]",
            "add peer info, peerid: %llu, local: %s:%u, nat: %s:%u, isUseWan: %u",
            static_cast<unsigned long long>(record.peerId), ipText(record.localIp).c_str(),
            static_cast<unsigned>(record.localPort), ipText(record.natIp).c_str(),
            static_cast<unsigned>(record.natPort), static_cast<unsigned>(record.isWan));
    return true;
}

// ---------------------------------------------------------------- pings

void NodeMgr::checkSendPingReq(uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    for (auto& entry : ownPunched()) {
        PeerNodeInfo& peer = entry.second;
        // Each punched peer is pinged once more than kPingIntervalMs has passed since its last
        // ping or since it was added.
        if (nowMs - peer.lastPingTick > kPingIntervalMs) {
            sendPingReq(peer);
            peer.lastPingTick = nowMs;
        }
    }
}

void NodeMgr::sendPingReq(PeerNodeInfo& peer) {
    PeerPingReq req;
    req.peerId = upload::myPeerId();
    req.sendTime = now();
    // The total includes this ping and tells the peer how many packets the node has sent;
    // calcLinkLossRate handles the same kind of total coming from the peer.
    req.sentTotal = peer.sentCount.load() + 1;
    req.wanUploadUsableSubstreamNum = rateControl()->getUsableSubstreamNum();
    // LAN substreams are always reported as 0.
    req.lanUploadUsableSubstreamNum = 0;
    // WAN peers get the ping at their NAT address, LAN peers at their local one.
    sendMsg(req, peer, peer.isWan != 0);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]",
            "send PeerPingReq to %llu, wanUploadUsableSubstreamNum: %u, "
            "lanUploadUsableSubstreamNum: %u",
            static_cast<unsigned long long>(peer.peerId),
            static_cast<unsigned>(req.wanUploadUsableSubstreamNum),
            static_cast<unsigned>(req.lanUploadUsableSubstreamNum));
}

void NodeMgr::onRecvFromPeer(uint64_t peerId, uint16_t cmd) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = ownPunched().find(peerId);
    if (it != ownPunched().end()) {
        it->second.onRecvFromPeer(cmd, now());
    }
}

void NodeMgr::onPeerAskedForRange(uint64_t peerId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = ownPunched().find(peerId);
    if (it != ownPunched().end()) {
        // A marked peer is never chosen when addPunchedPeer drops an unproven peer to make room.
        it->second.proven = true;
    }
}

void NodeMgr::calcLinkLossRate(PeerNodeInfo& record,
                               uint32_t v,
                               uint32_t& sent,
                               uint32_t& received) {
    sent = 0;
    received = 0;
    // sent is how many more packets the peer says it sent since its last ping, and received is how
    // many arrived here since then. For example, totals of 100 then 150 with 45 received give 50
    // and 45. A zero or non-increasing total reports 0 and 0 but still resets both baselines.
    if (v != 0 && v > record.peerSentCount) {
        sent = v - record.peerSentCount;
        received = record.recvCount;
    }
    record.peerSentCount = v;
    record.recvCount = 0;
}

int NodeMgr::onPeerPingReq(const PeerPingReq& req) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = ownPunched().find(req.peerId);
    if (it == ownPunched().end()) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "not found peer:%llu",
                static_cast<unsigned long long>(req.peerId));
        return 0;
    }
    PeerNodeInfo& record = it->second;
    uint32_t sent = 0;
    uint32_t received = 0;
    // Echoes the peer's sendTime so it can time the round trip, together with the sent and
    // received counts of its packets.
    calcLinkLossRate(record, req.sentTotal, sent, received);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "%llu ping my, send:%u, recv:%u",
            static_cast<unsigned long long>(req.peerId), sent, received);
    PeerPingRsp rsp;
    rsp.peerId = upload::myPeerId();
    rsp.sendTime = req.sendTime;
    rsp.sent = sent;
    rsp.recv = received;
    sendMsg(rsp, record, record.isWan != 0);
    return 1;
}

int NodeMgr::onPeerPingRsp(const PeerPingRsp& rsp) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (ownPunched().count(rsp.peerId) == 0) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "not found peer:%llu",
                static_cast<unsigned long long>(rsp.peerId));
        return 0;
    }
    uint32_t t = now();
    // The rtt comes from the node's own sendTime echoed back, and the loss from the peer's counts
    // of the node's packets.
    uint32_t rtt = Utils::calcInterval(rsp.sendTime, t, 1);
    uint32_t loss = Utils::calcLossRate(rsp.recv, rsp.sent);
    // One answer feeds both the rate control and the assessor's windows.
    rateControl()->update(rsp.peerId, isLanNode(rsp.peerId), rsp.sent, rsp.recv, rtt);
    assessor()->updateBadPeerInfo(rsp.peerId, loss, rtt, t);
    setStat(PS_WIN_PEER_RTT, rtt);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "%llu ping my, rtt: %u, lossRate:%u, sent:%u, recv:%u",
            static_cast<unsigned long long>(rsp.peerId), rtt, loss, rsp.sent, rsp.recv);
    return 1;
}

// ---------------------------------------------------------------- silence and expiry

void NodeMgr::checkPeerTimeout(uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Ids are collected first because erasing the current entry inside the loop would invalidate
    // the iteration.
    std::vector<uint64_t> silent;
    for (const auto& entry : ownPunched()) {
        if (nowMs - entry.second.lastRecvTick > kPeerSilenceMs) {
            silent.push_back(entry.first);
        }
    }
    for (uint64_t peerId : silent) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "checkPeerTimeout peerId %llu timeout, remove it",
                static_cast<unsigned long long>(peerId));
        // Dropped without a leave notice, and removed from the assessor too.
        assessor()->onPeerLeave(peerId);
        {
            WriterLock guard(m_punchedLock);
            m_punchedPeers.erase(peerId);
        }
        m_firstCallTicks.erase(peerId);
    }
}

void NodeMgr::checkClearPunchFailedPeerNode(uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The expiry interval is read from the server config on every pass.
    uint32_t interval = upload::serverKey(ServerConfig::KEY_CLEAR_PUNCH_FAIL_INTERVAL);
    for (auto it = m_punchFailedPeers.begin(); it != m_punchFailedPeers.end();) {
        if (nowMs - it->second > interval) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "clearPunchFailedPeerNode peerid: %llu",
                    static_cast<unsigned long long>(it->first));
            it = m_punchFailedPeers.erase(it);
        } else {
            ++it;
        }
    }
}

void NodeMgr::print(uint32_t seconds) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Logs and sets the punched count only on multiples of kPrintEverySeconds.
    if (seconds % kPrintEverySeconds != 0) {
        return;
    }
    setStat(PS_WIN_PUNCHED_PEERS, ownPunched().size());
    ZEL_LOG(0, TRANS_LOG_INFO, "[p2pNode]", "nodeMgr punching: %u, punched: %u, failed: %u",
            static_cast<unsigned>(m_punchingPeers.size()),
            static_cast<unsigned>(ownPunched().size()),
            static_cast<unsigned>(m_punchFailedPeers.size()));
}

// ---------------------------------------------------------------- leaving

bool NodeMgr::onPeerLeaveNotice(uint64_t peerId, ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = ownPunched().find(peerId);
    // A notice for a punched id counts only when it comes from that peer's bound address; any
    // other is refused, with a rate-limited log line. A notice for an id that is not punched is
    // taken as it comes.
    if (it != ownPunched().end() &&
        !it->second.isAddrOf(link->getRemoteIp(), link->getRemotePort())) {
        uint32_t held = 0;
        if (m_refusedLeave.pass(now(), held)) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]",
                    "refuse leave notice of punched peer %llu from %s:%u, bound to%s, %u more "
                    "since the last line",
                    static_cast<unsigned long long>(peerId), ipText(link->getRemoteIp()).c_str(),
                    static_cast<unsigned>(link->getRemotePort()), it->second.toStr().c_str(), held);
        }
        return false;
    }
    onPeerLeaveNetwork(peerId);
    return true;
}

int NodeMgr::onPeerLeaveNetwork(uint64_t peerId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Clears the id from the assessor and from all four tables, whichever of them hold it.
    assessor()->onPeerLeave(peerId);
    {
        WriterLock guard(m_punchedLock);
        m_punchedPeers.erase(peerId);
    }
    m_punchingPeers.erase(peerId);
    m_punchFailedPeers.erase(peerId);
    m_firstCallTicks.erase(peerId);
    return 1;
}

namespace {

PeerSender judgeSender(const PeerNodeInfo& record,
                       uint32_t ip,
                       uint16_t port,
                       PeerBoundAddrs* bound) {
    if (bound != nullptr) {
        bound->natIp = record.natIp;
        bound->natPort = record.natPort;
        // The local address is given only once it is bound; otherwise 0.
        bound->localIp = record.localBound ? record.localIp : 0;
        bound->localPort = record.localBound ? record.localPort : 0;
    }
    // kBound only for the bound address, kElsewhere for any other.
    return record.isAddrOf(ip, port) ? PeerSender::kBound : PeerSender::kElsewhere;
}

}  // namespace

PeerSender NodeMgr::senderOf(uint64_t peerId, uint32_t ip, uint16_t port, PeerBoundAddrs* bound) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = ownPunched().find(peerId);
    if (it == ownPunched().end()) {
        return PeerSender::kNotPunched;
    }
    return judgeSender(it->second, ip, port, bound);
}

PeerSender NodeMgr::senderOfOnAnyThread(uint64_t peerId, uint32_t ip, uint16_t port) {
    // Callable from other threads: the reader lock keeps the record in place while it is judged.
    ReaderLock guard(m_punchedLock);
    auto it = m_punchedPeers.find(peerId);
    if (it == m_punchedPeers.end()) {
        return PeerSender::kNotPunched;
    }
    return judgeSender(it->second, ip, port, nullptr);
}

bool NodeMgr::isLanNode(uint64_t peerId) {
    // Only punched peers with isWan 0 count as LAN; unknown ids do not.
    auto it = ownPunched().find(peerId);
    return it != ownPunched().end() && it->second.isWan == 0;
}

void NodeMgr::notifyPartnerLeaveP2pNet(PeerNodeInfo& info, uint32_t reason) {
    PeerLeaveNetwork msg;
    msg.peerId = upload::myPeerId();
    msg.reason = static_cast<uint8_t>(reason);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "send peer leave to %llu, reason %u %s ip %s",
            static_cast<unsigned long long>(info.peerId), reason,
            PeerLeaveNetwork::reasonName(static_cast<uint8_t>(reason)), info.toStr().c_str());
    // Sent to the NAT address for WAN peers and to the local one otherwise; the record is left in
    // place.
    sendMsg(msg, info, info.isWan != 0);
}

void NodeMgr::notifyPartnerLeaveP2pNet(uint64_t peerId, uint32_t reason) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = ownPunched().find(peerId);
    if (it != ownPunched().end()) {
        notifyPartnerLeaveP2pNet(it->second, reason);
    }
}

void NodeMgr::notifyPartnerLeaveP2pNet(ILinkBase* link, uint32_t reason) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint32_t ip = link->getRemoteIp();
    uint16_t port = link->getRemotePort();
    // No notice goes to an address with a zero ip or port.
    if (ip == 0 || port == 0) {
        return;
    }
    PeerLeaveNetwork msg;
    msg.peerId = upload::myPeerId();
    msg.reason = static_cast<uint8_t>(reason);
    sendMsg(nullptr, ip, port, msg);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "send peer leave to ip %s:%u reason %u %s",
            ipText(ip).c_str(), static_cast<unsigned>(port), reason,
            PeerLeaveNetwork::reasonName(static_cast<uint8_t>(reason)));
}

void NodeMgr::leave() {
    // At shutdown the protocol thread has stopped and the main thread takes
    // the table over.
    m_threadChecker.detach();
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "P2PNodeMgr::leave");
    // Notices go out first, while the records still hold the addresses, and then all tables are
    // cleared.
    sendPeerLeaveToAll();
    resetP2PNodeMgr();
}

void NodeMgr::sendPeerLeaveToAll() {
    // Every punched peer gets reason kLeaveNet.
    for (auto& entry : ownPunched()) {
        notifyPartnerLeaveP2pNet(entry.second, PeerLeaveNetwork::kLeaveNet);
    }
}

void NodeMgr::resetP2PNodeMgr() {
    {
        WriterLock guard(m_punchedLock);
        m_punchedPeers.clear();
    }
    m_punchingPeers.clear();
    m_punchFailedPeers.clear();
    m_firstCallTicks.clear();
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "resetP2PNodeMgr");
}

// ---------------------------------------------------------------- own addresses

void NodeMgr::updateLocalAddr(uint32_t ip, uint16_t port) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A zero ip or port is replaced by the fallback, so the node always holds a local address. A
    // new address also makes isInOwnNetwork look up its mask again.
    if (ip == 0) {
        ip = inet_addr(kFallbackLocalIp);
    }
    if (port == 0) {
        port = kFallbackLocalPort;
    }
    if (ip == m_myNodeInfo.localIp && port == m_myNodeInfo.localPort) {
        return;
    }
    m_myNodeInfo.localIp = ip;
    m_myNodeInfo.localPort = port;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "update my local addr: %s:%u", ipText(ip).c_str(),
            static_cast<unsigned>(port));
}

void NodeMgr::updateNatAddr(uint32_t ip, uint16_t port) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Zero addresses are ignored and the known address is left as it was.
    if (ip == 0 || port == 0 || (ip == m_myNodeInfo.natIp && port == m_myNodeInfo.natPort)) {
        return;
    }
    // A change of NAT ip is counted only after one was known; a change of port alone is not
    // counted.
    if (ip != m_myNodeInfo.natIp && m_myNodeInfo.natIp != 0) {
        countStat(PS_PUNCH_NAT_IP_CHANGE_CNT);
    }
    m_myNodeInfo.natIp = ip;
    m_myNodeInfo.natPort = port;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "update my nat addr: %s:%u", ipText(ip).c_str(),
            static_cast<unsigned>(port));
}

// ---------------------------------------------------------------- sending

bool NodeMgr::sendMsg(PeerNodeInfo* info, uint32_t ip, uint16_t port, BaseMsg& msg) {
    if (info != nullptr) {
        // The send is counted on the record before the sender is tried, and with no sender set the
        // call returns false.
        info->onSendToPeer(msg.command());
    }
    return m_sender ? m_sender(msg, ip, port) : false;
}

bool NodeMgr::sendMsg(BaseMsg& msg, PeerNodeInfo& info, bool useNat) {
    return useNat ? sendMsg(&info, info.natIp, info.natPort, msg)
                  : sendMsg(&info, info.localIp, info.localPort, msg);
}

void NodeMgr::sendMsg(uint64_t peerId, BaseMsg& msg) {
    // The reader lock is held across the send, so the record cannot be erased while its address
    // and counters are in use.
    m_sendLookups.fetch_add(1, std::memory_order_relaxed);
    ReaderLock guard(m_punchedLock);
    auto it = m_punchedPeers.find(peerId);
    if (it == m_punchedPeers.end()) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "sendMsg2Node error can't find node %llu",
                static_cast<unsigned long long>(peerId));
        return;
    }
    sendMsg(msg, it->second, it->second.isWan != 0);
}

bool NodeMgr::routeTo(uint64_t peerId, PeerRoute& route) {
    m_sendLookups.fetch_add(1, std::memory_order_relaxed);
    // Resolves the address under the lock so the caller can send later through sendOnRoute without
    // holding it; a miss resets the route to its default.
    ReaderLock guard(m_punchedLock);
    auto it = m_punchedPeers.find(peerId);
    if (it == m_punchedPeers.end()) {
        route = PeerRoute();
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "sendMsg2Node error can't find node %llu",
                static_cast<unsigned long long>(peerId));
        return false;
    }
    const PeerNodeInfo& info = it->second;
    route.found = true;
    route.ip = info.isWan != 0 ? info.natIp : info.localIp;
    route.port = info.isWan != 0 ? info.natPort : info.localPort;
    return true;
}

void NodeMgr::sendOnRoute(const PeerRoute& route, BaseMsg& msg) {
    // Does nothing for a route that was not found, or when no sender is set.
    if (route.found && m_sender)
        m_sender(msg, route.ip, route.port);
}

void NodeMgr::countSent(uint64_t peerId, uint32_t packets) {
    // Zero packets skip both the lookup and the lock.
    if (packets == 0)
        return;
    m_sendLookups.fetch_add(1, std::memory_order_relaxed);
    ReaderLock guard(m_punchedLock);
    auto it = m_punchedPeers.find(peerId);
    // Added to the total that the next ping reports as sentTotal.
    if (it != m_punchedPeers.end())
        it->second.sentCount.fetch_add(packets);
}

void NodeMgr::onSendToPeer(uint64_t peerId, uint16_t cmd) {
    // The counter is atomic: the read lock keeps the record in place.
    ReaderLock guard(m_punchedLock);
    auto it = m_punchedPeers.find(peerId);
    if (it != m_punchedPeers.end()) {
        it->second.onSendToPeer(cmd);
    }
}

bool NodeMgr::getPeerNetInfo(uint64_t peerId, uint32_t& rtt, uint32_t& loss) {
    // The averages come from the assessor, not from this table.
    return assessor()->getPeerNetInfo(peerId, rtt, loss);
}

}  // namespace zel_ru2d
