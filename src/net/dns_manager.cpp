#include "net/dns_manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log_file.h"
#include "base/utils.h"
#include "net/ipstackdetect.h"
#include "net/net_services.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

DnsManager::DnsManager(CacheLifetime lifetime)
    : XThread("DNSThread", 0, false),
      m_cacheLifetime(lifetime),
      m_pendingHosts([this] { wakeUp(); }) {}

DnsManager::~DnsManager() {
    stopThread();
    mediaLog(0, TRANS_LOG_NOTICE, "%s [%s-%d] end of DnsManager destruction",
             logLevelWord(TRANS_LOG_NOTICE), __FUNCTION__, __LINE__);
}

void DnsManager::onCreate() {
    initHostIps();
}

size_t DnsManager::pendingCount() {
    return m_pendingHosts.size();
}

void DnsManager::registerHandler(const std::string& host, IDnsResolveCallBack* callback) {
    if (callback == nullptr) {
        return;
    }
    MutexLock guard(m_handlerLock);
    if (m_handlers[host].insert(callback).second) {
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[dnsMgr]", "registerHandler host %s handler %p", host.c_str(),
                static_cast<void*>(callback));
    }
}

void DnsManager::addTaskHosts(const std::string& host, IDnsResolveCallBack* callback) {
    registerHandler(host, callback);
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[dnsMgr]", "addTaskHosts host %s", host.c_str());
    size_t pending = m_pendingHosts.size();
    if (pending < kMaxPendingHosts && !host.empty()) {
        m_pendingHosts.post(host);
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[dnsMgr]", "bug!!! in addTaskHosts, size %u %u",
            static_cast<unsigned>(pending), static_cast<unsigned>(host.size()));
}

void DnsManager::removeHandler(IDnsResolveCallBack* callback) {
    MutexLock guard(m_handlerLock);
    for (auto& entry : m_handlers) {
        if (entry.second.erase(callback) > 0) {
            ZEL_LOG(0, TRANS_LOG_NOTICE, "[dnsMgr]", "removeHandler host %s handler %p",
                    entry.first.c_str(), static_cast<void*>(callback));
        }
    }
    m_calls.waitForCallsOf(m_handlerLock, callback);
}

bool DnsManager::isDottedIpv4(const std::string& host, uint32_t& ip) {
    in_addr_t value = inet_addr(host.c_str());
    if (value == INADDR_NONE) {
        return false;
    }
    in_addr addr;
    addr.s_addr = value;
    ip = Utils::ipFromInAddr(addr);
    return true;
}

void DnsManager::getHostIps(const std::string& host, std::deque<uint32_t>& out) {
    out.clear();
    uint32_t literal = 0;
    if (isDottedIpv4(host, literal)) {
        out.push_back(literal);
        return;
    }
    MutexLock guard(m_cacheLock);
    auto it = m_hostCache.find(host);
    if (it == m_hostCache.end() || !it->second.valid) {
        return;
    }
    // An answer past its lifetime is not handed out, so a server that moved
    // is looked up again.
    uint32_t age = Utils::getTickCount() - it->second.updateTick;
    if (m_cacheLifetime == CacheLifetime::OneHour && age >= it->second.lifetimeSec * 1000u) {
        return;
    }
    out = it->second.ips;
}

void DnsManager::eraseFrontHostIp(const std::string& host) {
    ZEL_CHECK_PROTOCOL_THREAD();
    MutexLock guard(m_cacheLock);
    auto it = m_hostCache.find(host);
    if (it == m_hostCache.end() || it->second.ips.empty()) {
        return;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[dnsMgr]", "erase host %s ip %s", host.c_str(),
            Utils::ipToString(it->second.ips.front()).c_str());
    it->second.ips.pop_front();
}

void DnsManager::notifyProtocolThread(const std::string& host, const std::deque<uint32_t>& ips) {
    IProtocolThread* thread = NetServices::protocolThread();
    if (thread != nullptr) {
        thread->notifyDnsResolved(host, ips);
    }
}

void DnsManager::setHostIp(const std::string& host, const std::deque<uint32_t>& ips) {
    {
        MutexLock guard(m_cacheLock);
        HostEntry& entry = m_hostCache[host];
        entry.ips = ips;
        entry.lifetimeSec = kCacheLifetimeSec;
        entry.valid = true;
        entry.updateTick = Utils::getTickCount();
    }
    notifyProtocolThread(host, ips);
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[dnsMgr]", "set host ip host %s, ipSize %u", host.c_str(),
            static_cast<unsigned>(ips.size()));
}

bool DnsManager::getHost1(const std::string& host) {
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[dnsMgr]", "%s %d process host: %s", __FUNCTION__, __LINE__,
            host.c_str());
    // The reentrant form of gethostbyname: other threads of the process may
    // resolve on their own.
    hostent result;
    hostent* answer = nullptr;
    int herr = 0;
    std::vector<char> buffer(2048);
    int rc;
    while ((rc = gethostbyname_r(host.c_str(), &result, buffer.data(), buffer.size(), &answer,
                                 &herr)) == ERANGE &&
           buffer.size() < 65536) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || answer == nullptr) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[dnsMgr]", "%s %d host %s gethostbyname failed", __FUNCTION__,
                __LINE__, host.c_str());
        notifyProtocolThread(host, std::deque<uint32_t>());
        return false;
    }
    if (answer->h_addrtype == AF_INET && answer->h_length == static_cast<int>(sizeof(in_addr))) {
        std::deque<uint32_t> ips;
        for (char** p = answer->h_addr_list; p != nullptr && *p != nullptr; ++p) {
            in_addr addr;
            memcpy(&addr, *p, sizeof(addr));
            uint32_t ip = Utils::ipFromInAddr(addr);
            ZEL_LOG(0, TRANS_LOG_INFO, "[dnsMgr]", "%s %d host %s dns result (%u %s)", __FUNCTION__,
                    __LINE__, host.c_str(), ip, Utils::ipToString(ip).c_str());
            ips.push_back(ip);
        }
        if (!ips.empty()) {
            setHostIp(host, ips);
        }
    }
    return true;
}

bool DnsManager::getHost2(const std::string& host) {
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[dnsMgr]", "%s %d process host: %s", __FUNCTION__, __LINE__,
            host.c_str());
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[dnsMgr]", "host %s getaddrinfo failed: %d %s", host.c_str(),
                rc, gai_strerror(rc));
        if (rc == EAI_AGAIN) {
            ZEL_LOG(0, TRANS_LOG_NOTICE, "[dnsMgr]", "try parser DNS %s again", host.c_str());
            addTaskHosts(host, nullptr);
        } else {
            notifyProtocolThread(host, std::deque<uint32_t>());
        }
        return false;
    }
    ipstackdetect* stack = ipstackdetect::instance();
    std::string stackName =
        Utils::parseipstackname(stack != nullptr ? stack->getipstack() : IPSTACK_IPV4);
    std::deque<uint32_t> ips;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) {
            continue;
        }
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        uint32_t ip = Utils::ipFromInAddr(sin->sin_addr);
        ZEL_LOG(0, TRANS_LOG_INFO, "[dnsMgr]", "dns result.(%s %s) %s", host.c_str(),
                Utils::ipToString(ip).c_str(), stackName.c_str());
        ips.push_back(ip);
    }
    freeaddrinfo(list);
    if (!ips.empty()) {
        setHostIp(host, ips);
    }
    return true;
}

void DnsManager::dispatchResult(const std::string& host, const std::deque<uint32_t>& ips) {
    ZEL_CHECK_PROTOCOL_THREAD();
    MutexLock guard(m_handlerLock);
    auto it = m_handlers.find(host);
    if (it == m_handlers.end()) {
        return;
    }
    // Walk a copy: a callback may remove itself or another one. Each is
    // looked up again before the call, so a removed one is not called.
    const std::set<IDnsResolveCallBack*> callbacks = it->second;
    for (IDnsResolveCallBack* callback : callbacks) {
        auto current = m_handlers.find(host);
        if (current == m_handlers.end() || current->second.count(callback) == 0) {
            continue;
        }
        m_calls.callUnlocked(m_handlerLock, callback, [&] { callback->onDnsResolved(host, ips); });
    }
}

void DnsManager::onThreadRun(unsigned int nowMs) {
    // Drained before the take: a host queued after it wakes the thread again.
    resetWakeUpEvent();
    std::deque<std::string> hosts = m_pendingHosts.takeAll();
    for (const std::string& host : hosts) {
        if (isQuit()) {
            return;
        }
        std::deque<uint32_t> ips;
        getHostIps(host, ips);
        if (ips.empty()) {
            getHost1(host);
            continue;
        }
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[dnsMgr]", "host %s already parser success,skip dns parser",
                host.c_str());
        notifyProtocolThread(host, ips);
    }
}

}  // namespace zel_ru2d
