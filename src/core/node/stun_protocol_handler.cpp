/*
 * Dispatches each datagram of the UDP socket by its command to a member handler registered in
 * initMsgHandler, after screening where it came from. STUN server messages must come from the
 * current server's address, and peer messages under a punched id must come from an address the
 * peer table binds that id to. A handler that refuses a frame sets m_refusedFrame, which handle
 * reads after dispatch to decide whether the manager is told of STUN traffic. Acknowledgements may
 * instead be taken on the network thread by takeOnNetworkThread, which counts them in atomics that
 * foldTakenAcks merges into the per-command statistics on the protocol thread before they are read
 * or printed.
 */
#include "core/node/stun_protocol_handler.h"

#include <string>
#include <vector>

#include "base/log_file.h"
#include "base/pooled_text.h"
#include "base/utils.h"
#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "protocol/easy_package.h"
#include "protocol/node/peer_msgs.h"
#include "protocol/node/stun_msgs.h"

namespace zel_ru2d {

// The socket takes datagrams from anyone: refusal lines name the sender.
StunProtocolHandler::StunProtocolHandler(StunMgr* mgr)
    : FrameHandlerBase(FrameLogAddr::kRemote), m_mgr(mgr) {
    // Registration happens in the constructor, so the table is complete before any datagram
    // reaches handle.
    initMsgHandler();
}

// Each command maps to one member; a command missing here finds no handler in handle and is only
// counted in the statistics.
void StunProtocolHandler::initMsgHandler() {
    addMsgHandler(StunPingRsp::kCommand, &StunProtocolHandler::onPingRsp);
    addMsgHandler(PtlCmdSomeOneCallYou::kCommand, &StunProtocolHandler::onSomeoneCallYou);
    addMsgHandler(PtlPunchNodeReq::kCommand, &StunProtocolHandler::onPeerPunchReq);
    addMsgHandler(PtlPunchNodeRsp::kCommand, &StunProtocolHandler::onPeerPunchRsp);
    addMsgHandler(PeerPingReq::kCommand, &StunProtocolHandler::onPeerPingReq);
    addMsgHandler(PeerPingRsp::kCommand, &StunProtocolHandler::onPeerPingRsp);
    addMsgHandler(PeerRangeReq::kCommand, &StunProtocolHandler::onPeerRangeReq);
    addMsgHandler(PeerRemoveRange::kCommand, &StunProtocolHandler::onPeerRemoveRange);
    addMsgHandler(PeerDataAckMsg::kCommand, &StunProtocolHandler::onPeerDataAckMsg);
    addMsgHandler(PeerLeaveNetwork::kCommand, &StunProtocolHandler::onPeerLeaveNetwork);
}

// A server IP of 0 means no server is known, and then nothing counts as from the server, so every
// StunPingRsp and PtlCmdSomeOneCallYou is dropped. Both IP and port must match the UDP link's
// server address; the server's IP on another port is foreign.
bool StunProtocolHandler::fromStunServer(ILinkBase* link) const {
    LinkBase* udp = m_mgr->getLink()->getUdpLink();
    return udp->getServerIp() != 0 && link->getRemoteIp() == udp->getServerIp() &&
           link->getRemotePort() == udp->getServerPort();
}

PeerSender StunProtocolHandler::senderOf(uint64_t peerId, ILinkBase* link, PeerMsgKind kind) {
    // Indexed by PeerMsgKind only to name the command in the drop line, so its order must follow
    // the enum's: kRangeReq, kRemoveRange, kDataAck, kPingReq, kPingRsp.
    static const uint16_t kCommands[kPeerMsgKinds] = {
        PeerRangeReq::kCommand, PeerRemoveRange::kCommand, PeerDataAckMsg::kCommand,
        PeerPingReq::kCommand,  PeerPingRsp::kCommand,
    };
    const uint32_t ip = link->getRemoteIp();
    const uint16_t port = link->getRemotePort();
    PeerBoundAddrs bound;
    // bound is read below only on kElsewhere, when the id is punched and the table has filled it
    // in.
    const PeerSender sender = m_mgr->peerTable()->senderOf(peerId, ip, port, &bound);
    // kBound and kNotPunched go back untouched; what to do with an unpunched id is left to each
    // caller.
    if (sender != PeerSender::kElsewhere) {
        return sender;
    }
    // A refusal both counts and marks the frame, so handle does not report it to the manager as
    // STUN traffic.
    ++m_foreignPeerFrames;
    m_refusedFrame = true;
    uint32_t held = 0;
    // The throttle is per kind, so a flood of foreign acknowledgements cannot silence the lines
    // for foreign range requests; held receives how many lines were held back since the last one
    // passed. The tick comes from getTickCount because this path has no nowTick.
    if (m_foreignPeerThrottle[kind].pass(Utils::getTickCount(), held)) {
        std::string boundText =
            " nat " + Utils::ipToString(bound.natIp) + ":" + std::to_string(bound.natPort);
        // A local port of 0 means no local address is bound, so only the NAT address is printed.
        if (bound.localPort != 0) {
            boundText += " local " + Utils::ipToString(bound.localIp) + ":" +
                         std::to_string(bound.localPort);
        }
        ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pNode]",
                "drop peer cmd %u of peer %llu from %s:%u, bound to%s, %u more since the last "
                "line",
                static_cast<unsigned>(kCommands[kind]), static_cast<unsigned long long>(peerId),
                Utils::ipToString(ip).c_str(), static_cast<unsigned>(port), boundText.c_str(),
                held);
    }
    return sender;
}

bool StunProtocolHandler::fromPunchedPeer(uint64_t peerId,
                                          ILinkBase* link,
                                          PeerMsgKind kind,
                                          const char* msgName) {
    // Only kNotPunched falls through: kElsewhere has already been counted and logged by senderOf.
    switch (senderOf(peerId, link, kind)) {
        case PeerSender::kBound:
            return true;
        case PeerSender::kElsewhere:
            return false;
        case PeerSender::kNotPunched:
            break;
    }
    // An unpunched sender is told to leave, but the frame is not marked refused, so in handle it
    // still reaches onStunRecv.
    m_mgr->peerTable()->notifyPartnerLeaveP2pNet(link, PeerLeaveNetwork::kInvalidNode);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "recv %s msg node not punched %llu from %s:%u",
            msgName, static_cast<unsigned long long>(peerId),
            Utils::ipToString(link->getRemoteIp()).c_str(),
            static_cast<unsigned>(link->getRemotePort()));
    return false;
}

void StunProtocolHandler::handle(const char* data,
                                 uint32_t len,
                                 uint32_t recvTick,
                                 ILinkBase* link,
                                 uint32_t nowTick) {
    // Binds the checker to the calling thread on first use; every later call must come from that
    // thread.
    ZEL_CHECK_THREAD(m_threadChecker);
    // Every message decodes from a buffer of its own capacity (512 bytes): a
    // longer frame is taken here and then does not decode.
    ReceivedFrame frame;
    // A frame that fails loadFrame leaves before timing, so it appears in no statistics.
    if (!loadFrame(data, len, link, frame)) {
        return;
    }
    uint32_t start = Utils::getTickCount();
    uint16_t cmd = frame.command();
    // An unregistered command skips dispatch but is still counted below.
    if (MsgHandler fn = findMsgHandler(cmd)) {
        // STUN server messages from any other source are counted, logged at most once a second per
        // command, and dropped without calling the handler or onStunRecv.
        if ((cmd == StunPingRsp::kCommand || cmd == PtlCmdSomeOneCallYou::kCommand) &&
            !fromStunServer(link)) {
            ++m_foreignStunFrames;
            uint32_t held = 0;
            RefusalThrottle& throttle =
                cmd == StunPingRsp::kCommand ? m_foreignPingThrottle : m_foreignCallThrottle;
            if (throttle.pass(nowTick, held)) {
                ZEL_LOG(0, TRANS_LOG_ERROR, "[stun]",
                        "drop stun cmd %u from %s:%u, not the stun server %s:%u, %u more since "
                        "the last line",
                        static_cast<unsigned>(cmd), Utils::ipToString(link->getRemoteIp()).c_str(),
                        static_cast<unsigned>(link->getRemotePort()),
                        Utils::ipToString(link->getServerIp()).c_str(),
                        static_cast<unsigned>(link->getServerPort()), held);
            }
        } else {
            // Cleared before each dispatch so the previous frame's refusal does not carry over;
            // the handler's bool result is not read, so only m_refusedFrame decides whether the
            // manager hears of the frame.
            m_refusedFrame = false;
            (this->*fn)(frame.reader(), link);
            if (!m_refusedFrame) {
                // nowTick is the tick passed in with the datagram, not the time after handling.
                m_mgr->onStunRecv(nowTick);
            }
        }
    }
    uint32_t end = Utils::getTickCount();
    // operator[] creates the entry on first use, so a dropped foreign STUN frame or an
    // unregistered command still adds one to its command's count. The unsigned subtraction gives
    // the right span even across a wrap of the 32-bit tick.
    MsgCmdStat& stat = m_msgCmdStat[cmd];
    stat.count += 1;
    stat.timeMs += end - start;
}

bool StunProtocolHandler::takeOnNetworkThread(const char* data,
                                              uint32_t len,
                                              uint32_t ip,
                                              uint16_t port) {
    // Only the command is peeked, before any decode: every other datagram, and every
    // acknowledgement while range admission cannot take it off the protocol thread, returns false
    // at no decode cost and goes the protocol thread's way.
    if (ReceivedFrame::commandOf(data, len) != PeerDataAckMsg::kCommand ||
        !m_mgr->rangeAdmission()->takesAcksOnAnyThread()) {
        return false;
    }
    const uint32_t start = Utils::getTickCount();
    // The network thread's own copies: their room is kept from frame to
    // frame (an acknowledgement costs no message buffer of its own). The
    // decode appends the windows to the list, so it starts empty.
    thread_local ReceivedFrame frame;
    // One frame and one message per network thread, reused across calls; without the clear below
    // an acknowledgement would also carry the previous one's windows.
    thread_local PeerDataAckMsg msg;
    msg.m_pieceInfo.clear();
    // A frame that does not decode, a peer not punched (which is told to
    // leave) and an id spoken for from elsewhere (refused) are the protocol
    // thread's, with their lines.
    if (!frame.take(data, len) || decodeFrom(msg, frame.reader()) != 0) {
        return false;
    }
    // Only kBound is taken; kNotPunched, which the table also returns when it cannot answer off
    // its thread, and kElsewhere go to the protocol thread, where fromPunchedPeer tells the sender
    // to leave or refuses it.
    if (m_mgr->peerTable()->senderOfOnAnyThread(msg.peerId, ip, port) != PeerSender::kBound) {
        return false;
    }
    onPeerDataAckMsg(msg);
    const uint32_t end = Utils::getTickCount();
    // Unlike handle, which passes the datagram's tick, this path refreshes the session with the
    // tick after handling.
    m_mgr->onStunRecv(end);
    // Relaxed order suffices because the counters are only summed and emptied by atomic exchanges;
    // the two exchanges in foldTakenAcks are separate, so an acknowledgement taken between them
    // can have its count and its milliseconds in different lines.
    m_takenAcks.fetch_add(1, std::memory_order_relaxed);
    m_takenAckMs.fetch_add(end - start, std::memory_order_relaxed);
    return true;
}

void StunProtocolHandler::foldTakenAcks() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The exchange empties the counter for the next period; with nothing taken the map is left
    // alone, so no empty PeerDataAckMsg entry is created.
    if (const uint32_t taken = m_takenAcks.exchange(0, std::memory_order_relaxed)) {
        MsgCmdStat& stat = m_msgCmdStat[PeerDataAckMsg::kCommand];
        stat.count += taken;
        stat.timeMs += m_takenAckMs.exchange(0, std::memory_order_relaxed);
    }
}

void StunProtocolHandler::printMsgCmdStatInfo() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Folding first puts the network thread's acknowledgements into this line; clearing afterwards
    // starts the next period from zero.
    foldTakenAcks();
    PooledText text;
    for (const auto& entry : m_msgCmdStat) {
        *text << "|cmd:" << static_cast<unsigned>(entry.first) << ",cnt:" << entry.second.count
              << ",time:" << entry.second.timeMs;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "CmdMsgStatInfo %s", text->str());
    m_msgCmdStat.clear();
}

bool StunProtocolHandler::onPingRsp(EasyPackage& package, ILinkBase* link) {
    StunPingRsp rsp;
    if (!decodeFrom(rsp, package, link)) {
        return false;
    }
    LinkBase* udp = m_mgr->getLink()->getUdpLink();
    // Only a zero retCode updates the addresses; otherwise the line shows the previously held WAN
    // address. The local address is the socket's own, read from the link, while the NAT address
    // comes from the answer.
    if (rsp.retCode == 0) {
        udp->setWanIp(rsp.natIp);
        udp->setWanPort(rsp.natPort);
        m_mgr->peerTable()->updateLocalAddr(link->getLocalIp(), link->getLocalPort());
        m_mgr->peerTable()->updateNatAddr(rsp.natIp, rsp.natPort);
    }
    // rtt is the current tick minus the sendTime carried in the answer.
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[stun]",
            "recv StunPingRsp, retCode: %u,  msg: %s, my nat addr: %s:%u, my local addr: %s:%u "
            "rtt: %u",
            rsp.retCode, rsp.msg.c_str(), Utils::ipToString(udp->getWanIp()).c_str(),
            static_cast<unsigned>(udp->getWanPort()), Utils::ipToString(udp->getLocalIp()).c_str(),
            static_cast<unsigned>(udp->getLocalPort()), Utils::getTickCount() - rsp.sendTime);
    return true;
}

bool StunProtocolHandler::onSomeoneCallYou(EasyPackage& package, ILinkBase* link) {
    PtlCmdSomeOneCallYou msg;
    if (!decodeFrom(msg, package, link)) {
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[stun]",
            "recvPtlCmdSomeOneCallYou, peerid: %llu, local: %s:%u, nat: %s:%u",
            static_cast<unsigned long long>(msg.peerId), Utils::ipToString(msg.localIp).c_str(),
            static_cast<unsigned>(msg.localPort), Utils::ipToString(msg.natIp).c_str(),
            static_cast<unsigned>(msg.natPort));
    m_mgr->peerTable()->onSomeoneCallYou(msg);
    return true;
}

bool StunProtocolHandler::onPeerPunchReq(EasyPackage& package, ILinkBase* link) {
    PtlPunchNodeReq req;
    if (!decodeFrom(req, package, link)) {
        return false;
    }
    // Zero means the table refused the punch as not the peer's; the handler still returns true,
    // and only m_refusedFrame keeps the frame from refreshing the session.
    if (m_mgr->peerTable()->onPeerPunchReq(req, link) == 0) {
        m_refusedFrame = true;
    }
    return true;
}

bool StunProtocolHandler::onPeerPunchRsp(EasyPackage& package, ILinkBase* link) {
    PtlPunchNodeRsp rsp;
    if (!decodeFrom(rsp, package, link)) {
        return false;
    }
    if (m_mgr->peerTable()->onPeerPunchRsp(rsp, link) == 0) {
        m_refusedFrame = true;
    }
    return true;
}

bool StunProtocolHandler::onPeerPingReq(EasyPackage& package, ILinkBase* link) {
    PeerPingReq req;
    if (!decodeFrom(req, package, link)) {
        return false;
    }
    // A ping under an id that is not punched goes on as before: the table
    // finds nobody.
    if (senderOf(req.peerId, link, kPingReq) == PeerSender::kElsewhere) {
        return true;
    }
    // The table hears of the sign of life first, then gets the ping itself.
    m_mgr->peerTable()->onRecvFromPeer(req.peerId, PeerPingReq::kCommand);
    m_mgr->peerTable()->onPeerPingReq(req);
    return true;
}

bool StunProtocolHandler::onPeerPingRsp(EasyPackage& package, ILinkBase* link) {
    PeerPingRsp rsp;
    if (!decodeFrom(rsp, package, link)) {
        return false;
    }
    // Same rule as the ping request: only a source other than the bound address stops the answer,
    // and senderOf has already counted and logged it.
    if (senderOf(rsp.peerId, link, kPingRsp) == PeerSender::kElsewhere) {
        return true;
    }
    m_mgr->peerTable()->onRecvFromPeer(rsp.peerId, PeerPingRsp::kCommand);
    m_mgr->peerTable()->onPeerPingRsp(rsp);
    return true;
}

bool StunProtocolHandler::onPeerRangeReq(EasyPackage& package, ILinkBase* link) {
    PeerRangeReq msg;
    if (!decodeFrom(msg, package, link)) {
        return false;
    }
    // True even on refusal: the frame did decode, and the refusal is already recorded through
    // m_refusedFrame or the leave notice.
    if (!fromPunchedPeer(msg.srcPeerId, link, kRangeReq, "PeerRangeReq")) {
        return true;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
            "recv onPeerRangeReq srcPeerId %llu m_requestId %u m_taskId %u m_resId %s m_filename "
            "%s m_ranges size:%d",
            static_cast<unsigned long long>(msg.srcPeerId), msg.m_requestId, msg.m_taskId,
            msg.m_resId.c_str(), msg.m_filename.c_str(), static_cast<int>(msg.m_ranges.size()));
    // The table learns the id is proven before admission sees the request.
    m_mgr->peerTable()->onPeerAskedForRange(msg.srcPeerId);
    m_mgr->rangeAdmission()->onPeerRangeReq(msg);
    return true;
}

bool StunProtocolHandler::onPeerRemoveRange(EasyPackage& package, ILinkBase* link) {
    PeerRemoveRange msg;
    if (!decodeFrom(msg, package, link)) {
        return false;
    }
    if (!fromPunchedPeer(msg.peerId, link, kRemoveRange, "PeerRemoveRange")) {
        return true;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
            "recv onPeerRemoveSub peerId %llu requestId %lu resId %s taskId %lu",
            static_cast<unsigned long long>(msg.peerId), static_cast<unsigned long>(msg.requestId),
            msg.resId.c_str(), static_cast<unsigned long>(msg.taskId));
    m_mgr->rangeAdmission()->onPeerRemoveRange(msg);
    return true;
}

bool StunProtocolHandler::onPeerDataAckMsg(EasyPackage& package, ILinkBase* link) {
    PeerDataAckMsg msg;
    if (!decodeFrom(msg, package, link)) {
        return false;
    }
    if (!fromPunchedPeer(msg.peerId, link, kDataAck, "PeerDataAckMsg")) {
        return true;
    }
    // Shares its line and hand-over with the network thread's path in takeOnNetworkThread.
    onPeerDataAckMsg(msg);
    return true;
}

void StunProtocolHandler::onPeerDataAckMsg(const PeerDataAckMsg& msg) {
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
            "recv onPeerDataAckMsg peerId %llu requestId %u fileName %s taskId %u "
            "m_pieceInfo.size() %d",
            static_cast<unsigned long long>(msg.peerId), msg.requestId, msg.fileName.c_str(),
            msg.taskId, static_cast<int>(msg.m_pieceInfo.size()));
    m_mgr->rangeAdmission()->onPeerDataAckMsg(msg);
}

bool StunProtocolHandler::onPeerLeaveNetwork(EasyPackage& package, ILinkBase* link) {
    PeerLeaveNetwork msg;
    if (!decodeFrom(msg, package, link)) {
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "recv onPeerLeaveNetwork peerId %llu reason %s ",
            static_cast<unsigned long long>(msg.peerId), PeerLeaveNetwork::reasonName(msg.reason));
    // The table refuses a notice for a punched peer from another address;
    // nobody else hears of it then.
    if (m_mgr->peerTable()->onPeerLeaveNotice(msg.peerId, link)) {
        m_mgr->rangeAdmission()->onPeerLeaveNet(msg.peerId);
    } else {
        // A refused notice reaches neither range admission nor the session refresh.
        m_refusedFrame = true;
    }
    return true;
}

}  // namespace zel_ru2d
