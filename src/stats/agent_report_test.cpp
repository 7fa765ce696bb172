/*
 * Drives StatsAgentReport over a client without threads and checks the records that land in the
 * client's stat_back table, keyed by mark and dimension text. SetUp adopts a fresh client for each
 * test, and TearDown releases it.
 */
#include "stats/agent_report.h"

#include <gtest/gtest.h>

#include "stats/stat_key_converter.h"

namespace zel_ru2d {
namespace {

using Storage::Agent::AgentStructClient;
using Storage::Agent::AgentStructClientImpl;
using Storage::Agent::ModuleCallInfo;

// A report path over a client without threads, whose statistics the test reads.
class AgentReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The raw pointer keeps impl reachable, so the tests can read its recorded statistics
        // after the report path has run.
        impl = new AgentStructClientImpl("", false);
        StatsAgentReport::adopt(new AgentStructClient(impl));
    }
    void TearDown() override { StatsAgentReport::release(); }

    const std::map<std::string, Storage::Agent::DataValue>* values(const std::string& mark,
                                                                   const std::string& dims) {
        ModuleCallInfo key;
        key.mark = mark;
        key.dimensions = dims;
        auto it = impl->stat_back.find(key);
        // Null when no record exists for that exact mark and dimension text.
        return it == impl->stat_back.end() ? nullptr : &it->second.values;
    }

    AgentStructClientImpl* impl = nullptr;
};

TEST_F(AgentReportTest, TrackerReportBecomesNamedValuesAndOneRecordPerErrorCode) {
    // Clearing the key table makes zelAgentReport rebuild it through initKeyStr, so the names do
    // not depend on an earlier test.
    QOR::KeyConverter::m_keyStrMap.clear();
    QorKeyStatReq msg;
    msg.peerId = 77;
    msg.bizId = "VOD_QOR";
    msg.appId = 3;
    msg.sdkVersion = 1002;
    msg.devType = 2;
    msg.isp = 4;
    msg.province = 11;
    msg.natType = 5;
    // Key 50 gives upTotalDataSize 600000 and upBandwidth 600000/60*8 = 80000. Key 300 has no name
    // and becomes vod_qor_key_300, and key 0 becomes mainThreadAvgTime. The two negative keys
    // become error records.
    msg.stats = {{50, 600000}, {300, 1}, {0, 12}, {-20200, 3}, {-20054, 1}};
    EXPECT_EQ(StatsAgentReport::instance()->zelAgentReport(msg), 0);

    const std::string dims =
        "bizId=VOD_QOR|appId=3|sdkVersion=1002|devType=2|sdkIsp=4|province=11|natType=5";
    const auto* main = values("357_1_vod_qor_report", dims);
    ASSERT_NE(main, nullptr);
    const std::map<std::string, int64_t> expected = {{"upBandwidth", 80000},
                                                     {"upTotalDataSize", 600000},
                                                     {"vod_qor_key_300", 1},
                                                     {"mainThreadAvgTime", 12}};
    EXPECT_EQ(main->size(), expected.size());
    for (const auto& e : expected) {
        auto it = main->find(e.first);
        ASSERT_NE(it, main->end()) << e.first;
        EXPECT_EQ(it->second.value, e.second) << e.first;
        EXPECT_EQ(it->second.method, Storage::Agent::kCalSum);
    }
    const std::pair<const char*, int64_t> errors[] = {{"-20200", 3}, {"-20054", 1}};
    for (const auto& e : errors) {
        const auto* rec = values("357_2_qor_errcode", dims + "|err_code=" + e.first);
        ASSERT_NE(rec, nullptr) << e.first;
        ASSERT_EQ(rec->size(), 1u);
        EXPECT_EQ(rec->at("totalNum").value, e.second);
    }
    // One named record plus one per error code: three in all.
    EXPECT_EQ(impl->stat_back.size(), 3u);
}

// Upload bandwidth is derived in 32-bit unsigned arithmetic.
TEST_F(AgentReportTest, BandwidthOfTheLargestByteCount) {
    QorKeyStatReq msg;
    // The default fields give zero numbers and an empty bizId in the dimensions.
    msg.stats = {{50, 0xFFFFFFFFu}};
    StatsAgentReport::instance()->zelAgentReport(msg);
    const auto* main =
        values("357_1_vod_qor_report",
               "bizId=|appId=0|sdkVersion=0|devType=0|sdkIsp=0|province=0|natType=0");
    ASSERT_NE(main, nullptr);
    // 0xFFFFFFFF / 60 * 8 = 572662304, which fits in 32 bits because the division comes first.
    EXPECT_EQ(main->at("upBandwidth").value, static_cast<int64_t>(0xFFFFFFFFu / 60 * 8));
    EXPECT_EQ(main->at("upTotalDataSize").value, static_cast<int64_t>(0xFFFFFFFFu));
}

}  // namespace
}  // namespace zel_ru2d
