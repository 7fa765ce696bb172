/*
 * Checks the wire forms and result codes of the login family's messages and of their nested
 * server-entry and session records. Encoded frames are compared with frames built by the fptest
 * helpers, and hand-built bodies are decoded. The tables pin down how a list decode treats a cut
 * or lying entry and how a request's decode passes on its session block's code. They also fix
 * which negative code each encoder returns for each kind of overflow.
 */
#include "fleetprobe/protocol/login_msgs.h"

#include <gtest/gtest.h>

#include "fleetprobe/protocol/frame_test_util.h"

namespace zel_ru2d {
namespace {

using namespace fptest;

// Builds one server entry's content: the address, a port count, then the ports. A negative count
// writes ports.size(). Any other count is written as given, so a body can announce more ports than
// it holds, as the 'three ports holds two' case does.
Bytes serverBody(uint32_t ip, std::vector<uint16_t> ports, int count = -1) {
    Body b;
    b.u32(ip).u32(count < 0 ? static_cast<uint32_t>(ports.size()) : uint32_t(count));
    for (uint16_t p : ports)
        b.u16(p);
    return b.b;
}

TEST(LoginFamily, SessionBlockAndServerEntryWireForms) {
    TrackerQueryReq q;
    q.seq = 5;
    q.m_devType = 8;
    q.m_workMode = 4;
    ASSERT_EQ(q.encode(), 0);
    // The empty session block comes first, then device type and work mode as single bytes. The
    // last argument to frame is the sequence 5, which the encoded frame must carry.
    EXPECT_EQ(frameOf(q), frame(1103, Body().emptySession().u8(8).u8(4).b, 5));

    TrackerQueryRsp r;
    TrackerSvrInfo e;
    e.m_ip = 167772161u;
    e.m_ports = {80, 443};
    r.m_trackers = {e};
    ASSERT_EQ(r.encode(), 0);
    // The entry travels as a block: length 12, address 0x0A000001 (167772161), port count 2, then
    // 80 (0x0050) and 443 (0x01BB), all big-endian.
    const Bytes entry = {0, 0, 0, 0x0C, 0x0A, 0, 0, 1, 0, 0, 0, 2, 0, 0x50, 1, 0xBB};
    EXPECT_EQ(frameOf(r), frame(1104, Body().u32(0).str("").u32(1).raw(entry).b));

    PeerLoginReq l;
    l.m_peerId = (1ull << 32) + 2;
    ASSERT_EQ(l.encode(), 0);
    const Bytes f = frameOf(l);
    // The peer id 2^32 + 2 appears as its low 32-bit word, 2, before its high word, 1.
    EXPECT_EQ(Bytes(f.begin() + 23, f.begin() + 31), (Bytes{0, 0, 0, 2, 0, 0, 0, 1}));
}

TEST(LoginFamily, ServerListDecodeTable) {
    struct Case {
        const char* name;
        Bytes body;
        int result;
        size_t entries;
        std::vector<uint16_t> lastPorts;
    } cases[] = {
        {"cut after the first of two entries",
         Body().u32(0).str("").u32(2).block(serverBody(1, {80})).b,
         -4,
         1,
         {80}},
        {"second entry's bytes cut",
         Body().u32(0).str("").u32(2).block(serverBody(1, {80})).u32(12).u32(1).b,
         -4,
         1,
         {80}},
        {"entry of length 0 appended as built", Body().u32(0).str("").u32(1).u32(0).b, 0, 1, {}},
        {"entry claiming three ports holds two",
         Body().u32(0).str("").u32(1).block(serverBody(1, {7, 8}, 3)).b,
         0,
         1,
         {7, 8}},
        {"no count", Body().u32(0).str("").b, 0, 0, {}},
        {"huge count, one entry",
         Body().u32(0).str("").u32(0xFFFFFFFFu).block(serverBody(1, {})).b,
         -4,
         1,
         {}},
    };
    // The decode result and the kept entries are checked separately. A cut list returns -4 yet
    // keeps the entries read before the cut. An entry whose own ports run short is kept with the
    // ports it holds, while the list result stays 0.
    for (const Case& c : cases) {
        StunQueryRsp m;
        EXPECT_EQ(decodeInto(m, frame(1106, c.body)), c.result) << c.name;
        ASSERT_EQ(m.m_stuns.size(), c.entries) << c.name;
        if (c.entries) {
            EXPECT_EQ(m.m_stuns.back().m_ports, c.lastPorts) << c.name;
        }
    }
}

TEST(LoginFamily, QueryRequestReturnsTheSessionBlocksResult) {
    const Bytes tail = Body().u8(8).u8(4).b;
    struct Case {
        const char* name;
        Bytes body;
        int result;
    } cases[] = {
        {"no session block", Bytes{}, -2},
        {"length 0", Body().u32(0).raw(tail).b, -2},
        {"block longer than 512, fitting", Body().block(Bytes(513, 0)).raw(tail).b, -1},
        {"block longer than 512, cut", Body().u32(600).raw(tail).b, -1},
        {"block of 497 bytes", Body().block(Bytes(497, 0)).raw(tail).b, -2},
        {"block of 496 bytes", Body().block(Bytes(496, 0)).raw(tail).b, 0},
        {"empty session", Body().emptySession().raw(tail).b, 0},
    };
    // A block over 512 bytes gives -1 whether or not its bytes follow, so the length is judged
    // before the data. 497 content bytes give -2 and 496 give 0, so a 512-byte session holds at
    // most 496 content bytes.
    for (const Case& c : cases) {
        StunQueryReq m;
        EXPECT_EQ(decodeInto(m, frame(1105, c.body)), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(m.m_devType, 8) << c.name;
            EXPECT_EQ(m.m_workMode, 4) << c.name;
        }
    }
}

TEST(LoginFamily, LoginAnswerEndingAfterTheTokenKeepsTheRest) {
    PeerLoginRsp m;
    m.m_isp = 3;
    m.m_province = 4;
    // The body ends after the token, yet the decode returns 0, and m_isp and m_province keep their
    // preset values.
    ASSERT_EQ(decodeInto(m, frame(1102, Body().u32(1).str("no").str("tok").b)), 0);
    EXPECT_EQ(m.m_accessToken, "tok");
    EXPECT_TRUE(m.m_trackers.empty());
    EXPECT_TRUE(m.m_stuns.empty());
    EXPECT_EQ(m.m_isp, 3);
    EXPECT_EQ(m.m_province, 4);
}

TEST(LoginFamily, EncodeCodes) {
    PeerLoginRsp entryFails;  // a server entry whose record cannot hold it
    entryFails.m_trackers.resize(1);
    // 300 ports need 8 + 600 content bytes, past what a 512-byte entry can hold, and the message
    // reports -2.
    entryFails.m_trackers[0].m_ports.assign(300, 1);
    EXPECT_EQ(entryFails.encode(), -2);

    PeerLoginRsp noRoom;  // entries that encode but no longer fit the message
    // Each entry's content is 8 + 480 bytes and fits its record, but forty such blocks far exceed
    // the 8192-byte message, giving -3.
    noRoom.m_stuns.resize(40);
    for (auto& s : noRoom.m_stuns)
        s.m_ports.assign(240, 1);
    EXPECT_EQ(noRoom.encode(), -3);

    PeerLoginRsp tail;  // room for both lists, none for m_isp
    // The sizes add up to exactly 8192: 15 header, 4 for the leading u32, 5 plus the text, 5 for
    // the empty token, 4 and 4 for the two empty list counts, and 1 end mark. So both lists fit
    // and m_isp does not.
    tail.m_msg.assign(8192 - 15 - 4 - 5 - 5 - 4 - 4 - 1, 'x');
    EXPECT_EQ(tail.encode(), -4);

    StunQueryReq session;
    session.m_session.m_accessToken.assign(600, 't');
    EXPECT_EQ(session.encode(), -1);
}

TEST(ServerEntry, DecodeContentCodes) {
    struct Case {
        const char* name;
        Bytes body;
        int n;
        int result;
    } cases[] = {
        {"address only", Body().u32(1).b, 4, -3},
        {"count missing", Body().u32(1).u16(0).b, 6, -3},
        {"port missing", serverBody(1, {5}, 2), 0, -4},
        {"longer than the capacity", Bytes(513, 0), 0, -1},
        {"too long to frame", Bytes(497, 0), 0, -2},
    };
    for (const Case& c : cases) {
        TrackerSvrInfo e;
        const int n = c.n ? c.n : static_cast<int>(c.body.size());
        // n lets the address-only and count-missing cases hand over fewer bytes than the body
        // holds; 0 means the whole body.
        EXPECT_EQ(e.DecodeContent(c.body.data(), n), c.result) << c.name;
    }
    TrackerSvrInfo e;
    // A null pointer with a nonzero length gives -2.
    EXPECT_EQ(e.DecodeContent(nullptr, 4), -2);
}

}  // namespace
}  // namespace zel_ru2d
