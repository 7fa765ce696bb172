#pragma once
// The node's table of peers. Peers reach the node only through its one UDP
// socket; this table decides who is punched (and so may subscribe to
// ranges): it punches the peers the STUN server announces, admits peers that
// punch the node themselves, pings punched peers and turns the answers into
// round-trip time and loss, drops peers that fall silent, remembers failed
// punches for a while, and tells punched peers when the node leaves. Every
// message to a punched peer passes through sendMsg, which picks the peer's
// public or local address and counts it. It also holds the node's own local
// and public address from the STUN answers.
//
// A peer id is bound to the addresses it was punched with (senderOf): a
// message under a punched id from any other address is refused, since
// anyone can write an id into a datagram. A peer in the node's own network
// may switch to the local address it named when its first punch came
// through its router (the subnet of the interface holding the node's local
// address says what is its own network). All three
// tables are bounded (the punched one by key 100), so forged punch traffic
// cannot grow memory without limit.
//
// Protocol thread only, except sendMsg(peerId, msg), routeTo, sendOnRoute,
// countSent and getPeerNetInfo, which the upload workers call, and
// senderOfOnAnyThread, which the network thread asks for acknowledgements.
// m_punchedLock guards the punched table: the protocol thread is its only
// writer and reads it without the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "base/mutex.h"
#include "base/thread_checker.h"
#include "core/frame_handler_base.h"
#include "core/node/stun_peer_sinks.h"
#include "upload/peer_node_info.h"
#include "upload/upload_services.h"

namespace zel_ru2d {

class BaseMsg;
class ILinkBase;

// The bad-peer assessor's side of the table. The empty default assesses
// nothing and kicks nobody.
class IPeerAssessor {
public:
    virtual ~IPeerAssessor() = default;
    virtual void updateBadPeerInfo(uint64_t peerId, uint32_t loss, uint32_t rtt, uint32_t now) {}
    virtual void onPeerLeave(uint64_t peerId) {}
    // Kicks the worst assessed peer, if any; true when one was kicked.
    virtual bool forceKickBadestPeers(uint32_t now) { return false; }
    virtual bool getPeerNetInfo(uint64_t peerId, uint32_t& rtt, uint32_t& loss) { return false; }
    virtual void onTimeout(uint32_t seconds, uint32_t now) {}
};

// The upload-rate controller's side of the table. The default offers the
// configured default substream budget (key 126) and ignores measurements.
class IUploadRateControl {
public:
    virtual ~IUploadRateControl() = default;
    virtual uint16_t getUsableSubstreamNum();
    virtual void update(uint64_t peerId, bool isLan, uint32_t sent, uint32_t recv, uint32_t rtt) {}
};

class NodeMgr : public IStunPeerTable {
public:
    static constexpr uint32_t kPunchPassMs = 100;
    static constexpr uint32_t kPingPassMs = 200;
    static constexpr uint32_t kPunchRetryMs = 3000;
    static constexpr uint32_t kMaxPunchTimes = 4;
    static constexpr uint32_t kMaxPunchPerPass = 15;
    static constexpr uint32_t kPingIntervalMs = 3000;
    static constexpr uint32_t kPeerSilenceMs = 7000;
    static constexpr uint32_t kFirstCallStaleMs = 10000;
    // How long a reading of the host's interfaces serves.
    static constexpr uint32_t kOwnNetworkRereadMs = 1000;
    static constexpr uint32_t kPrintEverySeconds = 10;
    // The punch-failed and first-call tables hold at most this many times
    // the punched table's limit.
    static constexpr uint32_t kSideTableFactor = 4;

    // Sends one datagram on the node's socket; false when it was not sent.
    using Sender = std::function<bool(BaseMsg& msg, uint32_t ip, uint16_t port)>;

    NodeMgr();
    ~NodeMgr() override;

    NodeMgr(const NodeMgr&) = delete;
    NodeMgr& operator=(const NodeMgr&) = delete;

    // ---- wiring (before the protocol thread runs) ----
    void setSender(Sender sender) { m_sender = std::move(sender); }
    // Not owned; null: the empty default.
    void setBadPeerAssess(IPeerAssessor* assessor) { m_assessor = assessor; }
    void setUploadRateControl(IUploadRateControl* control) { m_rateControl = control; }
    // Whether the device is overloaded (no source: never).
    void setSysOverloadSource(std::function<bool()> source) { m_isSysOverload = std::move(source); }
    // The tick source (Utils::getTickCount); tests fix it.
    void setClock(std::function<uint32_t()> clock) { m_clock = std::move(clock); }
    // The netmask of the host's interface whose address is `ip`, both in the
    // table's octet form (as Utils holds addresses); false when no interface
    // holds it. By default the host's interfaces as they are; tests give a
    // list of their own.
    using InterfaceMask = std::function<bool(uint32_t ip, uint32_t& mask)>;
    void setInterfaceMask(InterfaceMask source) { m_interfaceMask = std::move(source); }
    // Whether ip lies in the node's own network: the subnet of the interface
    // holding the node's local address. The interfaces are read at most once
    // a second (and when that address changes).
    bool isInOwnNetwork(uint32_t ip);

    // ---- timers (protocol thread) ----
    void onTaskTimer(uint32_t nowMs);
    void onTimeout(uint32_t seconds, uint32_t nowMs);
    // Milliseconds from nowMs until onTaskTimer next has something to do: its
    // punch pass while peers are being punched, its ping pass while peers
    // are punched; kNoTimedWork with neither.
    static constexpr uint32_t kNoTimedWork = 0xFFFFFFFFu;
    uint32_t msToTimedWork(uint32_t nowMs) const;

    // ---- IStunPeerTable (protocol thread) ----
    void onSomeoneCallYou(const PtlCmdSomeOneCallYou& msg) override;
    int onPeerPunchReq(const PtlPunchNodeReq& req, ILinkBase* link) override;
    int onPeerPunchRsp(const PtlPunchNodeRsp& rsp, ILinkBase* link) override;
    void onRecvFromPeer(uint64_t peerId, uint16_t cmd) override;
    void onPeerAskedForRange(uint64_t peerId) override;
    int onPeerPingReq(const PeerPingReq& req) override;
    int onPeerPingRsp(const PeerPingRsp& rsp) override;
    bool onPeerLeaveNotice(uint64_t peerId, ILinkBase* link) override;
    PeerSender senderOf(uint64_t peerId,
                        uint32_t ip,
                        uint16_t port,
                        PeerBoundAddrs* bound) override;
    // Any thread, under the table's read lock.
    PeerSender senderOfOnAnyThread(uint64_t peerId, uint32_t ip, uint16_t port) override
        EXCLUDES(m_punchedLock);
    void notifyPartnerLeaveP2pNet(ILinkBase* link, uint32_t reason) override;
    void updateLocalAddr(uint32_t ip, uint16_t port) override;
    void updateNatAddr(uint32_t ip, uint16_t port) override;

    void addPunchingPeer(const PeerNodeInfo& info);
    // Forgets the peer everywhere; 1.
    int onPeerLeaveNetwork(uint64_t peerId);
    // Leave notice to a punched peer (nothing for another).
    void notifyPartnerLeaveP2pNet(uint64_t peerId, uint32_t reason);
    bool isLanNode(uint64_t peerId);
    // Shutdown: notices of reason 0 to every punched peer, then empty tables.
    // Called on the main thread once the protocol thread has stopped.
    void leave();

    // ---- any thread ----
    // To a punched peer; a peer that is not punched gets nothing.
    void sendMsg(uint64_t peerId, BaseMsg& msg);
    // The upload workers' form of sendMsg for a pass's worth of packets to one
    // peer: the address is looked up once (one read lock), the packets go out
    // without the table, and their count is added afterwards. A peer that
    // leaves meanwhile gets at most the rest of that pass.
    bool routeTo(uint64_t peerId, PeerRoute& route);
    void sendOnRoute(const PeerRoute& route, BaseMsg& msg);
    void countSent(uint64_t peerId, uint32_t packets);
    bool getPeerNetInfo(uint64_t peerId, uint32_t& rtt, uint32_t& loss);
    // How often the send paths above looked a peer up in
    // the punched table, each time under its read lock: what a send pass
    // pays per peer rather than per packet.
    uint64_t sendLookups() const { return m_sendLookups.load(std::memory_order_relaxed); }

    // Whether any peer was ever punched.
    bool isHasPunched() const { return m_hasPunched; }
    bool isNotContain(uint64_t peerId) const { return ownPunched().count(peerId) == 0; }
    size_t getPunchSuccessPeerNum() const { return ownPunched().size(); }
    // Counts a message to a punched peer (any thread).
    void onSendToPeer(uint64_t peerId, uint16_t cmd);

    IPeerAssessor* getBadPeerAssess() { return assessor(); }
    const PeerNodeInfo& getMyNodeInfo() const { return m_myNodeInfo; }

    // ---- queries (protocol thread; tests and the status print) ----
    size_t punchingCount() const { return m_punchingPeers.size(); }
    size_t punchedCount() const { return ownPunched().size(); }
    size_t punchFailedCount() const { return m_punchFailedPeers.size(); }
    size_t firstCallCount() const { return m_firstCallTicks.size(); }
    const PeerNodeInfo* findPunching(uint64_t peerId) const;
    const PeerNodeInfo* findPunched(uint64_t peerId) const;
    bool isPunchFailed(uint64_t peerId) const { return m_punchFailedPeers.count(peerId) != 0; }
    bool getFirstCallTick(uint64_t peerId, uint32_t& tick) const;

    void checkPeerPunch(uint32_t now);
    void checkSendPingReq(uint32_t now);
    void checkPeerTimeout(uint32_t now);
    void checkClearPunchFailedPeerNode(uint32_t now);
    void print(uint32_t seconds);

private:
    uint32_t now() const;
    IPeerAssessor* assessor() { return m_assessor != nullptr ? m_assessor : &m_noAssessor; }
    IUploadRateControl* rateControl() {
        return m_rateControl != nullptr ? m_rateControl : &m_noRateControl;
    }
    bool isSysOverload() const;
    uint32_t maxPunchedPeers() const;
    // A punch request under a punched id from the local address the peer
    // named but is not bound to: its own, once it lies in the node's network.
    bool isLanSwitch(const PeerNodeInfo& record,
                     const PtlPunchNodeReq& req,
                     uint32_t srcIp,
                     uint16_t srcPort);

    void sendPunchReq(PeerNodeInfo& peer);
    void replyPunchRsp(uint64_t peerId, uint8_t permit, uint32_t ip, uint16_t port);
    // False when the table is full and nobody could be kicked.
    bool addPunchedPeer(PeerNodeInfo& record);
    void noteFirstCall(uint64_t peerId, uint32_t now);
    void noteFailure(uint64_t peerId, uint32_t now);
    void sendPingReq(PeerNodeInfo& peer);
    void calcLinkLossRate(PeerNodeInfo& record, uint32_t v, uint32_t& sent, uint32_t& received);
    bool sendMsg(PeerNodeInfo* info, uint32_t ip, uint16_t port, BaseMsg& msg);
    bool sendMsg(BaseMsg& msg, PeerNodeInfo& info, bool useNat);
    void notifyPartnerLeaveP2pNet(PeerNodeInfo& info, uint32_t reason);
    void sendPeerLeaveToAll();
    void resetP2PNodeMgr();
    void countStat(uint32_t id, uint64_t amount = 1);
    void setStat(uint32_t id, uint64_t value);

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};

    PeerNodeInfo m_myNodeInfo;

    // The punched table: the protocol thread changes it (and the fields of
    // its records that the workers read) only under the write lock; the
    // workers read it under the read lock.
    SharedMutex m_punchedLock;
    // Apart from the lock's word: only the senders touch it.
    alignas(64) std::atomic<uint64_t> m_sendLookups{0};
    std::map<uint64_t, PeerNodeInfo> m_punchedPeers GUARDED_BY(m_punchedLock);
    // The protocol thread reads the table without the lock, which the analysis
    // cannot see: safe because it is the table's only writer and writes only
    // under the write lock, so no write can run beside its reads; the thread
    // checker asserts the caller is that thread.
    std::map<uint64_t, PeerNodeInfo>& ownPunched() NO_THREAD_SAFETY_ANALYSIS {
        ZEL_CHECK_THREAD(m_threadChecker);
        return m_punchedPeers;
    }
    const std::map<uint64_t, PeerNodeInfo>& ownPunched() const NO_THREAD_SAFETY_ANALYSIS {
        ZEL_CHECK_THREAD(m_threadChecker);
        return m_punchedPeers;
    }

    // Protocol thread only:
    std::map<uint64_t, PeerNodeInfo> m_punchingPeers;
    std::map<uint64_t, uint32_t> m_punchFailedPeers;
    std::map<uint64_t, uint32_t> m_firstCallTicks;
    uint32_t m_lastPunchPassTick = 0;
    uint32_t m_lastPingPassTick = 0;
    bool m_hasPunched = false;
    // Refusals a peer's datagrams can repeat at will: one line a second per
    // kind, with the count of the rest.
    RefusalThrottle m_refusedPunchReq;
    RefusalThrottle m_refusedPunchRsp;
    RefusalThrottle m_refusedTableFull;
    RefusalThrottle m_refusedLeave;

    Sender m_sender;
    IPeerAssessor* m_assessor = nullptr;
    IUploadRateControl* m_rateControl = nullptr;
    IPeerAssessor m_noAssessor;
    IUploadRateControl m_noRateControl;
    std::function<bool()> m_isSysOverload;
    std::function<uint32_t()> m_clock;
    InterfaceMask m_interfaceMask;
    // The node's own network as last read (protocol thread): for which local
    // address, when, and its mask (found false: no interface held it).
    struct OwnNetwork {
        bool read = false;
        uint32_t forIp = 0;
        uint32_t readTick = 0;
        bool found = false;
        uint32_t mask = 0;
    };
    OwnNetwork m_ownNetwork;
};

}  // namespace zel_ru2d
