#include "fleetprobe/probe/jitter_buffer_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel_ru2d {
namespace {

class TestEnd : public IZRJitterBufferNotify {
public:
    void StopTest(int code, std::string message) override {
        codes.push_back(code);
        texts.push_back(message);
    }
    void PauseTest() override { ++pauses; }
    std::vector<int> codes;
    std::vector<std::string> texts;
    int pauses = 0;
};

// A player driven tick by tick by a clock the test moves.
class Player : public ::testing::Test {
protected:
    void make(unsigned jitter, unsigned stuck, unsigned limit, unsigned leap) {
        player.reset(new CJitterBufferThread(&end, [this] { return now; }));
        player->SetJitterBufAndStuckThreshold(jitter, stuck, limit, leap);
    }
    // Ticks every 10 ms until `until`.
    void runTo(uint32_t until) {
        while (now < until) {
            now += 10;
            player->TryPlay();
        }
    }
    VideoTestResult info(uint32_t reference = 1000) {
        VideoTestResult r;
        player->GetTestInfo(r, reference);
        return r;
    }

    uint32_t now = 1000;
    TestEnd end;
    std::unique_ptr<CJitterBufferThread> player;
};

TEST_F(Player, JitterBufferZeroShowsTheFirstFrameOnTheNextTick) {
    make(0, 500, 0, 0);
    player->TryPlay();  // nothing queued: no play, no stall
    player->AddVideoBuf(0, 5000);
    now = 1010;
    player->TryPlay();
    EXPECT_TRUE(player->IsFirstPlay());
    const VideoTestResult r = info(900);
    EXPECT_EQ(r.nFirstFrameDelay, 100);
    EXPECT_EQ(r.nFirstPlayDelay, 110);
    EXPECT_EQ(end.pauses, 2);
}

TEST_F(Player, EstimatesTheRateFromTheQueueAndClampsIt) {
    struct Case {
        int spacingMs;
        unsigned jitterMs;
        size_t framesBeforeFirstShown;  // frames queued when the first is shown
        uint32_t fps;
    };
    const Case cases[] = {
        {40, 1000, 25, 25},   // 25 per second
        {5, 1000, 100, 100},  // 200 per second lowered to 100
        {500, 1000, 5, 5},    // 2 per second raised to 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spacingMs);
        make(c.jitterMs, 500, 0, 0);
        size_t queued = 0;
        while (!player->IsFirstPlay()) {
            ASSERT_LT(queued, 200u);
            player->AddVideoBuf(0, static_cast<int>(queued * c.spacingMs));
            ++queued;
            player->TryPlay();
        }
        EXPECT_EQ(queued, c.framesBeforeFirstShown);
        EXPECT_EQ(player->fps(), c.fps);
    }
}

TEST_F(Player, OneQueuedFrameKeepsTheStartingRate) {
    make(1000, 500, 0, 0);
    player->AddVideoBuf(0, 0);
    player->TryPlay();
    EXPECT_FALSE(player->IsFirstPlay());  // 20 frames needed at the starting 20 per second
    EXPECT_EQ(player->fps(), 20u);
}

TEST_F(Player, ShowsAFrameEachIntervalAndALeapAtOnce) {
    make(0, 500, 0, 500);
    player->AddVideoBuf(0, 0);
    runTo(1010);
    ASSERT_TRUE(player->IsFirstPlay());
    // Frames 40 ms apart, queued ahead: one shown per 50 ms (the 20 per
    // second of the start), then the rate renewed to 25 after six.
    for (int i = 1; i <= 12; ++i)
        player->AddVideoBuf(1, i * 40);
    runTo(1010 + 12 * 50);
    EXPECT_EQ(player->queued(), 0u);
    EXPECT_EQ(player->fps(), 25u);
    // A frame 600 ms after the last shown one goes at once and is a leap.
    const uint32_t before = now;
    player->AddVideoBuf(1, 12 * 40 + 600);
    now += 10;
    player->TryPlay();
    EXPECT_EQ(player->queued(), 0u);
    EXPECT_GT(now - before, 0u);
    const VideoTestResult r = info();
    EXPECT_EQ(r.dwFrameLeapCnt, 1u);
    EXPECT_EQ(r.dwDtsAbnormalCnt, 0u);
}

TEST_F(Player, AFrameNotAfterTheLastShownCountsOnEveryTickItWaits) {
    make(0, 500, 0, 0);
    player->AddVideoBuf(0, 0);
    player->AddVideoBuf(1, 40);
    runTo(1010);  // shows 0; the two queued frames set the rate to 25
    ASSERT_EQ(player->fps(), 25u);
    now += 40;
    player->TryPlay();  // shows 40
    player->AddVideoBuf(1, 40);
    // One frame per 40 ms: three ticks wait, the fourth shows.
    for (int i = 0; i < 3; ++i) {
        now += 10;
        player->TryPlay();
    }
    EXPECT_EQ(player->queued(), 1u);
    now += 10;
    player->TryPlay();
    EXPECT_EQ(player->queued(), 0u);
    EXPECT_EQ(info().dwDtsAbnormalCnt, 4u);
}

TEST_F(Player, RepeatsOfTheFirstTimestampAreDroppedUntilAnotherArrives) {
    make(0, 500, 0, 0);
    player->AddVideoBuf(0, 100);
    player->AddVideoBuf(0, 100);
    player->AddVideoBuf(0, 100);
    EXPECT_EQ(player->queued(), 1u);
    player->AddVideoBuf(1, 140);
    player->AddVideoBuf(1, 100);  // once another has come, kept
    EXPECT_EQ(player->queued(), 3u);
}

TEST_F(Player, CountsAStallOnlyWhilePlaying) {
    make(0, 200, 0, 0);
    runTo(2000);  // nothing ever queued: no stall
    EXPECT_EQ(info().nStuckCnt, 0u);
    player->AddVideoBuf(0, 0);
    runTo(2010);  // shown at 2010
    runTo(2200);  // 190 ms empty: not yet
    EXPECT_EQ(info().nStuckCnt, 0u);
    runTo(2220);  // 210 ms: a stall from 2010
    EXPECT_EQ(info().nStuckCnt, 1u);
    player->AddVideoBuf(1, 40);
    runTo(2430);  // shown at once, at 2230; 200 ms empty since
    VideoTestResult r = info();
    EXPECT_EQ(r.nStuckDuration, 2230u - 2010u);
    EXPECT_EQ(r.nStuckCnt, 1u);
    // A second stall (from 2230, seen at 2440) still in progress at the stop
    // is not counted.
    runTo(3000);
    EXPECT_EQ(info().nStuckCnt, 2u);
    player->StopPlay();
    r = info();
    EXPECT_EQ(r.nStuckCnt, 1u);
    EXPECT_EQ(r.nStuckDuration, 220u);
    // Played 2010..2220 and 2230..(stall detected at 2440)
    EXPECT_EQ(r.nPlayDuration, (2220u - 2010u) + (2440u - 2230u));
}

TEST_F(Player, EndsTheTestAtThePlayLimitCountedFromTheFirstFrameShown) {
    make(0, 100, 1000, 0);
    player->AddVideoBuf(0, 0);
    runTo(1010);
    runTo(2000);
    EXPECT_TRUE(end.codes.empty());
    runTo(2010);
    ASSERT_EQ(end.codes, std::vector<int>{0});
    EXPECT_EQ(end.texts[0], "");
    EXPECT_TRUE(player->IsThreadRunning());  // answers the stopped flag
    runTo(2100);                             // stopped: only PauseTest
    EXPECT_EQ(end.codes.size(), 1u);
    EXPECT_EQ(end.pauses, 110);
}

TEST_F(Player, AClockGoingBackEndsTheTestWithCode2) {
    make(0, 500, 0, 0);
    player->AddVideoBuf(0, 0);
    runTo(1500);  // shown at 1010
    now = 1005;
    player->TryPlay();
    ASSERT_EQ(end.codes, std::vector<int>{2});
    EXPECT_EQ(end.texts[0], "ReportResult_CLIENT_TIMER_ABNORMAL");
}

TEST_F(Player, ReportsNeverShownFramesAndTheRestQueued) {
    make(5000, 500, 0, 0);
    for (int i = 0; i < 10; ++i)
        player->AddVideoBuf(0, i * 40);
    runTo(1500);
    player->StopPlay();
    VideoTestResult r = info();
    EXPECT_EQ(r.nResult, 6u);
    EXPECT_EQ(r.nRestDuration, 360);
    EXPECT_EQ(r.nFirstPlayDelay, 0);
    r.Reset();
    r.nResult = 18;  // another code set before stays
    player->GetTestInfo(r, 1000);
    EXPECT_EQ(r.nResult, 18u);
}

TEST_F(Player, AsksToPauseTheDownloadBeyondThreeSecondsQueued) {
    make(100000, 500, 0, 0);
    EXPECT_FALSE(player->CheckBuffer());
    player->AddVideoBuf(0, 0);
    player->AddVideoBuf(1, 3000);
    EXPECT_FALSE(player->CheckBuffer());
    player->AddVideoBuf(1, 3001);
    EXPECT_TRUE(player->CheckBuffer());
}

// The clock and the test may call back into the player (a test reading the
// queue from PauseTest, say): neither is called with a lock of the player held,
// or the tick would deadlock on itself.
TEST(PlayerCallOuts, TheClockAndTheTestMayCallBackIntoThePlayer) {
    struct ReEntrant : IZRJitterBufferNotify {
        CJitterBufferThread* player = nullptr;
        int stops = 0;
        int pauses = 0;
        void StopTest(int, std::string) override {
            ++stops;
            player->IsFirstPlay();
            player->queued();
        }
        void PauseTest() override {
            ++pauses;
            player->CheckBuffer();
            player->fps();
        }
    } test;
    uint32_t now = 1000;
    CJitterBufferThread* self = nullptr;
    CJitterBufferThread player(&test, [&now, &self] {
        if (self != nullptr) {
            self->fps();
            self->queued();
        }
        return now;
    });
    self = &player;
    test.player = &player;
    player.SetJitterBufAndStuckThreshold(0, 500, 200, 0);
    for (int i = 0; i < 10; ++i)
        player.AddVideoBuf(i == 0 ? 0 : 1, i * 40);
    while (test.stops == 0 && now < 2000) {
        now += 10;
        player.TryPlay();
    }
    EXPECT_EQ(test.stops, 1);  // the play limit
    EXPECT_GT(test.pauses, 0);
    VideoTestResult r;
    player.GetTestInfo(r, 1000);
    EXPECT_GT(r.nPlayDuration, 0u);
}

TEST(PlayerThread, TicksOnItsOwnThread) {
    TestEnd end;
    CJitterBufferThread player(&end);
    player.SetJitterBufAndStuckThreshold(0, 500, 50, 0);
    player.AddVideoBuf(0, 0);
    ASSERT_TRUE(player.startThread());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!player.IsThreadRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    player.stopThread();
    EXPECT_EQ(end.codes, std::vector<int>{0});
}

}  // namespace
}  // namespace zel_ru2d
