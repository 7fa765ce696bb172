#pragma once
// The packet pool: 600 packets of each size class (1504, 512 and 256 bytes),
// made at start and recycled first in, first out, so steady-state sending and
// receiving never touch the heap. A request takes the smallest class that
// fits, falls back to the larger classes, and only then to an unpooled heap
// packet. Any thread; the free packets and the pool's existence share one lock
// (poolMutex), so that a packet released after the pool is gone is freed.

#include <stdint.h>

#include <deque>

#include "net/net_adapt_lock.h"
#include "net/net_packet.h"

namespace zel_ru2d {
namespace zelNetMod {

class NetMemPool {
public:
    static constexpr uint32_t kPassCount = 600;
    // The longest data a pooled packet takes (with the byte after it).
    static constexpr uint32_t kLargestPooled = 1503;

    // Creates the pool on first use.
    static NetMemPool* Instance();
    static void Release();
    // Takes a packet from the pool, creating the pool on first use.
    static NetPacket* allocPacket(const char* data, unsigned len) EXCLUDES(poolMutex());
    // Returns a packet to the live pool, or deletes it when no pool exists.
    static void releasePacket(NetPacket* p);

    NetPacket* newPacket(const char* data, unsigned len);
    void freePacket(NetPacket* p);

    // Free packets of one capacity (256, 512, 1504), for checks.
    size_t freeCount(uint32_t capacity);

private:
    explicit NetMemPool(uint32_t count);
    ~NetMemPool();
    // Spins briefly before sleeping: see AdaptiveMutex.
    static AdaptiveMutex& poolMutex();
    static NetMemPool* s_instance GUARDED_BY(poolMutex());
    // The first free packet of the smallest class that fits, or null.
    NetPacket* take(unsigned len) REQUIRES(poolMutex());
    // Back to its class queue.
    void putBack(NetPacket* p) REQUIRES(poolMutex());

    // Free packets by size class (1504, 512, 256).
    std::deque<NetPacket*> m_free[3] GUARDED_BY(poolMutex());
};

// Facade: a packet holding a copy of `data` (or empty, for the caller to
// fill, when data is null). Never fails.
NetPacket* PacketAlloc(const char* data, unsigned len);
// An unpooled packet that owns `data` (from new[], `capacity` bytes) and
// holds its first `len` bytes: received bytes handed on without a copy.
NetPacket* PacketAdopt(char* data, unsigned len, unsigned capacity);
// Ends the caller's ownership. Null is ignored.
void PacketRelease(NetPacket* packet);

}  // namespace zelNetMod
}  // namespace zel_ru2d
