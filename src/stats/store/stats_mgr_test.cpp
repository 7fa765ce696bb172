/*
 * Exercises the statistics store only through its public calls: the create and release lifecycle,
 * counter offsets and their validity, the loss buckets and window capacities, the error histogram
 * and line queue, and counting threads racing a reporting thread. SetUp builds a fresh store and
 * TearDown releases it. A test that recreates the store itself must refresh the stats pointer,
 * because the old one is deleted.
 */
#include "stats/store/stats_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zel_ru2d {
namespace {

class StatsMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        StatsMgr::create();
        stats = StatsMgr::instance();
        ASSERT_NE(stats, nullptr);
    }
    void TearDown() override { StatsMgr::release(); }

    std::vector<uint64_t> allCounters() {
        std::vector<uint64_t> out;
        // Reads every valid offset through getPeerStat, so pending stripe additions are folded in
        // before the snapshot.
        for (uint32_t id = 0; id <= PS_LAST_ID; id += 8) {
            out.push_back(stats->getPeerStat(id));
        }
        return out;
    }

    StatsMgr* stats = nullptr;
};

// Checks that a second create keeps both the counters and the histogram, that a double release is
// harmless and that a new store starts empty.
TEST_F(StatsMgrTest, ASecondCreateKeepsTheStoreAndReleaseStartsAfresh) {
    stats->peerStatsInc(PS_BYTES_RECEIVED, 1500);
    stats->errorCodeInc(-20002);
    StatsMgr::create();
    EXPECT_EQ(StatsMgr::instance(), stats);
    EXPECT_EQ(stats->getPeerStat(PS_BYTES_RECEIVED), 1500u);
    EXPECT_EQ(stats->getErrorCodes().at(-20002), 1u);

    StatsMgr::release();
    EXPECT_EQ(StatsMgr::instance(), nullptr);
    StatsMgr::release();
    StatsMgr::create();
    stats = StatsMgr::instance();
    EXPECT_EQ(stats->getPeerStat(PS_BYTES_RECEIVED), 0u);
    EXPECT_TRUE(stats->getErrorCodes().empty());
}

TEST_F(StatsMgrTest, CountersAddSetAndWrapAtTheirOwnOffsetOnly) {
    stats->peerStatsInc(PS_LAST_ID, 1);
    // PS_LAST_ID is offset 720, the last counter of the block.
    EXPECT_EQ(stats->getPeerStat(720), 1u);

    stats->peerStatsInc(PS_DOWN_TASK_FILE_SIZE, 5);
    // The set discards the pending addition of 5, leaving exactly 7.
    stats->peerStatsSet(PS_DOWN_TASK_FILE_SIZE, 7);
    EXPECT_EQ(stats->getPeerStat(456), 7u);

    stats->peerStatsSet(PS_BYTES_SENT, UINT64_MAX);
    stats->peerStatsInc(PS_BYTES_SENT, 2);
    // UINT64_MAX plus 2 wraps around to 1.
    EXPECT_EQ(stats->getPeerStat(296), 1u);

    // Offsets past the block or between two counters change nothing.
    const std::vector<uint64_t> before = allCounters();
    // 721, 728, 4096 and 0xFFFFFFFF lie past the block; 4, 297 and 719 are not multiples of 8.
    // Each must read 0 and leave every valid counter unchanged.
    for (uint32_t id : {721u, 728u, 4096u, 0xFFFFFFFFu, 4u, 297u, 719u}) {
        stats->peerStatsInc(id, 1);
        stats->peerStatsSet(id, 99);
        EXPECT_EQ(stats->getPeerStat(id), 0u) << id;
    }
    EXPECT_EQ(allCounters(), before);
}

TEST_F(StatsMgrTest, LossSamplesCountIntoTheirBucketAndTheLossWindow) {
    struct Case {
        uint64_t value;
        uint32_t bucket;
        uint32_t sample;
    };
    // Each pair straddles one bucket bound, and the last two show that a high bit forces the top
    // bucket while the sample is only the low half (0 and 5).
    const Case cases[] = {
        {0, PS_LOSS_LE_2, 0},           {200, PS_LOSS_LE_2, 200},
        {201, PS_LOSS_LE_5, 201},       {500, PS_LOSS_LE_5, 500},
        {501, PS_LOSS_LE_10, 501},      {1000, PS_LOSS_LE_10, 1000},
        {1001, PS_LOSS_LE_20, 1001},    {2000, PS_LOSS_LE_20, 2000},
        {2001, PS_LOSS_GT_20, 2001},    {10000, PS_LOSS_GT_20, 10000},
        {1ull << 32, PS_LOSS_GT_20, 0}, {(1ull << 32) + 5, PS_LOSS_GT_20, 5},
    };
    for (const auto& c : cases) {
        // A new store per case lets exactly one bucket read 1.
        StatsMgr::release();
        StatsMgr::create();
        stats = StatsMgr::instance();
        stats->peerStatsSet(PS_WIN_PEER_LOSS_RATE, c.value);
        // The five loss buckets lie at consecutive offsets 8 apart, from PS_LOSS_LE_2 to
        // PS_LOSS_GT_20.
        for (uint32_t bucket = PS_LOSS_LE_2; bucket <= PS_LOSS_GT_20; bucket += 8) {
            EXPECT_EQ(stats->getPeerStat(bucket), bucket == c.bucket ? 1u : 0u)
                << c.value << " bucket " << bucket;
        }
        AverageCalculator window = stats->getLostRateInfo();
        EXPECT_EQ(window.getSampleSize(), 1u) << c.value;
        // 77 is the fallback that an empty window would report and differs from every sample, so a
        // match proves that the one sample is stored.
        EXPECT_EQ(window.getMax(77), c.sample) << c.value;
        // The counter at the loss-window offset stays untouched by sets.
        EXPECT_EQ(stats->getPeerStat(PS_WIN_PEER_LOSS_RATE), 0u);
    }
}

TEST_F(StatsMgrTest, WindowOffsetsFeedBoundedWindowsAndNeverTheirCounters) {
    struct Case {
        uint32_t id;
        uint32_t size;
    };
    // Each size is the capacity the PeerStats constructor gives that window.
    const Case cases[] = {
        {PS_WIN_PEER_RTT, 5000},         {PS_WIN_STREAM_USED, 120},
        {PS_WIN_STREAM_FREE, 120},       {PS_WIN_STREAM_TOTAL, 120},
        {PS_WIN_MAIN_THREAD_TIME, 2000}, {PS_WIN_UPLOAD_THREAD_TIME, 8000},
        {PS_WIN_NET_THREAD_TIME, 1000},  {PS_WIN_DISK_THREAD_TIME, 1000},
        {PS_WIN_PUNCHED_PEERS, 20},
    };
    for (const auto& c : cases) {
        // Samples 1..size+1: the first one has slid out of the window.
        for (uint32_t v = 1; v <= c.size + 1; ++v) {
            stats->peerStatsSet(c.id, v);
        }
        AverageCalculator window = stats->getWindow(c.id);
        EXPECT_EQ(window.getSampleSize(), c.size) << c.id;
        EXPECT_EQ(window.getMin(0), 2u) << c.id;
        // With size + 1 samples the first one slides out: for the 20-sample window, values 1 to 21
        // leave a minimum of 2 and a maximum of 21.
        EXPECT_EQ(window.getMax(0), c.size + 1) << c.id;
        EXPECT_EQ(stats->getPeerStat(c.id), 0u) << c.id;
    }
    // The low 32 bits make the sample.
    stats->peerStatsSet(PS_WIN_NET_THREAD_TIME, (7ull << 32) | 3);
    EXPECT_EQ(stats->getWindow(PS_WIN_NET_THREAD_TIME).getMin(0), 3u);
    // A counter bumped at a window offset is kept apart from the window.
    stats->peerStatsInc(PS_WIN_MAIN_THREAD_TIME, 4);
    EXPECT_EQ(stats->getPeerStat(PS_WIN_MAIN_THREAD_TIME), 4u);
    // The window still holds the 2000 samples from the loop above, since the addition of 4 went
    // only to the counter.
    EXPECT_EQ(stats->getWindow(PS_WIN_MAIN_THREAD_TIME).getSampleSize(), 2000u);
}

TEST_F(StatsMgrTest, ErrorHistogramCountsEachCodeAndLinesKeepTheirOrder) {
    stats->errorCodeInc(-20200);
    stats->errorCodeInc(-20200);
    stats->errorCodeInc(-20054);
    std::map<int32_t, uint32_t> expected = {{-20200, 2}, {-20054, 1}};
    EXPECT_EQ(stats->getErrorCodes(), expected);

    stats->uniLogAdd("first");
    stats->uniLogAdd("second");
    std::list<std::string> lines = {"first", "second"};
    EXPECT_EQ(stats->getUniLogs(), lines);
    // The range speed reads 0 until setRangeSpeed stores a value.
    EXPECT_EQ(stats->getRangeSpeed(), 0u);
}

TEST_F(StatsMgrTest, CountsFromManyThreadsAreNeverLost) {
    // 8 threads times 20000 rounds make 160000 rounds: 480000 bytes sent, 160000 received, 160000
    // loss samples of 100 in the lowest bucket, and 160000 codes spread over three keys.
    const int kThreads = 8;
    const int kRounds = 20000;
    std::vector<std::thread> threads;
    IStatsCounters* sink = stats;  // as the socket engine sees it
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([sink, t] {
            for (int i = 0; i < kRounds; ++i) {
                sink->peerStatsInc(PS_BYTES_SENT, 3);
                sink->peerStatsInc(PS_BYTES_RECEIVED, 1);
                sink->peerStatsSet(PS_WIN_NET_THREAD_TIME, static_cast<uint64_t>(t));
                sink->peerStatsSet(PS_WIN_PEER_LOSS_RATE, 100);
                sink->errorCodeInc(-20300 - (i % 3));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const uint64_t total = uint64_t(kThreads) * kRounds;
    EXPECT_EQ(stats->getPeerStat(PS_BYTES_SENT), 3 * total);
    EXPECT_EQ(stats->getPeerStat(PS_BYTES_RECEIVED), total);
    EXPECT_EQ(stats->getPeerStat(PS_LOSS_LE_2), total);
    // The net-thread window is capped at 1000, however many samples arrived.
    EXPECT_EQ(stats->getWindow(PS_WIN_NET_THREAD_TIME).getSampleSize(), 1000u);
    uint64_t errors = 0;
    for (const auto& kv : stats->getErrorCodes()) {
        errors += kv.second;
    }
    EXPECT_EQ(errors, total);
}

// Additions wait in the adding thread's stripe until a reader or a set folds
// them in: a set on another thread still overwrites what came before it, and
// additions after it count on top.
TEST_F(StatsMgrTest, ASetOverwritesTheAdditionsOfEveryThreadBeforeIt) {
    // Each thread is joined before the next one starts: 5 and 6 wait in stripes, the set of 100
    // discards them, and the later 1 makes 101.
    std::thread([this] { stats->peerStatsInc(PS_DOWN_TASK_FILE_SIZE, 5); }).join();
    std::thread([this] { stats->peerStatsInc(PS_DOWN_TASK_FILE_SIZE, 6); }).join();
    stats->peerStatsSet(PS_DOWN_TASK_FILE_SIZE, 100);
    std::thread([this] { stats->peerStatsInc(PS_DOWN_TASK_FILE_SIZE, 1); }).join();
    EXPECT_EQ(stats->getPeerStat(PS_DOWN_TASK_FILE_SIZE), 101u);
    EXPECT_EQ(stats->takeMinute().stats.counter(PS_DOWN_TASK_FILE_SIZE), 101u);
    // takeMinute returned the 101 and reset the counter to 0.
    EXPECT_EQ(stats->getPeerStat(PS_DOWN_TASK_FILE_SIZE), 0u);
}

TEST_F(StatsMgrTest, TakingTheMinuteClearsAllButTheNatAddressChanges) {
    for (uint32_t id = 0; id <= PS_LAST_ID; id += 8) {
        // Each offset receives id + 1, so offset 296 holds 297 and the NAT-change counter at
        // offset 48 holds 49.
        stats->peerStatsInc(id, id + 1);
    }
    stats->peerStatsSet(PS_WIN_PEER_RTT, 40);
    stats->peerStatsSet(PS_WIN_PUNCHED_PEERS, 3);
    stats->errorCodeInc(-20200);
    stats->uniLogAdd("line");

    StatsMinute minute = stats->takeMinute();
    EXPECT_EQ(minute.stats.counter(PS_BYTES_SENT), 297u);
    EXPECT_EQ(minute.stats.counter(PS_PUNCH_NAT_IP_CHANGE_CNT), 49u);
    EXPECT_EQ(minute.stats.avg(PS_WIN_PEER_RTT), 40u);
    EXPECT_EQ(minute.stats.max(PS_WIN_PUNCHED_PEERS), 3u);
    EXPECT_EQ(minute.errorCodes, (std::map<int32_t, uint32_t>{{-20200, 1}}));

    for (uint32_t id = 0; id <= PS_LAST_ID; id += 8) {
        EXPECT_EQ(stats->getPeerStat(id), id == PS_PUNCH_NAT_IP_CHANGE_CNT ? 49u : 0u) << id;
        // Only offsets that have a window are checked for an emptied window.
        if (minute.stats.window(id) != nullptr) {
            EXPECT_EQ(stats->getWindow(id).getSampleSize(), 0u) << id;
        }
    }
    EXPECT_TRUE(stats->getErrorCodes().empty());
    // The transfer lines have their own period and stay.
    EXPECT_EQ(stats->getUniLogs().size(), 1u);

    // The NAT-address changes keep counting across minutes.
    stats->peerStatsInc(PS_PUNCH_NAT_IP_CHANGE_CNT, 1);
    // The kept 49 plus the new 1 makes 50.
    EXPECT_EQ(stats->takeMinute().stats.counter(PS_PUNCH_NAT_IP_CHANGE_CNT), 50u);
    EXPECT_EQ(stats->takeUniLogs(), (std::list<std::string>{"line"}));
    // The first take emptied the queue, so a second take finds nothing.
    EXPECT_TRUE(stats->takeUniLogs().empty());
}

// Counting threads meet a reporting thread that takes minutes and lines the
// whole time: every count, sample, code and line lands in exactly one minute
// (or is still in the store at the end).
TEST_F(StatsMgrTest, CountingWhileMinutesAreTakenLosesAndDuplicatesNothing) {
    const int kThreads = 4;
    const int kRounds = 5000;
    std::atomic<bool> counting{true};
    uint64_t sent = 0, rttSamples = 0, lossLow = 0, errors = 0, lines = 0;
    // Sums what each taken minute held, so every count must appear in exactly one minute for the
    // totals to match.
    auto add = [&](const StatsMinute& m) {
        sent += m.stats.counter(PS_BYTES_SENT);
        lossLow += m.stats.counter(PS_LOSS_LE_2);
        rttSamples += m.stats.peerRtt.getSampleSize();
        for (const auto& kv : m.errorCodes) {
            errors += kv.second;
        }
    };
    std::thread reporter([&] {
        while (counting.load()) {
            // Spins as fast as it can, taking minutes while the counters are mid-update.
            add(stats->takeMinute());
            lines += stats->takeUniLogs().size();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                stats->peerStatsInc(PS_BYTES_SENT, 2);
                stats->peerStatsSet(PS_WIN_PEER_RTT, static_cast<uint64_t>(i));
                stats->peerStatsSet(PS_WIN_PEER_LOSS_RATE, 10);
                stats->errorCodeInc(-20300 - t);
                // Every tenth round adds a line: 500 per thread, 2000 in all, which is total / 10.
                if (i % 10 == 0) {
                    stats->uniLogAdd("transfer");
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    counting.store(false);
    reporter.join();
    // Picks up whatever arrived after the reporter's last take.
    add(stats->takeMinute());
    lines += stats->takeUniLogs().size();

    const uint64_t total = uint64_t(kThreads) * kRounds;
    EXPECT_EQ(sent, 2 * total);
    EXPECT_EQ(lossLow, total);
    EXPECT_EQ(errors, total);
    EXPECT_EQ(lines, total / 10);
    // The round-trip window holds at most 5000 samples per minute taken.
    EXPECT_LE(rttSamples, total);
    // Either some minute received 5000 or more samples and kept 5000 of them, or none did and all
    // 20000 were kept, so the sum is at least 5000.
    EXPECT_GE(rttSamples, 5000u);
}

}  // namespace
}  // namespace zel_ru2d
