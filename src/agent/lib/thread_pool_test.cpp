/*
 * Tests the pool from the outside: Init's argument checks, and Init again after UnInit. It also
 * checks one request's round trip with the worker's user value on another thread, and a thousand
 * requests each coming back once and whole. Further cases cover requests queued before any worker
 * exists and ReadReqPointer's size check. RecordingReq notes what each DoReq saw. takeResult pulls
 * one finished pointer from the result queue and frees its block the way callers must.
 */
#include "agent/lib/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <vector>

#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::waitUntil;

// Records the user value and thread it ran with, and how often it ran.
class RecordingReq : public CGoskReqObject {
public:
    void DoReq(void* userData) override {
        seenUser.store(userData);
        thread.store(pthread_self());
        runs.fetch_add(1);
    }
    std::atomic<void*> seenUser{nullptr};
    std::atomic<pthread_t> thread{0};
    std::atomic<int> runs{0};
};

// Takes one finished request from the pool, waiting up to timeoutMs.
CGoskReqObject* takeResult(CThreadPool& pool, unsigned int timeoutMs) {
    unsigned int len = 0;
    void* block = pool.GetRetDataBuffer().GetFrontAndPop(len, timeoutMs);
    // A take that times out gives a null block, which ReadReqPointer turns into null, so callers
    // see null when no result came.
    CGoskReqObject* request = ReadReqPointer(block, len);
    CDataBufferSTLDeque::FreePopData(block);
    return request;
}

TEST(LibThreadPool, InitChecksCountAgainstUserValuesAndRefusesASecondInit) {
    int a = 0, b = 0;
    struct Case {
        const char* name;
        int count;
        std::vector<void*> users;
        int result;
        size_t threads;
    };
    // Each row gets a fresh pool. For example, count 3 with one user value fails the size check,
    // so Init returns 0 and no worker exists.
    const Case cases[] = {
        {"two workers", 2, {&a, &b}, 1, 2},
        {"count above the user values", 3, {&a}, 0, 0},
        {"count below the user values", 1, {&a, &b}, 0, 0},
        {"negative count", -1, {}, 0, 0},
        {"no workers", 0, {}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CThreadPool pool(true);
        EXPECT_EQ(pool.Init(c.count, c.users), c.result);
        EXPECT_EQ(pool.GetThreadNum(), c.threads);
    }

    CThreadPool pool(true);
    ASSERT_EQ(pool.Init(2, {&a, &b}), 1);
    // A second Init on a pool that has workers is refused and leaves the two workers in place.
    EXPECT_EQ(pool.Init(1, {&a}), 0);
    EXPECT_EQ(pool.GetThreadNum(), 2u);
    pool.UnInit();
    EXPECT_EQ(pool.GetThreadNum(), 0u);
    EXPECT_EQ(pool.Init(1, {&a}), 1) << "an emptied pool can be started again";
}

TEST(LibThreadPool, ARequestRunsWithTheWorkersUserValueAndComesBack) {
    int user = 7;
    CThreadPool pool(true);
    ASSERT_EQ(pool.Init(1, {&user}), 1);
    RecordingReq req;
    ASSERT_EQ(pool.AddReq(&req), 0);
    EXPECT_EQ(takeResult(pool, 10000), &req);
    EXPECT_EQ(req.seenUser.load(), &user);
    EXPECT_EQ(req.runs.load(), 1);
    // pthread_equal is used because pthread_t is opaque; the request must have run on a worker,
    // not on the test's thread.
    EXPECT_FALSE(pthread_equal(req.thread.load(), pthread_self()));
    EXPECT_EQ(pool.AddReq(nullptr), -1);
}

// The queues carry whole pointers: on a 64-bit machine a 4-byte block would
// hand back the low half of each address, which this round trip catches.
TEST(LibThreadPool, AThousandRequestsComeBackWholeEachRunOnce) {
    const int kWorkers = 4;
    const int kRequests = 1000;
    int users[kWorkers];
    std::vector<void*> userPtrs;
    for (int& u : users)
        userPtrs.push_back(&u);
    CThreadPool pool(true);
    ASSERT_EQ(pool.Init(kWorkers, userPtrs), 1);

    std::vector<std::unique_ptr<RecordingReq>> reqs;
    // erase returning 1 proves each pointer came back exactly once and exactly as queued. A cut or
    // repeated pointer is not found in the set.
    std::set<CGoskReqObject*> outstanding;
    for (int i = 0; i < kRequests; ++i) {
        reqs.push_back(std::make_unique<RecordingReq>());
        outstanding.insert(reqs.back().get());
        ASSERT_EQ(pool.AddReq(reqs.back().get()), 0);
    }
    for (int i = 0; i < kRequests; ++i) {
        CGoskReqObject* back = takeResult(pool, 10000);
        ASSERT_NE(back, nullptr) << "result " << i << " never came";
        ASSERT_EQ(outstanding.erase(back), 1u) << "unknown or repeated pointer " << back;
    }
    EXPECT_TRUE(outstanding.empty());
    std::set<void*> usersSeen;
    for (const auto& r : reqs) {
        EXPECT_EQ(r->runs.load(), 1);
        usersSeen.insert(r->seenUser.load());
    }
    // Every user value a request saw must be one of the four given to Init.
    for (void* u : usersSeen)
        EXPECT_TRUE(std::find(userPtrs.begin(), userPtrs.end(), u) != userPtrs.end());
}

TEST(LibThreadPool, RequestsQueuedWhileNoWorkerRunsWaitForTheNextInit) {
    int user = 1;
    // false makes takes from the result queue return at once, so a 0 ms takeResult gives null
    // while nothing has run.
    CThreadPool pool(false);
    RecordingReq req;
    ASSERT_EQ(pool.AddReq(&req), 0);
    EXPECT_EQ(takeResult(pool, 0), nullptr) << "a non-blocking result queue returns at once";
    ASSERT_EQ(pool.Init(1, {&user}), 1);
    // The result queue does not block: poll it until the request is back.
    CGoskReqObject* back = nullptr;
    EXPECT_TRUE(waitUntil([&] {
        back = takeResult(pool, 0);
        return back != nullptr;
    }));
    EXPECT_EQ(back, &req);
}

TEST(LibThreadPool, ReadReqPointerRefusesBlocksOfAnotherSize) {
    RecordingReq req;
    CGoskReqObject* p = &req;
    EXPECT_EQ(ReadReqPointer(&p, sizeof(p)), &req);
    // A 4-byte length is refused, because only a block exactly the size of a pointer is accepted.
    EXPECT_EQ(ReadReqPointer(&p, 4), nullptr);
    EXPECT_EQ(ReadReqPointer(nullptr, sizeof(p)), nullptr);
}

}  // namespace
}  // namespace gosk_lib
