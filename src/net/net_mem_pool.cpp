#include "net/net_mem_pool.h"

#include <string.h>

#include "base/utils.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_POISON_SPARES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_POISON_SPARES 1
#endif
#endif
#ifdef ZEL_POISON_SPARES
#include <sanitizer/asan_interface.h>
#endif

namespace zel_ru2d {
namespace zelNetMod {

namespace {
const uint32_t kCapacities[3] = {NetMemPool::kLargestPooled + 1, 512,
                                 256};  // by size class 0, 1, 2

// Under AddressSanitizer a spare's bytes are unreadable while it waits, so
// a reader that kept a pointer into a released packet's storage is caught.
void poisonSpare(char* storage, size_t size, bool poison) {
#ifdef ZEL_POISON_SPARES
    if (poison)
        ASAN_POISON_MEMORY_REGION(storage, size);
    else
        ASAN_UNPOISON_MEMORY_REGION(storage, size);
#else
    (void)storage;
    (void)size;
    (void)poison;
#endif
}

// The tick a released packet's storage is stamped with as a spare; read
// only for those (a pooled packet's release stays free of clock reads).
uint32_t spareTick(const NetPacket* p) {
    return p->sizeClass == NetMemPool::kAdoptedClass ? Utils::getTickCount() : 0;
}

NetPacket* makePacket(uint32_t capacity, int32_t sizeClass) {
    NetPacket* p = new NetPacket();
    p->data = new char[capacity];
    p->capacity = capacity;
    p->sizeClass = sizeClass;
    return p;
}
}  // namespace

NetMemPool* NetMemPool::s_instance = nullptr;

AdaptiveMutex& NetMemPool::poolMutex() {
    static AdaptiveMutex* m = new AdaptiveMutex();  // lives for the process
    return *m;
}

NetMemPool* NetMemPool::Instance() {
    AdaptiveMutexLock g(poolMutex());
    if (!s_instance)
        s_instance = new NetMemPool(kPassCount);
    return s_instance;
}

void NetMemPool::Release() {
    AdaptiveMutexLock g(poolMutex());
    delete s_instance;
    s_instance = nullptr;
}

NetMemPool::NetMemPool(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        for (int32_t c = 0; c < 3; ++c)
            m_free[c].push_back(makePacket(kCapacities[c], c));
    }
}

NetMemPool::~NetMemPool() {
    for (auto& q : m_free) {
        for (NetPacket* p : q)
            delete p;
    }
    dropSpares(0, true);
}

NetPacket* NetMemPool::take(unsigned len) {
    int first = len < kCapacities[2] ? 2 : len < kCapacities[1] ? 1 : len < kCapacities[0] ? 0 : -1;
    for (int c = first; c >= 0; --c) {
        std::deque<NetPacket*>& q = m_free[c];
        if (!q.empty()) {
            NetPacket* p = q.front();
            q.pop_front();
            return p;
        }
    }
    return nullptr;
}

namespace {
NetPacket* fill(NetPacket* p, const char* src, unsigned len) {
    if (!p)
        p = makePacket(len + 1, 3);
    p->cursor = 0;
    if (src) {
        memcpy(p->data, src, len);
        p->length = len;
    } else {
        p->length = 0;
    }
    return p;
}
}  // namespace

NetPacket* NetMemPool::newPacket(const char* src, unsigned len) {
    NetPacket* p;
    {
        AdaptiveMutexLock g(poolMutex());
        p = take(len);
    }
    return fill(p, src, len);
}

void NetMemPool::freePacket(NetPacket* p) {
    if (!p)
        return;
    const uint32_t now = spareTick(p);
    AdaptiveMutexLock g(poolMutex());
    putBack(p, now);
}

void NetMemPool::putBack(NetPacket* p, uint32_t now) {
    if (p->sizeClass == kAdoptedClass) {
        char* storage = p->data;
        p->data = nullptr;
        keepSpare(storage, p->capacity, now);
        delete p;
        return;
    }
    if (p->sizeClass < 0 || p->sizeClass > 2) {
        delete p;
        return;
    }
    p->cursor = 0;
    p->length = 0;
    p->recvTick = 0;
    m_free[p->sizeClass].push_back(p);
}

NetPacket* NetMemPool::allocPacket(const char* data, unsigned len) {
    NetPacket* p;
    {
        // One lock for finding (or making) the pool and taking from it, so
        // that a concurrent Release cannot free the pool in between.
        AdaptiveMutexLock g(poolMutex());
        if (!s_instance)
            s_instance = new NetMemPool(kPassCount);
        p = s_instance->take(len);
    }
    return fill(p, data, len);
}

void NetMemPool::releasePacket(NetPacket* p) {
    if (!p)
        return;
    const uint32_t now = spareTick(p);
    AdaptiveMutexLock g(poolMutex());
    if (s_instance) {
        s_instance->putBack(p, now);
    } else {
        delete p;
    }
}

char* NetMemPool::takeRecvStorage(size_t size, uint32_t now) {
    AdaptiveMutexLock g(poolMutex());
    NetMemPool* pool = s_instance;
    if (!pool)
        return nullptr;
    pool->dropSpares(now, false);
    // The newest first: its bytes are the likeliest still in a cache.
    for (uint32_t i = pool->m_spareCount; i-- > 0;) {
        if (pool->m_spares[i].size == size)
            return pool->removeSpare(i);
    }
    return nullptr;
}

void NetMemPool::giveRecvStorage(char* storage, size_t size, uint32_t now) {
    if (!storage)
        return;
    AdaptiveMutexLock g(poolMutex());
    if (s_instance) {
        s_instance->keepSpare(storage, size, now);
    } else {
        delete[] storage;
    }
}

void NetMemPool::keepSpare(char* storage, size_t size, uint32_t now) {
    if (size > kSpareBytes) {
        delete[] storage;
        return;
    }
    dropSpares(now, false);
    // The oldest make room: the sizes in use now are the ones worth keeping.
    while (m_spareCount == kSpareCount || m_spareBytes + size > kSpareBytes)
        delete[] removeSpare(0);
    poisonSpare(storage, size, true);
    m_spares[m_spareCount++] = Spare{storage, size, now};
    m_spareBytes += size;
}

void NetMemPool::dropSpares(uint32_t now, bool all) {
    // Oldest first: the idle ones form the front. Ticks are read outside the
    // lock, so a spare may be stamped a little after `now`: not idle.
    const int32_t idleMs = static_cast<int32_t>(m_spareIdleMs.load(std::memory_order_relaxed));
    auto idle = [now, idleMs](const Spare& s) {
        return static_cast<int32_t>(now - s.since) >= idleMs;
    };
    while (m_spareCount > 0 && (all || idle(m_spares[0])))
        delete[] removeSpare(0);
}

char* NetMemPool::removeSpare(uint32_t i) {
    char* storage = m_spares[i].storage;
    poisonSpare(storage, m_spares[i].size, false);
    m_spareBytes -= m_spares[i].size;
    for (uint32_t j = i + 1; j < m_spareCount; ++j)
        m_spares[j - 1] = m_spares[j];
    --m_spareCount;
    return storage;
}

size_t NetMemPool::spareRecvCount() {
    AdaptiveMutexLock g(poolMutex());
    return m_spareCount;
}

size_t NetMemPool::spareRecvBytes() {
    AdaptiveMutexLock g(poolMutex());
    return m_spareBytes;
}

size_t NetMemPool::freeCount(uint32_t capacity) {
    AdaptiveMutexLock g(poolMutex());
    for (int c = 0; c < 3; ++c) {
        if (kCapacities[c] == capacity)
            return m_free[c].size();
    }
    return 0;
}

NetPacket* PacketAlloc(const char* data, unsigned len) {
    return NetMemPool::allocPacket(data, len);
}

NetPacket* PacketAdopt(char* data, unsigned len, unsigned capacity) {
    NetPacket* p = new NetPacket();
    p->data = data;
    p->capacity = capacity;
    p->length = len;
    p->sizeClass = NetMemPool::kAdoptedClass;
    return p;
}

void PacketRelease(NetPacket* packet) {
    NetMemPool::releasePacket(packet);
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
