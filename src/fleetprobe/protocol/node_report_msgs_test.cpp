/*
 * Exercises the node report pair: the size and header bytes of an empty request, the capacity edge
 * of each direction, and the request's lenient stop. It also covers string reading up to the first
 * NUL and the reply's decode and encode result codes. Frames come from the fptest helpers, which
 * wrap every body in a 15-byte header and a one-byte end mark.
 */
#include "fleetprobe/protocol/node_report_msgs.h"

#include <gtest/gtest.h>

#include <string>

#include "fleetprobe/protocol/frame_test_util.h"

namespace zel_ru2d {
namespace {

using namespace fptest;

// Header (15), m_mac (5 + n), three u32 (12), m_reserved (5), m_routerInfo (5 + n), end.
constexpr int kReportOverhead = 15 + 5 + 12 + 5 + 5 + 1;

TEST(CNodeReportReq, EmptyReportIs43BytesWithItsHeader) {
    CNodeReportReq m;
    ASSERT_EQ(m.encode(), 0);
    const Bytes f = frameOf(m);
    ASSERT_EQ(f.size(), 43u);
    // Bytes 1-4 carry the whole frame length, 43, and bytes 7-8 the command 10001 (0x2711). The
    // frame ends with the mark 0x03.
    EXPECT_EQ(Bytes(f.begin() + 1, f.begin() + 5), (Bytes{0, 0, 0, 0x2B}));
    EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 9), (Bytes{0x27, 0x11}));
    EXPECT_EQ(f.back(), 0x03);
}

TEST(CNodeReportReq, EncodesUpToItsCapacityAndRefusesOneByteMore) {
    struct Case {
        int frameLen;
        int result;
    } cases[] = {{32768, 0}, {32769, -1}};
    for (const Case& c : cases) {
        CNodeReportReq m;
        // The overhead of 43 plus the text makes the frame exactly frameLen. 32725 characters give
        // 32768 bytes and fit; one more is refused with -1.
        m.m_routerInfo.assign(static_cast<size_t>(c.frameLen - kReportOverhead), 'x');
        EXPECT_EQ(m.encode(), c.result) << c.frameLen;
        if (c.result == 0) {
            EXPECT_EQ(m.frameLength(), c.frameLen);
        }
    }
}

TEST(CNodeReportReq, BodyEndingAfterTheVersionDecodesWithTheRestUnchanged) {
    CNodeReportReq m;
    m.m_echoValue = 11;
    m.m_mark = 12;
    m.m_reserved = "r";
    m.m_routerInfo = "keep";
    // The body ends after m_version. The sequence 6 is taken from the header, and every member
    // behind the version keeps its preset value.
    ASSERT_EQ(decodeInto(m, frame(10001, Body().str("mac").u32(10008).b, 6)), 0);
    EXPECT_EQ(m.m_mac, "mac");
    EXPECT_EQ(m.m_version, 10008u);
    EXPECT_EQ(m.seq, 6u);
    EXPECT_EQ(m.m_echoValue, 11u);
    EXPECT_EQ(m.m_mark, 12u);
    EXPECT_EQ(m.m_reserved, "r");
    EXPECT_EQ(m.m_routerInfo, "keep");
}

TEST(CNodeReportReq, TextsReadBackUpToTheirFirstNul) {
    Body b;
    // m_mac's length word claims 6 bytes holding two NUL-ended texts. Only "ab" is kept, but all 6
    // bytes are skipped, so the u32 values after it line up.
    b.u32(6).raw({'a', 'b', 0, 'c', 'd', 0}).u32(1).u32(2).u32(3).str("").str("{}");
    CNodeReportReq m;
    ASSERT_EQ(decodeInto(m, frame(10001, b.b)), 0);
    EXPECT_EQ(m.m_mac, "ab");
    EXPECT_EQ(m.m_mark, 3u);
    EXPECT_EQ(m.m_routerInfo, "{}");
}

// The reply's decode results, one frame per row.
TEST(CNodeReportRsp, DecodeTable) {
    const Bytes head = Body().str("m").u32(1).u32(2).u32(3).str("").b;
    struct Case {
        const char* name;
        Bytes frame;
        int result;
    } cases[] = {
        {"request command", frame(10001, Body().raw(head).u32(0).b), -3},
        {"ends before the count", frame(10002, head), -3},
        {"count 3, two items", frame(10002, Body().raw(head).u32(3).u32(1).u32(2).b), -4},
        {"count 0, no manufacture", frame(10002, Body().raw(head).u32(0).b), 0},
        {"15 bytes", Bytes{0x02, 0, 0, 0, 15, 1, 1, 0x27, 0x12, 0, 0, 0, 0, 0, 3}, -2},
        {"wrong end mark",
         [] {
             Bytes f = frame(10002, Body().u32(0).b);
             // Replacing the final 0x03 breaks the frame, giving -2.
             f.back() = 0;
             return f;
         }(),
         -2},
    };
    // A bare 15-byte header frame gives -2, as does a null pointer. A frame carrying the request
    // command gives -3.
    for (const Case& c : cases) {
        CNodeReportRsp m;
        EXPECT_EQ(decodeInto(m, c.frame), c.result) << c.name;
    }
    CNodeReportRsp m;
    EXPECT_EQ(m.decode(nullptr, 20), -2);
}

TEST(CNodeReportRsp, AcceptsItsCapacityAndRefusesOneByteMore) {
    const Bytes head = Body().str("").u32(0).u32(0).u32(0).str("").u32(0).b;
    for (int len : {8192, 8193}) {
        // Padding behind the last field is ignored, so any length can be made.
        Bytes body = head;
        // A frame is 15 header bytes, the body and one end mark, so a body of len - 16 makes a
        // frame of exactly len bytes. 8192 decodes; 8193 is refused with -1.
        body.resize(static_cast<size_t>(len - 16), 0);
        CNodeReportRsp m;
        EXPECT_EQ(decodeInto(m, frame(10002, body)), len == 8192 ? 0 : -1) << len;
    }
}

TEST(CNodeReportRsp, ItemsKeepTheirLowByteAndManufactureIsOptional) {
    const Bytes head = Body().str("m").u32(1).u32(2).u32(3).str("").b;
    CNodeReportRsp m;
    m.m_items = {99};
    // 261 keeps its low byte 5, and the earlier {99} is replaced. With no trailing u32,
    // m_manufacture stays 0.
    ASSERT_EQ(decodeInto(m, frame(10002, Body().raw(head).u32(2).u32(261).u32(36).b)), 0);
    EXPECT_EQ(m.m_items, (std::vector<uint8_t>{5, 36}));
    EXPECT_EQ(m.m_manufacture, 0u);
    // Count 0 empties the items, and the trailing 77 fills m_manufacture.
    ASSERT_EQ(decodeInto(m, frame(10002, Body().raw(head).u32(0).u32(77).b)), 0);
    EXPECT_TRUE(m.m_items.empty());
    EXPECT_EQ(m.m_manufacture, 77u);
}

TEST(CNodeReportRsp, OverrunningStringKeepsItsValueAndReadingGoesOnBehindItsLength) {
    // m_mac claims 100 bytes; the next four bytes are read as m_version.
    Body b;
    // After the version come echo 8, mark 9, an empty m_reserved and count 0, so the decode
    // completes.
    b.u32(100).u32(7).u32(8).u32(9).str("").u32(0);
    CNodeReportRsp m;
    ASSERT_EQ(decodeInto(m, frame(10002, b.b)), 0);
    EXPECT_EQ(m.m_mac, "");
    EXPECT_EQ(m.m_version, 7u);
    EXPECT_EQ(m.m_mark, 9u);
}

TEST(CNodeReportRsp, EncodeCodes) {
    CNodeReportRsp big;
    big.m_mac.assign(8200, 'm');
    EXPECT_EQ(big.encode(), -1);
    CNodeReportRsp items;
    items.m_items.assign(2100, 1);  // 8400 bytes of items
    EXPECT_EQ(items.encode(), -2);
    // Room for everything but m_manufacture: the frame is finished without it.
    CNodeReportRsp tail;
    // 15 header, 5 plus the text, 12 for the three u32, 5 for m_reserved, 4 for the count and 1
    // end mark leave 2 spare bytes, too few for m_manufacture's four.
    tail.m_mac.assign(8192 - 15 - 5 - 12 - 5 - 4 - 1 - 2, 'm');
    ASSERT_EQ(tail.encode(), 0);
    EXPECT_EQ(tail.frameLength(), 8190);  // four bytes more would leave no room for the end mark
    CNodeReportRsp back;
    // The shorter frame decodes because m_manufacture is optional.
    ASSERT_EQ(decodeInto(back, frameOf(tail)), 0);
    EXPECT_EQ(back.m_mac, tail.m_mac);
}

}  // namespace
}  // namespace zel_ru2d
