#include "agent/lib/netflow_token_bucket.h"

#include <gtest/gtest.h>

#include "agent/lib/util.h"

namespace gosk_lib {
namespace {

const uint64_t kT0 = 1772352902000ULL;  // a wall-clock instant in milliseconds

CNetflowTokenBucket bucket(unsigned int speed, unsigned int periodMs) {
    CNetflowTokenBucket b;
    b.SetSpeed(speed);
    b.SetGenMilliSecond(periodMs);
    return b;
}

TEST(LibTokenBucket, RefillReplacesTheCountOncePerPeriod) {
    CNetflowTokenBucket b = bucket(1000000, 100);
    EXPECT_TRUE(b.IsEmptyToken());
    b.GenNewToken(kT0);
    EXPECT_EQ(b.tokens(), 100000u);
    EXPECT_EQ(b.GetToken(250000), 100000u);
    EXPECT_EQ(b.tokens(), 0u);
    EXPECT_TRUE(b.IsEmptyToken());
    EXPECT_EQ(b.GetToken(10), 0u);

    // Within the period nothing changes; at the period's end the count is set, not added to.
    b.GenNewToken(kT0 + 99);
    EXPECT_EQ(b.tokens(), 0u);
    EXPECT_EQ(b.lastGenMilliSecond(), kT0);
    b.GenNewToken(kT0 + 100);
    EXPECT_EQ(b.tokens(), 100000u);
    EXPECT_EQ(b.GetToken(40000), 40000u);
    b.GenNewToken(kT0 + 250);
    EXPECT_EQ(b.tokens(), 100000u);
    EXPECT_EQ(b.lastGenMilliSecond(), kT0 + 250);
    EXPECT_EQ(b.usedTokens(), 140000u);
}

TEST(LibTokenBucket, AFullBucketDoesNotRefillOrMoveItsTime) {
    CNetflowTokenBucket b = bucket(1000000, 100);
    b.GenNewToken(kT0);
    b.GenNewToken(kT0 + 5000);
    EXPECT_EQ(b.lastGenMilliSecond(), kT0);
    // The clock-reading form returns early as well.
    b.GenNewToken();
    EXPECT_EQ(b.lastGenMilliSecond(), kT0);
    EXPECT_EQ(b.tokens(), 100000u);
}

TEST(LibTokenBucket, GivingBackIsCappedByThePeriodAndTheRate) {
    struct Case {
        unsigned int speed, period, heldAfterTaking, returned, expect;
    };
    // Held counts come from a refill and a take; a return adds at most one
    // period's worth and never lifts the count above the rate.
    const Case cases[] = {
        {1000000, 100, 0, 500000, 100000},      {1000000, 100, 50000, 30000, 80000},
        {1000000, 100, 100000, 100000, 200000}, {1000, 1000, 900, 500, 1000},
        {1000, 2000, 1800, 10, 1000},  // a period longer than a second: the rate caps lower
    };
    for (const Case& c : cases) {
        CNetflowTokenBucket b = bucket(c.speed, c.period);
        b.GenNewToken(kT0);
        unsigned int full = b.tokens();
        b.GetToken(full - c.heldAfterTaking);
        ASSERT_EQ(b.tokens(), c.heldAfterTaking);
        b.ReturnSomeToken(c.returned);
        EXPECT_EQ(b.tokens(), c.expect)
            << c.speed << "/" << c.period << " held " << c.heldAfterTaking;
    }

    // Repeated returns stop at the rate.
    CNetflowTokenBucket b = bucket(1000000, 100);
    b.GenNewToken(kT0);
    for (int i = 0; i < 20; ++i)
        b.ReturnSomeToken(500000);
    EXPECT_EQ(b.tokens(), 1000000u);
}

TEST(LibTokenBucket, UsedCountNeverGoesBelowZero) {
    CNetflowTokenBucket b = bucket(1000000, 100);
    b.GenNewToken(kT0);
    EXPECT_EQ(b.GetToken(300), 300u);
    b.ReturnSomeToken(200);
    EXPECT_EQ(b.usedTokens(), 100u);
    b.ReturnSomeToken(500);  // more than was taken: the count stays
    EXPECT_EQ(b.usedTokens(), 100u);
}

TEST(LibTokenBucket, WithoutARateNothingIsEverGranted) {
    CNetflowTokenBucket b = bucket(0, 100);
    b.GenNewToken(kT0);
    b.GenNewToken(kT0 + 1000);
    EXPECT_EQ(b.GetToken(1), 0u);
    b.ReturnSomeToken(100);
    EXPECT_TRUE(b.IsEmptyToken());
}

TEST(LibTokenBucket, AClockSetBackRestartsThePeriod) {
    CNetflowTokenBucket b = bucket(1000000, 100);
    b.GenNewToken(kT0);
    b.GetToken(100000);
    const uint64_t back = kT0 - 3600 * 1000;
    b.GenNewToken(back);
    EXPECT_EQ(b.tokens(), 0u);
    EXPECT_EQ(b.lastGenMilliSecond(), back);
    b.GenNewToken(back + 99);
    EXPECT_EQ(b.tokens(), 0u);
    b.GenNewToken(back + 100);
    EXPECT_EQ(b.tokens(), 100000u);
}

TEST(LibTokenBucket, TimeToTheNextRefill) {
    CNetflowTokenBucket b = bucket(1000000, 100);
    b.GenNewToken(kT0);
    EXPECT_EQ(b.DisMilliSecondNextCanGenNewToken(kT0), 100u);
    EXPECT_EQ(b.DisMilliSecondNextCanGenNewToken(kT0 + 30), 70u);
    EXPECT_EQ(b.DisMilliSecondNextCanGenNewToken(kT0 + 100), 0u);
    EXPECT_EQ(b.DisMilliSecondNextCanGenNewToken(kT0 + 5000), 0u);

    // On the real clock: right after a refill about one period is left.
    CNetflowTokenBucket live = bucket(1000000, 100);
    live.GenNewToken();
    EXPECT_EQ(live.tokens(), 100000u);
    uint64_t left = live.DisMilliSecondNextCanGenNewToken();
    EXPECT_LE(left, 100u);
    EXPECT_GE(left, 50u);
}

}  // namespace
}  // namespace gosk_lib
