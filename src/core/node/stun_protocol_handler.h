#pragma once
// Receives every datagram of the node's UDP socket: checks the frame,
// dispatches it on its command to the STUN answer handlers, the peer table or
// range admission, and counts frames and handling time per command, written
// to the run log every five seconds.
//
// The STUN server's own messages (its answers and announcements) are taken
// only from the current server's address and port: anyone else could set the
// address the node announces or make it punch arbitrary hosts. Such frames
// are counted under their command and dropped, and do not keep the session
// alive.
//
// A punched peer's messages (range requests, removals, acknowledgements,
// pings and their answers) count only from the addresses the peer table binds
// its id to: under a punched id from anywhere else, a message is counted
// under its command, refused with a line and changes nothing, so nobody can
// cancel another peer's ranges, or have data sent at a host that punched
// once and never asked for it.
//
// Protocol thread only; no lock. Except acknowledgements (4408) of punched
// peers from their bound addresses when both the peer table and range
// admission take them on any thread: the network thread decodes and hands
// those on itself (takeOnNetworkThread) and counts them apart; the count
// joins the command's own in the next statistics line. Every other datagram,
// and an acknowledgement this path does not take, goes the protocol
// thread's way.

#include <atomic>
#include <cstdint>
#include <map>

#include "base/thread_checker.h"
#include "core/frame_handler_base.h"
#include "core/node/stun_peer_sinks.h"
#include "protocol/node/msgs_fwd.h"

namespace zel_ru2d {

class StunMgr;

class StunProtocolHandler : public FrameHandlerBase<StunProtocolHandler> {
public:
    struct MsgCmdStat {
        uint32_t count = 0;
        uint32_t timeMs = 0;
    };

    explicit StunProtocolHandler(StunMgr* mgr);

    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

    // ---- the network thread's acknowledgements ----
    bool takesOnNetworkThread() const override { return true; }
    bool takeOnNetworkThread(const char* data, uint32_t len, uint32_t ip, uint16_t port) override;

    // Writes "CmdMsgStatInfo" and empties the counts.
    void printMsgCmdStatInfo();

    // The counts since the last line, the network thread's acknowledgements
    // among them.
    const std::map<uint16_t, MsgCmdStat>& getMsgCmdStat() {
        foldTakenAcks();
        return m_msgCmdStat;
    }
    // STUN server messages dropped for coming from another address.
    uint64_t getForeignStunFrames() const { return m_foreignStunFrames; }
    // Messages under a punched peer's id dropped for coming from an address
    // the peer is not bound to.
    uint64_t getForeignPeerFrames() const { return m_foreignPeerFrames; }

    bool onPingRsp(EasyPackage& package, ILinkBase* link);
    bool onSomeoneCallYou(EasyPackage& package, ILinkBase* link);
    bool onPeerPunchReq(EasyPackage& package, ILinkBase* link);
    bool onPeerPunchRsp(EasyPackage& package, ILinkBase* link);
    bool onPeerPingReq(EasyPackage& package, ILinkBase* link);
    bool onPeerPingRsp(EasyPackage& package, ILinkBase* link);
    bool onPeerRangeReq(EasyPackage& package, ILinkBase* link);
    bool onPeerRemoveRange(EasyPackage& package, ILinkBase* link);
    bool onPeerDataAckMsg(EasyPackage& package, ILinkBase* link);
    // A decoded acknowledgement of a punched peer, on either thread: its
    // line and its hand-over to range admission.
    void onPeerDataAckMsg(const PeerDataAckMsg& msg);
    bool onPeerLeaveNetwork(EasyPackage& package, ILinkBase* link);

private:
    void initMsgHandler();
    void foldTakenAcks();
    // Whether the datagram being handled came from the current STUN server.
    bool fromStunServer(ILinkBase* link) const;
    // The messages a punched peer sends, each refused apart.
    enum PeerMsgKind { kRangeReq, kRemoveRange, kDataAck, kPingReq, kPingRsp, kPeerMsgKinds };
    // Whether the datagram being handled under peerId came from where that
    // peer is bound; a message from elsewhere is refused here (its line and
    // count) and must change nothing.
    PeerSender senderOf(uint64_t peerId, ILinkBase* link, PeerMsgKind kind);
    // False after telling the sender to leave (and a line naming msgName)
    // when peerId is not a peer punched with this node, or after refusing
    // the datagram when it came from elsewhere.
    bool fromPunchedPeer(uint64_t peerId, ILinkBase* link, PeerMsgKind kind, const char* msgName);

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    StunMgr* m_mgr;
    std::map<uint16_t, MsgCmdStat> m_msgCmdStat;
    // Acknowledgements taken on the network thread since the last line, and
    // the milliseconds they took.
    std::atomic<uint32_t> m_takenAcks{0};
    std::atomic<uint32_t> m_takenAckMs{0};
    uint64_t m_foreignStunFrames = 0;
    uint64_t m_foreignPeerFrames = 0;
    // Set by a refusal of the frame being handled: it does not keep the
    // session alive.
    bool m_refusedFrame = false;
    // One "drop stun cmd" line a second at most, per command.
    RefusalThrottle m_foreignPingThrottle;
    RefusalThrottle m_foreignCallThrottle;
    // One "drop peer cmd" line a second at most, per kind.
    RefusalThrottle m_foreignPeerThrottle[kPeerMsgKinds];
};

}  // namespace zel_ru2d
