#pragma once
// The name resolver thread "DNSThread": turns server host names into IPv4
// addresses without blocking the protocol thread. Clients register a
// callback for a host and queue the host; the thread resolves it with the
// system resolver, keeps successful answers in a cache for their lifetime
// (an hour), and posts every result to the protocol thread, which hands it
// back here (dispatchResult) so each callback of the host hears of it on the
// protocol thread. An empty address list means the lookup failed. A program
// may keep the answers for the whole run instead (CacheLifetime::WholeRun).
//
// Threads: the resolver thread runs onThreadRun and the lookups; clients
// call addTaskHosts, removeHandler and getHostIps from any thread (the
// resolver reads the cache too), dispatchResult and eraseFrontHostIp on the
// protocol thread (debug builds check it: ZEL_CHECK_PROTOCOL_THREAD). Neither
// lock is held while a callback runs, and neither is taken with the other held.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "base/call_tracker.h"
#include "base/inbox.h"
#include "base/mutex.h"
#include "base/xthread.h"

namespace zel_ru2d {

class IDnsResolveCallBack {
public:
    virtual ~IDnsResolveCallBack() = default;
    // The host's IPv4 addresses in the resolver's order; empty on failure.
    virtual void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) = 0;
};

class DnsManager : public zelTrans::XThread {
public:
    // Hosts waiting beyond which a request is refused.
    static constexpr size_t kMaxPendingHosts = 31;
    // Lifetime of a cached answer: after it the host is looked up again.
    static constexpr uint32_t kCacheLifetimeSec = 3600;

    // How long a cached answer is handed out: kCacheLifetimeSec, or for as
    // long as the resolver exists (a newer answer still replaces it).
    enum class CacheLifetime { OneHour, WholeRun };

    explicit DnsManager(CacheLifetime lifetime = CacheLifetime::OneHour);
    ~DnsManager() override;

    // Registers the callback (null: none) for the host and queues the host.
    // A full queue or an empty name is logged and dropped; the callback
    // stays registered.
    void addTaskHosts(const std::string& host, IDnsResolveCallBack* callback)
        EXCLUDES(m_handlerLock);
    void registerHandler(const std::string& host, IDnsResolveCallBack* callback)
        EXCLUDES(m_handlerLock);
    // Removes the callback from every host it was registered for; once it
    // returns the callback is not called again. From another thread than the
    // dispatching one, it waits for a call of this callback already begun.
    void removeHandler(IDnsResolveCallBack* callback) EXCLUDES(m_handlerLock);
    // A dotted IPv4 literal gives itself; otherwise the cached addresses of
    // the host while their lifetime lasts (always, kept for the run); else
    // empty. Never blocks on a
    // lookup.
    void getHostIps(const std::string& host, std::deque<uint32_t>& out) EXCLUDES(m_cacheLock);
    // Drops the first cached address of the host (it failed for a client).
    void eraseFrontHostIp(const std::string& host) EXCLUDES(m_cacheLock);
    // Resolver thread: caches the answer and posts it to the protocol thread.
    void setHostIp(const std::string& host, const std::deque<uint32_t>& ips) EXCLUDES(m_cacheLock);
    // Resolver thread: one lookup with gethostbyname.
    bool getHost1(const std::string& host);
    bool gethostsBlock(const std::string& host) { return getHost1(host); }
    // The same with getaddrinfo; a transient failure queues the host again.
    bool getHost2(const std::string& host);
    // Protocol thread: calls every callback registered for the host. A
    // callback may queue hosts again and may remove itself or others: one
    // removed meanwhile is not called.
    void dispatchResult(const std::string& host, const std::deque<uint32_t>& ips)
        EXCLUDES(m_handlerLock);

    // For checks: hosts waiting for the thread.
    size_t pendingCount();

protected:
    void onThreadRun(unsigned int nowMs) override;
    void onCreate() override;

private:
    struct HostEntry {
        std::deque<uint32_t> ips;
        uint32_t lifetimeSec = kCacheLifetimeSec;
        bool valid = false;
        uint32_t updateTick = 0;
    };

    void initHostIps() {}
    static bool isDottedIpv4(const std::string& host, uint32_t& ip);
    static void notifyProtocolThread(const std::string& host, const std::deque<uint32_t>& ips);

    const CacheLifetime m_cacheLifetime;
    Mutex m_cacheLock;
    std::map<std::string, HostEntry> m_hostCache GUARDED_BY(m_cacheLock);

    // Hosts waiting for the resolver thread.
    Inbox<std::string> m_pendingHosts;

    // The registry, and the callbacks being called: a callback runs without
    // the lock (it may register, queue or remove callbacks, or take locks of
    // its own), and removeHandler on another thread waits until a call of the
    // callback it removes is over.
    Mutex m_handlerLock;
    std::map<std::string, std::set<IDnsResolveCallBack*>> m_handlers GUARDED_BY(m_handlerLock);
    CallTracker<IDnsResolveCallBack> m_calls GUARDED_BY(m_handlerLock);
};

}  // namespace zel_ru2d
