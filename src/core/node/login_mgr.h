#pragma once
// The login client: the node's first server conversation and its only source
// of server addresses. It logs the node in over a short-lived TCP connection,
// stores the access token, ISP and province in the node identity, and hands
// the STUN list to the STUN link and the tracker list to the tracker and
// dispatcher links. After login it answers those links' requests for fresh
// lists, at most once a second per kind.
//
// The manager keeps the state and builds the requests; LoginLink owns the
// connection and the resolved addresses; LoginProtocolHandler checks and
// dispatches the answers. The connection opens when a request must go out and
// closes once every request sent on it has been answered.
//
// Protocol thread only; no lock. (Built, given its receivers and resolver,
// and deleted while the protocol thread does not run.)

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_checker.h"
#include "protocol/node/svr_info.h"

namespace zel_ru2d {

class BaseMsg;
class DnsManager;
class LoginLink;
class LoginProtocolHandler;
class ShortLinkHelper;

// The receivers of the login service's server lists. The tracker, STUN and
// dispatcher links implement them; a receiver that is not set simply gets
// nothing (and never asks).
class ITrackerAddrUser {
public:
    virtual ~ITrackerAddrUser() = default;
    // Whether the link's address list is used up and it waits for a new one.
    virtual bool isNeedGetTrackerAddr() = 0;
    virtual void onUpdateAddr(const std::vector<TrackerSvrInfo>& list) = 0;
};

class IStunAddrUser {
public:
    virtual ~IStunAddrUser() = default;
    virtual bool isNeedGetStunAddr() = 0;
    virtual void onUpdateAddr(const std::vector<StunSvrInfo>& list) = 0;
};

class IDistributionAddrUser {
public:
    virtual ~IDistributionAddrUser() = default;
    virtual void onUpdateAddr(const std::vector<TrackerSvrInfo>& list) = 0;
};

// The login service's host name, fixed at build time.
const std::string& loginDomain();
// The six login ports, tried in random order on every address.
extern const uint16_t LOGIN_PORTS_ARR[6];

class LoginMgr {
public:
    // A list query of one kind goes out at most this often.
    static constexpr uint32_t kQueryIntervalMs = 1000;
    // onTimeout acts on every n-th second: login retries, list checks.
    static constexpr uint32_t kTimeoutEverySeconds = 5;
    // Answer codes after which no more list queries are sent.
    static constexpr int32_t kRetForbidQuery = -10001;
    static constexpr int32_t kRetForbidQueryOld = -1006;
    // A ready connection that has not said a word for this long is given up
    // like a failed one and the next address tried (the tracker's silence
    // rule: a 5 s period and 15 s of slack).
    static constexpr uint32_t kSilenceMs = 20000;

    // The node logs in to loginDomain() on the fixed ports; tests that cannot
    // have those name the server and ports themselves. The resolver is not
    // owned (null: none; the login then waits for one).
    explicit LoginMgr(DnsManager* dns);
    LoginMgr(DnsManager* dns, const std::string& host, const std::vector<uint16_t>& ports);
    virtual ~LoginMgr();

    LoginMgr(const LoginMgr&) = delete;
    LoginMgr& operator=(const LoginMgr&) = delete;

    // The resolver that LoginLink asks (null: none). Cleared before the
    // resolver goes away, once the protocol thread has stopped.
    void setDnsManager(DnsManager* dns);

    // Receivers of the server lists (not owned; null for none). Each link's
    // slot sets its own once the link exists, before the protocol thread runs.
    void setTrackerAddrUser(ITrackerAddrUser* tracker) { m_trackerUser = tracker; }
    void setStunAddrUser(IStunAddrUser* stun) { m_stunUser = stun; }
    void setDistributionAddrUser(IDistributionAddrUser* distribution) {
        m_distributionUser = distribution;
    }
    ITrackerAddrUser* getTrackerAddrUser() const { return m_trackerUser; }
    IStunAddrUser* getStunAddrUser() const { return m_stunUser; }
    IDistributionAddrUser* getDistributionAddrUser() const { return m_distributionUser; }

    // The 10 ms tick: nothing to do.
    void onTaskTimer(uint32_t now) { ZEL_CHECK_THREAD(m_threadChecker); }
    // The 1000 ms tick; count is the transport manager's running tick count,
    // starting at 1. Every fifth second: the login retry while logged out,
    // else the list queries the links are waiting for.
    void onTimeout(uint32_t count, uint32_t now);

    // Ask the login service for a fresh tracker or STUN list: only after
    // login, never after a forbidding answer, once a second per kind.
    void fetchTracker();
    void fetchTracker(uint32_t now);
    void fetchStun();
    void fetchStun(uint32_t now);
    // The dispatcher link's request for addresses: the dispatcher listens on
    // the tracker servers, so this is the tracker-list query.
    void fetchDistribution();

    void sendLoginReq();
    void sendTrackerQueryReq();
    void sendStunQueryReq();
    // Encodes the request and sends it on the ready connection, or queues it
    // and opens the connection. Every request sent counts until answered.
    void send(BaseMsg& msg);

    // The connection is ready: send what waits, or log in when nothing does.
    void onLinkReady();
    void onLogined();
    // A frame arrived on the connection (answered or not).
    void onHeard(uint32_t now);
    void setForbidQuery(bool forbid);

    bool isLogined() const { return m_logined; }
    bool isForbidQuery() const { return m_forbidQuery; }
    LoginLink* getLink() const { return m_link.get(); }
    LoginProtocolHandler* getProtocolHandler() const { return m_handler.get(); }
    ShortLinkHelper* getShortLinkHelper() const { return m_shortLinkHelper.get(); }

private:
    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};

    // Declared in construction order; destroyed link first.
    std::unique_ptr<ShortLinkHelper> m_shortLinkHelper;
    std::unique_ptr<LoginProtocolHandler> m_handler;
    std::unique_ptr<LoginLink> m_link;

    ITrackerAddrUser* m_trackerUser = nullptr;
    IStunAddrUser* m_stunUser = nullptr;
    IDistributionAddrUser* m_distributionUser = nullptr;

    bool m_forbidQuery = false;
    // Set by the first successful login and never cleared: one login per run.
    bool m_logined = false;
    uint32_t m_lastTrackerQueryTick = 0;
    uint32_t m_lastStunQueryTick = 0;
    // When the ready connection last heard from the server (or became ready).
    uint32_t m_lastHeardTick = 0;
};

}  // namespace zel_ru2d
