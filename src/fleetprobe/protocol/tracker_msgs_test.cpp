/*
 * Checks the hand-written tracker codecs and a few flat tracker messages against bodies built with
 * Body. It covers ConfigControlReq's word count, key order and decode codes, and the required and
 * optional list counts in PeerListQueryReq, TrackerLoginReq and PeerHeartBeatReq. It also shows
 * how PeerListQueryRsp appends each PeerInfo element whatever its own decode returned, and how
 * lenient flat messages keep fields absent from the body.
 */
#include "fleetprobe/protocol/tracker_msgs.h"

#include <gtest/gtest.h>

#include "fleetprobe/protocol/frame_test_util.h"

namespace zel_ru2d {
namespace {

using namespace fptest;

Bytes configBody(uint32_t words, std::vector<uint32_t> values) {
    Body b;
    // Fixed values for m_sdkVersion, m_appId, m_peerId and m_flag1, then the word count, then the
    // raw words given in values.
    b.u32(502020).u32(91407).u64(1).u8(0).u32(words);
    for (uint32_t v : values)
        b.u32(v);
    return b.b;
}

TEST(ConfigControlReq, EncodesEntriesAscendingWithAWordCount) {
    ConfigControlReq m;
    m.m_configs = {{5, 7}, {3, 9}};
    ASSERT_EQ(m.encode(), 0);
    EXPECT_EQ(frameOf(m),
              frame(2108, Body().u32(0).u32(0).u64(0).u8(0).u32(4).u32(3).u32(9).u32(5).u32(7).b));
}

TEST(ConfigControlReq, DecodeTable) {
    struct Case {
        const char* name;
        Bytes body;
        int result;
        std::map<uint32_t, uint32_t> configs;
    } cases[] = {
        {"word count 3 reads two pairs", configBody(3, {3, 9, 5, 7}), 0, {{3, 9}, {5, 7}}},
        {"word count 4, one pair", configBody(4, {3, 9}), -4, {{3, 9}}},
        {"repeated key keeps its first value", configBody(4, {3, 9, 3, 1}), 0, {{3, 9}}},
        {"word count 0", configBody(0, {3, 9}), 0, {}},
        {"huge word count", configBody(0xFFFFFFFFu, {3, 9}), -4, {{3, 9}}},
    };
    for (const Case& c : cases) {
        ConfigControlReq m;
        // A fresh message in each case, so the expected map contains only what that body decoded.
        EXPECT_EQ(decodeInto(m, frame(2108, c.body)), c.result) << c.name;
        EXPECT_EQ(m.m_configs, c.configs) << c.name;
    }
}

// PeerListQueryReq up to m_short2, with an empty session.
Body listQueryHead() {
    Body b;
    // emptySession stands in for the session block.
    b.emptySession().u8(1).u8(2).u8(3).str("a").str("b").u32(4).u8(5).u16(6).u16(7);
    return b;
}

TEST(PeerListQueryReq, DecodeTable) {
    struct Case {
        const char* name;
        Bytes body;
        int result;
        std::set<uint64_t> ids;
    } cases[] = {
        {"ends before the byte list count", listQueryHead().b, -3, {}},
        {"byte missing", listQueryHead().u32(2).u8(1).b, -4, {}},
        {"ends before the id set count", listQueryHead().u32(1).u8(1).u8(0).u8(0).b, 0, {}},
        {"repeated id",
         listQueryHead().u32(0).u8(0).u8(0).u32(3).u64(7).u64(7).u64(1).b,
         0,
         {1, 7}},
        {"id cut", listQueryHead().u32(0).u8(0).u8(0).u32(2).u64(7).u32(1).b, -4, {7}},
    };
    for (const Case& c : cases) {
        PeerListQueryReq m;
        EXPECT_EQ(decodeInto(m, frame(2105, c.body)), c.result) << c.name;
        EXPECT_EQ(m.m_idSet, c.ids) << c.name;
        // m_short2 is read before either list, so it is 7 in every case, including the failing
        // ones.
        EXPECT_EQ(m.m_short2, 7) << c.name;
    }
}

// TrackerLoginReq up to m_province.
Body trackerLoginHead() {
    Body b;
    b.emptySession().u8(8).u8(1).u8(1).u8(0).u16(2).u16(31);
    return b;
}

TEST(TrackerLoginReq, DecodeTable) {
    struct Case {
        const char* name;
        Bytes body;
        int result;
    } cases[] = {
        {"ends after m_province", trackerLoginHead().b, -4},
        {"one text announced, none there", trackerLoginHead().u32(1).b, -5},
        {"text overruns", trackerLoginHead().u32(1).u32(50).u8('a').b, -5},
        {"byte list count missing", trackerLoginHead().u32(1).str("t").b, -4},
        {"byte missing", trackerLoginHead().u32(0).u32(1).b, -5},
        {"value list count missing", trackerLoginHead().u32(0).u32(0).str("u").u8(1).b, 0},
        {"value missing", trackerLoginHead().u32(0).u32(0).str("u").u8(1).u32(1).b, -5},
        {"whole",
         trackerLoginHead().u32(1).str("t").u32(1).u8(9).str("u").u8(1).u32(1).u32(5).str("x").b,
         0},
    };
    for (const Case& c : cases) {
        TrackerLoginReq m;
        EXPECT_EQ(decodeInto(m, frame(2101, c.body)), c.result) << c.name;
        // m_province comes before the first list count, so it is always read, whatever the list
        // code.
        EXPECT_EQ(m.m_province, 31) << c.name;
    }
}

TEST(PeerHeartBeatReq, EmptyOneIs89BytesAndListsHaveTheirCodes) {
    PeerHeartBeatReq m;
    ASSERT_EQ(m.encode(), 0);
    // The 89 bytes trace as: the lists start at offset 73, then two zero counts (8 bytes), five
    // trailing fields (7 bytes) and one closing byte.
    EXPECT_EQ(m.frameLength(), 89);

    PeerHeartBeatReq back;
    ASSERT_EQ(decodeInto(back, frameOf(m)), 0);
    // Cut at the text list count: -4; a text list element missing: -5.
    Bytes f = frameOf(m);
    // Offset of the text list count: 15 for the header, 25 for the empty session, then each scalar
    // field up to m_short1, summing to 73.
    const size_t listsAt = 15 + 25 + 3 + 4 + 1 + 4 + 2 + 4 + 2 + 1 + 4 + 2 + 2 + 2 + 2;
    Bytes body(f.begin() + 15, f.begin() + static_cast<long>(listsAt));
    PeerHeartBeatReq cut;
    EXPECT_EQ(decodeInto(cut, frame(2103, body)), -4);
    EXPECT_EQ(decodeInto(cut, frame(2103, Body().raw(body).u32(1).b)), -5);

    PeerHeartBeatReq tooMany;
    tooMany.m_textList.assign(500, "x");
    // The 500 texts overflow the 2048-byte capacity partway through the element loop, so the code
    // is -2 and not -1.
    EXPECT_EQ(tooMany.encode(), -2);
}

TEST(PeerListQueryRsp, ElementsAreAppendedWhateverTheirOwnDecodeGave) {
    PeerInfo full;
    full.m_peerId = 42;
    full.m_flag1 = 1;
    ASSERT_EQ(full.EncodeContent(), 0);
    ASSERT_EQ(full.bodyLength(), 43);
    const Bytes fullBody(full.body(), full.body() + 43);
    Body b;
    // m_retCode, two empty strings and m_value1, then a count of 4 elements.
    b.u32(0).str("").str("").u32(0).u32(4);
    b.u32(0);                   // length 0: appended as built
    b.block(Bytes(241, 0xAA));  // too long to frame: not decoded, appended as built
    b.block(fullBody);
    b.block(Bytes(300, 0xAA));  // above the capacity
    PeerListQueryRsp m;
    ASSERT_EQ(decodeInto(m, frame(2106, b.b)), 0);
    ASSERT_EQ(m.m_peers.size(), 4u);
    EXPECT_EQ(m.m_peers[0].m_peerId, 0u);
    // 255 is what a fresh PeerInfo holds when its decode reads nothing.
    EXPECT_EQ(m.m_peers[0].m_flag1, 255);
    EXPECT_EQ(m.m_peers[1].m_flag1, 255);
    EXPECT_EQ(m.m_peers[2].m_peerId, 42u);
    EXPECT_EQ(m.m_peers[2].m_flag1, 1);
    EXPECT_EQ(m.m_peers[3].m_sdkVersion, 0u);

    PeerInfo big;
    // On its own, DecodeContent rejects 241 bytes with -2 and 257 bytes with -1; both results are
    // ignored when the element is appended.
    EXPECT_EQ(big.DecodeContent(Bytes(241, 0).data(), 241), -2);
    EXPECT_EQ(big.DecodeContent(Bytes(257, 0).data(), 257), -1);
    PeerInfo tiny(16);
    // A PeerInfo built with capacity 16 cannot hold its content, so EncodeContent gives -1.
    EXPECT_EQ(tiny.EncodeContent(), -1);
}

TEST(TrackerFamily, LenientClassesKeepWhatIsMissing) {
    PeerHeartBeatRsp hb;
    hb.m_timestamp = 5;
    ASSERT_EQ(decodeInto(hb, frame(2104, Body().u32(1).u32(40).u32(77).b)), 0);  // msg overruns
    EXPECT_EQ(hb.m_retCode, 1u);
    EXPECT_EQ(hb.m_msg, "");
    EXPECT_EQ(hb.m_timestamp, 77u);  // read right behind the overrunning length word

    PeerReportReq rep;
    rep.m_value3 = 9;
    // The body ends after m_short1, so m_value3 keeps its earlier 9.
    ASSERT_EQ(decodeInto(rep, frame(2112, Body().emptySession().u16(1).b)), 0);
    EXPECT_EQ(rep.m_short1, 1);
    EXPECT_EQ(rep.m_value3, 9u);

    PeerExitReq exitReq;
    exitReq.m_session.m_appId = 3;
    // The u32 600 cannot be read as a session block, and the decode still returns 0 with m_appId
    // unchanged.
    EXPECT_EQ(decodeInto(exitReq, frame(2107, Body().u32(600).b)), 0);
    EXPECT_EQ(exitReq.m_session.m_appId, 3u);

    StopStreamReq stop;
    // StopStreamReq is command 2111, so a 2113 frame is rejected with -3.
    EXPECT_EQ(decodeInto(stop, frame(2113, Body().str("x").b)), -3);
}

}  // namespace
}  // namespace zel_ru2d
