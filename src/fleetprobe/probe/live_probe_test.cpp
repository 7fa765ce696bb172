/*
 * Checks how TypeParse_Live turns task items into test parameters, the key order and values of its
 * result JSON, and that an empty list or a stop already set runs no test. The test objects come
 * from json-c parsing and each test releases them itself.
 */
#include "fleetprobe/probe/live_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace zel_dizu_boce {
namespace {

using zel_ru2d::MsgVideoParam;

// Returns a new json-c reference that the caller must release, or null when the text does not
// parse.
json_object* parse(const char* text) {
    return json_tokener_parse(text);
}

// json-c walks object keys in insertion order, so comparing these lists checks the order in which
// the runner added them.
std::vector<std::string> keysOf(json_object* o) {
    std::vector<std::string> keys;
    json_object_object_foreach(o, key, value) {
        (void)value;
        keys.push_back(key);
    }
    return keys;
}

// Eight items, three of which are dropped: a JSON null, an object without "url", and a URL that is
// a number.
TEST(LiveTask, ConvertsItemsIntoTestParameters) {
    json_object* data = parse(R"([
        null,
        {"host": "10.0.0.1"},
        {"url": 5},
        {"url": "http://a/only.flv"},
        {"url": "http://a/all.flv", "host": "10.0.0.1", "eProtocol": 1, "dwTimeout": 10,
         "dwMaxDuration": 30, "dwMaxRecvLen": 5, "dwJitterbufSize": 200, "dwStuckThreshold": 300,
         "dwAftercallThreshold": 4, "dwFrameLeapThreshold": 500, "boce_id": 77},
        {"url": "http://a/text.flv", "eProtocol": "1", "dwTimeout": "10", "dwMaxRecvLen": "5",
         "dwMaxDuration": 1.5},
        {"url": "http://a/long.flv", "eProtocol": 1, "dwTimeout": 1801},
        {"url": "http://a/wrap.flv", "dwTimeout": -1, "dwMaxRecvLen": 4096}
    ])");
    ASSERT_NE(data, nullptr);
    TypeParse_Live runner(3, data);
    runner.data_to_vector();
    ASSERT_EQ(runner.m_args.size(), 5u);  // null, no URL and a number URL are skipped
    // This item sets only its URL, so every other field shows MsgVideoParam's default.
    const MsgVideoParam& only = runner.m_args[0];
    EXPECT_EQ(only.strUrl, "http://a/only.flv");
    EXPECT_EQ(only.eProtocol, 0u);
    EXPECT_EQ(only.dwTimeout, 0u);
    EXPECT_EQ(only.dwMaxDuration, 30000u);
    EXPECT_EQ(only.dwMaxRecvLen, 20971520u);
    const MsgVideoParam& all = runner.m_args[1];
    EXPECT_EQ(all.host, "10.0.0.1");
    EXPECT_EQ(all.eProtocol, 1u);
    EXPECT_EQ(all.dwTimeout, 10000u);
    EXPECT_EQ(all.dwMaxDuration, 30000u);
    EXPECT_EQ(all.dwMaxRecvLen, 5242880u);
    EXPECT_EQ(all.dwJitterbufSize, 200u);
    EXPECT_EQ(all.dwStuckThreshold, 300u);
    EXPECT_EQ(all.dwAftercallThreshold, 4u);
    EXPECT_EQ(all.dwFrameLeapThreshold, 500u);
    EXPECT_EQ(all.boce_id, 77u);
    // Text numbers and a fractional duration fail the integer check, leaving the defaults in
    // place.
    const MsgVideoParam& text = runner.m_args[2];  // values of another type keep the defaults
    EXPECT_EQ(text.eProtocol, 0u);
    EXPECT_EQ(text.dwTimeout, 0u);
    EXPECT_EQ(text.dwMaxRecvLen, 20971520u);
    EXPECT_EQ(text.dwMaxDuration, 30000u);
    // 1801 seconds becomes 1801000 ms, which the parameter's own IsValid rejects.
    EXPECT_EQ(runner.m_args[3].dwTimeout, 1801000u);
    EXPECT_FALSE(runner.m_args[3].IsValid());
    // 32-bit arithmetic that wraps.
    EXPECT_EQ(runner.m_args[4].dwTimeout, 0xFFFFFFFFu * 1000u);
    // 4096 << 20 equals 2^32, which wraps to 0 in 32 bits.
    EXPECT_EQ(runner.m_args[4].dwMaxRecvLen, 0u);
    json_object_put(data);
}

// Three items whose results are still reported, in item order, each with its own boce_id and
// result code.
TEST(LiveTask, ReportsRefusedItemsInOrderWithTheirCodes) {
    json_object* data = parse(R"([
        {"url": "http://a/only.flv", "boce_id": 1},
        {"url": "http://a/long.flv", "eProtocol": 1, "dwTimeout": 1801, "boce_id": 2},
        {"url": "http://a/rtmp", "eProtocol": 5, "boce_id": 3}
    ])");
    BoceEnv env;
    // The MAC text comes from the environment, so the result's "mac" is fixed for the comparison.
    env.macText = [] { return std::string("00:11:22:33:44:55"); };
    TypeParse_Live runner(12, data, env);
    runner.data_to_vector();
    runner.hanld_to_string();
    EXPECT_TRUE(runner.completed());
    json_object* root = parse(runner.m_res_str.c_str());
    ASSERT_NE(root, nullptr) << runner.m_res_str;
    // The top-level keys in the order hanld_to_string adds them.
    EXPECT_EQ(keysOf(root), (std::vector<std::string>{"data", "task_id", "type", "mac"}));
    json_object* v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "type", &v));
    EXPECT_STREQ(json_object_get_string(v), "live");
    ASSERT_TRUE(json_object_object_get_ex(root, "mac", &v));
    EXPECT_STREQ(json_object_get_string(v), "00:11:22:33:44:55");
    ASSERT_TRUE(json_object_object_get_ex(root, "task_id", &v));
    EXPECT_EQ(json_object_get_int(v), 12);
    json_object* list = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "data", &list));
    ASSERT_EQ(json_object_array_length(list), 3u);
    const std::vector<std::string> keys = {
        "boce_id",          "nResult",          "nRedirectCnt",  "nRedirectTime",
        "strLasturl",       "nLocaldns",        "nServerip",     "nDomain",
        "nHttpType",        "nDnsTime",         "nTcpconnTime",  "nHandShakeTime",
        "nPretransferTime", "nFirstDelay",      "nHttpCode",     "nDownloadTime",
        "nPkgSize",         "nFirstFrameDelay", "nPlayDuration", "nStuckDuration",
        "nStuckCnt",        "nFirstPlayDelay",  "nRestDuration", "nStartConnectTime",
        "dwDtsAbnormalCnt", "dwFrameLeapCnt",   "dwSucessNum"};
    // The expected nResult of each item, in item order.
    const int codes[] = {5, 5, 10};
    for (size_t i = 0; i < 3; ++i) {
        json_object* o = json_object_array_get_idx(list, i);
        EXPECT_EQ(keysOf(o), keys);
        json_object_object_get_ex(o, "boce_id", &v);
        EXPECT_EQ(json_object_get_int(v), static_cast<int>(i + 1));
        json_object_object_get_ex(o, "nResult", &v);
        EXPECT_EQ(json_object_get_int(v), codes[i]);
        json_object_object_get_ex(o, "nHttpType", &v);
        EXPECT_STREQ(json_object_get_string(v), "http");
        json_object_object_get_ex(o, "dwSucessNum", &v);
        EXPECT_EQ(json_object_get_int(v), 1);
        json_object_object_get_ex(o, "strLasturl", &v);
        EXPECT_STREQ(json_object_get_string(v), "");
    }
    json_object_put(root);
    json_object_put(data);
}

// A stop already set before the run, and an empty item list, both lead to no test being started.
TEST(LiveTask, AnEmptyListOrAStopRunsNoTest) {
    json_object* data =
        parse(R"([{"url": "http://127.0.0.1:9/l.flv", "eProtocol": 1, "dwTimeout": 600}])");
    json_object* none = parse("[]");
    std::atomic<bool> stop{true};
    BoceEnv stopped;
    stopped.stop = &stop;
    TypeParse_Live cut(1, data, stopped);
    cut.data_to_vector();
    cut.hanld_to_string();
    EXPECT_FALSE(cut.completed());
    EXPECT_TRUE(cut.m_res.empty());
    TypeParse_Live empty(2, none);
    empty.data_to_vector();
    empty.hanld_to_string();
    EXPECT_TRUE(empty.completed());
    // Matches json-c's default spaced format, which writes an empty array as "[ ]".
    EXPECT_NE(empty.m_res_str.find("\"data\": [ ]"), std::string::npos) << empty.m_res_str;
    json_object_put(data);
    json_object_put(none);
}

}  // namespace
}  // namespace zel_dizu_boce
