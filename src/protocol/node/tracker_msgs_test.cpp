/*
 * Checks the tracker session messages byte for byte against hand-built bodies, and decodes frames
 * built here or by frameOf to check results and optional tails. A frame adds a 15-byte header and
 * one trailing byte to its body, so it is 16 bytes longer than the body. Strings carry a u32
 * length that counts their trailing zero byte. Decode results seen here are 0 for success, -9 for
 * a body that ends inside a required field, -3 for the wrong command and -1 for a frame over the
 * message's capacity.
 */
#include "protocol/node/tracker_msgs.h"

#include <gtest/gtest.h>

#include "protocol/node/session_test_util.h"

namespace zel_ru2d {
namespace {

using namespace support;

// The session block the login, heartbeat, exit and peer-list requests start with when given
// emptyTokenSession(). It is 21 bytes: the 37-byte exit frame has it as its whole body.
const Bytes kSession = emptySessionBlock(5050011, 5114, 0x0000AABBCCDDEEFFull);

// A heartbeat body up to and including lanUploadUsableSubstreamNum.
Bytes heartbeatWithoutOverload() {
    // Multi-byte fields are big-endian except the IPv4 fields, which go out reversed:
    // ipv4(192,168,1,2) is 0201A8C0 while port 4979 is 1373. The 51 bytes are the 21 session bytes
    // plus 30 bytes of fields.
    return cat(kSession, hex("0a 01 01, FFFFFF00, 0201A8C0, 1373, 077100CB, 9C40, 09, 04030201, "
                             "0D96, 0018, 0019"));
}

// 50 = 16 framing + 21 session + 13: three u8s, two u16s, the empty uuid as length 1 plus its zero
// byte, and flag.
TEST(TrackerMsgs, LoginRequestIsA50ByteFrame) {
    TrackerLoginReq m;
    m.session = emptyTokenSession();
    m.enable_p2p = 1;
    m.flag = 1;
    m.encode();
    const Bytes f = frame(m);
    ASSERT_EQ(f.size(), 50u);
    // The header holds the frame length 0x32 = 50 in bytes 1 to 4 and the command 0x0961 = 2401 in
    // bytes 7 and 8.
    EXPECT_EQ(toHex(Bytes(f.begin(), f.begin() + 9)),
              "0200000032"
              "0101"
              "0961");
    EXPECT_EQ(toHex(body(m)), toHex(cat(kSession, hex("00 00 01, 0000, 0000, 0000000100, 01"))));
}

// Encoding writes flag | flagBit0 back into flag, so clearing flagBit0 later cannot undo an
// earlier encode.
TEST(TrackerMsgs, LoginFlagBit0IsOredInAndSetFromTheWire) {
    TrackerLoginReq m;
    m.flag = 0x04;
    m.flagBit0 = true;
    m.encode();
    EXPECT_EQ(body(m).back(), 0x05);
    EXPECT_EQ(m.flag, 0x05);  // the member keeps the bit
    m.flagBit0 = false;
    m.encode();
    EXPECT_EQ(body(m).back(), 0x05);  // encoding never clears it

    TrackerLoginReq d5;
    ASSERT_EQ(decodeInto(d5, frame(m)), 0);
    EXPECT_TRUE(d5.flagBit0);
    // Only assigning flag drops bit 0 from the wire; decoding then leaves flagBit0 false and flag
    // as sent.
    m.flag = 0x04;
    m.encode();
    TrackerLoginReq d4;
    ASSERT_EQ(decodeInto(d4, frame(m)), 0);
    EXPECT_FALSE(d4.flagBit0);
    EXPECT_EQ(d4.flag, 0x04);
}

// 68 = 16 framing + 51 fixed bytes + 1 for overload.
TEST(TrackerMsgs, HeartbeatIsA68ByteFrameWithItsAddresses) {
    PeerHeartBeatReq m;
    m.session = emptyTokenSession();
    m.devType = 10;
    m.netType = 1;
    m.enable_p2p = 1;
    m.timestamp = 0xFFFFFF00u;
    m.localIp = ipv4(192, 168, 1, 2);
    m.localPort = 4979;
    m.natIp = ipv4(203, 0, 113, 7);
    m.natPort = 40000;
    m.natType = 9;
    m.stunIp = ipv4(1, 2, 3, 4);
    m.stunPort = 3478;
    m.wanUploadUsableSubstreamNum = 24;
    m.lanUploadUsableSubstreamNum = 25;
    m.overload = 1;
    m.seq = 0x0A0B0C0D;
    m.encode();
    ASSERT_EQ(m.frameLength(), 68);
    EXPECT_EQ(getU32(m.frame() + 9), 0x0A0B0C0Du);  // the tracker family numbers its requests
    EXPECT_EQ(toHex(body(m)), toHex(cat(heartbeatWithoutOverload(), hex("01"))));
}

// Only overload may be missing: without it the decode gives 0, but losing one byte of the last
// required field fails with -9.
TEST(TrackerMsgs, HeartbeatOverloadIsOptionalOnReceipt) {
    PeerHeartBeatReq full;
    ASSERT_EQ(decodeInto(full, frameOf(2403, cat(heartbeatWithoutOverload(), hex("01")))), 0);
    EXPECT_EQ(full.overload, 1);
    EXPECT_EQ(full.localIp, ipv4(192, 168, 1, 2));
    EXPECT_EQ(full.lanUploadUsableSubstreamNum, 25);

    PeerHeartBeatReq old;
    ASSERT_EQ(decodeInto(old, frameOf(2403, heartbeatWithoutOverload())), 0);
    EXPECT_EQ(old.overload, 0);
    EXPECT_EQ(old.lanUploadUsableSubstreamNum, 25);

    Bytes cut = heartbeatWithoutOverload();
    cut.pop_back();  // inside lanUploadUsableSubstreamNum
    PeerHeartBeatReq shortOne;
    EXPECT_EQ(decodeInto(shortOne, frameOf(2403, cut)), -9);
}

// 37 = 16 framing + 21 session bytes; the exit request has no other field.
TEST(TrackerMsgs, ExitRequestIsA37ByteFrame) {
    PeerExitReq m;
    m.session = emptyTokenSession();
    m.encode();
    EXPECT_EQ(m.frameLength(), 37);
    EXPECT_EQ(toHex(body(m)), toHex(kSession));
}

// With a non-empty token the block grows, and both the token and the peer id still decode as sent.
TEST(TrackerMsgs, SessionBlockCarriesTheAccessToken) {
    PeerExitReq m;
    m.session = emptyTokenSession();
    m.session.accessToken = "0123456789abcdef";
    m.encode();
    PeerExitReq d;
    ASSERT_EQ(decodeInto(d, frame(m)), 0);
    EXPECT_EQ(d.session.accessToken, "0123456789abcdef");
    EXPECT_EQ(d.session.peerId, 0x0000AABBCCDDEEFFull);
}

// The third frameOf argument sets the sequence, which is read back into seq. A string length of 0
// fails with -9, as does a heartbeat answer without its timestamp. A 2402 frame given to a 2404
// decoder fails with -3.
TEST(TrackerMsgs, AnswersDecodeTheirResults) {
    struct Case {
        const char* what;
        BaseMsg* msg;
        Bytes frame;
        int want;
    };
    TrackerLoginRsp a, b;
    PeerHeartBeatRsp c, d, e;
    const Case cases[] = {
        {"login answer, empty msg", &a, frameOf(2402, hex("00000000 0000000100"), 9), 0},
        {"login answer, msg length 0", &b, frameOf(2402, hex("00000000 00000000")), -9},
        {"heartbeat answer", &c, frameOf(2404, hex("00000000 0000000100 FFFFFF00")), 0},
        {"heartbeat answer ending after msg", &d, frameOf(2404, hex("00000000 0000000100")), -9},
        {"login answer offered as heartbeat answer", &e, frameOf(2402, hex("00000000")), -3},
    };
    for (const Case& cs : cases) {
        EXPECT_EQ(cs.msg->decode(cs.frame.data(), static_cast<int>(cs.frame.size())), cs.want)
            << cs.what;
    }
    // 25 = 16 framing + 4 for retCode + 5 for the empty msg.
    EXPECT_EQ(cases[0].frame.size(), 25u);
    EXPECT_EQ(a.seq, 9u);
    EXPECT_EQ(c.timestamp, 0xFFFFFF00u);
}

// configs is a std::map, so {126, 40}, inserted first, still goes out after key 104 (0x68). The 17
// skipped body bytes are sdkVersion, appId, peerId and ctrlFlag.
TEST(TrackerMsgs, SettingsPushIsWrittenInKeyOrderAndKeepsTheFirstValue) {
    ConfigControlReq m;
    m.configs = {{126, 40}, {104, 10}};
    m.encode();
    const Bytes b = body(m);
    EXPECT_EQ(toHex(Bytes(b.begin() + 17, b.end())),
              toHex(hex("00000002, 00000068 0000000A, 0000007E 00000028")));
    ConfigControlReq d;
    ASSERT_EQ(decodeInto(d, frame(m)), 0);
    EXPECT_EQ(d.configs, (std::map<uint32_t, uint32_t>{{104, 10}, {126, 40}}));

    // Holds sdkVersion 5050011 (0x4D0E9B), appId 5114 (0x13FA), peer id 0 and ctrlFlag 1; each
    // case appends a count and its pairs.
    const Bytes fixed = hex("004D0E9B 000013FA 00000000 00000000 01");
    struct Case {
        const char* what;
        Bytes pairs;
        int want;
        std::map<uint32_t, uint32_t> configs;
    };
    // A count above the pairs present fails with -9 but keeps every pair read whole. A half pair
    // is dropped, and a huge count with nothing behind it fails the same way.
    const Case cases[] = {
        {"count 3, two pairs",
         hex("00000003 00000068 0000000A 0000007E 00000028"),
         -9,
         {{104, 10}, {126, 40}}},
        {"key 104 twice", hex("00000002 00000068 0000000A 00000068 00000063"), 0, {{104, 10}}},
        {"half a pair", hex("00000001 00000068 0000"), -9, {}},
        {"count 2^32-1, nothing behind", hex("FFFFFFFF"), -9, {}},
        {"no pairs", hex("00000000"), 0, {}},
        {"no count", hex(""), -9, {}},
    };
    for (const Case& c : cases) {
        ConfigControlReq r;
        EXPECT_EQ(decodeInto(r, frameOf(2410, cat(fixed, c.pairs))), c.want) << c.what;
        EXPECT_EQ(r.configs, c.configs) << c.what;
        // ctrlFlag is checked only where the decode succeeds.
        if (c.want == 0) {
            EXPECT_EQ(r.ctrlFlag, 1) << c.what;
        }
    }
}

TEST(TrackerMsgs, SettingsPushCapacityIs8192Bytes) {
    // 1019 pairs fill 8189 bytes; the rest of the frame is padding a decoder ignores.
    ConfigControlReq m;
    for (uint32_t k = 0; k < 1019; ++k)
        m.configs[k] = k * 3;
    m.encode();
    EXPECT_FALSE(m.truncated());
    Bytes f = frame(m);
    ASSERT_LE(f.size(), 8192u);
    // Skips the 15-byte header and drops the trailing byte, then zero-pads the body to 8176 so
    // that frameOf builds exactly 8192 bytes. Of those body bytes, 17 + 4 + 1019 × 8 = 8173 are
    // fields and 3 are padding.
    Bytes body8192(f.begin() + 15, f.end() - 1);
    body8192.resize(8192 - 16, 0);
    ConfigControlReq d;
    ASSERT_EQ(decodeInto(d, frameOf(2410, body8192)), 0);
    EXPECT_EQ(d.configs.size(), 1019u);
    EXPECT_EQ(d.configs[1018], 1018u * 3);
    // One more byte makes 8193, beyond capacity, so the decode gives -1.
    body8192.push_back(0);
    ConfigControlReq tooLong;
    EXPECT_EQ(decodeInto(tooLong, frameOf(2410, body8192)), -1);
}

// The set {9, 3} comes back ascending, and the vector keeps its order and its repeated 5.
TEST(TrackerMsgs, PeerListQueryRoundTripAndItsOptionalTail) {
    PeerListQueryReq q;
    q.session = emptyTokenSession();
    q.resId = "res";
    q.fileSize = 1ull << 40;
    q.excludePeers = {9, 3};
    q.valueList = {5, 1, 5};
    q.fileName = "f.mp4";
    q.encode();
    PeerListQueryReq dq;
    ASSERT_EQ(decodeInto(dq, frame(q)), 0);
    EXPECT_EQ(dq.excludePeers, (std::set<uint64_t>{3, 9}));
    EXPECT_EQ(dq.valueList, (std::vector<uint32_t>{5, 1, 5}));
    EXPECT_EQ(dq.fileName, "f.mp4");

    Bytes noName = frame(q);
    noName.erase(noName.end() - 11, noName.end() - 1);  // the 10 bytes of "f.mp4"
    PeerListQueryReq old;
    ASSERT_EQ(decodeInto(old, noName), 0);
    EXPECT_TRUE(old.fileName.empty());
    EXPECT_EQ(old.valueList.size(), 3u);

    // A repeated set element is dropped; a missing one fails the decode.
    const Bytes head = cat(kSession, hex("0a 0000000100 0000000000000000 0000000000000000 "
                                         "0000 0000 00 00000000"));
    // head ends at queryFlags. Each u64 element is written low 32-bit word first, so 00000003
    // 00000000 is 3. Two equal elements make a one-element set, and the final zero count is the
    // empty valueList.
    PeerListQueryReq dup;
    ASSERT_EQ(decodeInto(dup, frameOf(2407, cat(head, hex("00000002 00000003 00000000 "
                                                          "00000003 00000000 00000000")))),
              0);
    EXPECT_EQ(dup.excludePeers, std::set<uint64_t>{3});
    // A count of 0xFFFF with one element behind it fails with -9 and keeps the element it read.
    PeerListQueryReq lying;
    EXPECT_EQ(decodeInto(lying, frameOf(2407, cat(head, hex("0000FFFF 00000003 00000000")))), -9);
    EXPECT_EQ(lying.excludePeers, std::set<uint64_t>{3});
}

// ranges inserted out of order come back ascending, and 65535 checks that the u16 keeps its full
// range.
TEST(TrackerMsgs, PeerListAnswerRoundTripAndItsOptionalTail) {
    PeerListQueryRsp m;
    m.msg = "ok";
    m.peers.resize(2);
    m.peers[0].peerId = 7;
    m.peers[0].natIp = ipv4(1, 2, 3, 4);
    m.peers[0].ranges = {{2048, 4095}, {0, 1023}};
    m.peers[1].lanUploadUsableSubstreamNum = 65535;
    m.queryInterval = 30;
    m.encode();
    PeerListQueryRsp d;
    ASSERT_EQ(decodeInto(d, frame(m)), 0);
    ASSERT_EQ(d.peers.size(), 2u);
    EXPECT_EQ(d.peers[0].ranges, (std::map<uint64_t, uint64_t>{{0, 1023}, {2048, 4095}}));
    EXPECT_EQ(d.peers[0].natIp, ipv4(1, 2, 3, 4));
    EXPECT_EQ(d.peers[1].lanUploadUsableSubstreamNum, 65535);
    EXPECT_EQ(d.queryInterval, 30u);

    Bytes noTail = frame(m);
    // Removes the 4 bytes of queryInterval before the trailing byte; the answer still decodes and
    // queryInterval stays 0.
    noTail.erase(noTail.end() - 5, noTail.end() - 1);
    PeerListQueryRsp old;
    ASSERT_EQ(decodeInto(old, noTail), 0);
    EXPECT_EQ(old.queryInterval, 0u);
    EXPECT_EQ(old.peers.size(), 2u);

    // Cutting 9 bytes takes queryInterval, the last peer's 4-byte ranges count and one byte of its
    // lan count, so that peer is short.
    Bytes cut = frame(m);
    cut.erase(cut.end() - 10, cut.end() - 1);  // into the last peer
    PeerListQueryRsp shortOne;
    EXPECT_EQ(decodeInto(shortOne, cut), -9);
    EXPECT_EQ(shortOne.peers.size(), 1u);  // the short element is not kept
}

}  // namespace
}  // namespace zel_ru2d
