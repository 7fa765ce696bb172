/*
 * Checks the STUN server's message classes. It covers each class's frame size and header bytes,
 * the byte layout of the ping answer and the someone-calls-you notice, and round trips of the two
 * call classes. It also checks the codes decode returns for oversized, unterminated, mismatched
 * and malformed frames, built with the shared test helpers.
 */
#include "protocol/node/stun_msgs.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/messages.h"

namespace zel_ru2d {
namespace {

using namespace support;

TEST(StunMsgs, FrameSizesAndHeaderOfEveryClass) {
    StunPingReq ping;
    StunPingRsp pong;
    pong.msg = "abc";  // M = 3
    PtlCmdICallSomeOneReq call;
    PtlCmdICallSomeOneRsp callRsp;
    callRsp.msg = "hello";  // L = 5
    PtlCmdSomeOneCallYou callYou;
    struct Case {
        BaseMsg* msg;
        int frameBytes;
    };
    const Case cases[] = {
        {&ping, 28}, {&pong, 35 + 3}, {&call, 46}, {&callRsp, 41 + 5}, {&callYou, 36}};
    for (const Case& c : cases) {
        c.msg->seq = 0xDEADBEEFu;  // never on the wire
        ASSERT_EQ(c.msg->encode(), 0);
        const Bytes f = frame(*c.msg);
        EXPECT_EQ(static_cast<int>(f.size()), c.frameBytes) << c.msg->command();
        EXPECT_EQ(f[5], 1);
        EXPECT_EQ(f[6], 1);
        EXPECT_EQ(getU16(&f[7]), c.msg->command());
        EXPECT_EQ(getU32(&f[9]), 0u) << c.msg->command();
    }
}

TEST(StunMsgs, PingAnswerReportsThePublicAddress) {
    StunPingRsp m;
    m.natIp = ipv4(203, 0, 113, 7);
    m.natPort = 40000;
    m.sendTime = 0xFFFFFF00u;
    m.encode();
    EXPECT_EQ(toHex(body(m)), toHex(hex("00000000, 0000000100, 077100CB, 9C40, FFFFFF00")));

    StunPingRsp d;
    // The frame is rebuilt with sequence 5 to show that decode keeps a received sequence.
    ASSERT_EQ(decodeInto(d, frameOf(3402, body(m), 5)), 0);
    EXPECT_EQ(d.retCode, 0u);
    EXPECT_EQ(d.natIp, ipv4(203, 0, 113, 7));
    EXPECT_EQ(d.natPort, 40000);
    EXPECT_EQ(d.sendTime, 0xFFFFFF00u);
    EXPECT_EQ(d.seq, 5u);  // stored, compared by nobody
}

TEST(StunMsgs, SomeOneCallYouRoundTripAndShortFrame) {
    PtlCmdSomeOneCallYou m;
    m.peerId = 0x1122334455667788ull;
    m.localIp = ipv4(192, 168, 1, 2);
    m.localPort = 4979;
    m.natIp = ipv4(1, 2, 3, 4);
    m.natPort = 1000;
    m.encode();
    // The u64 peerId goes low word first, and both addresses have their octets reversed, as in the
    // peer messages.
    EXPECT_EQ(toHex(body(m)), toHex(hex("55667788 11223344, 0201A8C0, 1373, 04030201, 03E8")));
    PtlCmdSomeOneCallYou d;
    ASSERT_EQ(decodeInto(d, frame(m)), 0);
    EXPECT_EQ(d.peerId, m.peerId);
    EXPECT_EQ(d.localPort, 4979);
    EXPECT_EQ(d.natIp, ipv4(1, 2, 3, 4));

    Bytes cut = frame(m);
    // Removing the byte before the end mark leaves natPort one byte short, so decode fails with
    // -9.
    cut.erase(cut.end() - 2);  // the last port byte: a 35-byte frame
    ASSERT_EQ(cut.size(), 35u);
    PtlCmdSomeOneCallYou s;
    EXPECT_EQ(decodeInto(s, cut), -9);
}

TEST(StunMsgs, UnusedCallClassesKeepTheirLayouts) {
    PtlCmdICallSomeOneReq m;
    m.peerId = 1;
    m.ip = 2;
    m.port = 3;
    m.dstPeerId = 4;
    m.dstIp = 5;
    m.dstPort = 6;
    m.callType = 7;
    m.encode();
    // Fields in declaration order with no padding: u64 ids low word first, u32 addresses, u16 port
    // and call type.
    EXPECT_EQ(toHex(body(m)),
              toHex(hex("00000001 00000000, 00000002, 0003, 00000004 00000000, 00000005, 0006, "
                        "0007")));
    PtlCmdICallSomeOneRsp r;
    r.retCode = 9;
    r.msg = "x";
    r.peerId = 1;
    r.dstPeerId = 2;
    r.encode();
    PtlCmdICallSomeOneRsp d;
    ASSERT_EQ(decodeInto(d, frame(r)), 0);
    EXPECT_EQ(d.msg, "x");
    EXPECT_EQ(d.dstPeerId, 2u);
}

TEST(StunMsgs, DatagramChecks) {
    struct Case {
        const char* what;
        Bytes frame;
        int want;
    };
    // 513 = 16 + 497 body bytes, one over the capacity, gives -1. The unterminated frame is 16
    // bytes of command 3402 ending in 00 instead of 03, giving -2. A 3401 frame offered to the
    // 3402 class gives -3. A msg length of 0, or one running past the frame, fails the string read
    // with -9.
    const Case cases[] = {
        {"513 bytes", frameOf(3402, Bytes(513 - 16, 0)), -1},
        {"no end mark", Bytes(hex("02000000100101 0d4a 00000000 0000 00")), -2},
        {"a ping offered as answer", frameOf(3401, hex("00000001 00000000 00000005")), -3},
        {"msg length 0", frameOf(3402, hex("00000000 00000000 04030201 0050 00000001")), -9},
        {"msg beyond the frame", frameOf(3402, hex("00000000 0000ffff 04030201 0050")), -9},
    };
    for (const Case& c : cases) {
        StunPingRsp d;
        EXPECT_EQ(decodeInto(d, c.frame), c.want) << c.what;
    }
}

}  // namespace
}  // namespace zel_ru2d
