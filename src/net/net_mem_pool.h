#pragma once
// The packet pool: 600 packets of each size class (1504, 512 and 256 bytes),
// made at start and recycled first in, first out, so steady-state sending and
// receiving never touch the heap. A request takes the smallest class that
// fits, falls back to the larger classes, and only then to an unpooled heap
// packet. Any thread; the free packets and the pool's existence share one lock
// (poolMutex), so that a packet released after the pool is gone is freed.
//
// The pool also keeps a few spare receive storages: a large raw read hands
// its connection's receive storage on with its packet (PacketAdopt), and the
// packet's release gives the storage back here, where the next receive
// buffer that needs storage of that size takes it. A download's reads then go
// round a few warm buffers; fresh heap storage for each read had the
// allocator hand the memory back to the system at nearly every release and
// fault it in again, page by page, inside the next read. At most kSpareCount
// storages and kSpareBytes in all are kept; one unused for kSpareIdleMs is
// freed at the next take or give (a connection's end gives its storage).

#include <stdint.h>

#include <atomic>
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
    // A packet that owns adopted receive storage (see PacketAdopt).
    static constexpr int32_t kAdoptedClass = 4;
    // Bounds of the spare receive storages: two of a gathered read's largest
    // (four 128 KiB blocks and the end-mark byte) or four of one block.
    static constexpr uint32_t kSpareCount = 4;
    static constexpr size_t kSpareBytes = 2 * (4 * 131072 + 1);
    static constexpr uint32_t kSpareIdleMs = 1000;

    // Creates the pool on first use.
    static NetMemPool* Instance();
    static void Release();
    // Takes a packet from the pool, creating the pool on first use.
    static NetPacket* allocPacket(const char* data, unsigned len) EXCLUDES(poolMutex());
    // Returns a packet to the live pool, or deletes it when no pool exists.
    static void releasePacket(NetPacket* p);
    // A spare receive storage of exactly `size` bytes, or null (none kept,
    // or no pool). `now` is the millisecond tick.
    static char* takeRecvStorage(size_t size, uint32_t now) EXCLUDES(poolMutex());
    // Keeps receive storage (from new[], `size` bytes, no longer used by
    // anyone) as a spare, displacing the oldest spares to stay within the
    // bounds, or frees it (no pool, or larger than every spare together).
    // Null is ignored.
    static void giveRecvStorage(char* storage, size_t size, uint32_t now) EXCLUDES(poolMutex());

    NetPacket* newPacket(const char* data, unsigned len);
    void freePacket(NetPacket* p);

    // Free packets of one capacity (256, 512, 1504), for checks.
    size_t freeCount(uint32_t capacity);
    // Spare receive storages kept and their bytes, for checks.
    size_t spareRecvCount();
    size_t spareRecvBytes();
    // How long a spare may stay unused (kSpareIdleMs): a test on a slow
    // machine keeps its spares longer.
    void setSpareIdleMs(uint32_t ms) { m_spareIdleMs.store(ms, std::memory_order_relaxed); }

private:
    explicit NetMemPool(uint32_t count);
    ~NetMemPool();
    // Spins briefly before sleeping: see AdaptiveMutex.
    static AdaptiveMutex& poolMutex();
    static NetMemPool* s_instance GUARDED_BY(poolMutex());
    // The first free packet of the smallest class that fits, or null.
    NetPacket* take(unsigned len) REQUIRES(poolMutex());
    // Back to its class queue; adopted storage to the spares.
    void putBack(NetPacket* p, uint32_t now) REQUIRES(poolMutex());
    void keepSpare(char* storage, size_t size, uint32_t now) REQUIRES(poolMutex());
    // Frees the spares unused for kSpareIdleMs, or all of them.
    void dropSpares(uint32_t now, bool all) REQUIRES(poolMutex());
    // Takes spare i out of the list; its storage is the caller's.
    char* removeSpare(uint32_t i) REQUIRES(poolMutex());

    // Free packets by size class (1504, 512, 256).
    std::deque<NetPacket*> m_free[3] GUARDED_BY(poolMutex());
    // Spare receive storages, oldest first.
    struct Spare {
        char* storage;
        size_t size;
        uint32_t since;  // tick it was given back
    };
    Spare m_spares[kSpareCount] GUARDED_BY(poolMutex());
    uint32_t m_spareCount GUARDED_BY(poolMutex()) = 0;
    std::atomic<uint32_t> m_spareIdleMs{kSpareIdleMs};
    size_t m_spareBytes GUARDED_BY(poolMutex()) = 0;
};

// Facade: a packet holding a copy of `data` (or empty, for the caller to
// fill, when data is null). Never fails.
NetPacket* PacketAlloc(const char* data, unsigned len);
// A packet that owns receive storage `data` (from new[], `capacity` bytes)
// and holds its first `len` bytes: received bytes handed on without a copy.
// Its release gives the storage to the pool's spares, for a later read.
NetPacket* PacketAdopt(char* data, unsigned len, unsigned capacity);
// Ends the caller's ownership. Null is ignored.
void PacketRelease(NetPacket* packet);

}  // namespace zelNetMod
}  // namespace zel_ru2d
