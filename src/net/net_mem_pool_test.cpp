/*
 * Exercises the packet pool through its facade and static entry points. It checks which size class
 * a request lands in, the fallback to larger classes and then the heap, and first-in-first-out
 * reuse. It also checks the spare receive storages' bounds, their idle expiry and what becomes of
 * them when no pool exists. SetUp and TearDown release the pool, so the first Instance call in a
 * test builds fresh queues of 600 per class with no spares; the table-driven tests release it
 * again for each case for the same reason.
 */
#include "net/net_mem_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/utils.h"
#include "net/net_mod.h"

namespace zel_ru2d {
namespace zelNetMod {
namespace {

class PacketPool : public ::testing::Test {
protected:
    void SetUp() override { NetMemPool::Release(); }
    void TearDown() override { NetMemPool::Release(); }
};

TEST_F(PacketPool, TakesTheSmallestClassThatFits) {
    // Lengths on each side of the class limits. A request fits a class only when len is below its
    // capacity, so 255 is the last for 256 and 1503 the last pooled. 1504 and 70000 get an
    // unpooled packet of class 3 with len + 1 bytes.
    struct Case {
        unsigned len;
        int32_t sizeClass;
        uint32_t capacity;
    } cases[] = {{0, 2, 256},    {255, 2, 256},   {256, 1, 512},   {511, 1, 512},
                 {512, 0, 1504}, {1503, 0, 1504}, {1504, 3, 1505}, {70000, 3, 70001}};
    std::string bytes(70000, 'x');
    for (const Case& c : cases) {
        NetPacket* p = PacketAlloc(bytes.data(), c.len);
        EXPECT_EQ(p->sizeClass, c.sizeClass) << c.len;
        EXPECT_EQ(p->capacity, c.capacity) << c.len;
        EXPECT_EQ(p->length, c.len);
        EXPECT_EQ(p->cursor, 0u);
        PacketRelease(p);
    }
    // Null data gives an empty packet; 300 is below 512, so it comes from the 512 class.
    NetPacket* empty = PacketAlloc(nullptr, 300);
    EXPECT_EQ(empty->length, 0u);
    EXPECT_GE(empty->capacity, 301u);
    PacketRelease(empty);
}

TEST_F(PacketPool, FallsBackToLargerClassesThenTheHeap) {
    NetMemPool* pool = NetMemPool::Instance();
    ASSERT_EQ(pool->freeCount(256), 600u);
    std::vector<NetPacket*> held;
    // Draining the 256 queue makes the 100-byte request below fall back to the 512 class.
    for (int i = 0; i < 600; ++i)
        held.push_back(PacketAlloc(nullptr, 10));
    EXPECT_EQ(pool->freeCount(256), 0u);
    NetPacket* borrowed = PacketAlloc(nullptr, 100);
    EXPECT_EQ(borrowed->sizeClass, 1);
    PacketRelease(borrowed);
    EXPECT_EQ(pool->freeCount(512), 600u);  // went back to its own class
    // 600 from the 512 queue and 600 from the 1504 queue empty every class, so the next request
    // gets a heap packet of 10 + 1 bytes.
    for (int i = 0; i < 1200; ++i)
        held.push_back(PacketAlloc(nullptr, 10));
    NetPacket* heap = PacketAlloc(nullptr, 10);
    EXPECT_EQ(heap->sizeClass, 3);
    EXPECT_EQ(heap->capacity, 11u);
    // Class 3 is outside 0 to 2, so this release deletes the packet instead of queueing it.
    PacketRelease(heap);
    for (NetPacket* p : held)
        PacketRelease(p);
    EXPECT_EQ(pool->freeCount(256), 600u);
    EXPECT_EQ(pool->freeCount(512), 600u);
    EXPECT_EQ(pool->freeCount(1504), 600u);
}

TEST_F(PacketPool, ReusesPacketsFirstInFirstOut) {
    NetPacket* a = PacketAlloc("a", 1);
    PacketRelease(a);
    // Released packet `a` went to the back of a 600-long queue, so 599 others come out before it
    // does.
    for (int i = 0; i < 599; ++i) {
        NetPacket* p = PacketAlloc(nullptr, 1);
        EXPECT_NE(p, a);
        PacketRelease(p);
    }
    NetPacket* again = PacketAlloc(nullptr, 1);
    EXPECT_EQ(again, a);
    PacketRelease(again);
}

TEST_F(PacketPool, LateReleaseAfterStopFreesThePacketWithoutANewPool) {
    ASSERT_EQ(NetModStart(), 0);
    NetPacket* p = PacketAlloc("late", 4);
    // Stop releases the pool while `p` is still out.
    NetModStop();
    // The handler still held it when the engine stopped.
    PacketRelease(p);
    // Nothing recreated the pool: a fresh Instance starts with full queues.
    EXPECT_EQ(NetMemPool::Instance()->freeCount(256), 600u);
}

// Receive storage as a connection's buffer allocates it: blocks and the
// end-mark byte.
char* storage(uint32_t blocks) {
    return new char[blocks * 131072u + 1];
}
size_t sizeOf(uint32_t blocks) {
    return blocks * 131072u + 1;
}

TEST_F(PacketPool, AReleasedAdoptedPacketsStorageServesTheNextTakeOfItsSize) {
    NetMemPool* pool = NetMemPool::Instance();
    char* s = storage(1);
    NetPacket* p = PacketAdopt(s, 70000, sizeOf(1));
    EXPECT_EQ(p->sizeClass, NetMemPool::kAdoptedClass);
    // A tick read before the release, as another thread may have read it.
    const uint32_t now = Utils::getTickCount();
    EXPECT_EQ(NetMemPool::takeRecvStorage(sizeOf(1), now), nullptr);  // still the packet's
    PacketRelease(p);
    EXPECT_EQ(pool->spareRecvCount(), 1u);
    EXPECT_EQ(NetMemPool::takeRecvStorage(sizeOf(4), now), nullptr);  // only its own size
    char* again = NetMemPool::takeRecvStorage(sizeOf(1), now);
    EXPECT_EQ(again, s);
    EXPECT_EQ(pool->spareRecvCount(), 0u);
    EXPECT_EQ(NetMemPool::takeRecvStorage(sizeOf(1), now), nullptr);  // taken once only
    NetMemPool::giveRecvStorage(again, sizeOf(1), now);
}

TEST_F(PacketPool, SparesStayWithinTheirCountAndBytesNewestKept) {
    struct Case {
        const char* what;
        std::vector<uint32_t> given;  // blocks of each storage given, in order
        std::vector<size_t> kept;     // indexes into given still kept, oldest first
    };
    // One block is 131073 bytes and kSpareBytes is 1048578. In {1,1,1,4,4}, the second four-block
    // storage meets a full count and then too many bytes: after one drop 1310724, after two
    // 1179651, and after all three one-block drops exactly 1048578. Nine blocks (1179649) exceeds
    // kSpareBytes alone, so it is freed at once.
    const Case cases[] = {
        {"four of one block all kept", {1, 1, 1, 1}, {0, 1, 2, 3}},
        {"a fifth displaces the oldest", {1, 1, 1, 1, 1}, {1, 2, 3, 4}},
        {"two gathered reads' storage fit", {4, 4}, {0, 1}},
        {"a third displaces the oldest", {4, 4, 4}, {1, 2}},
        {"a large one displaces as many as its bytes need", {1, 1, 1, 4, 4}, {3, 4}},
        {"larger than all spares together: freed, nothing displaced", {1, 9}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetMemPool::Release();
        NetMemPool* pool = NetMemPool::Instance();
        std::vector<char*> given;
        for (uint32_t blocks : c.given) {
            given.push_back(storage(blocks));
            // Tick 0 everywhere gives an idle time of 0, below 1000, so only the bounds decide
            // what is kept.
            NetMemPool::giveRecvStorage(given.back(), sizeOf(blocks), 0);
        }
        ASSERT_EQ(pool->spareRecvCount(), c.kept.size());
        size_t bytes = 0;
        for (size_t i : c.kept)
            bytes += sizeOf(c.given[i]);
        EXPECT_EQ(pool->spareRecvBytes(), bytes);
        EXPECT_LE(pool->spareRecvCount(), NetMemPool::kSpareCount);
        EXPECT_LE(pool->spareRecvBytes(), NetMemPool::kSpareBytes);
        // Taken newest first, each exactly the storage that was given.
        for (size_t k = c.kept.size(); k-- > 0;) {
            const size_t i = c.kept[k];
            char* t = NetMemPool::takeRecvStorage(sizeOf(c.given[i]), 0);
            EXPECT_EQ(t, given[i]);
            // A taken storage is the caller's, hence the delete[].
            delete[] t;
        }
        EXPECT_EQ(pool->spareRecvCount(), 0u);
        EXPECT_EQ(pool->spareRecvBytes(), 0u);
    }
}

TEST_F(PacketPool, SparesUnusedForASecondAreFreedAtTheNextUse) {
    struct Case {
        const char* what;
        uint32_t givenAt;
        uint32_t takenAt;
        bool found;
    };
    // Idleness is (now - since) read as a signed 32-bit value and compared with 1000. 5999 - 5000
    // = 999 keeps it; 6000 - 5000 = 1000 frees it; 4999 - 5000 = -1 keeps it. Across the wrap,
    // 0x2E0 - 0xFFFFFF00 = 992 keeps it and 0x400 - 0xFFFFFF00 = 1280 frees it.
    const Case cases[] = {
        {"just under a second", 5000, 5999, true},
        {"a second", 5000, 6000, false},
        {"given with a later tick than the taker read", 5000, 4999, true},
        {"across the tick's wrap, under a second", 0xFFFFFF00u, 0x000002E0u, true},
        {"across the tick's wrap, over a second", 0xFFFFFF00u, 0x00000400u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetMemPool::Release();
        NetMemPool* pool = NetMemPool::Instance();
        NetMemPool::giveRecvStorage(storage(1), sizeOf(1), c.givenAt);
        // A take of another size still frees what idled too long.
        EXPECT_EQ(NetMemPool::takeRecvStorage(sizeOf(2), c.takenAt), nullptr);
        EXPECT_EQ(pool->spareRecvCount(), c.found ? 1u : 0u);
        char* t = NetMemPool::takeRecvStorage(sizeOf(1), c.takenAt);
        EXPECT_EQ(t != nullptr, c.found);
        // When nothing was found, t is null and delete[] does nothing.
        delete[] t;
    }
}

TEST_F(PacketPool, ReceiveStorageGivenOrReleasedWithoutAPoolIsFreed) {
    ASSERT_EQ(NetModStart(), 0);
    // Adopted storage of a packet still held when the engine stops.
    NetPacket* held = PacketAdopt(storage(1), 40000, sizeOf(1));
    NetModStop();
    // Freed, not kept (the leak check of the sanitizer build sees the rest).
    PacketRelease(held);
    NetMemPool::giveRecvStorage(storage(1), sizeOf(1), 0);
    // takeRecvStorage never creates a pool, so it returns null here; Instance then builds one with
    // no spares.
    EXPECT_EQ(NetMemPool::takeRecvStorage(sizeOf(1), 0), nullptr);
    EXPECT_EQ(NetMemPool::Instance()->spareRecvCount(), 0u);
}

}  // namespace
}  // namespace zelNetMod
}  // namespace zel_ru2d
