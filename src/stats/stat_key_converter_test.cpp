/*
 * Checks the key name tables: QOR's map after repeated fills over an existing entry, and Brel's
 * fill on first use with its 'key_<id>' fallback.
 */
#include "stats/stat_key_converter.h"

#include <gtest/gtest.h>

namespace {

// The 'stale' name set for 44 must be overwritten by the table's later name. A second fill leaves
// 72 entries, one per distinct id, and gaps such as 24 and 47 stay absent.
TEST(StatKeyConverter, QorTableNamesEachKeyOnceAndTheLaterNameOfFortyFourStays) {
    QOR::KeyConverter::m_keyStrMap.clear();
    QOR::KeyConverter::m_keyStrMap[44] = "stale";
    QOR::KeyConverter::initKeyStr();
    QOR::KeyConverter::initKeyStr();  // again: nothing changes
    const auto& map = QOR::KeyConverter::m_keyStrMap;
    EXPECT_EQ(map.size(), 72u);
    struct Case {
        int32_t id;
        const char* name;  // null: no entry
    };
    const Case cases[] = {
        {0, "mainThreadAvgTime"},
        {44, "streamUsedMaxCntLe20"},
        {45, "streamUsedMaxCntGT20"},
        {52, "upNormalPktCnt"},
        {55, "upPktSendTime"},
        {105, "connectionPeerCnt200up"},
        {115, "upFirstPacketTimeGt100"},
        {24, nullptr},
        {47, nullptr},
        {120, nullptr},
        {300, nullptr},
        {-1, nullptr},
    };
    for (const Case& c : cases) {
        auto it = map.find(c.id);
        if (c.name == nullptr)
            EXPECT_EQ(it, map.end()) << c.id;
        else
            EXPECT_TRUE(it != map.end() && it->second == c.name) << c.id;
    }
}

// Clearing the map makes the first key2str call fill it. Unnamed ids, including a negative one and
// the largest int32, get the fallback text.
TEST(StatKeyConverter, BrelNamesFillTheTableOnFirstUse) {
    Brel::KeyConverter::m_keyStrMap.clear();
    EXPECT_EQ(Brel::KeyConverter::key2str(1), "taskCnt");
    EXPECT_EQ(Brel::KeyConverter::m_keyStrMap.size(), 142u);
    struct Case {
        int32_t id;
        const char* name;
    };
    const Case cases[] = {
        {14, "key_14"},
        {-5, "key_-5"},
        {20, "vaildHttpSize"},
        {209, "hrdRsdNoP2pChannel"},
        {305, "taskStopUserGrag"},
        {1030, "taskStop1SUpCnt"},
        {1101, "fpc500msCnt"},
        {1105, "fpcLargerCnt"},
        {1100, "fpcHaveRes200msCnt"},
        {2147483647, "key_2147483647"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Brel::KeyConverter::key2str(c.id), c.name) << c.id;
}

}  // namespace
