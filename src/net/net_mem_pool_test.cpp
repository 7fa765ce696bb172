#include "net/net_mem_pool.h"

#include <gtest/gtest.h>

#include <vector>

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
    NetPacket* empty = PacketAlloc(nullptr, 300);
    EXPECT_EQ(empty->length, 0u);
    EXPECT_GE(empty->capacity, 301u);
    PacketRelease(empty);
}

TEST_F(PacketPool, FallsBackToLargerClassesThenTheHeap) {
    NetMemPool* pool = NetMemPool::Instance();
    ASSERT_EQ(pool->freeCount(256), 600u);
    std::vector<NetPacket*> held;
    for (int i = 0; i < 600; ++i)
        held.push_back(PacketAlloc(nullptr, 10));
    EXPECT_EQ(pool->freeCount(256), 0u);
    NetPacket* borrowed = PacketAlloc(nullptr, 100);
    EXPECT_EQ(borrowed->sizeClass, 1);
    PacketRelease(borrowed);
    EXPECT_EQ(pool->freeCount(512), 600u);  // went back to its own class
    for (int i = 0; i < 1200; ++i)
        held.push_back(PacketAlloc(nullptr, 10));
    NetPacket* heap = PacketAlloc(nullptr, 10);
    EXPECT_EQ(heap->sizeClass, 3);
    EXPECT_EQ(heap->capacity, 11u);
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
    NetModStop();
    // The handler still held it when the engine stopped.
    PacketRelease(p);
    // Nothing recreated the pool: a fresh Instance starts with full queues.
    EXPECT_EQ(NetMemPool::Instance()->freeCount(256), 600u);
}

}  // namespace
}  // namespace zelNetMod
}  // namespace zel_ru2d
