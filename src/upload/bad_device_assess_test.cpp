/*
 * Checks the overload assessment against a freshly created config with its defaults. The tests
 * feed fixed values through the source lambdas and drive onTimeout one second at a time, then
 * check the flags, the window size and the logged line.
 */
#include "upload/bad_device_assess.h"

#include <gtest/gtest.h>

#include "base/run_log_test_util.h"
#include "core/config_mgr.h"

namespace zel_ru2d {
namespace {

class DeviceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The thresholds the cases rely on (above 80 percent CPU or I/O, speed below 500, a hold
        // of several minutes) come from these defaults.
        ConfigMgr::create();
        ConfigMgr::instance()->getServerConfig()->initConfigs();
        m_assess.setLoadSources([this] { return m_cpu; }, [this] { return m_io; });
        m_assess.setRangeSpeedSource([this] { return m_speed; });
    }
    void TearDown() override { ConfigMgr::release(); }

    // Runs the 1000 ms firings up to and including `last`.
    void runTo(uint32_t last) {
        // m_seconds stays one past last, so consecutive calls continue where the previous one
        // stopped.
        for (; m_seconds <= last; ++m_seconds)
            m_assess.onTimeout(m_seconds, m_seconds * 1000);
    }

    BadDeviceAssess m_assess;
    uint32_t m_cpu = 0;
    uint32_t m_io = 0;
    uint32_t m_speed = 0;
    uint32_t m_seconds = 1;
};

TEST_F(DeviceFixture, FirstMinuteDecidesOnTheThresholds) {
    struct Case {
        uint32_t cpu, io, speed;
        bool overload, cpuPart, ioPart;
    } cases[] = {
        {80, 0, 0, false, false, false}, {81, 0, 0, true, true, false},
        {0, 80, 0, false, false, false}, {0, 81, 0, true, false, true},
        {0, 0, 499, true, false, false}, {0, 0, 500, false, false, false},
        {0, 0, 0, false, false, false},  {85, 20, 700, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cpu << "/" << c.io << "/" << c.speed);
        // A fresh object for each case, so no case inherits another's hold or samples.
        BadDeviceAssess assess;
        assess.setLoadSources([&] { return c.cpu; }, [&] { return c.io; });
        assess.setRangeSpeedSource([&] { return c.speed; });
        for (uint32_t s = 1; s < 60; ++s)
            assess.onTimeout(s, s * 1000);
        EXPECT_FALSE(assess.isSysOverload()) << "decided before second 60";
        // Seconds 15, 30 and 45 have been sampled; 60 has not been reached.
        EXPECT_EQ(assess.cpuSamples(), 3u);
        assess.onTimeout(60, 60000);
        EXPECT_EQ(assess.isSysOverload(), c.overload);
        EXPECT_EQ(assess.isCpuOverLoad(), c.cpuPart);
        EXPECT_EQ(assess.isIOOverLoad(), c.ioPart);
        EXPECT_EQ(assess.cpuSamples(), 0u) << "windows emptied";
    }
}

TEST_F(DeviceFixture, OverloadIsHeldForKey175Minutes) {
    ConfigMgr::instance()->getServerConfig()->setConfig(ServerConfig::KEY_SYS_OVERLOAD_TIMES_MAX,
                                                        3);
    // 240 gives four quiet assessments; the CPU is then raised so the one at 300 finds an overload
    // with a hold of 3.
    runTo(240);
    EXPECT_FALSE(m_assess.isSysOverload());
    m_cpu = 95;
    runTo(300);
    ASSERT_TRUE(m_assess.isSysOverload());
    m_cpu = 0;
    runTo(420);  // 360 and 420 keep the flag without assessing
    EXPECT_TRUE(m_assess.isSysOverload());
    // The eight samples of 315 to 420 remain, because held minutes do not empty the windows.
    EXPECT_EQ(m_assess.cpuSamples(), 8u) << "windows keep filling while held";
    runTo(479);
    EXPECT_TRUE(m_assess.isSysOverload());
    runTo(480);  // the 12 quiet samples of 315..480
    // At 480 the hold counter reaches 0, and the average of the 12 quiet samples since 300 clears
    // the flag.
    EXPECT_FALSE(m_assess.isSysOverload());
}

TEST_F(DeviceFixture, HoldOfOneOrZeroAssessesEveryMinute) {
    // With a hold of 1 or 0 the minute after an overload assesses at once, so the quiet minute 61
    // to 120 clears the flag.
    for (uint32_t hold : {1u, 0u}) {
        SCOPED_TRACE(hold);
        ConfigMgr::instance()->getServerConfig()->setConfig(
            ServerConfig::KEY_SYS_OVERLOAD_TIMES_MAX, hold);
        BadDeviceAssess assess;
        uint32_t cpu = 90;
        assess.setLoadSources([&] { return cpu; }, [] { return 0u; });
        for (uint32_t s = 1; s <= 60; ++s)
            assess.onTimeout(s, s * 1000);
        ASSERT_TRUE(assess.isSysOverload());
        cpu = 10;
        for (uint32_t s = 61; s <= 120; ++s)
            assess.onTimeout(s, s * 1000);
        EXPECT_FALSE(assess.isSysOverload());
    }
}

TEST_F(DeviceFixture, AssessmentLine) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    m_cpu = 85;
    m_io = 20;
    m_speed = 700;
    // A CPU rate of 85 is an overload on its own, so the line shows a flag of 1 next to the other
    // inputs, and the speed is printed as its raw value.
    runTo(60);
    EXPECT_NE(log.finish().find("[BadDeviceAssess] assessBadDevice cpuRate 85 ioUtil 20 "
                                "isSlowSpeed 700 isBadFlag 1"),
              std::string::npos);
}

}  // namespace
}  // namespace zel_ru2d
