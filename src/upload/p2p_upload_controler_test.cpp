/*
 * Tests the upload budget controller against the default server keys. The fixture supplies a fake
 * in-use count and a fake waiting count, and it drives time through explicit ticks. The period
 * helper feeds one ping report from each of two peers and ticks until an adjustment clears the
 * totals. Each test then checks the budget, the adjustment flag, the shrink run, the ping filter,
 * how pushed keys are handled, or the statistics windows.
 */
#include "upload/p2p_upload_controler.h"

#include <gtest/gtest.h>

#include "base/peer_stats_id.h"
#include "core/config_mgr.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {
namespace {

// A controller with the default keys, fed by substream counts the test sets
// (in use, and requests still waiting in the workers' inboxes) and driven by
// explicit ticks.
class ControllerFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kStart = 1000000;

    void SetUp() override {
        // The configuration and statistics stores must exist before the controller, because its
        // constructor reads keys and its ticks write statistics.
        ConfigMgr::create();
        m_config = ConfigMgr::instance()->getServerConfig();
        m_config->initConfigs();
        StatsMgr::create();
        m_ctrl.reset(new P2PUploadControler(kStart));
        m_ctrl->setSubstreamSource([this] {
            UploadSubstreamInfo info;
            info.cur = m_cur;
            return info;
        });
        m_ctrl->setUploadCountSource([this] { return m_cur + m_waiting; });
        m_now = kStart;
    }
    void TearDown() override {
        // The controller is destroyed before the stores it refers to are released.
        m_ctrl.reset();
        StatsMgr::release();
        ConfigMgr::release();
    }

    // One period: the substreams in use sampled every second and the same
    // ping report from two peers (one peer alone would be left out as the
    // worst), ticking until the adjustment (5 s with traffic, else 15 s).
    void period(uint32_t use, uint32_t sent, uint32_t received) {
        m_cur = use;
        // Both peers send the same report. When the loss is above the permitted maximum, prepare
        // drops peer 1 and peer 2's identical rate still drives the decision.
        m_ctrl->update(1, false, sent, received, 20);
        m_ctrl->update(2, false, sent, received, 20);
        const uint32_t start = m_now;
        do {
            m_now += 1000;
            m_ctrl->onTimeout(0, m_now);
        } while (m_ctrl->getTotalSent() != 0 && m_now - start <= 16000);
    }

    ServerConfig* m_config = nullptr;
    std::unique_ptr<P2PUploadControler> m_ctrl;
    uint32_t m_cur = 0;
    uint32_t m_waiting = 0;
    uint32_t m_now = 0;
};

TEST_F(ControllerFixture, DefaultBudgetAndUsableCount) {
    EXPECT_EQ(m_ctrl->getUploadSubstreamNum(), 30);
    m_cur = 12;
    EXPECT_EQ(m_ctrl->getUsableSubstreamNum(), 18);
    // Requests waiting in the inboxes hold budget too: admission counts them.
    m_waiting = 5;
    EXPECT_EQ(m_ctrl->getUsableSubstreamNum(), 13);
    m_waiting = 0;
    m_cur = 35;
    // 35 in use against a budget of 30 gives 0 rather than a wrapped value.
    EXPECT_EQ(m_ctrl->getUsableSubstreamNum(), 0);
    // A quiet minute changes nothing.
    for (int i = 0; i < 60; ++i)
        m_ctrl->onTimeout(0, m_now += 1000);
    // With no reports, each adjustment sees zero sent packets and takes no decision.
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 30u);
    EXPECT_FALSE(m_ctrl->isAdjusted());
}

TEST_F(ControllerFixture, AdjustsAfterFiveSecondsWithTrafficElseAfterFifteen) {
    struct Case {
        uint32_t sent;
        uint32_t adjustAfterMs;
    } cases[] = {{401, 5000}, {400, 15001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        m_ctrl.reset(new P2PUploadControler(kStart));
        // The fresh controller has no substream source, so use is 0 and each adjustment only
        // resets the totals, which is what the checks observe.
        m_ctrl->update(7, false, c.sent, c.sent, 10);
        m_ctrl->onTimeout(0, kStart + c.adjustAfterMs - 1);
        EXPECT_EQ(m_ctrl->getTotalSent(), c.sent) << "adjusted too early";
        m_ctrl->onTimeout(0, kStart + c.adjustAfterMs);
        EXPECT_EQ(m_ctrl->getTotalSent(), 0u) << "no adjustment";
    }
}

TEST_F(ControllerFixture, LowLossGrowsTheBudgetByStepUpToTheCap) {
    // Both peers together report 1000 sent and 970 received, which is loss 300.
    period(30, 500, 485);  // loss 300, budget 30 ≤ 30: step 2
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 32u);
    EXPECT_TRUE(m_ctrl->isAdjusted());
    period(32, 500, 485);  // above 30: step 1
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 33u);
    for (int i = 0; i < 30; ++i)
        period(m_ctrl->getTheorySubstreamNum(), 1000, 990);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 50u);  // key 125
}

TEST_F(ControllerFixture, UnusedBudgetDoesNotGrow) {
    period(10, 1000, 1000);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 30u);
    EXPECT_TRUE(m_ctrl->isAdjusted());  // the increase branch was taken
}

TEST_F(ControllerFixture, ThreeHighLossDecisionsInARowShrink) {
    m_ctrl->setUploadSubstreamNum(40);
    // The push is accepted only because no adjustment has happened yet.
    period(40, 1000, 800);  // loss 2000 > 1500
    period(40, 1000, 800);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 40u);
    period(40, 1000, 800);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 39u);  // max((39 + 40) / 2, 30)
    EXPECT_EQ(m_ctrl->getTheorySubstreamMaxNum(), 39u);
    // The run count is now 4; with use 39 the budget becomes (38 + 39) / 2 = 38.
    period(39, 1000, 800);  // the run is not reset: shrinks again
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 38u);
    // A middling loss ends the run.
    period(38, 1000, 900);
    EXPECT_EQ(m_ctrl->getContinueBigLostCount(), 0u);
}

TEST_F(ControllerFixture, ShrinkStopsAtTheMinimum) {
    m_ctrl->setUploadSubstreamNum(40);
    for (int i = 0; i < 3; ++i)
        period(10, 1000, 800);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 30u);  // max((9 + 40) / 2, 30)
}

TEST_F(ControllerFixture, OneBadPeerIsLeftOutOfTheDecision) {
    m_cur = 30;
    // The total is 2000 sent and 1490 received, loss 2550, which is above the minimum, so peer 1
    // is left out.
    m_ctrl->update(1, false, 1000, 500, 10);  // loss 5000
    m_ctrl->update(2, false, 1000, 990, 10);  // loss 100
    for (int i = 0; i < 5; ++i)
        m_ctrl->onTimeout(0, m_now += 1000);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 32u);  // decided on loss 100: increase
}

TEST_F(ControllerFixture, PingReportFilter) {
    struct Case {
        bool lan;
        uint32_t sent, received;
        uint32_t totalSent, totalReceived;
    } cases[] = {
        {false, 2000, 1, 0, 0},       // more than 99.9 % lost
        {false, 2000, 2, 2000, 2},    // exactly 99.9 %
        {false, 100, 120, 100, 100},  // more received than sent: clamped
        {true, 100, 100, 0, 0},       // LAN
        {false, 0, 0, 0, 0},         {false, 10, 0, 0, 0},
    };
    for (const Case& c : cases) {
        P2PUploadControler ctrl(kStart);
        // Each case uses a fresh controller, so the totals show only that one report.
        ctrl.update(9, c.lan, c.sent, c.received, 5);
        EXPECT_EQ(ctrl.getTotalSent(), c.totalSent) << c.sent << "/" << c.received;
        EXPECT_EQ(ctrl.getTotalReceived(), c.totalReceived) << c.sent << "/" << c.received;
    }
}

TEST_F(ControllerFixture, TooFewPacketsMakeNoDecisionAndAreNotCarriedOver) {
    // Together this is 28 packets, below the decision minimum, and also below the 400 needed to
    // adjust early, so the adjustment waits about 15 s.
    period(30, 14, 14);  // 28 in the period
    EXPECT_FALSE(m_ctrl->isAdjusted());
    EXPECT_EQ(m_ctrl->getTotalSent(), 0u);
    period(30, 14, 14);
    EXPECT_FALSE(m_ctrl->isAdjusted());
    period(30, 15, 15);  // 30: enough
    EXPECT_TRUE(m_ctrl->isAdjusted());
}

TEST_F(ControllerFixture, PushedBudgetFollowsUntilAdaptedAboveTheCapUntilAnIncrease) {
    m_config->addListener(m_ctrl.get());
    // The listener is registered by hand because the fixture builds the controller directly rather
    // than through create().
    m_config->setConfig(ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM, 60);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 60u) << "above key 125, as pushed";
    m_cur = 10;
    EXPECT_EQ(m_ctrl->getUsableSubstreamNum(), 50);
    // The budget is above the threshold and the limit is 50, so the step is 1 and the budget
    // becomes min(max(61, 60), 50) = 50.
    period(60, 1000, 990);  // low loss: an increase decision, capped at key 125
    ASSERT_TRUE(m_ctrl->isAdjusted());
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 50u);
    m_config->removeListener(m_ctrl.get());
}

TEST_F(ControllerFixture, PushedBudgetFollowsUntilAdapted) {
    m_config->addListener(m_ctrl.get());
    m_config->setConfig(ServerConfig::KEY_UPLINK_MAX_SUPPORT_SUBSTREAM_NUM, 100);
    m_config->setConfig(ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM, 70);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), 70u);
    // The new maximum is read again at the next decision, so the cap there is 50.
    m_config->setConfig(ServerConfig::KEY_UPLINK_MAX_SUPPORT_SUBSTREAM_NUM, 50);
    m_config->setConfig(ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM, 30);
    period(30, 1000, 990);
    ASSERT_TRUE(m_ctrl->isAdjusted());
    const uint32_t adapted = m_ctrl->getTheorySubstreamNum();
    // The budget has already been adapted, so this push is ignored.
    m_config->setConfig(ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM, 40);
    EXPECT_EQ(m_ctrl->getTheorySubstreamNum(), adapted);
    m_config->removeListener(m_ctrl.get());
}

TEST_F(ControllerFixture, DecisionsFeedTheStatisticsWindows) {
    // The loss is 300, below the minimum, so both peers count and the budget grows to 32.
    period(30, 1000, 970);
    StatsMgr* stats = StatsMgr::instance();
    EXPECT_EQ(stats->getWindow(PS_WIN_PEER_LOSS_RATE).getMax(0), 300u);
    EXPECT_EQ(stats->getWindow(PS_WIN_STREAM_USED).getMax(0), 30u);
    // The tick that adjusts writes the budget before it grows, and the loop stops there, so the
    // window still shows 30.
    EXPECT_EQ(stats->getWindow(PS_WIN_STREAM_TOTAL).getMax(0), 30u);
}

}  // namespace
}  // namespace zel_ru2d
