#pragma once
// The receive buffer of a connection: one contiguous run of heap blocks that
// grows by one block whenever less than half a block is free, or in one step
// to the room a read asks for, up to a ceiling. Frames are cut in place at
// the front. Network thread only.

#include <stdint.h>
#include <string.h>

#include <new>

#include "base/utils.h"
#include "net/net_mem_pool.h"

namespace zel_ru2d {
namespace zelNetMod {

// Storage a packet can take over (NetPacket frees its data with delete[]):
// a spare the packet pool kept is taken before the heap, and storage let go
// of goes back to the spares (see NetMemPool).
struct Allocator_recv_spares {
    static void* alloc(size_t n) {
        char* s = NetMemPool::takeRecvStorage(n, Utils::getTickCount());
        return s ? s : new (std::nothrow) char[n];
    }
    static void release(void* p, size_t n) {
        NetMemPool::giveRecvStorage(static_cast<char*>(p), n, Utils::getTickCount());
    }
};

template <class Allocator, uint32_t BlockSize, uint32_t MaxBlocks>
class NetBlockBufT {
public:
    static constexpr uint32_t kBlockSize = BlockSize;
    static constexpr uint32_t kMaxBlocks = MaxBlocks;
    static constexpr uint32_t kCeiling = BlockSize * MaxBlocks;

    NetBlockBufT() = default;
    NetBlockBufT(const NetBlockBufT&) = delete;
    NetBlockBufT& operator=(const NetBlockBufT&) = delete;
    virtual ~NetBlockBufT() { reset(); }

    char* data() { return m_storage; }
    uint32_t used() const { return m_used; }
    uint32_t blocks() const { return m_blocks; }
    uint32_t freeSpace() const { return m_blocks * BlockSize - m_used; }
    char* freeStart() { return m_storage + m_used; }

    // Grows the run when less than half a block, or less than `want` bytes,
    // is free and the ceiling allows: by one block, or by as many as `want`
    // needs, in one allocation. A failed allocation leaves the buffer as it
    // was. One byte more than the blocks is allocated: a reader may mark the
    // end of the data there.
    void makeRoom(uint32_t want = 0) {
        const uint32_t free = freeSpace();
        if ((free >= BlockSize / 2 && free >= want) || m_blocks >= MaxBlocks)
            return;
        uint32_t nb = m_blocks + 1;
        if (want > free) {
            const uint64_t needed = ((uint64_t)m_used + want + BlockSize - 1) / BlockSize;
            if (needed > nb)
                nb = needed < MaxBlocks ? (uint32_t)needed : MaxBlocks;
        }
        char* s = static_cast<char*>(Allocator::alloc((size_t)nb * BlockSize + 1));
        if (!s)
            return;
        if (m_used)
            memcpy(s, m_storage, m_used);
        if (m_storage)
            Allocator::release(m_storage, storageSize());
        m_storage = s;
        m_blocks = nb;
    }
    void commit(uint32_t n) { m_used += n; }
    // Removes n bytes from the front; the rest moves down.
    void consume(uint32_t n) {
        if (n >= m_used) {
            m_used = 0;
            return;
        }
        memmove(m_storage, m_storage + n, m_used - n);
        m_used -= n;
    }
    // Removes the last n bytes.
    void dropTail(uint32_t n) { m_used = n >= m_used ? 0 : m_used - n; }
    void clear() { m_used = 0; }
    // Gives up the storage (null when none) with its size in bytes; the
    // buffer is then empty and allocates anew at the next makeRoom.
    char* release(uint32_t* capacity) {
        char* s = m_storage;
        *capacity = s ? storageSize() : 0;
        m_storage = nullptr;
        m_used = 0;
        m_blocks = 0;
        return s;
    }
    // Frees the storage.
    void reset() {
        if (m_storage)
            Allocator::release(m_storage, storageSize());
        m_storage = nullptr;
        m_used = 0;
        m_blocks = 0;
    }

private:
    // The bytes of the storage: its blocks and the end-mark byte.
    uint32_t storageSize() const { return m_blocks * BlockSize + 1; }

    uint32_t m_used = 0;
    uint32_t m_blocks = 0;
    char* m_storage = nullptr;
};

typedef NetBlockBufT<Allocator_recv_spares, 131072, 64> NetBlockBuf;

}  // namespace zelNetMod
}  // namespace zel_ru2d
