#include "net/net_mem_pool.h"

#include <string.h>

namespace zel_ru2d {
namespace zelNetMod {

namespace {
const uint32_t kCapacities[3] = {NetMemPool::kLargestPooled + 1, 512, 256};  // by size class 0, 1, 2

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
    AdaptiveMutexLock g(poolMutex());
    putBack(p);
}

void NetMemPool::putBack(NetPacket* p) {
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
    AdaptiveMutexLock g(poolMutex());
    if (s_instance) {
        s_instance->putBack(p);
    } else {
        delete p;
    }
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
    p->sizeClass = 3;
    return p;
}

void PacketRelease(NetPacket* packet) {
    NetMemPool::releasePacket(packet);
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
