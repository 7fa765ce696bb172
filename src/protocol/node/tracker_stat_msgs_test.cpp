/*
 * Checks the statistics report's bytes, its handling of more pairs than its 8192-byte buffer
 * holds, its decode rules and the older layout's optional named table. A frame adds a 15-byte
 * header and one trailing byte to its body. Strings carry a u32 length that counts their trailing
 * zero byte.
 */
#include "protocol/node/tracker_stat_msgs.h"

#include <gtest/gtest.h>

#include "support/messages.h"

namespace zel_ru2d {
namespace {

using namespace support;

// A report with a 7-character bizId and an empty extraText, whose fixed fields take 41 body bytes.
QorKeyStatReq report() {
    QorKeyStatReq m;
    m.peerId = 0x0000AABBCCDDEEFFull;
    m.bizId = "VOD_QOR";
    m.appId = 5114;
    m.sdkVersion = 5050011;
    m.devType = 10;
    return m;
}

// The fixed fields of a report with bizId "VOD_QOR" and an empty extraText.
Bytes reportHead() {
    // The u64 peer id goes out low word first. The bizId length 8 counts the zero byte; 0x13FA =
    // 5114 and 0x4D0E9B = 5050011.
    return hex(
        "CCDDEEFF 0000AABB, 00000008 564F445F514F5200, 000013FA, 004D0E9B, 0A 00 00 00, "
        "00000000, 0000000100");
}

// 61 = 16 framing + 41 fixed bytes + 4 for a zero count.
TEST(TrackerStatMsgs, EmptyReportIsA61ByteFrame) {
    QorKeyStatReq m = report();
    m.encode();
    EXPECT_EQ(m.frameLength(), 61);
    EXPECT_EQ(toHex(body(m)), toHex(cat(reportHead(), hex("00000000"))));
}

// -20020 is 0xFFFFB1CC in two's complement and sorts first in the signed map.
TEST(TrackerStatMsgs, ErrorCodesPrecedeStatisticIds) {
    QorKeyStatReq m = report();
    m.stats = {{5, 7}, {3, 2}, {-20020, 1}};
    m.encode();
    EXPECT_EQ(toHex(body(m)), toHex(cat(reportHead(), hex("00000003, FFFFB1CC 00000001, "
                                                          "00000003 00000002, "
                                                          "00000005 00000007"))));
    QorKeyStatReq d;
    ASSERT_EQ(decodeInto(d, frame(m)), 0);
    EXPECT_EQ(d.stats, m.stats);
    EXPECT_EQ(d.bizId, "VOD_QOR");
    EXPECT_EQ(d.sdkVersion, 5050011u);
}

// The buffer holds 1016 pairs after the fixed fields; the sender learns when more were left
// out, and the count on the wire always matches the pairs behind it.
TEST(TrackerStatMsgs, OverflowAt1017PairsIsReportedAndCountedAsWritten) {
    struct Case {
        int pairs;
        bool truncated;
        size_t written;
        int frameBytes;
    };
    // 8189 = 61 + 1016 × 8; a 1017th pair would need 8197 bytes. Offset 56 is the 15-byte header
    // plus the 41 fixed body bytes.
    const Case cases[] = {{1016, false, 1016, 8189},
                          {1017, true, 1016, 8189},
                          {5000, true, 1016, 8189},
                          {0, false, 0, 61}};
    for (const Case& c : cases) {
        QorKeyStatReq m = report();
        for (int i = 0; i < c.pairs; ++i)
            m.stats[i - 30] = static_cast<uint32_t>(i);  // 30 error codes first
        m.encode();
        EXPECT_EQ(m.truncated(), c.truncated) << c.pairs;
        EXPECT_EQ(m.statsWritten(), c.written) << c.pairs;
        EXPECT_EQ(m.frameLength(), c.frameBytes) << c.pairs;
        EXPECT_EQ(getU32(m.frame() + 56), c.written) << "count on the wire, " << c.pairs;

        QorKeyStatReq d;
        ASSERT_EQ(decodeInto(d, frame(m)), 0) << c.pairs;
        ASSERT_EQ(d.stats.size(), c.written);
        if (c.written != 0) {  // the first pairs in key order went out
            EXPECT_EQ(d.stats.begin()->first, -30);
            // Keys start at -30, so the last written key is written - 31: for 1016 pairs, 985.
            EXPECT_EQ(d.stats.rbegin()->first, static_cast<int32_t>(c.written) - 31);
        }
    }
}

// encode() resets statsWritten, so a smaller second map is not reported as truncated; 69 = 61 +
// one 8-byte pair.
TEST(TrackerStatMsgs, EncodingAgainAfterFillingStartsOver) {
    QorKeyStatReq m = report();
    for (int i = 0; i < 2000; ++i)
        m.stats[i] = 1;
    m.encode();
    ASSERT_TRUE(m.truncated());
    m.stats.clear();
    m.stats[1] = 2;
    m.encode();
    EXPECT_FALSE(m.truncated());
    EXPECT_EQ(m.statsWritten(), 1u);
    EXPECT_EQ(m.frameLength(), 69);
}

// Each pair read whole is kept. A count above the pairs present fails with -9 but keeps them, a
// repeated key keeps its first value, and a short pair is dropped.
TEST(TrackerStatMsgs, ReportDecodeRules) {
    struct Case {
        const char* what;
        Bytes pairs;
        int want;
        std::map<int32_t, uint32_t> stats;
    };
    const Case cases[] = {
        {"count 2, one pair", hex("00000002 00000003 00000001"), -9, {{3, 1}}},
        {"key 3 twice", hex("00000002 00000003 00000001 00000003 00000009"), 0, {{3, 1}}},
        {"count 2^32-1, one pair", hex("FFFFFFFF 00000003 00000001"), -9, {{3, 1}}},
        {"pair cut short", hex("00000001 00000003 0000"), -9, {}},
    };
    for (const Case& c : cases) {
        QorKeyStatReq d;
        EXPECT_EQ(decodeInto(d, frameOf(2413, cat(reportHead(), c.pairs))), c.want) << c.what;
        EXPECT_EQ(d.stats, c.stats) << c.what;
    }
}

// 25 = 16 + 4 + 5. 8193 bytes exceed capacity and give -1, and the request's 2413 command fails a
// 2414 decoder with -3.
TEST(TrackerStatMsgs, AnswerDecodeResults) {
    struct Case {
        const char* what;
        Bytes frame;
        int want;
    };
    const Case cases[] = {
        {"retCode 0, empty msg", frameOf(2414, hex("00000000 0000000100"), 4), 0},
        {"msg length 0", frameOf(2414, hex("00000000 00000000")), -9},
        {"8193 bytes", frameOf(2414, Bytes(8193 - 16, 0)), -1},
        {"the request's command", frameOf(2413, hex("00000000 0000000100")), -3},
    };
    for (const Case& c : cases) {
        QorKeyStatRsp d;
        EXPECT_EQ(decodeInto(d, c.frame), c.want) << c.what;
    }
    EXPECT_EQ(cases[0].frame.size(), 25u);
    // The older answer has 2414's layout and round-trips through its own encoder and decoder.
    BrelKeyStatRsp old;
    old.retCode = 7;
    old.msg = "ok";
    old.encode();
    BrelKeyStatRsp d;
    ASSERT_EQ(decodeInto(d, frame(old)), 0);
    EXPECT_EQ(d.retCode, 7u);
    EXPECT_EQ(d.msg, "ok");
}

// The last 35 body bytes are the named table: a 4-byte count, then "a" (10 bytes), "ab" (11) and
// "b" (10), each a length, its text with zero byte, and a u32.
TEST(TrackerStatMsgs, OlderReportKeepsWhatItReadOfItsNamedTable) {
    BrelKeyStatReq m;
    m.bizId = "VOD";
    m.version = "v1";
    m.stats = {{-1, 1}, {1, 2}};
    m.namedStats = {{"b", 2}, {"ab", 1}, {"a", 0}};
    m.encode();
    const Bytes whole = frame(m);
    BrelKeyStatReq d;
    ASSERT_EQ(decodeInto(d, whole), 0);
    EXPECT_EQ(d.namedStats, m.namedStats);
    EXPECT_EQ(d.stats, m.stats);
    // Named keys go out byte-wise ascending, a prefix first: "a", "ab", "b".
    const Bytes b = body(m);
    EXPECT_EQ(toHex(Bytes(b.end() - 35, b.end())),
              toHex(hex("00000003, 000000026100 00000000, 00000003616200 00000001, "
                        "000000026200 00000002")));

    // Marks where the numbered stats end, before the named table and the trailing byte; each cut
    // frame puts 0x03 back as its last byte.
    const size_t firstMapEnd = whole.size() - 1 - 35;
    Bytes noNamed(whole.begin(), whole.begin() + static_cast<long>(firstMapEnd));
    noNamed.push_back(0x03);
    BrelKeyStatReq d1;
    ASSERT_EQ(decodeInto(d1, noNamed), 0);
    EXPECT_TRUE(d1.namedStats.empty());
    EXPECT_EQ(d1.stats.size(), 2u);

    Bytes partNamed = whole;
    partNamed.erase(partNamed.end() - 5, partNamed.end() - 1);  // the value of "b"
    BrelKeyStatReq d2;
    ASSERT_EQ(decodeInto(d2, partNamed), 0);
    EXPECT_EQ(d2.namedStats, (std::map<std::string, uint32_t>{{"a", 0}, {"ab", 1}}));

    // Cutting 2 bytes into the last numbered pair fails with -9, because only the named table is
    // optional.
    Bytes insideFirst(whole.begin(), whole.begin() + static_cast<long>(firstMapEnd) - 2);
    insideFirst.push_back(0x03);
    BrelKeyStatReq d3;
    EXPECT_EQ(decodeInto(d3, insideFirst), -9);
}

}  // namespace
}  // namespace zel_ru2d
