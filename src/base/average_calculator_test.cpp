/*
 * Tests the sample window: trimming to its size, answers on an empty window, truncating averages,
 * lowered and raised sizes, independent copies, and the newest-sample queries. The time-based
 * cases pin down age by unsigned tick subtraction, including stamps after now and across the
 * 32-bit wrap. The last tests check the window sums, the count and value tables, and the text both
 * print forms write to a captured run log.
 */
#include "base/average_calculator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log_file.h"
#include "base/mem_pool_mgr.h"
#include "base/run_log_test_util.h"

namespace zel_ru2d {
namespace {

TEST(AverageCalculator, KeepsOnlyTheNewestSamplesOfItsSize) {
    // Four adds into size 3 drop the 10, leaving 20,30,40 with sum 90.
    AverageCalculator w(3);
    for (unsigned int v : {10u, 20u, 30u, 40u})
        w.add(v, 0);
    EXPECT_EQ(w.getSampleSize(), 3u);
    EXPECT_EQ(w.getSum(), 90u);
    EXPECT_EQ(w.getAverage(0), 30u);
    EXPECT_EQ(w.getMax(0), 40u);
    EXPECT_EQ(w.getMin(0), 20u);
    EXPECT_DOUBLE_EQ(w.getDoubleAverage(0), 30.0);
}

TEST(AverageCalculator, EmptyWindowAnswersWithTheDefaults) {
    AverageCalculator w(4);
    unsigned int count = 99;
    EXPECT_EQ(w.getAverage(7), 7u);
    EXPECT_EQ(w.getMax(5), 5u);
    EXPECT_EQ(w.getMin(5), 5u);
    EXPECT_DOUBLE_EQ(w.getDoubleAverage(1.5), 1.5);
    EXPECT_EQ(w.getLatestSum(3), 0u);
    EXPECT_EQ(w.getLatestAverage(1000, 100, count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(w.getVariance(), 0u);
    EXPECT_EQ(w.getSum(), 0u);
    // Both sums are 0, so no difference is found.
    EXPECT_FLOAT_EQ(w.getDiffAverage(AverageCalculator(1)), 0.0f);
}

TEST(AverageCalculator, AverageDropsTheRemainder) {
    AverageCalculator w(5);
    w.add(3, 0);
    w.add(3, 0);
    w.add(4, 0);
    EXPECT_EQ(w.getAverage(0), 3u);
    EXPECT_NEAR(w.getDoubleAverage(0), 10.0 / 3, 1e-12);
}

TEST(AverageCalculator, SizeZeroWindowStaysEmpty) {
    // The default constructor gives size 0, so each add is dropped again at once.
    AverageCalculator w;
    for (unsigned int i = 1; i <= 5; ++i) {
        w.add(i * 100, i);
        EXPECT_EQ(w.getSampleSize(), 0u);
        EXPECT_EQ(w.getSum(), 0u);
    }
}

TEST(AverageCalculator, LoweredSizeTakesEffectWithTheNextAdd) {
    AverageCalculator w(5);
    for (unsigned int i = 0; i < 5; ++i)
        w.add(i, 0);
    // The five samples 0..4 stay until an add; then only 4 and the new 10 remain (sum 14), then 10
    // and 11 (sum 21).
    w.setSize(2);
    EXPECT_EQ(w.getSampleSize(), 5u);  // only later adds trim
    w.add(10, 0);
    EXPECT_EQ(w.getSampleSize(), 2u);
    EXPECT_EQ(w.getSum(), 4u + 10u);
    w.add(11, 0);
    EXPECT_EQ(w.getSampleSize(), 2u);
    EXPECT_EQ(w.getSum(), 21u);
    EXPECT_EQ(w.getMin(0), 10u);
    // Raising it lets the window grow again.
    w.setSize(3);
    w.add(12, 0);
    w.add(13, 0);
    EXPECT_EQ(w.getSampleSize(), 3u);
    EXPECT_EQ(w.getSum(), 36u);
}

TEST(AverageCalculator, ResetKeepsTheSize) {
    AverageCalculator w(2);
    w.add(1, 0);
    w.add(2, 0);
    w.reset();
    EXPECT_EQ(w.getSampleSize(), 0u);
    EXPECT_EQ(w.getSum(), 0u);
    for (unsigned int v : {5u, 6u, 7u})
        w.add(v, 0);
    // Size 2 survived the reset, so 5,6,7 leave 6 + 7 = 13.
    EXPECT_EQ(w.getSampleSize(), 2u);
    EXPECT_EQ(w.getSum(), 13u);
}

TEST(AverageCalculator, LatestAverageStopsAtTheFirstTooOldSample) {
    const unsigned int now = 100000;
    AverageCalculator w(10);
    // Walked newest first: 40 (age 200) counts, 1000 (age 1500) stops the walk, and the 7 behind
    // it is never reached despite its age of 500.
    w.add(7, now - 500);
    w.add(1000, now - 1500);
    w.add(40, now - 200);
    unsigned int count = 0;
    EXPECT_EQ(w.getLatestAverage(now, 1000, count), 40u);
    EXPECT_EQ(count, 1u);
}

TEST(AverageCalculator, LatestAverageUsesSamplesStampedAfterNow) {
    struct Case {
        unsigned int now;
        unsigned int stamp;
    };
    // A stamp 10 ms in the future, also across the 32-bit tick wrap.
    const Case cases[] = {{5000, 5010}, {0xFFFFFFF0u, 0x4u}};
    for (const Case& c : cases) {
        AverageCalculator w(4);
        w.add(9, c.stamp);
        unsigned int count = 0;
        EXPECT_EQ(w.getLatestAverage(c.now, 0, count), 9u) << c.now;
        EXPECT_EQ(count, 1u);
    }
    // A sample from just before a wrap is still in the past.
    AverageCalculator w(4);
    // At now 0x20 the ages are 0x10 and 0x30, both within 0x40, so (8 + 2) / 2 = 5.
    w.add(8, 0xFFFFFFF0u);
    w.add(2, 0x10u);
    unsigned int count = 0;
    EXPECT_EQ(w.getLatestAverage(0x20u, 0x40u, count), 5u);
    EXPECT_EQ(count, 2u);
}

TEST(AverageCalculator, LatestSumsWrapIn32BitsButTheRunningSumDoesNot) {
    AverageCalculator w(4);
    w.add(0xFFFFFFF0u, 100);
    w.add(0x20u, 100);
    // The 64-bit running sum holds 0x100000010, whose half is 0x80000008.
    EXPECT_EQ(w.getSum(), 0x100000010ull);
    EXPECT_EQ(w.getAverage(0), 0x80000008u);
    // The 32-bit newest sums wrap to 0x10; n = 9 covers the whole window, n = 0 nothing.
    EXPECT_EQ(w.getLatestSum(2), 0x10u);
    EXPECT_EQ(w.getLatestSum(1), 0x20u);
    EXPECT_EQ(w.getLatestSum(9), 0x10u);
    EXPECT_EQ(w.getLatestSum(0), 0u);
    unsigned int count = 0;
    // Both samples are age 0; their 32-bit total wraps to 0x10 and over 2 gives 8.
    EXPECT_EQ(w.getLatestAverage(100, 10, count), 0x8u);
    EXPECT_EQ(count, 2u);
}

TEST(AverageCalculator, VarianceIsThePopulationStandardDeviation) {
    AverageCalculator w(8);
    for (unsigned int v : {2u, 4u, 4u, 4u, 5u, 5u, 7u, 9u})
        w.add(v, 0);
    EXPECT_EQ(w.getVariance(), 2u);
    AverageCalculator t(2);
    t.add(0, 0);
    // Mean 2.5, both deviations 2.5, so the deviation 2.5 truncates to 2.
    t.add(5, 0);  // deviation 2.5, truncated
    EXPECT_EQ(t.getVariance(), 2u);
}

TEST(AverageCalculator, DiffAverageIsTheSumExcessPerSample) {
    AverageCalculator mine(4), other(4);
    for (unsigned int v : {10u, 20u, 30u, 40u})
        mine.add(v, 0);
    other.add(30, 0);
    // (100 - 30) / 4 samples = 17.5.
    EXPECT_FLOAT_EQ(mine.getDiffAverage(other), 17.5f);
    // Nothing when the other window's sum is not smaller.
    EXPECT_FLOAT_EQ(other.getDiffAverage(mine), 0.0f);
}

TEST(AverageCalculator, CopyIsIndependent) {
    AverageCalculator a(3);
    a.add(1, 0);
    a.add(2, 0);
    // b starts from a's samples 1,2 and size 3, then keeps 2,3,4 (sum 9) while a is unchanged.
    AverageCalculator b(a);
    b.add(3, 0);
    b.add(4, 0);
    EXPECT_EQ(a.getSampleSize(), 2u);
    EXPECT_EQ(a.getSum(), 3u);
    EXPECT_EQ(b.getSum(), 9u);
    AverageCalculator c;
    // c takes b's size 3 along with its samples, so adding 100 keeps 3,4,100 (sum 107).
    c = b;
    c.add(100, 0);
    EXPECT_EQ(c.getSum(), 107u);
    EXPECT_EQ(b.getSum(), 9u);
}

TEST(AverageCalculator, PrintWritesTheValuesOldestFirstToTheRunLog) {
    // The memory pools are created before print runs and released after the capture is finished.
    MemPoolMgr::create();
    logtest::RunLogCapture runLog;
    ASSERT_TRUE(runLog.ok());
    AverageCalculator w(3);
    for (unsigned int v : {10u, 20u, 30u, 40u})
        w.add(v, 0);
    w.print();
    AverageCalculator().print();
    const std::string log = runLog.finish();
    MemPoolMgr::release();

    EXPECT_NE(log.find("\tDEBUG [print-"), std::string::npos) << log;
    // Only the newest three survive, printed oldest first with a comma after each value; an empty
    // window prints just "size:0-".
    EXPECT_NE(log.find("] size:3-20,30,40,\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] size:0-\n"), std::string::npos) << log;
}

}  // namespace

TEST(AverageCalculatorAdditions, TimeWindowSumCountsBackToTheFirstOldSample) {
    AverageCalculator w(10);
    w.add(1, 1000);
    w.add(2, 5000);
    w.add(4, 9000);
    w.add(8, 9500);
    // Window 1000 counts 8 and 4; window 5000 also counts the 2 at age exactly 5000, giving 14;
    // window 0 stops at the newest sample, age 500.
    EXPECT_EQ(w.getLatestSum(10000, 1000), 12u);  // 9000 and 9500
    EXPECT_EQ(w.getLatestSum(10000, 5000), 14u);  // 5000 is exactly 5000 old
    EXPECT_EQ(w.getLatestSum(10000, 0), 0u);
    // Stamped after now (a later stamp or a wrapped clock): counted.
    w.add(16, 10200);
    // 10200 lies after 10000, so its age wraps past half the range and the 16 counts: 16 + 8 + 4 =
    // 28.
    EXPECT_EQ(w.getLatestSum(10000, 1000), 28u);
    // Across the 32-bit wrap: 0xFFFFFF00 is 0x200 before 0x100.
    AverageCalculator wrap(4);
    wrap.add(3, 0xFFFFFF00u);
    wrap.add(5, 0x80u);
    // At 0x100 the ages are 0x80 and 0x200: window 0x300 takes both (8), window 0x100 only the 5.
    EXPECT_EQ(wrap.getLatestSum(0x100u, 0x300u), 8u);
    EXPECT_EQ(wrap.getLatestSum(0x100u, 0x100u), 5u);
    EXPECT_EQ(AverageCalculator(3).getLatestSum(5u, 5u), 0u);
}

TEST(AverageCalculatorAdditions, GreaterSizeAndValueCounts) {
    AverageCalculator w(10);
    for (unsigned v : {5u, 7u, 7u, 0xFFFFFFFFu, 5u})
        w.add(v, 1);
    // Values 7, 7 and 0xFFFFFFFF lie above 5; nothing lies above 0xFFFFFFFF.
    EXPECT_EQ(w.getGreaterSize(5), 3u);
    EXPECT_EQ(w.getGreaterSize(0xFFFFFFFFu), 0u);
    // The pre-filled entry 99 must disappear, since the table is cleared first.
    std::map<unsigned int, unsigned int> counts{{99, 1}};
    w.GetDataDetail(counts);
    EXPECT_EQ(counts, (std::map<unsigned int, unsigned int>{{5, 2}, {7, 2}, {0xFFFFFFFFu, 1}}));
}

TEST(AverageCalculatorAdditions, PrintWritesTimesAndValuesAtInfo) {
    logtest::RunLogCapture capture(TRANS_LOG_INFO);
    ASSERT_TRUE(capture.ok());
    AverageCalculator w(3);
    w.add(10, 100);
    w.add(20, 200);
    w.print("rtt");
    // Each sample appears as time then value, closed by "|".
    EXPECT_NE(capture.finish().find("rtt size:2-100,10|200,20|"), std::string::npos);
}

}  // namespace zel_ru2d
