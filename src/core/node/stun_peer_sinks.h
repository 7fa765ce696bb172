#pragma once
// Where the STUN socket's peer messages go. The peer table and range
// admission live above the node core, so the STUN protocol handler reaches
// them only through these two interfaces, which the node's slot table wires
// to the real managers. Every operation has an empty default, so a manager
// that is not part of the node simply receives nothing: no peer counts as
// punched, nothing is admitted.
//
// Protocol thread only, like the handler that calls them, except the two
// "any thread" operations: acknowledgements, which come ten times a second
// from every served peer, are handed on by the network thread itself when
// both sinks can take them there.

#include <cstdint>

#include "protocol/node/msgs_fwd.h"

namespace zel_ru2d {

class ILinkBase;

// Where a message under a peer's id came from, as the peer table sees it.
enum class PeerSender {
    kNotPunched,  // no punched peer has the id
    kBound,       // from an address the punched peer is bound to
    kElsewhere,   // the id is punched, but from another address: not the peer
};

// The addresses a punched peer's messages may come from: the one it punched
// from and, when the node has reason to believe it, its local one (a port
// of 0: not bound).
struct PeerBoundAddrs {
    uint32_t natIp = 0;
    uint16_t natPort = 0;
    uint32_t localIp = 0;
    uint16_t localPort = 0;
};

// The peer table: punching, pings, leave notices and the node's own addresses.
// `link` is the STUN socket with its remote address set to the datagram's
// source.
class IStunPeerTable {
public:
    virtual ~IStunPeerTable() = default;
    // The STUN server announces a peer that wants to reach the node.
    virtual void onSomeoneCallYou(const PtlCmdSomeOneCallYou& msg) {}
    // A peer's punch request or punch answer: 1 when taken, 0 when the table
    // refuses it as not the peer's (from an address the id is not bound to,
    // or an answer from a host that was not punched).
    virtual int onPeerPunchReq(const PtlPunchNodeReq& req, ILinkBase* link) { return 1; }
    virtual int onPeerPunchRsp(const PtlPunchNodeRsp& rsp, ILinkBase* link) { return 1; }
    // A ping request or a ping answer from the peer: its sign of life.
    virtual void onRecvFromPeer(uint64_t peerId, uint16_t cmd) {}
    // A punched peer asked for a range: its id is proven, but a range request
    // is no sign of life (only ping messages keep a peer in the table).
    virtual void onPeerAskedForRange(uint64_t peerId) {}
    virtual int onPeerPingReq(const PeerPingReq& req) { return 0; }
    virtual int onPeerPingRsp(const PeerPingRsp& rsp) { return 0; }
    // A leave notice from the datagram's source. False when the table refuses
    // it (the id belongs to a peer at another address): then nobody else is
    // told either.
    virtual bool onPeerLeaveNotice(uint64_t peerId, ILinkBase* link) { return true; }
    // Whether a message under peerId from ip:port is the punched peer's;
    // `bound`, when given, receives the addresses it is bound to when it is
    // punched.
    virtual PeerSender senderOf(uint64_t peerId,
                                uint32_t ip,
                                uint16_t port,
                                PeerBoundAddrs* bound) {
        return PeerSender::kNotPunched;
    }
    // Any thread: the same question. kNotPunched when the table cannot
    // answer off the protocol thread; the datagram then goes there.
    virtual PeerSender senderOfOnAnyThread(uint64_t peerId, uint32_t ip, uint16_t port) {
        return PeerSender::kNotPunched;
    }
    // Leave notice to the datagram's source.
    virtual void notifyPartnerLeaveP2pNet(ILinkBase* link, uint32_t reason) {}
    virtual void updateLocalAddr(uint32_t ip, uint16_t port) {}
    virtual void updateNatAddr(uint32_t ip, uint16_t port) {}
};

// Range admission: the subscription traffic of punched peers.
class IStunRangeAdmission {
public:
    virtual ~IStunRangeAdmission() = default;
    virtual void onPeerRangeReq(const PeerRangeReq& msg) {}
    virtual void onPeerRemoveRange(const PeerRemoveRange& msg) {}
    virtual void onPeerDataAckMsg(const PeerDataAckMsg& msg) {}
    // Whether onPeerDataAckMsg may be called on any thread.
    virtual bool takesAcksOnAnyThread() const { return false; }
    virtual void onPeerLeaveNet(uint64_t peerId) {}
};

}  // namespace zel_ru2d
