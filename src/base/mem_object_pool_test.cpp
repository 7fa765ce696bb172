/*
 * Exercises the object pools through their public calls: popObject() hands out a fresh or reset
 * object, pushObject() takes it back, count() tells how many wait, fill() preloads, and
 * MemPoolMgr::create()/release() manage the two shared instances. The tests check reset on return,
 * the cap of 300 kept objects, that no object reaches two threads at once, and that create() and
 * release() each act only once.
 */
#include "base/mem_object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/mem_pool_mgr.h"
#include "base/net_io_msg.h"
#include "base/str_stream.h"

namespace zel_ru2d {
namespace {

TEST(MemObjectPool, HandsOutTheLastReturnedObjectReset) {
    MemObjectPool<NetIOMsg> pool;
    // The test expects all five fields at their reset values, both on a fresh object and on one
    // that came back.
    NetIOMsg* msg = pool.popObject();  // empty pool: a fresh record
    EXPECT_EQ(-1, msg->connId);
    EXPECT_EQ(-1, msg->type);
    EXPECT_EQ(-1, msg->param1);
    EXPECT_EQ(-1, msg->param2);
    EXPECT_EQ(nullptr, msg->packet);
    msg->connId = 7;
    msg->type = 1;
    msg->param1 = 0;
    msg->param2 = 0;
    // Any non-null pointer will do; it is only compared and never dereferenced, so pointing at the
    // record itself shows that the return path cleared it.
    msg->packet = reinterpret_cast<zelNetMod::NetPacket*>(msg);
    pool.pushObject(msg);
    EXPECT_EQ(1, pool.count());

    NetIOMsg* again = pool.popObject();
    EXPECT_EQ(msg, again);
    EXPECT_EQ(-1, again->connId);
    EXPECT_EQ(-1, again->type);
    EXPECT_EQ(-1, again->param1);
    EXPECT_EQ(-1, again->param2);
    EXPECT_EQ(nullptr, again->packet);
    pool.pushObject(again);
    // A null push must be ignored: the count stays at the one record pushed just before.
    pool.pushObject(nullptr);
    EXPECT_EQ(1, pool.count());
}

TEST(MemObjectPool, ReturnedBuilderComesBackEmptyWithItsCapacity) {
    MemObjectPool<StrStream> pool;
    StrStream* ss = pool.popObject();
    // A new builder is expected to start with 2048 bytes reserved, and it keeps that capacity
    // after reset.
    EXPECT_EQ(2048u, ss->capacity());
    *ss << "left over";
    pool.pushObject(ss);
    StrStream* again = pool.popObject();
    EXPECT_EQ(ss, again);
    EXPECT_TRUE(again->empty());
    EXPECT_STREQ("", again->str());
    pool.pushObject(again);
}

TEST(MemObjectPool, KeepsAtMost300AndDestroysTheRest) {
    MemObjectPool<StrStream> pool;
    std::vector<StrStream*> taken;
    // 310 pops from an empty pool make 310 fresh builders, ten more than the pool will keep.
    for (int i = 0; i < 310; ++i) {
        taken.push_back(pool.popObject());
    }
    for (StrStream* ss : taken) {
        pool.pushObject(ss);  // the last ten are destroyed (ASan sees a leak otherwise)
    }
    EXPECT_EQ(300, pool.count());
}

TEST(MemObjectPool, NeverHandsOneObjectToTwoThreads) {
    MemObjectPool<NetIOMsg> pool;
    // Preloads the default number of records, so most pops find one waiting.
    pool.fill();
    const int kThreads = 8;
    const int kRounds = 3000;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, &clashes, t] {
            // Each thread holds four records at a time, so at most 32 are out at once.
            NetIOMsg* held[4];
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < 4; ++i) {
                    held[i] = pool.popObject();
                    if (held[i]->connId != -1) {
                        clashes++;  // not reset, or still in someone's hands
                    }
                    held[i]->connId = t;
                    held[i]->type = round;
                }
                // The yield gives other threads time to pop and write while these four are held;
                // any write they made would show in the check below.
                std::this_thread::yield();
                for (int i = 0; i < 4; ++i) {
                    // Only this thread wrote these values, so a change here means another thread
                    // got the same record while it was held.
                    if (held[i]->connId != t || held[i]->type != round) {
                        clashes++;
                    }
                    pool.pushObject(held[i]);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(0, clashes.load());
    EXPECT_LE(pool.count(), 300);
    // Every record taken is pushed back, so at least the preloaded 100 must be in the pool at the
    // end, plus any fresh ones made when it ran dry, up to the cap.
    EXPECT_GE(pool.count(), 100);
}

TEST(MemPoolMgr, CreatesBothPoolsOnceAndReleasesThem) {
    MemPoolMgr::create();
    auto* msgs = MemObjectPool<NetIOMsg>::m_pInstance;
    auto* texts = MemObjectPool<StrStream>::m_pInstance;
    ASSERT_NE(nullptr, msgs);
    ASSERT_NE(nullptr, texts);
    EXPECT_EQ(100, msgs->count());
    EXPECT_EQ(100, texts->count());

    StrStream* ss = texts->popObject();
    MemPoolMgr::create();  // a second call makes nothing new
    EXPECT_EQ(msgs, MemObjectPool<NetIOMsg>::m_pInstance);
    EXPECT_EQ(texts, MemObjectPool<StrStream>::m_pInstance);
    // One builder is still held, and the second create() did not refill, so 100 - 1 = 99 wait.
    EXPECT_EQ(99, texts->count());
    texts->pushObject(ss);

    MemPoolMgr::release();
    EXPECT_EQ(nullptr, MemObjectPool<NetIOMsg>::m_pInstance);
    EXPECT_EQ(nullptr, MemObjectPool<StrStream>::m_pInstance);
    MemPoolMgr::release();  // nothing left to release

    // A smaller start for a small box.
    MemPoolMgr::create(10);
    EXPECT_EQ(10, MemObjectPool<NetIOMsg>::m_pInstance->count());
    EXPECT_EQ(10, MemObjectPool<StrStream>::m_pInstance->count());
    MemPoolMgr::release();
}

}  // namespace
}  // namespace zel_ru2d
