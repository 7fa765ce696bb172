/*
 * Checks how the STUN and peer message families encode and decode through the frame helpers: the
 * ping request's wire sequence, strict versus lenient handling of an overrunning string, short and
 * over-long STUN bodies, and encoders that run out of room. It also covers the peer data block
 * with embedded zero bytes, how PeerPacketData splits its flags, the ascending key order of
 * PeerDataAckMsg, and lenient peer decoders that leave absent fields at their earlier values. Each
 * test builds bodies with Body, wraps them with frame, and reads back with decodeInto or frameOf.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fleetprobe/protocol/frame_test_util.h"
#include "fleetprobe/protocol/peer_msgs.h"
#include "fleetprobe/protocol/stun_msgs.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using namespace fptest;

TEST(StunFamily, PingRequestSendsSequenceZero) {
    StunPingReq m;
    m.seq = 9;
    m.m_peerId = 1;
    ASSERT_EQ(m.encode(), 0);
    const Bytes f = frameOf(m);
    // 28 is the 15-byte header, the 12-byte body (u64 then u32) and the one byte that follows
    // every body, as the empty 16-byte frame below also shows.
    ASSERT_EQ(f.size(), 28u);
    // Header bytes 9 to 12 hold the sequence, and they are zero even though seq is 9.
    EXPECT_EQ(Bytes(f.begin() + 9, f.begin() + 13), (Bytes{0, 0, 0, 0}));
    StunPingReq back;
    // The third frame argument puts 44 in the header's sequence field.
    ASSERT_EQ(decodeInto(back, frame(3101, Body().u64(1).u32(2).b, 44)), 0);
    EXPECT_EQ(back.seq, 44u);  // a received sequence is still stored
}

// The same overrunning string: strict in the STUN family, lenient in the peer family.
TEST(Families, OverrunningStringIsStrictInStunAndLenientInPeer) {
    StunPingRsp stun;
    // The second u32 is a string length of 100, but only 20 body bytes follow it, so the strict
    // STUN decode fails with -3.
    EXPECT_EQ(decodeInto(stun, frame(3102, Body().u32(0).u32(100).u64(1).u32(2).u16(3).u32(4).b)),
              -3);

    PeerSubcribeReq peer;
    peer.m_text1 = "kept";
    // The length word of 100 overruns the body, yet the peer decode returns 0 and goes on reading
    // from the bytes right after that word.
    ASSERT_EQ(decodeInto(peer, frame(27007, Body().u8(1).u64(2).u32(100).u8(3).u32(4).b)), 0);
    EXPECT_EQ(peer.m_text1, "kept");
    EXPECT_EQ(peer.m_flag2, 3);  // read right behind the length word
    EXPECT_EQ(peer.m_value1, 4u);
}

TEST(StunFamily, AnyMissingFieldIsMinus3) {
    const Bytes whole = Body().u64(1).u32(2).u16(3).u32(4).u16(5).u8(6).b;
    PtlCmdSomeOneCallYou m;
    // whole holds 8+4+2+4+2+1 = 21 bytes; dropping the last byte leaves the final u8 missing.
    EXPECT_EQ(decodeInto(m, frame(3105, Bytes(whole.begin(), whole.end() - 1))), -3);
    EXPECT_EQ(decodeInto(m, frame(3105, Body().raw(whole).u32(99).b)), 0);  // tail ignored
    EXPECT_EQ(m.m_flag1, 6);
    // A 3108 frame decoded into a 3105 message is rejected with the same -3.
    EXPECT_EQ(decodeInto(m, frame(3108, whole)), -3);  // another command
}

// An encoder of either family that runs out of room leaves an empty, unsendable body.
TEST(Families, EncoderOutOfRoomResetsTheBuffer) {
    StunPingRsp stun;
    stun.m_msg.assign(600, 'x');
    PeerSubcribeRsp peer;
    peer.m_text1.assign(600, 'x');
    PeerDataAckMsg ack;
    // 200 default map entries overflow the ack message's capacity in the same way that the
    // 600-byte strings overflow the other two.
    for (uint32_t k = 0; k < 200; ++k)
        ack.m_pieceInfo[k] = {};
    BaseMsg* msgs[] = {&stun, &peer, &ack};
    for (BaseMsg* m : msgs) {
        EXPECT_EQ(m->encode(), -1) << m->command();
        EXPECT_EQ(m->frameLength(), 16) << m->command();  // end at 15
        EXPECT_EQ(m->frame()[5], 1);
        EXPECT_EQ(m->frame()[6], 1);
        EXPECT_TRUE(m->truncated());
    }
}

TEST(PeerPacketData, DataTravelsExactlyWithItsNuls) {
    PeerPacketData m;
    m.m_data.resize(1024);
    for (size_t i = 0; i < m.m_data.size(); ++i)
        m.m_data[i] = static_cast<unsigned char>(i % 3 == 0 ? 0 : i);
    m.m_flags = 3;
    ASSERT_EQ(m.encode(), 0);
    const Bytes f = frameOf(m);
    // Sum of header and preceding field sizes: 15 + 29 = 48, where the block's length word starts;
    // 1024 shows there big-endian as 0, 0, 4, 0.
    const size_t blockAt = 15 + 8 + 5 + 4 + 8 + 1 + 2 + 1 + 4;
    EXPECT_EQ(Bytes(f.begin() + blockAt, f.begin() + blockAt + 4), (Bytes{0, 0, 4, 0}));
    PeerPacketData back;
    ASSERT_EQ(decodeInto(back, f), 0);
    EXPECT_EQ(back.m_data, m.m_data);
    // m_flags 3 sets both bits; the table below shows flags 2 gives only m_bit1, and flags 1 gives
    // only m_bit0.
    EXPECT_TRUE(back.m_bit0);
    EXPECT_TRUE(back.m_bit1);
}

TEST(PeerPacketData, DecodeTable) {
    const Bytes head = Body().u64(1).str("f").u32(2).u64(3).u8(4).u16(5).b;
    struct Case {
        const char* name;
        Bytes body;
        Bytes data;
        bool bit0, bit1;
        uint32_t value3;
    } cases[] = {
        {"flags 2", Body().raw(head).u8(2).u32(6).block({0, 7}).u32(8).b, {0, 7}, false, true, 8},
        {"block overruns", Body().raw(head).u8(1).u32(6).u32(50).u32(8).b, {}, true, false, 8},
        {"no m_value2", Body().raw(head).u8(3).b, {}, true, true, 0},
    };
    for (const Case& c : cases) {
        PeerPacketData m;
        // Starting from {9, 9} shows whether decode replaces m_data or leaves it.
        m.m_data = {9, 9};
        ASSERT_EQ(decodeInto(m, frame(27005, c.body)), 0) << c.name;
        EXPECT_EQ(m.m_data, c.data) << c.name;
        EXPECT_EQ(m.m_bit0, c.bit0) << c.name;
        EXPECT_EQ(m.m_bit1, c.bit1) << c.name;
        EXPECT_EQ(m.m_value3, c.value3) << c.name;
    }
}

// The PeerDataAckMsg fields before the map count, for peer 1 and filename "f".
Bytes ackHead() {
    return Body().u64(1).str("f").u8(0).u8(0).u32(0).u16(0).b;
}

TEST(PeerDataAckMsg, EncodesKeysAscendingAndReadsAShortBodyIntoKeyZero) {
    PeerDataAckMsg m;
    m.m_peerId = 1;
    m.m_filename = "f";
    m.m_pieceInfo[4] = {1, 2, 3};
    m.m_pieceInfo[1] = {4, 5, 6};
    ASSERT_EQ(m.encode(), 0);
    EXPECT_EQ(frameOf(m), frame(27006, Body()
                                           .raw(ackHead())
                                           .u32(2)
                                           .u32(1)
                                           .u16(4)
                                           .u16(5)
                                           .u64(6)
                                           .u32(4)
                                           .u16(1)
                                           .u16(2)
                                           .u64(3)
                                           .b));

    PeerDataAckMsg cut;
    // The count says 2, but only key 9 is present, with no fields; that gives a default entry 9
    // plus a default entry at key 0, so the size is 2.
    ASSERT_EQ(decodeInto(cut, frame(27006, Body().raw(ackHead()).u32(2).u32(9).b)), 0);
    ASSERT_EQ(cut.m_pieceInfo.size(), 2u);
    EXPECT_EQ(cut.m_pieceInfo[9], PieceAckmsg{});
    EXPECT_EQ(cut.m_pieceInfo[0], PieceAckmsg{});
}

TEST(PeerDataAckMsg, HugeCountInAShortBodyReturnsAtOnce) {
    // The count 0xFFFFFFFF meets a body holding one key and one u16, so decoding must stop when
    // the bytes run out, not when the count is reached.
    const Bytes f = frame(27006, Body().raw(ackHead()).u32(0xFFFFFFFFu).u32(9).u16(1).b);
    const auto start = std::chrono::steady_clock::now();
    PeerDataAckMsg m;
    ASSERT_EQ(decodeInto(m, f), 0);
    // Generous: the unbounded loop takes minutes, the bounded one microseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(support::scaledMs(5000)));
    ASSERT_EQ(m.m_pieceInfo.size(), 2u);
    // The one u16 present lands in key 9's first short; the second, empty read produces the
    // default entry at key 0.
    EXPECT_EQ(m.m_pieceInfo[9].m_short1, 1);
}

TEST(PeerLeaveNetwork, BodyWithoutAReasonKeepsIt) {
    PeerLeaveNetwork m;
    m.m_reason = 7;
    // The body holds only the u64 peer id, so m_reason is absent.
    ASSERT_EQ(decodeInto(m, frame(27010, Body().u64(5).b)), 0);
    EXPECT_EQ(m.m_peerId, 5u);
    EXPECT_EQ(m.m_reason, 7);
}

}  // namespace
}  // namespace zel_ru2d
