/*
 * Checks the NAT probe messages on the wire: the request's header and body bytes, where the second
 * server's address lands, the answer's encoding and decoding with its sequence, and the results
 * for short, padded, oversized, undersized and miscommanded frames.
 */
#include "protocol/nat_msgs.h"

#include <gtest/gtest.h>

#include "support/messages.h"

namespace zel_ru2d {
namespace {

using namespace support;

TEST(NatMsgs, ProbeRequestIsA39ByteFrame) {
    PtlCmdNatTypeReq m;
    m.m_cmd = 1;
    m.appId = 5114;
    m.peerId = 1;
    m.encode();
    const Bytes f = frame(m);
    // 15 header bytes, a 23-byte body (1+4+8+4+2+4) and the closing byte make 39; the header holds
    // length 0x27, head bytes 1 and 1, command 0x20d1 (8401) and sequence 0.
    ASSERT_EQ(f.size(), 39u);
    EXPECT_EQ(toHex(Bytes(f.begin(), f.begin() + 13)),
              "0200000027"
              "0101"
              "20d1"
              "00000000");
    // peerId 1 shows the u64 layout: low word first.
    EXPECT_EQ(toHex(body(m)),
              toHex(hex("01, 000013FA, 00000001 00000000, 00000000, 0000, 00000000")));

    m.m_cmd = 2;
    m.stunIp2 = ipv4(10, 0, 0, 2);  // the second server, named in step 2
    m.encode();
    const Bytes b = body(m);
    // ipv4(10,0,0,2) keeps 10 in bits 0-7, so the big-endian u32 is 02 00 00 0a.
    EXPECT_EQ(toHex(Bytes(b.end() - 4, b.end())), "0200000a");
}

TEST(NatMsgs, AnswerCarriesTheSeenAddress) {
    const Bytes b = hex("01, 04030201, 03E8");
    PtlCmdNatTypeRsp m;
    m.m_cmd = 1;
    m.natIp = ipv4(1, 2, 3, 4);
    m.natPort = 1000;
    m.encode();
    EXPECT_EQ(m.frameLength(), 23);
    EXPECT_EQ(toHex(body(m)), toHex(b));

    PtlCmdNatTypeRsp d;
    // frameOf's third argument is the sequence, which decode stores in seq.
    ASSERT_EQ(decodeInto(d, frameOf(8402, b, 77)), 0);
    EXPECT_EQ(d.m_cmd, 1);
    EXPECT_EQ(d.natIp, ipv4(1, 2, 3, 4));
    EXPECT_EQ(d.natPort, 1000);
    EXPECT_EQ(d.seq, 77u);
}

TEST(NatMsgs, AnswerDecodeResults) {
    struct Case {
        const char* what;
        Bytes frame;
        int want;
        uint16_t natPort;
    };
    // 513 passes the 512-byte capacity: -1; 15 bytes is one short of an empty-body frame: -2;
    // command 8401: -3; no natPort: -9.
    const Case cases[] = {
        {"no port", frameOf(8402, hex("01 04030201")), -9, 0},
        {"two extra bytes", frameOf(8402, hex("01 04030201 03E8 ffff")), 0, 1000},
        {"513 bytes", frameOf(8402, cat(hex("01 04030201 03E8"), Bytes(513 - 23, 0))), -1, 0},
        {"512 bytes", frameOf(8402, cat(hex("01 04030201 03E8"), Bytes(512 - 23, 0))), 0, 1000},
        {"15 bytes", Bytes(hex("020000000f010120d2000000000003")), -2, 0},
        {"a request", frameOf(8401, hex("01 04030201 03E8")), -3, 0},
    };
    for (const Case& c : cases) {
        PtlCmdNatTypeRsp d;
        EXPECT_EQ(decodeInto(d, c.frame), c.want) << c.what;
        EXPECT_EQ(d.natPort, c.natPort) << c.what;
    }
}

TEST(NatMsgs, RequestDecodesWhatItEncodes) {
    PtlCmdNatTypeReq m;
    m.m_cmd = 4;
    m.appId = 0xFFFFFFFFu;
    m.peerId = (1ull << 32) + 2;
    m.stunIp2 = ipv4(10, 0, 0, 2);
    m.encode();
    PtlCmdNatTypeReq d;
    ASSERT_EQ(decodeInto(d, frame(m)), 0);
    EXPECT_EQ(d.m_cmd, 4);
    EXPECT_EQ(d.appId, 0xFFFFFFFFu);
    EXPECT_EQ(d.peerId, (1ull << 32) + 2);
    EXPECT_EQ(d.stunIp2, ipv4(10, 0, 0, 2));
    Bytes cut = frame(m);
    cut.erase(cut.end() - 3, cut.end() - 1);  // two bytes of stunIp2 gone
    PtlCmdNatTypeReq s;
    EXPECT_EQ(decodeInto(s, cut), -9);
}

}  // namespace
}  // namespace zel_ru2d
