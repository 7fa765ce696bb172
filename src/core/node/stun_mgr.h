#pragma once
// The node's STUN client: pings the STUN server every few seconds, learns the
// node's public address from its answers, reopens the socket on the next
// server when the socket has been silent too long, and rebinds the socket to
// a port the UPnP manager mapped. StunLink owns the socket (which also
// carries every peer message) and the server list; StunProtocolHandler
// dispatches what arrives.
//
// Protocol thread only; no lock (the liveness tick excepted, an atomic).
// (Built, wired and deleted while the protocol thread does not run.)

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/thread_checker.h"
#include "core/node/stun_peer_sinks.h"

namespace zel_ru2d {

class StunLink;
class StunProtocolHandler;

class StunMgr {
public:
    // The liveness window is the ping interval plus this margin.
    static constexpr uint32_t kLivenessMarginMs = 10000;
    // Pings without a configured interval (key 105 at 0) go out this often.
    static constexpr uint32_t kDefaultPingIntervalSec = 3;
    // Liveness check and statistics print every this many seconds.
    static constexpr uint32_t kCheckEverySeconds = 5;

    StunMgr();
    ~StunMgr();

    StunMgr(const StunMgr&) = delete;
    StunMgr& operator=(const StunMgr&) = delete;

    // The 10 ms tick: only the retries of a rebind whose port was taken.
    void onTaskTimer(uint32_t nowMs);
    // Whether the 10 ms tick has anything to do: a local port to win back.
    bool hasTimedWork() const { return m_rebindPort != 0; }
    // The 1000 ms tick; seconds counts from 1.
    void onTimeout(uint32_t seconds, uint32_t nowMs);
    // 1 when a ping went out.
    int sendPingReq(uint32_t seconds, uint32_t nowMs);
    void checkStun(uint32_t seconds, uint32_t nowMs);
    // Any thread (acknowledgements are handled on the network thread too).
    void onStunRecv(uint32_t nowMs) { m_lastRecvTick.store(nowMs, std::memory_order_relaxed); }
    uint32_t getLastRecvTick() const { return m_lastRecvTick.load(std::memory_order_relaxed); }
    // Rebinds the socket to localPort (nothing when it already has it). The
    // port may still be held for a moment by a socket that is being closed
    // (the UPnP detector's probe on the mapped port is released by the
    // network thread, after the rebind may already run): the socket then
    // comes up on another port, and the 10 ms tick binds localPort again on
    // the same server every kRebindRetryMs until it gets it, for at most
    // kRebindRetryWindowMs.
    void reopenWithLocalPort(uint16_t localPort, uint32_t nowMs);
    static constexpr uint32_t kRebindRetryMs = 100;
    static constexpr uint32_t kRebindRetryWindowMs = 1000;
    // The port a rebind still waits for; 0 when none.
    uint16_t getPendingRebindPort() const { return m_rebindPort; }

    StunLink* getLink() const { return m_link.get(); }
    StunProtocolHandler* getProtocolHandler() const { return m_handler.get(); }

    // ---- wiring (before the protocol thread runs) ----
    // Not owned; null: the empty default.
    void setPeerTable(IStunPeerTable* table) { m_peerTable = table; }
    void setRangeAdmission(IStunRangeAdmission* admission) { m_rangeAdmission = admission; }
    // Asks the login service for a fresh STUN list.
    void setStunListFetcher(std::function<void()> fetch) { m_fetchStunList = std::move(fetch); }

    IStunPeerTable* peerTable() { return m_peerTable != nullptr ? m_peerTable : &m_noPeerTable; }
    IStunRangeAdmission* rangeAdmission() {
        return m_rangeAdmission != nullptr ? m_rangeAdmission : &m_noRangeAdmission;
    }
    void fetchStunList();

private:
    // Key 105 as configured (default 3 when no configuration exists).
    static uint32_t stunPingInterval();

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    // Handler first: the link is built with it.
    std::unique_ptr<StunProtocolHandler> m_handler;
    std::unique_ptr<StunLink> m_link;
    std::atomic<uint32_t> m_lastRecvTick;
    // The last rebind while it has not got its port: the port, when it was
    // asked for and when it was last tried.
    uint16_t m_rebindPort = 0;
    uint32_t m_rebindSince = 0;
    uint32_t m_rebindTried = 0;

    IStunPeerTable* m_peerTable = nullptr;
    IStunRangeAdmission* m_rangeAdmission = nullptr;
    IStunPeerTable m_noPeerTable;
    IStunRangeAdmission m_noRangeAdmission;
    std::function<void()> m_fetchStunList;
};

}  // namespace zel_ru2d
