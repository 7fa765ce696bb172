/*
 * Maps statistics key ids to camelCase names for two key families. Each family's names sit in a
 * static array of id-name pairs. assignAll copies a whole array into the family's map in array
 * order, so a later pair with the same id overwrites the earlier one, and repeating the copy
 * changes nothing. QOR only fills its map. Brel's key2str fills its map on first use, while it is
 * empty, and falls back to 'key_<id>' for ids the table lacks.
 */
#include "stats/stat_key_converter.h"

#include <cstdio>

namespace {

// One id-name pair; the name points at a string literal, so the tables hold no strings of their
// own.
struct KeyName {
    int32_t id;
    const char* name;
};

// In assignment order: id 44 is named twice and the second name stays.
const KeyName kQorNames[] = {
    {0, "mainThreadAvgTime"},
    {1, "mainThreadMaxTime"},
    {2, "uploadThreadAvgTime"},
    {3, "uploadThreadMaxTime"},
    {4, "netThreadAvgTime"},
    {5, "netThreadMaxTime"},
    {6, "diskThreadAvgTime"},
    {7, "diskThreadMaxTime"},
    {21, "punchSucCnt"},
    {22, "punchFailCnt"},
    {23, "punchRejectCnt"},
    {30, "rangeReqCnt"},
    {31, "rangeSucCnt"},
    {32, "rangeFailCnt"},
    {33, "streamUsedAvgCnt"},
    {34, "streamFreeAvgCnt"},
    {35, "streamTotalAvgCnt"},
    {36, "rangeDownCnt"},
    {37, "rangeDownSpeedLe50"},
    {38, "rangeDownSpeedLe70"},
    {39, "rangeDownSpeedLe90"},
    {40, "rangeDownSpeedGt90"},
    {41, "rangeDownSpeedTotal"},
    {42, "streamUsedMaxCntEq0"},
    {43, "streamUsedMaxCntLe5"},
    {44, "streamUsedMaxCntLe10"},
    {44, "streamUsedMaxCntLe20"},
    {45, "streamUsedMaxCntGT20"},
    {46, "streamUsedMaxCntLimit"},
    {50, "upTotalDataSize"},
    {51, "upTotalPktCnt"},
    {52, "upNormalPktCnt"},
    {53, "upFailPktCnt"},
    {54, "upResendPktCnt"},
    {55, "upPktSendTime"},
    {60, "downTaskCnt"},
    {61, "downTaskSucCnt"},
    {62, "downTaskFailCnt"},
    {63, "downTaskFileSize"},
    {64, "downTaskCostTime"},
    {70, "readCnt"},
    {71, "readTime"},
    {72, "diskTotalSize"},
    {73, "diskFreeSize"},
    {74, "diskReadCnt"},
    {75, "diskReadTime"},
    {76, "cacheReadCnt"},
    {77, "cacheReadTime"},
    {78, "diskWriteCnt"},
    {79, "diskWriteTime"},
    {80, "diskReadTimeLe100"},
    {81, "diskReadTimeGt100"},
    {82, "diskWriteTimeLe100"},
    {83, "diskWriteTimeGt100"},
    {90, "upBandWidthEq0"},
    {91, "upBandWidthLe1"},
    {92, "upBandWidthLe3"},
    {93, "upBandWidthLe5"},
    {94, "upBandWidthLe10"},
    {95, "upBandWidthGt10"},
    {100, "connectionPeerCnt0"},
    {101, "connectionPeerCnt10"},
    {102, "connectionPeerCnt50"},
    {103, "connectionPeerCnt100"},
    {104, "connectionPeerCnt200"},
    {105, "connectionPeerCnt200up"},
    {106, "connectionPeerCntMax"},
    {110, "upFirstPacketTimeLe5"},
    {111, "upFirstPacketTimeLe10"},
    {112, "upFirstPacketTimeLe20"},
    {113, "upFirstPacketTimeLe50"},
    {114, "upFirstPacketTimeLe100"},
    {115, "upFirstPacketTimeGt100"},
};

// Ids are sparse and grouped by hundreds. Some names appear under two ids, such as fpc500msCnt
// under 341 and 1101, and each id keeps its own entry. An id in a gap, such as 14, has no name
// here, and key2str answers 'key_14'.
const KeyName kBrelNames[] = {
    {1, "taskCnt"},
    {2, "taskSucCnt"},
    {3, "taskFailCnt"},
    {4, "taskStopCnt"},
    {5, "taskRangeSize"},
    {6, "taskRangeCost"},
    {7, "taskUrgentCnt"},
    {8, "taskHaveResCnt"},
    {9, "taskHaveResSucCnt"},
    {10, "taskHaveResFailCnt"},
    {11, "taskHaveResStopCnt"},
    {12, "taskHaveResSize"},
    {13, "taskHaveResCost"},
    {20, "vaildHttpSize"},
    {21, "validP2pSize"},
    {22, "postHttpSize"},
    {23, "postP2pSize"},
    {24, "postTotalSize"},
    {25, "taskUrgentSize"},
    {26, "p2pRangeReqSize"},
    {27, "postUrgentSize"},
    {30, "qryReqCnt"},
    {31, "firstQryReqCnt"},
    {32, "qryRspCnt"},
    {33, "qryRspValidCnt"},
    {34, "qryRspNoResCnt"},
    {35, "qryRspNoQorCnt"},
    {36, "qryRspEmptyCnt"},
    {37, "firstQryRspCnt"},
    {38, "firstQryRspValidCnt"},
    {39, "firstQryRspNoResCnt"},
    {40, "firstQryRspNoQorCnt"},
    {41, "firstQryRspEmptyCnt"},
    {60, "punchCnt"},
    {61, "punchSucCnt"},
    {62, "punchFailCnt"},
    {63, "punchRejectCnt"},
    {64, "punchCost200ms"},
    {65, "punchCost500ms"},
    {66, "punchCost1000ms"},
    {67, "punchCost2000ms"},
    {68, "punchCost5000ms"},
    {69, "punchCostLarge"},
    {100, "rangeReqCnt"},
    {101, "rangeFirstSucCnt"},
    {102, "rangeSucCnt"},
    {103, "rangeNoBwCnt"},
    {104, "rangeNoFileCnt"},
    {105, "rangeNoDataCnt"},
    {106, "rangeTimeoutCnt"},
    {200, "hdrOther"},
    {201, "hdrDisP2p"},
    {202, "hdrNoQryRsp"},
    {203, "hdrQryNoRes"},
    {204, "hdrQryEmpty"},
    {205, "hdrNoPunchPeer"},
    {206, "hdrNoBw"},
    {207, "hdrQorNoRes"},
    {208, "hdrLowSpeed"},
    {209, "hrdRsdNoP2pChannel"},
    {210, "hdrRsdContRTO"},
    {213, "hdrRsdCdnDownFailed"},
    {214, "hdrCurNoPeer"},
    {215, "hdrNoPunchPeerPunching"},
    {300, "taskStopSlowSpeed"},
    {301, "taskStopCheckDataFail"},
    {302, "taskStopDownError"},
    {303, "taskStopDestroy"},
    {304, "taskStopSwitch4g"},
    {305, "taskStopUserGrag"},
    {306, "taskStopUnknow"},
    {310, "taskStopTime1s"},
    {311, "taskStopTime3s"},
    {312, "taskStopTime5s"},
    {313, "taskStopTime5sUp"},
    {320, "taskStopData0B"},
    {321, "taskStopDataIncomplete"},
    {322, "taskStopDataComplete"},
    {330, "taskStopBufTime1s"},
    {331, "taskStopBufTime3s"},
    {332, "taskStopBufTime5s"},
    {333, "taskStopBufTime5sUp"},
    {340, "fpc200msCnt"},
    {341, "fpc500msCnt"},
    {342, "fpc1sCnt"},
    {343, "fpc1500msCnt"},
    {344, "fpc4sCnt"},
    {345, "fpcLargerCnt"},
    {500, "postTalOnP2pDis"},
    {501, "postP2pOnP2pDis"},
    {502, "postTalOnNoQryRsp"},
    {503, "postP2pOnNoQryRsp"},
    {504, "postTalOnNoRes"},
    {505, "postP2pOnNoRes"},
    {506, "postTalOnHaveRes"},
    {507, "postP2pOnHaveRes"},
    {600, "slowTaskCnt"},
    {601, "slowSpeedCnt"},
    {602, "fullSpeedCnt"},
    {605, "limitHttpCnt"},
    {606, "p2pCompData"},
    {607, "p2pCompDura"},
    {608, "p2pRelDura"},
    {609, "cdnCompData"},
    {610, "cdnCompDura"},
    {611, "cdnRelDura"},
    {700, "httpReqCnt"},
    {701, "httpReqFailCnt"},
    {1000, "taskStop1SCnt"},
    {1001, "taskStop1SData0B"},
    {1002, "taskStop1SDataComplete"},
    {1003, "taskStop1SUserGrag"},
    {1004, "taskStop1SSlowSpeed"},
    {1005, "taskStop1SDownError"},
    {1010, "taskStop3SCnt"},
    {1011, "taskStop3SData0B"},
    {1012, "taskStop3SDataComplete"},
    {1013, "taskStop3SUserGrag"},
    {1014, "taskStop3SSlowSpeed"},
    {1015, "taskStop3SDownError"},
    {1020, "taskStop5SCnt"},
    {1021, "taskStop5SData0B"},
    {1022, "taskStop5SDataComplete"},
    {1023, "taskStop5SUserGrag"},
    {1024, "taskStop5SSlowSpeed"},
    {1025, "taskStop5SDownError"},
    {1030, "taskStop1SUpCnt"},
    {1031, "taskStop1SUpData0B"},
    {1032, "taskStop1SUpDataComplete"},
    {1033, "taskStop1SUpUserGrag"},
    {1034, "taskStop1SUpSlowSpeed"},
    {1035, "taskStop1SUpDownError"},
    {1040, "taskStopBufTime7s"},
    {1041, "taskStopBufTime10s"},
    {1042, "taskStopBufTime15s"},
    {1043, "taskStopBufTime15sUp"},
    {1100, "fpcHaveRes200msCnt"},
    {1101, "fpc500msCnt"},
    {1102, "fpc1sCnt"},
    {1103, "fpc1500msCnt"},
    {1104, "fpc4sCnt"},
    {1105, "fpcLargerCnt"},
};

// N is deduced from the array reference, so the loop always covers the whole table. operator[]
// inserts or overwrites: with the two pairs for 44 the map ends with 'streamUsedMaxCntLe20'. An
// entry set earlier for an id in the table is replaced, while ids outside the table are left
// alone.
template <size_t N>
void assignAll(std::map<int32_t, std::string>& map, const KeyName (&names)[N]) {
    for (const KeyName& k : names)
        map[k.id] = k.name;
}

}  // namespace

namespace QOR {

// Starts empty; it is public, so callers can read or clear it directly.
std::map<int32_t, std::string> KeyConverter::m_keyStrMap;

// Does not clear first; it only assigns the table's ids over whatever the map already holds.
void KeyConverter::initKeyStr() {
    assignAll(m_keyStrMap, kQorNames);
}

}  // namespace QOR

namespace Brel {

// Empty until key2str or initKeyStr fills it; key2str treats an empty map as not filled yet.
std::map<int32_t, std::string> KeyConverter::m_keyStrMap;

void KeyConverter::initKeyStr() {
    assignAll(m_keyStrMap, kBrelNames);
}

// The table is filled only when the map is empty, so a map already holding any entry is used as it
// is. find does not insert, unlike operator[], so unknown ids never grow the map.
std::string KeyConverter::key2str(int32_t id) {
    if (m_keyStrMap.empty())
        initKeyStr();
    auto it = m_keyStrMap.find(id);
    if (it != m_keyStrMap.end())
        return it->second;
    // 64 bytes hold 'key_', the longest int32 text '-2147483648' and the NUL. Id 2147483647 gives
    // 'key_2147483647', and -5 gives 'key_-5'.
    char text[64];
    snprintf(text, sizeof(text), "key_%d", id);
    return text;
}

}  // namespace Brel
