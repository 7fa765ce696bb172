/*
 * Drives ServerConfig only through its public calls and checks the built-in defaults, the refusal
 * of keys outside the table, the bound applied where seconds become milliseconds, the key order of
 * a whole push, reset without side effects, the log lines and log-level effect of a push,
 * lock-free reads during pushes, and listener calls made outside the locks. RecordingListener
 * collects each (key, value) a store hands its listeners, so a test compares the exact sequence of
 * changes. The last two tests cover ConfigMgr handing the server table to NetServices::settings
 * and the separate AppConfig table.
 */
#include "core/server_config.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log_file.h"
#include "base/run_log_test_util.h"
#include "core/config_mgr.h"
#include "net/net_services.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

// Keeps every change it hears, in arrival order; the vector has no guard, so each test reads it
// only after the pushing thread is done with it.
class RecordingListener : public IServerConfigListener {
public:
    void onServerConfigChanged(uint32_t key, uint32_t value) override {
        calls.push_back({key, value});
    }
    std::vector<std::pair<uint32_t, uint32_t>> calls;
};

// Goes through the getters for the converted and commonly used keys, then through the raw table,
// so a broken getter and a broken default each fail on their own.
TEST(ServerConfig, FreshStoreAnswersBuiltInDefaults) {
    ServerConfig config;
    struct Case {
        const char* name;
        // A pointer to a non-const member function, so one loop can call each getter by name.
        uint32_t (ServerConfig::*getter)();
        uint32_t expected;
    };
    const Case cases[] = {
        {"maxServicePeerNum", &ServerConfig::getMaxServicePeerNum, 500},
        {"p2pSendThreadNum", &ServerConfig::getP2PSendThreadNum, 4},
        {"linkAsyncSendPkt", &ServerConfig::getLinkAsyncSendPkt, 0},
        {"clearPunchFailInterval", &ServerConfig::getClearPunchFailInterval, 300000},
        {"trackerPingInterval", &ServerConfig::getTrackerPingInterval, 5},
        {"stunPingInterval", &ServerConfig::getStunPingInterval, 3},
        {"upLinkPermitFatalLossRate", &ServerConfig::getUpLinkPermitFatalLossRate, 3000},
        {"upLinkDefaultSupportSubStreamNum", &ServerConfig::getUpLinkDefaultSupportSubStreamNum,
         30},
        {"upLinkSubStreamThreasHold2", &ServerConfig::getUpLinkSubStreamThreasHold2, 30},
        {"upLinkMaxTotalSupportSubstreamNum", &ServerConfig::getUpLinkMaxTotalSupportSubstreamNum,
         100},
        // Stored in seconds, answered in milliseconds.
        {"httpDownloadTimeout", &ServerConfig::getHttpDownloadTimeout, 600000},
        {"downloadTaskTimeout", &ServerConfig::getDownloadTaskTimeout, 720000},
        {"sysCpuRateMax", &ServerConfig::getSysCpuRateMax, 80},
        {"sysUpnpDurationInterval", &ServerConfig::getSysUpnpDurationInterval, 600000},
    };
    // The name streamed after each check tells which getter failed, since all of them share one
    // line.
    for (const auto& c : cases) {
        EXPECT_EQ((config.*c.getter)(), c.expected) << c.name;
    }
    // Every key with its built-in value, written out here so that a changed
    // or lost default in the store's table shows.
    const std::map<uint32_t, uint32_t> expected = {
        {ServerConfig::KEY_MAX_SERVICE_PEER_NUM, 500},
        {ServerConfig::KEY_P2P_SEND_THREAD_NUM, 4},
        {ServerConfig::KEY_LINK_ASYNC_SEND_PKT, 0},
        {ServerConfig::KEY_CLEAR_PUNCH_FAIL_INTERVAL, 300000},
        {ServerConfig::KEY_TRACKER_PING_INTERVAL, 5},
        {ServerConfig::KEY_STUN_PING_INTERVAL, 3},
        {ServerConfig::KEY_NAT_DETECT_INTERVAL, 120},
        {ServerConfig::KEY_USE_OUTSIDE_NAT_TYPE, 1},
        {ServerConfig::KEY_NAT_BIND_RANDOM_PORT, 1},
        {ServerConfig::KEY_UPLINK_PERMIT_MIN_LOSS_RATE, 500},
        {ServerConfig::KEY_UPLINK_PERMIT_MAX_LOSS_RATE, 1500},
        {ServerConfig::KEY_UPLINK_PERMIT_FATAL_LOSS_RATE, 3000},
        {ServerConfig::KEY_UPLINK_SENT_PKG_MIN_NUM, 30},
        {ServerConfig::KEY_UPLINK_MIN_SUPPORT_SUBSTREAM_NUM, 30},
        {ServerConfig::KEY_UPLINK_MAX_SUPPORT_SUBSTREAM_NUM, 50},
        {ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM, 30},
        {ServerConfig::KEY_UPLINK_ADJUST_MIN_TIME_INTERVAL, 5000},
        {ServerConfig::KEY_UPLINK_ADJUST_MAX_TIME_INTERVAL, 15000},
        {ServerConfig::KEY_UPLINK_ADJUST_MIN_SENT_PKG_NUM, 400},
        {ServerConfig::KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP1, 1},
        {ServerConfig::KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP2, 2},
        {ServerConfig::KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP3, 3},
        {ServerConfig::KEY_UPLINK_ADJUST_SUBSTREAM_DECREASE_STEP, 1},
        {ServerConfig::KEY_UPLINK_SUBSTREAM_THRESHOLD1, 20},
        {ServerConfig::KEY_UPLINK_SUBSTREAM_THRESHOLD2, 30},
        {ServerConfig::KEY_UPLINK_RESEND_PACKET_CNT_MAX, 3},
        {ServerConfig::KEY_UPLINK_RESEND_TIME, 500},
        {ServerConfig::KEY_UPLINK_MAX_LAN_SUPPORT_SUBSTREAM_NUM, 30},
        {ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM, 100},
        {ServerConfig::KEY_HTTP_CHANNEL_MAX_LINK_NUM, 3},
        {ServerConfig::KEY_HTTP_DOWNLOAD_TIMEOUT, 600},
        {ServerConfig::KEY_HTTP_DOWNLOAD_MAX_TASK, 1},
        {ServerConfig::KEY_DOWNLOAD_TASK_TIMEOUT, 720},
        {ServerConfig::KEY_SYS_BAD_DEVICE_PUNCH_SWITCH, 0},
        {ServerConfig::KEY_SYS_BAD_DEVICE_SUBSCRIBE_SWITCH, 0},
        {ServerConfig::KEY_SYS_CPU_RATE_MAX, 80},
        {ServerConfig::KEY_SYS_IO_UTIL_MAX, 80},
        {ServerConfig::KEY_RANGE_SPEED_MIN, 500},
        {ServerConfig::KEY_SYS_OVERLOAD_TIMES_MAX, 1},
        {ServerConfig::KEY_SYS_UPNP_ENABLE, 0},
        {ServerConfig::KEY_SYS_UPNP_DURATION_INTERVAL, 600000},
        {ServerConfig::KEY_LOG_LEVEL, 1},
    };
    // Guards the hand-written map itself: if a key were dropped here, the comparison with the
    // store's table could no longer catch a lost default.
    ASSERT_EQ(expected.size(), 42u);
    EXPECT_EQ(config.size(), expected.size());
    std::map<uint32_t, uint32_t> table;
    for (const auto& d : ServerConfig::defaults()) {
        // emplace reports false for a key already present, so a key listed twice in defaults()
        // fails here before the maps are compared.
        EXPECT_TRUE(table.emplace(d.key, d.value).second) << "key twice: " << d.key;
    }
    EXPECT_EQ(table, expected);
    for (const auto& e : expected) {
        EXPECT_EQ(config.getValue(e.first), e.second) << e.first;
    }
    // Gaps in the key range and keys outside it answer 0.
    for (uint32_t key : {0u, 109u, 139u, 150u, 181u, 999u}) {
        // 109 is the first number after 108, 139 follows 138, and 150 follows 149; none of them is
        // a key, even though each has a slot in the 81-slot range.
        EXPECT_EQ(config.getValue(key), 0u) << key;
    }
}

TEST(ServerConfig, PushReplacesKnownKeysAndNeverGrowsTheTable) {
    ServerConfig config;
    RecordingListener listener;
    config.addListener(&listener);

    // Keys outside the range, at its edges and in its gaps are refused.
    for (uint32_t key : {0u, 99u, 109u, 181u, 999u, 0xFFFFFFFFu}) {
        // 99 sits just below the first key, 181 just past the last slot, and 0xFFFFFFFF is far
        // outside; none of them is stored, and none of them adds a key to the count.
        EXPECT_FALSE(config.setConfig(key, 5)) << key;
        EXPECT_EQ(config.getValue(key), 0u) << key;
    }
    EXPECT_EQ(config.size(), 42u);

    EXPECT_TRUE(config.setConfig(161, 30));
    // Key 161 goes through secondsAsMs with no margin, so 30 seconds reads back as 30 * 1000 =
    // 30000.
    EXPECT_EQ(config.getHttpDownloadTimeout(), 30000u);
    // Any 32-bit value is stored unchecked.
    EXPECT_TRUE(config.setConfig(104, 0xFFFFFFFFu));
    // The tracker ping getter returns the raw value with no conversion, so the all-ones push comes
    // back unchanged.
    EXPECT_EQ(config.getTrackerPingInterval(), 0xFFFFFFFFu);

    // The same value again succeeds but changes nothing, so nobody hears of it.
    EXPECT_TRUE(config.setConfig(126, 30));
    EXPECT_TRUE(config.setConfig(126, 40));
    EXPECT_TRUE(config.setConfig(126, 40));
    std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {161, 30}, {104, 0xFFFFFFFFu}, {126, 40}};
    EXPECT_EQ(listener.calls, expected);

    config.removeListener(&listener);
    // Stored after removal, so the listener's count stays at the three recorded above.
    EXPECT_TRUE(config.setConfig(126, 41));
    EXPECT_EQ(listener.calls.size(), 3u);
}

TEST(ServerConfig, SecondsAreBoundedWhereTheyBecomeMilliseconds) {
    ServerConfig config;
    struct Case {
        uint32_t key;
        uint32_t seconds;
        uint32_t ms;  // as the getter answers
    };
    // 2147483 seconds are 2147483000 ms, which fits below 2^31 = 2147483648; 2147484 seconds would
    // be 2147484000, so it is bounded to 2147483000, the largest whole-second value that fits.
    const Case cases[] = {
        {161, 0, 0u},
        {161, 600, 600000u},
        {161, 2147483, 2147483000u},
        {161, 2147484, 2147483000u},  // would pass 2^31
        {161, 0xFFFFFFFFu, 2147483000u},
        {163, 5000000, 2147483000u},
    };
    for (const Case& c : cases) {
        config.setConfig(c.key, c.seconds);
        // The bound applies only in the getter; the store keeps the seconds as they were pushed,
        // even all ones.
        EXPECT_EQ(config.getValue(c.key), c.seconds) << "stored as pushed";
        const uint32_t ms =
            c.key == 161 ? config.getHttpDownloadTimeout() : config.getDownloadTaskTimeout();
        EXPECT_EQ(ms, c.ms) << c.key << "=" << c.seconds;
    }
    // With a margin the sum stays a signed 32-bit distance.
    EXPECT_EQ(ServerConfig::secondsAsMs(104, 5, 15000), 20000u);
    // With a 15000 ms margin the seconds may be at most (2147483647 - 15000) / 1000 = 2147468, so
    // 3000000 seconds give 2147468000 + 15000 = 2147483000.
    EXPECT_EQ(ServerConfig::secondsAsMs(104, 3000000, 15000), 2147468u * 1000u + 15000u);
    // Even all-ones seconds plus the margin must come out as a non-negative signed 32-bit value.
    EXPECT_LE(ServerConfig::secondsAsMs(104, 0xFFFFFFFFu, 15000), 0x7FFFFFFFu);
}

TEST(ServerConfig, WholePushAppliesInKeyOrderAndSkipsUnknownKeys) {
    ServerConfig config;
    RecordingListener listener;
    config.addListener(&listener);
    // The std::map gives the pairs in ascending order 100, 125, 126, 177, 500: key 500 is refused,
    // and 126 already holds 30, so only three changes are heard.
    config.setConfigs({{177, 1000}, {500, 1}, {100, 9}, {126, 30}, {125, 60}});
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{100, 9}, {125, 60}, {177, 1000}};
    EXPECT_EQ(listener.calls, expected);
    EXPECT_EQ(config.size(), 42u);
}

TEST(ServerConfig, ResetRestoresDefaultsWithoutSideEffects) {
    ServerConfig config;
    RecordingListener listener;
    config.addListener(&listener);
    // Changes two keys, one of which is the log level, then clears the record so that only what
    // reset does is counted.
    config.setConfig(100, 7);
    config.setConfig(180, 0);
    listener.calls.clear();
    // Brings back 500 and 1 without calling the listener.
    config.resetConfigs();
    EXPECT_EQ(config.getMaxServicePeerNum(), 500u);
    EXPECT_EQ(config.getValue(180), 1u);
    EXPECT_TRUE(listener.calls.empty());
}

TEST(ServerConfig, LogLevelPushSetsTheRunLogThresholdAndChangesAreLoggedOnce) {
    // Captures the run log so that the lines written by the pushes below can be counted after the
    // store is gone.
    logtest::RunLogCapture runLog(TRANS_LOG_INFO, true);
    ASSERT_TRUE(runLog.ok());
    {
        ServerConfig config;
        EXPECT_TRUE(config.setConfig(180, 0));
        // A push of 0 to key 180 lowers the threshold of log 0 to debug.
        EXPECT_EQ(LogFile::instance()->getLogLevel(0), TRANS_LOG_DEBUG);
        // Out of the log's range: stored, but the threshold stays.
        EXPECT_TRUE(config.setConfig(180, 7));
        EXPECT_EQ(config.getValue(180), 7u);
        EXPECT_EQ(LogFile::instance()->getLogLevel(0), TRANS_LOG_DEBUG);
        // Key 126 already holds 30, so this push writes no line; this is why exactly one line for
        // key 126 is expected below.
        EXPECT_TRUE(config.setConfig(126, 30));  // already stored: silent
        EXPECT_TRUE(config.setConfig(126, 31));
        EXPECT_FALSE(config.setConfig(999, 1));
    }
    // Ends the capture and returns the text gathered since it began.
    const std::string log = runLog.finish();
    auto count = [&log](const std::string& needle) {
        size_t n = 0;
        // Each search starts one character past the last match, so every occurrence is counted
        // exactly once.
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("[config] update server config key 180 from 1 to 0"), 1u) << log;
    EXPECT_EQ(count("[config] update server config key 180 from 0 to 7"), 1u) << log;
    EXPECT_EQ(count("update server config key 126"), 1u) << log;
    EXPECT_EQ(count("[config] update server config key 126 from 30 to 31"), 1u) << log;
    EXPECT_EQ(count("[config] unknown key, key: 999, val: 1"), 1u) << log;
    // The single store made in the block produces exactly one resetConfigs line.
    EXPECT_EQ(count("[config]  ServerConfig resetConfigs"), 1u) << log;
}

TEST(ServerConfig, ReadersOnOtherThreadsSeeOnlyPushedValuesDuringPushes) {
    ServerConfig config;
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    // Four readers load key 136 while the main thread flips it; a value other than the default 3
    // or the pushed 1000 would mean a torn or foreign value, and key 137, which is never pushed,
    // must stay at 500.
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                uint32_t v = config.getValue(136);
                if (v != 3 && v != 1000) {
                    bad++;
                }
                if (config.getUpLinkResendTime() != 500) {
                    bad++;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Even i pushes 1000 and odd i pushes 3; the last i is 1999, which is odd, so the final
        // value checked below is 3.
        config.setConfig(136, (i % 2) ? 3 : 1000);
    }
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(config.getUpLinkResendPacketCntMax(), 3u);
}

// A listener runs with the configuration free: it reads the new value itself,
// and another thread reads and registers meanwhile. A listener removed on
// another thread while it is being called is waited for, and not called again.
TEST(ServerConfig, ListenersRunWithoutTheLocksAndAreNotCalledOnceRemoved) {
    ServerConfig config;
    // The first call starts a thread that reads and registers while the call is still running; if
    // setConfig held either lock during the call, that thread could not finish and othersGotIn
    // would be false.
    struct Slow : IServerConfigListener {
        ServerConfig* config = nullptr;
        std::atomic<int> calls{0};
        uint32_t seen = 0;
        std::atomic<bool> inside{false};
        std::atomic<bool> removerStarted{false};
        std::atomic<bool> removerReturned{false};
        std::atomic<bool> otherDone{false};
        bool othersGotIn = false;
        bool returnedDuringCall = false;
        RecordingListener late;
        // Kept as a member so that the thread outlives the call; it is joined where the test
        // resets it after the push.
        std::unique_ptr<support::JoiningThread> other;  // joined after the push
        void onServerConfigChanged(uint32_t key, uint32_t) override {
            ++calls;
            other = std::make_unique<support::JoiningThread>([this, key] {
                config->getValue(key);
                config->addListener(&late);
                otherDone = true;
            });
            // Reads the value only after the other thread has got through.
            othersGotIn = support::waitUntil([this] { return otherDone.load(); });
            if (othersGotIn)  // else this thread would wait on itself
                seen = config->getValue(key);
            inside = true;
            support::waitUntil("the remover", [this] { return removerStarted.load(); });
            // removerReturned has to stay false for the whole window, which shows that
            // removeListener blocks while this call is in progress.
            returnedDuringCall =
                !support::staysFalse([this] { return removerReturned.load(); }, 200);
            inside = false;
        }
    } slow;
    slow.config = &config;
    config.addListener(&slow);

    // Starts as true, so a remover that never saw the call leaves it true and the check below
    // fails.
    bool insideAtReturn = true;
    support::JoiningThread remover([&] {
        bool called = support::waitUntil("the call", [&] { return slow.inside.load(); });
        slow.removerStarted = true;
        if (!called)
            return;
        // Called while slow is inside its callback on the pushing thread, and must not return
        // until that callback ends.
        config.removeListener(&slow);
        insideAtReturn = slow.inside.load();
        slow.removerReturned = true;
    });
    // The listener runs on this thread, inside this call.
    EXPECT_TRUE(config.setConfig(136, 7));
    remover.join();
    // Joins the thread the listener started before its results are checked.
    slow.other.reset();
    EXPECT_EQ(slow.seen, 7u);
    EXPECT_TRUE(slow.othersGotIn);
    EXPECT_FALSE(slow.returnedDuringCall);
    EXPECT_FALSE(insideAtReturn);

    // Slow was removed, so its count stays at 1; late was added during the push of 7 and did not
    // hear it, but does hear this push of 8, and only once.
    config.setConfig(136, 8);
    EXPECT_EQ(slow.calls, 1);
    EXPECT_EQ(slow.late.calls, (std::vector<std::pair<uint32_t, uint32_t>>{{136, 8}}));
}

TEST(ConfigMgr, CreateHandsTheServerTableToTheSocketEngineAndReleaseTakesItBack) {
    ASSERT_EQ(ConfigMgr::instance(), nullptr);
    ConfigMgr* mgr = ConfigMgr::create();
    ASSERT_NE(mgr, nullptr);
    // A second create hands back the existing instance.
    EXPECT_EQ(ConfigMgr::create(), mgr);
    EXPECT_EQ(ConfigMgr::instance(), mgr);
    ASSERT_NE(mgr->getServerConfig(), nullptr);
    ASSERT_NE(mgr->getAppConfig(), nullptr);

    INetSettings* settings = NetServices::settings();
    ASSERT_EQ(settings, mgr->getServerConfig());
    EXPECT_EQ(settings->getLinkAsyncSendPkt(), 0u);
    // The change shows through the interface pointer taken before it, with nothing fetched again.
    mgr->getServerConfig()->setConfig(102, 1);
    EXPECT_EQ(settings->getLinkAsyncSendPkt(), 1u);

    ConfigMgr::release();
    EXPECT_EQ(ConfigMgr::instance(), nullptr);
    EXPECT_EQ(NetServices::settings(), nullptr);
    // Calling release a second time, when no instance exists, must be allowed.
    ConfigMgr::release();

    // A new store starts from the defaults again.
    ConfigMgr::create();
    // The earlier push of 1 is gone: the new store starts at the default 0.
    EXPECT_EQ(ConfigMgr::instance()->getServerConfig()->getLinkAsyncSendPkt(), 0u);
    ConfigMgr::release();
}

TEST(AppConfig, StartsWithSixKeysAndAddsUnknownOnes) {
    AppConfig config;
    EXPECT_EQ(config.getMaxP2pUploadSpeed(), 10485760);
    EXPECT_EQ(config.getRouterUpBandWidth(), 0);
    EXPECT_EQ(config.getRouterStoragePercentLimit(), 100);
    // getValue takes a fallback: key 4 is present and holds 0, while key 7 is absent and yields
    // the -1 given.
    EXPECT_EQ(config.getValue(4, -1), 0);
    EXPECT_EQ(config.getValue(7, -1), -1);

    EXPECT_TRUE(config.setConfig(7, 12));
    // Unlike ServerConfig, AppConfig adds an unknown key on its first push; pushing the same value
    // again reports false.
    EXPECT_FALSE(config.setConfig(7, 12));
    EXPECT_EQ(config.getValue(7, -1), 12);
    EXPECT_FALSE(config.setConfig(6, 100));
    EXPECT_TRUE(config.setConfig(6, 80));

    config.setConfigs({{2, 2000}, {5, 0xFFFFFFFFu}});
    EXPECT_EQ(config.getRouterUpBandWidth(), 2000);
    // 0xFFFFFFFF is read back through the signed getter as -1.
    EXPECT_EQ(config.getRouterStorageSizeLimit(), -1);

    // Reset brings back the defaults, which are the starting values checked above.
    config.resetConfigs();
    EXPECT_EQ(config.getRouterStoragePercentLimit(), 100);
    EXPECT_EQ(config.getRouterUpBandWidth(), 0);
}

}  // namespace
}  // namespace zel_ru2d
