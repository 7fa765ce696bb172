#include "net/net_block_buf.h"

#include <gtest/gtest.h>

namespace zel_ru2d {
namespace zelNetMod {
namespace {

// Counts the allocations, so a test sees a growth made in one step.
struct CountingAllocator {
    static int allocations;
    static void* alloc(size_t n) {
        ++allocations;
        return new char[n];
    }
    static void release(void* p, size_t) { delete[] static_cast<char*>(p); }
};
int CountingAllocator::allocations = 0;

using SmallBuf = NetBlockBufT<CountingAllocator, 16, 8>;  // 16-byte blocks, 128 at most

TEST(NetBlockBuf, MakeRoomGrowsToWhatIsWantedInOneAllocation) {
    struct Case {
        const char* what;
        bool oneBlock;    // the buffer starts with one block (else without storage)
        uint32_t used;    // bytes in it before
        uint32_t want;    // what makeRoom is asked for
        uint32_t blocks;  // blocks after
        int allocations;  // made by this makeRoom
    };
    const Case cases[] = {
        {"no storage, nothing wanted: one block", false, 0, 0, 1, 1},
        {"no storage, three blocks and a byte wanted: four at once", false, 0, 49, 4, 1},
        {"data kept, room for the wanted bytes after it", true, 10, 40, 4, 1},
        {"enough free already: no growth", true, 0, 8, 1, 0},
        {"more than the ceiling wanted: the ceiling", false, 0, 1000, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmallBuf buf;
        if (c.oneBlock)
            buf.makeRoom();
        for (uint32_t i = 0; i < c.used; ++i)
            buf.freeStart()[i] = static_cast<char>('a' + i);
        buf.commit(c.used);
        CountingAllocator::allocations = 0;
        buf.makeRoom(c.want);
        EXPECT_EQ(buf.blocks(), c.blocks);
        EXPECT_EQ(CountingAllocator::allocations, c.allocations);
        if (c.want <= SmallBuf::kCeiling - c.used) {
            EXPECT_GE(buf.freeSpace(), c.want);
        }
        for (uint32_t i = 0; i < c.used; ++i)
            ASSERT_EQ(buf.data()[i], static_cast<char>('a' + i));
    }
}

TEST(NetBlockBuf, MakeRoomWithoutAWishGrowsOneBlockAtATime) {
    SmallBuf buf;
    buf.makeRoom();
    ASSERT_EQ(buf.blocks(), 1u);
    buf.commit(12);  // less than half a block free
    buf.makeRoom();
    EXPECT_EQ(buf.blocks(), 2u);
    buf.commit(buf.freeSpace());
    buf.makeRoom();
    EXPECT_EQ(buf.blocks(), 3u);
}

}  // namespace
}  // namespace zelNetMod
}  // namespace zel_ru2d
