/*
 * Tests for the login messages: each test builds a frame with the test utilities, then checks its
 * exact bytes or the fields and return code of decode(). The byte strings show the wire layout: a
 * 15-byte header, then the body, then one end byte. Strings are a u32 length that counts a
 * trailing zero byte, and u64 values are written as the low 32-bit half, then the high half.
 * Decoding returns 0 on success, -9 for a short body, -1 for an oversized frame and -3 for a
 * foreign command.
 */
#include "protocol/node/login_msgs.h"

#include <gtest/gtest.h>

#include "protocol/node/session_test_util.h"

namespace zel_ru2d {
namespace {

using namespace support;

// The frame is 15 header bytes, a 36-byte body (4+4+8+1+9+9+1) and the end byte. The header reads:
// start byte 02, length 0x34 = 52, two bytes set to 1, then command 0x0579 = 1401.
TEST(LoginMsgs, NodeLoginRequestIsA52ByteFrameEndingInTheFlagsByte) {
    PeerLoginReq m;
    m.sdkVersion = 5050011;
    m.appId = 5114;
    m.peerId = 0x0000AABBCCDDEEFFull;
    m.devType = 10;
    m.token1 = "null";
    m.token2 = "null";
    m.flag0 = true;
    ASSERT_EQ(m.encode(), 0);
    const Bytes f = frame(m);
    ASSERT_EQ(f.size(), 52u);
    EXPECT_EQ(toHex(Bytes(f.begin(), f.begin() + 9)),
              "02000000340101"
              "0579");
    EXPECT_EQ(toHex(body(m)),
              "004d0e9b"
              "000013fa"
              "ccddeeff0000aabb"
              "0a"
              "000000056e756c6c00"
              "000000056e756c6c00"
              "01");
    EXPECT_EQ(m.flags, 0x01);  // the bit is ORed into the member
    EXPECT_FALSE(m.truncated());
}

// The session block is 21 bytes. 1403 adds devType, a zero list count and the flags byte to reach
// 27; 1405 has no flags byte and stops at 26.
TEST(LoginMsgs, QueryRequestsWithAnEmptyTokenHaveTheirBodySizes) {
    TrackerQueryReq t;
    t.session = emptyTokenSession();
    t.devType = 10;
    t.flag0 = true;
    t.encode();
    const Bytes session = emptySessionBlock(5050011, 5114, 0x0000AABBCCDDEEFFull);
    EXPECT_EQ(toHex(body(t)), toHex(cat(session, hex("0a 00000000 01"))));

    StunQueryReq s;
    s.session = emptyTokenSession();
    s.devType = 10;
    s.encode();
    EXPECT_EQ(toHex(body(s)), toHex(cat(session, hex("0a 00000000"))));
    EXPECT_EQ(body(t).size(), 27u);
    EXPECT_EQ(body(s).size(), 26u);
}

// Body: retCode 0, an empty msg (length 1, just the zero byte), u16 count 1, then ipv4(1,2,3,4) as
// 04030201, one u32-counted port, 0x0050 = 80.
TEST(LoginMsgs, TrackerAnswerWithOneEntryInBothDirections) {
    const Bytes b = hex("00000000, 0000000100, 0001, 04030201, 00000001, 0050");
    TrackerQueryRsp m;
    m.trackerList.push_back(TrackerSvrInfo());
    m.trackerList[0].ip = ipv4(1, 2, 3, 4);
    m.trackerList[0].ports = {80};
    m.encode();
    EXPECT_EQ(toHex(body(m)), toHex(b));

    TrackerQueryRsp d;
    ASSERT_EQ(decodeInto(d, frameOf(1404, b, 0x01020304)), 0);
    EXPECT_EQ(d.seq, 0x01020304u);  // stored, compared by nobody
    ASSERT_EQ(d.trackerList.size(), 1u);
    EXPECT_EQ(d.trackerList[0].ip, ipv4(1, 2, 3, 4));
    EXPECT_EQ(d.trackerList[0].ports, std::vector<uint16_t>{80});
}

// A nonzero retCode is only content: decode() still returns 0 and fills every later field.
TEST(LoginMsgs, LoginAnswerDecodesServersAndRefusals) {
    PeerLoginRsp src;
    src.retCode = -1006;
    src.msg = "m";
    src.token = "tok";
    src.isp = 3;
    src.province = 44;
    src.trackerList.resize(2);
    src.trackerList[1].ip = ipv4(10, 0, 0, 2);
    src.trackerList[1].ports = {1, 65535};
    src.stunList.resize(1);
    src.stunList[0].ip = ipv4(203, 0, 113, 7);
    src.encode();

    PeerLoginRsp d;
    ASSERT_EQ(decodeInto(d, frame(src)), 0);  // a refusal is still a well-formed answer
    EXPECT_EQ(d.retCode, -1006);
    EXPECT_EQ(d.token, "tok");
    EXPECT_EQ(d.province, 44);
    ASSERT_EQ(d.trackerList.size(), 2u);
    EXPECT_EQ(d.trackerList[1].ports, (std::vector<uint16_t>{1, 65535}));
    ASSERT_EQ(d.stunList.size(), 1u);
    EXPECT_EQ(d.stunList[0].ip, ipv4(203, 0, 113, 7));
}

TEST(LoginMsgs, ShortOrForeignFramesAreRefused) {
    // head is retCode 0, an empty msg, an empty token, isp 3 and province 0x2c = 44; the tracker
    // count comes next in each case.
    const Bytes head = hex("00000000 0000000100 0000000100 03 2c");
    const Bytes entry = hex("04030201 00000001 0050");
    Bytes huge = frameOf(1406, Bytes(8193 - 16, 0));
    // 11 body bytes (retCode, empty msg, zero STUN count) plus zero padding bring the frame to
    // exactly 8192, the 1406 capacity.
    Bytes atCap = frameOf(1406, cat(hex("00000000 0000000100 0000"), Bytes(8192 - 16 - 11, 0)));
    struct Case {
        const char* what;
        BaseMsg* msg;
        Bytes frame;
        int want;
    };
    PeerLoginRsp a, b, c;
    StunQueryRsp d, e, g;
    PeerLoginReq h;
    const Case cases[] = {
        {"tracker count 2, one entry", &a, frameOf(1402, cat(cat(head, hex("0002")), entry)), -9},
        {"count 65535 and nothing behind it", &b, frameOf(1402, cat(head, hex("ffff"))), -9},
        {"port count beyond the frame", &c,
         frameOf(1402, cat(head, hex("0001 04030201 ffffffff 0050 0000"))), -9},
        {"8193 bytes", &d, huge, -1},
        {"8192 bytes", &e, atCap, 0},
        {"a tracker answer offered as STUN answer", &g, frameOf(1404, hex("00000000")), -3},
        {"login request without its flags byte", &h,
         frameOf(1401, hex("00000001 00000002 0000000300000000 0a 0000000100 0000000100")), -9},
    };
    for (const Case& cs : cases) {
        EXPECT_EQ(cs.msg->decode(cs.frame.data(), static_cast<int>(cs.frame.size())), cs.want)
            << cs.what;
    }
    // The 1401 frame ends before the flags byte, so flag0 keeps its default.
    EXPECT_FALSE(h.flag0);
    EXPECT_TRUE(b.trackerList.empty());  // no phantom entries from the lying count
}

// Every case has the same 21-byte session block and devType 0x0a before the list count.
TEST(LoginMsgs, QueryReservedListStopsAtTheFirstShortElement) {
    // count 3, one whole u32, then 3 bytes: the list keeps one element and the decode fails.
    const Bytes session = emptySessionBlock(1, 2, 3);
    TrackerQueryReq t;
    // Elements that decoded before the short one stay in the list, even though decode() returns
    // -9.
    EXPECT_EQ(decodeInto(t, frameOf(1403, cat(session, hex("0a 00000003 00000007 010203")))), -9);
    EXPECT_EQ(t.reservedList, std::vector<uint32_t>{7});
    StunQueryReq s;
    EXPECT_EQ(decodeInto(s, frameOf(1405, cat(session, hex("0a 00000003 00000007 010203")))), -9);
    EXPECT_EQ(s.reservedList, std::vector<uint32_t>{7});
    // 1405 ends with the list: a whole one decodes.
    StunQueryReq ok;
    EXPECT_EQ(decodeInto(ok, frameOf(1405, cat(session, hex("0a 00000001 00000009")))), 0);
    EXPECT_EQ(ok.reservedList, std::vector<uint32_t>{9});
}

// Each entry is 4 ip bytes, a 4-byte port count and 100 two-byte ports, so 60 entries (12480
// bytes) cannot fit.
TEST(LoginMsgs, ServerListThatOverflowsTheBufferIsCountedAsWritten) {
    // Each entry is 4 + 4 + 2 * 100 bytes: about 39 fit into 8192.
    StunQueryRsp m;
    m.stunList.resize(60);
    for (size_t i = 0; i < m.stunList.size(); ++i) {
        m.stunList[i].ip = static_cast<uint32_t>(i + 1);
        m.stunList[i].ports.assign(100, static_cast<uint16_t>(i));
    }
    m.encode();
    EXPECT_TRUE(m.truncated());
    EXPECT_LE(m.frameLength(), 8192);
    StunQueryRsp d;
    ASSERT_EQ(decodeInto(d, frame(m)), 0);
    // The count sits at offset 24: the 15-byte header, the 4-byte retCode and the 5-byte empty
    // msg. It holds the number of entries actually written, not 60.
    const uint16_t wireCount = getU16(m.frame() + 15 + 4 + 5);
    EXPECT_EQ(d.stunList.size(), wireCount);
    EXPECT_GT(wireCount, 30u);
    // Entry i has ip i + 1, so the last decoded ip equals the count. This shows the entries were
    // written in order with none skipped.
    EXPECT_EQ(d.stunList.back().ip, wireCount);
}

// Encoding ORs flag0 into flags and never clears a bit. Decoding keeps the whole byte and takes
// flag0 from bit 0 only, so 0xF0 gives flag0 false and 0x80 with flag0 gives 0x81.
TEST(LoginMsgs, FlagsByteKeepsItsOtherBitsAndSetsFlag0FromBit0) {
    PeerLoginReq m;
    m.flags = 0xF0;
    m.encode();
    EXPECT_EQ(body(m).back(), 0xF0);
    PeerLoginReq d;
    ASSERT_EQ(decodeInto(d, frame(m)), 0);
    EXPECT_EQ(d.flags, 0xF0);
    EXPECT_FALSE(d.flag0);

    TrackerQueryReq q;
    q.flags = 0x80;
    q.flag0 = true;
    q.encode();
    TrackerQueryReq dq;
    ASSERT_EQ(decodeInto(dq, frame(q)), 0);
    EXPECT_EQ(dq.flags, 0x81);
    EXPECT_TRUE(dq.flag0);
}

}  // namespace
}  // namespace zel_ru2d
