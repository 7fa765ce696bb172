#pragma once
// The record of one peer in the peer table: its public (NAT) and local
// address and which of them the node talks to, the punch and ping stamps and
// the counters the loss computation uses. A plain value, copied whole into
// and out of the tables.
//
// sentCount is atomic (upload workers count their data packets while the
// protocol thread reads it); every other field belongs to the thread that
// owns the table holding the record.

#include <atomic>
#include <cstdint>
#include <string>

namespace zel_ru2d {

struct PeerNodeInfo {
    uint64_t peerId = 0;
    uint32_t natIp = 0;
    uint16_t natPort = 0;
    uint32_t localIp = 0;
    uint16_t localPort = 0;
    // 1: messages go to the public address; 0: to the local one.
    uint8_t isWan = 1;
    uint32_t lastPunchTick = 0;
    uint32_t punchTimes = 0;
    uint32_t lastPingTick = 0;
    uint32_t lastRecvTick = 0;
    // Messages sent through the table; punch requests and answers excluded.
    std::atomic<uint32_t> sentCount{0};
    uint32_t peerSentCount = 0;
    uint32_t recvCount = 0;
    // Set once the peer answered a ping of the node or asked for a range:
    // until then the id may be anyone's, its own pings do not keep the entry
    // from ageing out, and a full table makes room from such entries first.
    // Not a liveness stamp: a range request alone never refreshes
    // lastRecvTick.
    bool proven = false;
    // Whether messages from the local address count as the peer's. The
    // STUN server vouches for the local address it announces, and a punch
    // from the local address itself shows it (also a later one, from inside
    // the node's own network, of a peer whose first punch came through its
    // router); the local address that a punch request from elsewhere merely
    // claims is anyone's choice, and binding it would let the claimant speak
    // for a peer at the punch's source.
    bool localBound = true;

    PeerNodeInfo() = default;
    PeerNodeInfo(const PeerNodeInfo& other) { *this = other; }
    PeerNodeInfo& operator=(const PeerNodeInfo& other);

    // Counts a message sent to the peer (not a punch request or answer).
    void onSendToPeer(uint16_t cmd);
    // A ping request or ping answer from the peer: stamps it (once proven)
    // and counts it.
    void onRecvFromPeer(uint16_t cmd, uint32_t now);
    // The address a punch message came from: the public address of a peer
    // across a NAT, the local one of a peer in the node's network. Nothing
    // when either is 0.
    void updateAddr(uint32_t ip, uint16_t port);
    // Whether ip:port is an address the peer is bound to: its public one,
    // or its local one when that is bound.
    bool isAddrOf(uint32_t ip, uint16_t port) const;
    std::string toStr() const;
};

}  // namespace zel_ru2d
