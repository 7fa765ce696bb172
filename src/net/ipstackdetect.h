#pragma once
// The host's IP stack as the socket engine sees it, and the NAT64 prefix used
// to reach IPv4 peers from an IPv6-only host. The detection in use always
// reports IPv4, so every socket call works with the IPv4 form of an address.
// Any thread: the cached stack is atomic, the prefix is guarded by its lock.

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "base/mutex.h"
#include "base/utils.h"

namespace zel_ru2d {

class ipstackdetect {
public:
    static void create();
    static ipstackdetect* instance();
    static void release();

    EIPStack stackdetect();
    // The stack, detected again when the cached value is older than 500 ms.
    EIPStack getipstack();
    uint32_t getsin6scopeid() const { return m_sin6ScopeId.load(); }
    // The NAT64 form of an IPv4 address: the prefix, then the four octets.
    void ipv4syncv6_addr(uint32_t ip, uint8_t out[16]);
    // Asks the system resolver which families a well-known IPv4 literal maps
    // to; takes the scope id and prefix of an IPv6 answer.
    EIPStack dnsstackdetect();
    // The milliseconds getipstack ages the stack by: read on `clock`, on the
    // precise monotonic clock where that read fails, 0 where both fail (the
    // stack then counts as never detected). Tests name a clock the kernel
    // refuses.
    static uint32_t ageTick(clockid_t clock = CLOCK_MONOTONIC_COARSE);

private:
    ipstackdetect();

    static std::atomic<ipstackdetect*> m_pInstance;

    std::atomic<uint32_t> m_cachedStack{0};
    std::atomic<uint32_t> m_detectTick{0};
    std::atomic<uint32_t> m_sin6ScopeId{0};
    SharedMutex m_prefixLock;
    uint8_t m_nat64Prefix[12] GUARDED_BY(m_prefixLock);
};

}  // namespace zel_ru2d
