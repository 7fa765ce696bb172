/*
 * Exercises CDataBufferSTLDeque through its public calls: refused pushes, both limits, the event's
 * state after each kind of take, look-ups, range removal, re-queueing a popped block, time-outs
 * and a multi-thread run. The event is observed through eventSet, which polls the readable
 * descriptor without waiting, and held blocks are read back in order through contents; time is
 * measured on the steady clock, with bounds scaled by scaledMs from the support helpers.
 */
#include "agent/lib/data_buffer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::JoiningThread;

// A zero poll time-out makes this a snapshot: a result of 1 means the descriptor is readable, that
// is, the event is set.
bool eventSet(const CDataBufferSTLDeque& q) {
    pollfd pfd{};
    pfd.fd = q.GetReadableFd();
    pfd.events = POLLIN;
    return poll(&pfd, 1, 0) == 1;
}

// The const_cast only fits Push3's void* parameter; Push3 copies the bytes into its own block, so
// the string need not outlive the call.
int push(CDataBufferSTLDeque& q, const std::string& text, unsigned int tag1 = 0, int tag2 = 0) {
    return q.Push3(const_cast<char*>(text.data()), static_cast<unsigned int>(text.size()), tag1,
                   tag2);
}

// The held blocks, oldest first, as texts.
std::vector<std::string> contents(CDataBufferSTLDeque& q) {
    std::vector<std::string> out;
    unsigned int len = 0;
    // The condition declares p, so the loop ends at the first index Get answers with null; len is
    // read only for blocks found.
    for (unsigned int i = 0; void* p = q.Get(len, i); ++i)
        out.emplace_back(static_cast<char*>(p), len);
    return out;
}

long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Every refused call returns before the queue is touched, so count, byte size and event all stay
// at their initial state, and FreePopData(nullptr) must simply return.
TEST(LibDataBuffer, RefusedPushesChangeNothingAndSetNoEvent) {
    CDataBufferSTLDeque q(false, 0);
    char byte = 'x';
    EXPECT_EQ(q.Push(nullptr, 5), -1);
    EXPECT_EQ(q.Push(&byte, 0), -1);
    EXPECT_EQ(q.Push2(nullptr, 1, 7), -1);
    EXPECT_EQ(q.Push3(&byte, 0, 1, 2), -1);
    EXPECT_EQ(q.PushPopedData(nullptr), -1);
    EXPECT_EQ(q.GetDataNum(), 0);
    EXPECT_EQ(q.GetDataSize(), 0u);
    EXPECT_FALSE(eventSet(q));
    CDataBufferSTLDeque::FreePopData(nullptr);
}

TEST(LibDataBuffer, ALimitDropsTheOldestBlocks) {
    struct Case {
        unsigned int maxNum;
        uint64_t maxBytes;
        std::vector<std::string> pushed;
        std::vector<std::string> kept;
    };
    // Worked by bytes: with maxBytes 6, pushing C onto AAA and BBB finds 6 + 1 over 6 and drops
    // AAA, leaving 4 bytes; with limits 2 and 100, only the count limit acts and drops a.
    const Case cases[] = {
        {3, 0, {"A", "BB", "CCC", "DDDD"}, {"BB", "CCC", "DDDD"}},
        {1, 0, {"first", "second"}, {"second"}},
        {0, 0, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}},
        {3, 0, {"x", "y"}, {"x", "y"}},
        // By bytes: room is made for the new block, oldest first.
        {0, 6, {"A", "BB", "CCC", "DDDD"}, {"DDDD"}},
        {0, 6, {"AAA", "BBB", "C"}, {"BBB", "C"}},
        {0, 3, {"toolong"}, {"toolong"}},  // one block alone is always kept
        {2, 100, {"a", "b", "c"}, {"b", "c"}},
    };
    for (const Case& c : cases) {
        CDataBufferSTLDeque q(false, c.maxNum, c.maxBytes);
        for (const std::string& s : c.pushed)
            ASSERT_EQ(push(q, s), 0);
        EXPECT_EQ(contents(q), c.kept) << "limit " << c.maxNum;
        uint64_t sum = 0;
        for (const std::string& s : c.kept)
            sum += s.size();
        EXPECT_EQ(q.GetDataSize(), sum) << "limit " << c.maxNum;
        EXPECT_EQ(q.GetDataNum(), static_cast<int>(c.kept.size()));
        // Each case builds a fresh queue, so the dropped counter equals pushed minus kept.
        EXPECT_EQ(q.GetDroppedNum(), c.pushed.size() - c.kept.size()) << "every drop counted";
    }
}

TEST(LibDataBuffer, EachPopClearsTheEventEvenWhenBlocksRemain) {
    CDataBufferSTLDeque q(false, 0);
    ASSERT_EQ(push(q, "one", 11, 21), 0);
    EXPECT_TRUE(eventSet(q));
    ASSERT_EQ(push(q, "two", 12, 22), 0);
    unsigned int len = 0, tag1 = 0;
    int tag2 = 0;
    void* p = q.GetFrontAndPop3(len, tag1, tag2, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(p), len), "one");
    EXPECT_EQ(tag1, 11u);
    EXPECT_EQ(tag2, 21);
    CDataBufferSTLDeque::FreePopData(p);
    // The pop cleared the event although "two" is still queued, which is where it differs from
    // Pop.
    EXPECT_FALSE(eventSet(q));
    EXPECT_EQ(q.GetDataNum(), 1);
    EXPECT_EQ(q.GetDataSize(), 3u);

    // A consumer that leaves blocks behind sets the event again itself.
    EXPECT_EQ(q.SetEvent(), 0);
    EXPECT_TRUE(eventSet(q));
    p = q.GetFrontAndPop2(len, tag2, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tag2, 22);
    CDataBufferSTLDeque::FreePopData(p);
    EXPECT_FALSE(eventSet(q));
    EXPECT_EQ(q.GetDataSize(), 0u);
}

TEST(LibDataBuffer, PopFreesTheOldestAndClearsTheEventOnlyWhenEmpty) {
    CDataBufferSTLDeque q(false, 0);
    q.Pop();  // nothing to do
    push(q, "a");
    push(q, "bb");
    q.Pop();
    EXPECT_EQ(contents(q), std::vector<std::string>({"bb"}));
    // Pop keeps the event set while a block remains and clears it only with the last one.
    EXPECT_TRUE(eventSet(q));
    q.Pop();
    EXPECT_EQ(q.GetDataNum(), 0);
    EXPECT_EQ(q.GetDataSize(), 0u);
    EXPECT_FALSE(eventSet(q));
}

TEST(LibDataBuffer, LookingLeavesBlocksInPlace) {
    CDataBufferSTLDeque q(false, 0);
    push(q, "older", 1, -1);
    push(q, "newer", 2, -2);
    // The 99 values are sentinels: a look-up past the end must leave them, while a hit must
    // overwrite all three.
    unsigned int len = 99, tag1 = 99;
    int tag2 = 99;
    void* p = q.Get3(len, tag1, tag2, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(p), len), "newer");
    EXPECT_EQ(tag1, 2u);
    EXPECT_EQ(tag2, -2);
    EXPECT_EQ(q.GetDataNum(), 2);

    // Past the end: null, the outputs untouched.
    len = 99, tag1 = 99, tag2 = 99;
    EXPECT_EQ(q.Get3(len, tag1, tag2, 2), nullptr);
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(tag1, 99u);
    EXPECT_EQ(tag2, 99);
    EXPECT_EQ(q.Get2(len, tag2, 5), nullptr);
    EXPECT_EQ(len, 99u);

    ASSERT_NE(q.Get2(len, tag2, 0), nullptr);
    EXPECT_EQ(tag2, -1);
    p = q.GetFront3(len, tag1, tag2, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(p), len), "older");
    EXPECT_EQ(tag1, 1u);
    EXPECT_EQ(q.GetDataNum(), 2);
    EXPECT_TRUE(eventSet(q));  // looking does not clear it
}

TEST(LibDataBuffer, RemoveTakesAHalfOpenRange) {
    CDataBufferSTLDeque q(false, 0);
    for (const char* s : {"a", "bb", "ccc", "dddd"})
        push(q, s);
    // Refused in turn for first > last, first equal to the count, and last past the count; none of
    // them removes anything.
    EXPECT_EQ(q.Remove(2, 1), -1);
    EXPECT_EQ(q.Remove(4, 4), -1);
    EXPECT_EQ(q.Remove(0, 5), -1);
    EXPECT_EQ(q.GetDataNum(), 4);
    EXPECT_EQ(q.Remove(1, 1), 0);  // empty range
    EXPECT_EQ(q.GetDataNum(), 4);
    EXPECT_EQ(q.Remove(1, 3), 0);
    EXPECT_EQ(contents(q), std::vector<std::string>({"a", "dddd"}));
    // After bb and ccc are removed, the held bytes are a plus dddd, 1 + 4 = 5.
    EXPECT_EQ(q.GetDataSize(), 5u);
    EXPECT_EQ(q.Remove(0, 2), 0);
    EXPECT_EQ(q.GetDataNum(), 0);
    EXPECT_EQ(q.GetDataSize(), 0u);

    push(q, "x");
    q.RemoveAll();
    EXPECT_EQ(q.GetDataNum(), 0);
    EXPECT_TRUE(eventSet(q));  // RemoveAll leaves the event alone
}

TEST(LibDataBuffer, APoppedBlockGoesBackWithItsTagsAndWithoutAWakeUp) {
    CDataBufferSTLDeque q(false, 2);
    push(q, "first", 5, 6);
    push(q, "second", 7, 8);
    unsigned int len = 0, tag1 = 0;
    int tag2 = 0;
    void* p = q.GetFrontAndPop(len, 0);
    ASSERT_NE(p, nullptr);
    // The block limit of 2 matters only further down; here the pop leaves "second" queued and
    // still clears the event.
    EXPECT_FALSE(eventSet(q));
    ASSERT_EQ(q.PushPopedData(p), 0);
    EXPECT_FALSE(eventSet(q));
    EXPECT_EQ(contents(q), std::vector<std::string>({"second", "first"}));
    // The block comes back at the newest end with its length and tags intact: 6 + 5 = 11 bytes.
    EXPECT_EQ(q.GetDataSize(), 11u);
    ASSERT_NE(q.Get3(len, tag1, tag2, 1), nullptr);
    EXPECT_EQ(tag1, 5u);
    EXPECT_EQ(tag2, 6);

    // The limit applies to a block given back as well.
    p = q.GetFrontAndPop(len, 0);
    push(q, "third");
    // The queue holds first and third, so handing back second finds the count limit of 2 reached
    // and drops first, the oldest.
    ASSERT_EQ(q.PushPopedData(p), 0);
    EXPECT_EQ(contents(q), std::vector<std::string>({"third", "second"}));
}

TEST(LibDataBuffer, ANonBlockingQueueNeverWaits) {
    CDataBufferSTLDeque q(false, 0);
    unsigned int len = 77, tag1 = 77;
    int tag2 = 77;
    auto start = std::chrono::steady_clock::now();
    // A wait would last five times the bound below, at any build's scale.
    const unsigned int wait = static_cast<unsigned int>(zel_ru2d::support::scaledMs(5000));
    // On a non-blocking queue both calls return at once, and the takes zero their outputs, which
    // the checks below read.
    EXPECT_EQ(q.GetFrontAndPop3(len, tag1, tag2, wait), nullptr);
    EXPECT_EQ(q.GetFront(len, wait), nullptr);
    EXPECT_LT(elapsedMs(start), zel_ru2d::support::scaledMs(1000));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(tag1, 0u);
    EXPECT_EQ(tag2, 0);
}

TEST(LibDataBuffer, ABlockingTakeTimesOutOnAnEmptyQueue) {
    CDataBufferSTLDeque q(true, 0);
    unsigned int len = 5;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.GetFrontAndPop(len, 100), nullptr);
    long long took = elapsedMs(start);
    // 99 rather than 100 allows for duration_cast truncating the measured time to whole
    // milliseconds.
    EXPECT_GE(took, 99);
    EXPECT_LT(took, zel_ru2d::support::scaledMs(5000));
    EXPECT_EQ(len, 0u);
}

TEST(LibDataBuffer, ABlockingTakeIsWokenByAPush) {
    CDataBufferSTLDeque q(true, 0);
    auto start = std::chrono::steady_clock::now();
    // The producer may push before or after the take starts waiting; either way the take must
    // return the block well inside the long time-out.
    JoiningThread producer([&] {
        std::string s = "late";
        push(q, s, 3, 4);
    });
    unsigned int len = 0, tag1 = 0;
    int tag2 = 0;
    void* p = q.GetFrontAndPop3(len, tag1, tag2,
                                static_cast<unsigned int>(zel_ru2d::support::scaledMs(30000)));
    ASSERT_NE(p, nullptr);
    EXPECT_LT(elapsedMs(start), zel_ru2d::support::scaledMs(10000));
    EXPECT_EQ(std::string(static_cast<char*>(p), len), "late");
    EXPECT_EQ(tag1, 3u);
    EXPECT_EQ(tag2, 4);
    CDataBufferSTLDeque::FreePopData(p);
    // Whichever path the take used, popping the only block leaves the event clear.
    EXPECT_FALSE(eventSet(q));

    // A blocking look waits the same way and leaves the block.
    JoiningThread again([&] { push(q, "peek"); });
    // This look may also find the block already there; either way it is not removed, so one block
    // stays.
    p = q.GetFront(len, 30000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(q.GetDataNum(), 1);
}

TEST(LibDataBuffer, ManyProducersAndBlockingConsumersLoseNothing) {
    CDataBufferSTLDeque q(true, 0);
    const int kProducers = 3;
    const int kConsumers = 3;
    const int kEach = 500;
    std::atomic<int> taken{0};
    std::atomic<long long> tagSum{0};
    {
        std::vector<std::unique_ptr<JoiningThread>> threads;
        for (int c = 0; c < kConsumers; ++c) {
            // Consumers start first on an empty queue, so they begin in a blocking wait and
            // several can be counted as waiters at once, the case the re-set of the event in
            // takeFront covers.
            threads.push_back(std::make_unique<JoiningThread>([&] {
                while (taken.load() < kProducers * kEach) {
                    unsigned int len = 0, tag1 = 0;
                    int tag2 = 0;
                    // A stranded consumer would sit out the whole 20 s here.
                    void* p = q.GetFrontAndPop3(len, tag1, tag2, 20000);
                    // A null take is a time-out; the loop goes back and checks the shared count
                    // again.
                    if (p == nullptr)
                        continue;
                    tagSum.fetch_add(tag1);
                    taken.fetch_add(1);
                    CDataBufferSTLDeque::FreePopData(p);
                }
            }));
        }
        auto start = std::chrono::steady_clock::now();
        for (int pr = 0; pr < kProducers; ++pr) {
            threads.push_back(std::make_unique<JoiningThread>([&, pr] {
                std::string s(16, static_cast<char>('a' + pr));
                for (int i = 0; i < kEach; ++i)
                    push(q, s, static_cast<unsigned int>(i), pr);
            }));
        }
        ASSERT_TRUE(zel_ru2d::support::waitUntil([&] { return taken.load() == kProducers * kEach; },
                                                 15000));
        EXPECT_LT(elapsedMs(start), zel_ru2d::support::scaledMs(15000));
        // Let consumers still waiting go.
        for (int c = 0; c < kConsumers; ++c)
            push(q, "stop");
    }
    // The expected sum is 3 * 124750 = 374250; the stop blocks carry tag1 0, so a consumer that
    // takes one adds nothing to it.
    EXPECT_EQ(tagSum.load(), static_cast<long long>(kProducers) * kEach * (kEach - 1) / 2);
}

}  // namespace
}  // namespace gosk_lib
