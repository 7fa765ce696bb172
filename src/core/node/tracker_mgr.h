#pragma once
// The tracker client: registers the node with a tracker of the login
// service's list and keeps it informed. A login request opens each session
// (and follows each liveness reopen), a heartbeat every few seconds carries
// the node's addresses, NAT type and serving capacity, and an exit notice
// goes out at shutdown. The statistics report travels the same way
// (sendMsg with getSeq), and the tracker's settings push arrives here.
//
// The connection is short-lived: a request that finds it closed is queued
// and the connection opened; once up, the queue goes out; when every request
// sent on it is answered, the node closes it again.
//
// The manager keeps the state and builds the requests; TrackerLink owns the
// connection and the tracker list; TrackerProtocolHandler checks and
// dispatches the frames. The heartbeat's values from other managers come
// through Sources, set by the node's slot table as those managers join.
//
// Protocol thread only; no lock, except leave() (main thread, once the
// protocol thread has stopped) and TrackerLink::getCurAddr (any thread).

#include <cstdint>
#include <functional>
#include <memory>

#include "base/thread_checker.h"
#include "protocol/node/msgs_fwd.h"

namespace zel_ru2d {

class BaseMsg;
class ShortLinkHelper;
class TrackerLink;
class TrackerProtocolHandler;

class TrackerMgr {
public:
    // Liveness is checked, and the margin added to the heartbeat period.
    static constexpr uint32_t kCheckEverySeconds = 5;
    static constexpr uint32_t kLivenessMarginMs = 15000;
    // A heartbeat period of 0 counts as this many seconds.
    static constexpr uint32_t kDefaultPingIntervalSec = 5;
    // At shutdown the exit notice may take this long to reach the tracker.
    static constexpr uint32_t kLeaveBoundMs = 1500;

    // The node's own addresses as the peer table knows them.
    struct NodeAddrs {
        uint32_t localIp = 0;
        uint16_t localPort = 0;
        uint32_t natIp = 0;
        uint16_t natPort = 0;
    };
    // Values the heartbeat carries from other managers, and the login
    // client's list query. Each may be unset; its default is given beside it.
    struct Sources {
        // Asks the login service for a new tracker list. Unset: nobody asked.
        std::function<void()> fetchTracker;
        // The node's local and public address. Unset: all 0.
        std::function<NodeAddrs()> myAddrs;
        // The STUN link's server address and port. Unset: 0.
        std::function<uint32_t()> stunIp;
        std::function<uint16_t()> stunPort;
        // The main NAT detector's type. Unset: 0.
        std::function<uint32_t()> natType;
        // The UPnP manager's result (1: mapped) and its own detector's type.
        // Unset: 0 (the main detector's type is announced).
        std::function<uint32_t()> upnpResult;
        std::function<uint32_t()> upnpNatType;
        // Substreams the node can still serve. Unset: the initial budget of
        // the server settings.
        std::function<uint32_t()> usableSubstreamNum;
        // The device is overloaded. Unset: no.
        std::function<bool()> sysOverload;
    };

    TrackerMgr();
    explicit TrackerMgr(Sources sources);
    virtual ~TrackerMgr();

    TrackerMgr(const TrackerMgr&) = delete;
    TrackerMgr& operator=(const TrackerMgr&) = delete;

    // Main thread, before the protocol thread runs (the slot table).
    Sources& sources() { return m_sources; }

    // Computes the session's fixed sequence number from the peer id.
    void init();
    static uint32_t seqFromPeerId(uint64_t peerId);
    uint32_t getSeq() const { return m_seq; }

    // The 10 ms tick: nothing to do.
    void onTaskTimer(uint32_t nowMs) {}
    // The 1000 ms tick with the transport manager's second count (from 1).
    void onTimeout(uint32_t seconds, uint32_t nowMs);

    // The one way a tracker request leaves: sent on the ready connection,
    // else queued and the connection opened. Counts until answered.
    void sendMsg(BaseMsg& msg);
    void sendLoginReq();
    // 1 when a heartbeat went out (or was queued) this second, else 0.
    int sendPingReq(uint32_t seconds, uint32_t nowMs);
    void checkTracker(uint32_t seconds, uint32_t nowMs);
    // The exit notice, at shutdown once the protocol thread has stopped:
    // written on a connection of its own, bounded by boundMs, so that the
    // stop does not lose it. True when the tracker took the bytes.
    bool leave(uint32_t boundMs = kLeaveBoundMs);

    void onTrackerRecv(uint32_t nowMs) { m_lastRecvTick = nowMs; }
    // The connection is up: the queue goes out, oldest first.
    void onLinkReady();

    // The heartbeat as it would go out now (fields of the sources).
    void fillHeartBeat(PeerHeartBeatReq& req, uint32_t nowMs);

    uint32_t getLastRecvTick() const { return m_lastRecvTick; }
    bool isLoginSent() const { return m_loginSent; }
    TrackerLink* getLink() const { return m_link.get(); }
    TrackerProtocolHandler* getProtocolHandler() const { return m_handler.get(); }
    ShortLinkHelper* getShortLinkHepler() const { return m_shortLinkHelper.get(); }

private:
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    Sources m_sources;

    // Declared in construction order; destroyed link first.
    std::unique_ptr<ShortLinkHelper> m_shortLinkHelper;
    std::unique_ptr<TrackerProtocolHandler> m_handler;
    std::unique_ptr<TrackerLink> m_link;

    uint32_t m_lastRecvTick = 0;
    uint32_t m_seq = 0;
    bool m_loginSent = false;
};

}  // namespace zel_ru2d
