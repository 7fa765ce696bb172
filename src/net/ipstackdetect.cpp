#include "net/ipstackdetect.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "base/mutex.h"
#include "net/net_log.h"

namespace zel_ru2d {

std::atomic<ipstackdetect*> ipstackdetect::m_pInstance{nullptr};

namespace {
Mutex g_createMutex;
// Any well-known public resolver address: only its literal is looked up.
const char kProbeAddress[] = "8.8.8.8";
const uint32_t kRedetectMs = 500;

// Whether a refused clock read has been logged (once a process).
std::atomic<bool> g_clockFailTold{false};
}  // namespace

// Every address the engine builds asks for the stack (a datagram sent twice,
// one received once); the coarse clock, a few milliseconds fine, is plenty
// for a 500 ms age and costs a quarter of the precise one. A kernel (or an
// emulator) may refuse it: the precise clock then, and with neither the age
// is 0, which getipstack takes as never detected and so detects again.
uint32_t ipstackdetect::ageTick(clockid_t clock) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        const int err = errno;
        const bool precise = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
        if (!g_clockFailTold.exchange(true))
            NET_LOG(TRANS_LOG_NOTICE,
                    "[net] clock %d unreadable (errno %d): the IP stack's age is read on %s",
                    static_cast<int>(clock), err,
                    precise ? "the precise monotonic clock" : "no clock, detected at every use");
        if (!precise)
            return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

ipstackdetect::ipstackdetect() {
    static const uint8_t kWellKnown[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(m_nat64Prefix, kWellKnown, sizeof m_nat64Prefix);
}

void ipstackdetect::create() {
    MutexLock g(g_createMutex);
    if (!m_pInstance.load())
        m_pInstance.store(new ipstackdetect());
}

ipstackdetect* ipstackdetect::instance() {
    return m_pInstance.load();
}

void ipstackdetect::release() {
    MutexLock g(g_createMutex);
    delete m_pInstance.exchange(nullptr);
}

EIPStack ipstackdetect::stackdetect() {
    return IPSTACK_IPV4;
}

EIPStack ipstackdetect::getipstack() {
    uint32_t cached = m_cachedStack.load();
    uint32_t tick = m_detectTick.load();
    uint32_t now = ageTick();
    if (cached != 0 && tick != 0 && (uint32_t)(now - tick) < kRedetectMs)
        return (EIPStack)cached;
    EIPStack s = stackdetect();
    m_cachedStack.store(s);
    m_detectTick.store(now);
    return s;
}

void ipstackdetect::ipv4syncv6_addr(uint32_t ip, uint8_t out[16]) {
    {
        ReaderLock g(m_prefixLock);
        memcpy(out, m_nat64Prefix, 12);
    }
    in_addr a = Utils::ipToInAddr(ip);
    memcpy(out + 12, &a.s_addr, 4);
}

EIPStack ipstackdetect::dnsstackdetect() {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    if (getaddrinfo(kProbeAddress, "http", &hints, &res) != 0 || !res)
        return IPSTACK_NONE;
    uint32_t bits = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6) {
            const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            m_sin6ScopeId.store(s6->sin6_scope_id);
            WriterLock g(m_prefixLock);
            memcpy(m_nat64Prefix, s6->sin6_addr.s6_addr, 12);
            bits |= 2;
        } else if (ai->ai_family == AF_INET) {
            bits |= 1;
        }
    }
    freeaddrinfo(res);
    return (EIPStack)bits;
}

}  // namespace zel_ru2d
