#pragma once
// What peer serving asks of the rest of the node. Range admission and its
// upload workers sit above the peer table, the statistics, the identity and
// the download tasks only loosely: the slot table fills these sources when
// the node is built, tests fill them with their own. An unset source answers
// with the quiet default written beside it.
//
// Set once before the workers start; afterwards only read (any thread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace zel_ru2d {

class BaseMsg;

// A punched peer's address, looked up once for a send pass's packets.
struct PeerRoute {
    bool found = false;
    uint32_t ip = 0;
    uint16_t port = 0;
};

// A counter that a copy starts afresh: each copy of the services numbers its
// own transfers.
struct OwnCounter {
    OwnCounter() = default;
    OwnCounter(const OwnCounter&) {}
    OwnCounter& operator=(const OwnCounter&) = delete;
    std::atomic<uint64_t> value{0};
};

// Copied whole by the compiler's copy constructor: a source added here is
// copied with the rest, never left behind by a hand-kept list.
struct UploadServices {
    // To a punched peer (the peer table's send path); unset: nothing is sent.
    std::function<void(uint64_t peerId, BaseMsg& msg)> sendToPeer;
    // The same path split for a send pass (all three or none set): the
    // peer's address once, the packets on it, then their count. Unset: every
    // packet goes through sendToPeer.
    std::function<bool(uint64_t peerId, PeerRoute& route)> routeTo;
    std::function<void(const PeerRoute& route, BaseMsg& msg)> sendOnRoute;
    std::function<void(uint64_t peerId, uint32_t packets)> countSent;
    // A packet of a send pass written in place, where sendOnRoute would copy
    // its frame (both set or neither): the room of the sending thread's next
    // datagram (null when there is none now), then the first len bytes
    // written there sent on the route, false when nothing was sent (the
    // packet then goes by sendOnRoute). Unset: every packet by sendOnRoute.
    std::function<char*(uint32_t& room)> sendSlot;
    std::function<bool(const PeerRoute& route, uint32_t len)> commitSlot;
    // The peer's round-trip time and loss rate; unset: unknown.
    std::function<bool(uint64_t peerId, uint32_t& rtt, uint32_t& loss)> peerNetInfo;
    // Stamps the peer as active in the bad-peer assessment; unset: nothing.
    std::function<void(uint64_t peerId, uint32_t now)> markPeerActive;
    // The upload-rate controller's substream budget; unset: key 126.
    std::function<uint32_t()> substreamBudget;
    // The device assessment; unset: never overloaded.
    std::function<bool()> isSysOverload;
    // Whether a download task runs for the resource; unset: none.
    std::function<bool(const std::string& resId)> isExistTask;
    // A file sync request to the dispatcher (reason 1 missing, 3 removed);
    // unset: nothing is sent.
    std::function<void(const std::string& resId, int reason)> fileSyncReq;
    // The transfer sequence number; unset: a counter of the services' own.
    std::function<uint64_t()> nextSeq;
    // The node's NAT type for the transfer line; unset: 0.
    std::function<uint32_t()> natType;
    // The millisecond tick; unset: Utils::getTickCount.
    std::function<uint32_t()> clock;

    uint32_t now() const;
    uint64_t seq() const;
    void send(uint64_t peerId, BaseMsg& msg) const {
        if (sendToPeer)
            sendToPeer(peerId, msg);
    }

    bool hasRoutes() const { return routeTo && sendOnRoute && countSent; }

    mutable OwnCounter ownSeq;
};

// What one send pass of a worker hands down to its substreams: the tick read
// once at the start of the pass, the configuration values it needs read once,
// and, when the services split the send path, the route of the peer whose
// substreams the pass is at, looked up at that peer's first packet of the
// pass (a peer with nothing due costs no look-up).
struct SendPass {
    uint32_t now = 0;
    uint32_t maxResend = 0;
    bool routed = false;       // the current peer's packets go on its route
    bool routeLooked = false;  // its route is looked up (this pass)
    PeerRoute route;
    uint32_t sent = 0;  // packets sent on the route this pass
    // To the peer: on its route when routed (looked up at the first packet),
    // else through sendToPeer.
    void send(const UploadServices& services, uint64_t peerId, BaseMsg& msg);
    // The same for a packet written in place: the room (room bytes) when the
    // peer's packets go on its route and the services have the way, else
    // null; then the len bytes written there to the peer, counted as send
    // counts them, or false, nothing sent, for send to take the packet.
    char* slot(const UploadServices& services, uint64_t peerId, uint32_t& room);
    bool commitSlot(const UploadServices& services, uint64_t peerId, uint32_t len);
    // Statistics counted over the pass, handed to the store once at its end
    // (flush): workers counting every substream under the store's one lock
    // would queue on it.
    uint64_t statSent = 0;
    uint64_t statResent = 0;
    uint64_t statBytes = 0;
    uint64_t statSendTime = 0;
    void flushStats();

private:
    // The route, at the peer's first packet of the pass.
    void lookUpRoute(const UploadServices& services, uint64_t peerId);
};

namespace upload {

// A server key, or its built-in default when no configuration exists.
uint32_t serverKey(uint32_t key);
// The statistics store, when it exists.
void statInc(uint32_t id, uint64_t amount = 1);
void statSet(uint32_t id, uint64_t value);
void errorCode(int32_t code);
void uniLogAdd(const std::string& line);
// The node's own peer id, ISP and province (0 without an identity).
uint64_t myPeerId();
uint8_t myIsp();
uint8_t myProvince();

}  // namespace upload

}  // namespace zel_ru2d
