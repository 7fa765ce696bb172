/*
 * Tests the frame cursor and the message base through their bytes. It covers the wire form of each
 * field type, the one-byte reserve for the end mark, how failed reads leave cursor and value, the
 * string and list read rules, and the receive checks in their order of precedence. ProbeMsg, a
 * BaseMsg with a nested record and lists of several shapes, drives round trips, truncation of
 * oversized lists and malformed lists. The last tests cover copies, assignment and handing a
 * message to another thread.
 */
#include "protocol/easy_package.h"

#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "protocol/base_msg.h"
#include "protocol/svr_info.h"

namespace zel_ru2d {
namespace {

using Bytes = std::vector<unsigned char>;

// The body written so far: from the first body offset up to the cursor, not up to the end mark.
Bytes body(const EasyPackage& p) {
    return Bytes(p.buf() + EasyPackage::kHeaderLen, p.buf() + p.pos());
}

uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Utils::ipFromOctets(a, b, c, d);
}

// A frame with the given command and body, marks and length set.
Bytes frameOf(uint16_t cmd, const Bytes& bodyBytes, uint32_t seq = 0) {
    // Fifteen zero bytes, then the start mark, header bytes 1 and 1, and the big-endian command
    // and sequence. The length is written last, after the body and end mark are in, so it equals
    // the full frame size.
    Bytes f(15, 0);
    f[0] = 0x02;
    f[5] = f[6] = 1;
    f[7] = cmd >> 8;
    f[8] = cmd & 0xFF;
    putU32(&f[9], seq);
    f.insert(f.end(), bodyBytes.begin(), bodyBytes.end());
    f.push_back(0x03);
    putU32(&f[1], static_cast<uint32_t>(f.size()));
    return f;
}

// The vector is declared before the package, so it exists when the package takes its data pointer.
struct Pkg {
    explicit Pkg(int cap) : buf(static_cast<size_t>(cap), 0), pkg(buf.data(), cap) {}
    Bytes buf;
    EasyPackage pkg;
};

TEST(EasyPackage, WritesEachFieldTypeInItsWireForm) {
    struct Case {
        const char* what;
        void (*write)(EasyPackage&);
        Bytes wire;
    };
    // For 2^32 + 2 the low half is 2 and the high half 1, so the bytes are 0 0 0 2 then 0 0 0 1. A
    // string's length counts its terminator, so "abc" is 4 and the empty string 1.
    const Case cases[] = {
        {"u8", [](EasyPackage& p) { p.AddUChar(0xAB); }, {0xAB}},
        {"port 1000", [](EasyPackage& p) { p.AddUShort(1000); }, {0x03, 0xE8}},
        {"u32", [](EasyPackage& p) { p.AddU(0x01020304); }, {1, 2, 3, 4}},
        {"i32 -2",
         [](EasyPackage& p) { p.AddU(static_cast<uint32_t>(-2)); },
         {0xFF, 0xFF, 0xFF, 0xFE}},
        {"u64 2^32+2, low half first",
         [](EasyPackage& p) { p.AddLLU((1ull << 32) + 2); },
         {0, 0, 0, 2, 0, 0, 0, 1}},
        {"ipv4 1.2.3.4", [](EasyPackage& p) { p.AddU(ipv4(1, 2, 3, 4)); }, {4, 3, 2, 1}},
        {"ipv4 192.168.1.2",
         [](EasyPackage& p) { p.AddU(ipv4(192, 168, 1, 2)); },
         {0x02, 0x01, 0xA8, 0xC0}},
        {"string abc", [](EasyPackage& p) { p.AddString("abc"); }, {0, 0, 0, 4, 'a', 'b', 'c', 0}},
        {"empty string", [](EasyPackage& p) { p.AddString(""); }, {0, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        // A fresh package per case, so body() holds only that case's bytes.
        Pkg p(512);
        c.write(p.pkg);
        EXPECT_EQ(body(p.pkg), c.wire) << c.what;
    }
}

TEST(EasyPackage, ReadsBackWhatItWrites) {
    Pkg w(512);
    w.pkg.AddUChar(7);
    w.pkg.AddUShort(65535);
    w.pkg.AddU(0xDEADBEEF);
    w.pkg.AddLLU(0x0102030405060708ull);
    // The length field gives the size, so the embedded zero byte does not end the text.
    w.pkg.AddString(std::string("a\0b", 3));
    w.pkg.Finish();
    Pkg r(512);
    // Load needs the marks and length that Finish wrote; reading starts at body offset 15.
    ASSERT_TRUE(r.pkg.Load(w.buf.data(), w.pkg.frameLength()));
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    std::string s;
    EXPECT_EQ(r.pkg.GetUChar(a) + r.pkg.GetUShort(b) + r.pkg.GetU(c) + r.pkg.GetLLU(d) +
                  r.pkg.GetString(s),
              5);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 65535);
    EXPECT_EQ(c, 0xDEADBEEF);
    EXPECT_EQ(d, 0x0102030405060708ull);
    EXPECT_EQ(s, std::string("a\0b", 3));  // an inner 0x00 stays part of the text
    EXPECT_FALSE(r.pkg.error());
    // After the five reads the cursor sits on the end mark, with nothing left over.
    EXPECT_EQ(r.pkg.pos(), r.pkg.end());
}

TEST(EasyPackage, WriteNeedsOneByteSpareForTheEndMark) {
    Pkg p(512);
    // After filling to pos 507, the 4-byte write needs 511 < 512 and lands at 507-510. The end
    // mark takes 511, giving a 512-byte frame.
    while (p.pkg.pos() < 507)
        p.pkg.AddUChar(0);
    EXPECT_EQ(p.pkg.AddU(1), 1);  // 507 + 4 < 512
    p.pkg.Finish();
    EXPECT_EQ(p.pkg.frameLength(), 512);
    EXPECT_EQ(p.pkg.skipped(), 0u);

    Pkg q(512);
    // At pos 508 the 4-byte write would need 512 < 512 and is skipped. The 1-byte write then moves
    // pos to 509, so the frame is 509 bytes plus the end mark.
    while (q.pkg.pos() < 508)
        q.pkg.AddUChar(0);
    EXPECT_EQ(q.pkg.AddU(1), 0);
    EXPECT_EQ(q.pkg.pos(), 508);
    EXPECT_EQ(q.pkg.AddUChar(9), 1);  // a smaller field after a skipped one still fits
    q.pkg.Finish();
    EXPECT_EQ(q.pkg.frameLength(), 510);
    EXPECT_EQ(q.pkg.skipped(), 1u);
}

TEST(EasyPackage, FailedReadsLeaveCursorAndValueAlone) {
    Pkg p(64);
    // With three body bytes the end is 18, so from pos 15 a 4- or 8-byte read fails but a 2-byte
    // read fits.
    const Bytes f = frameOf(1, {0xAA, 0xBB, 0xCC});
    ASSERT_TRUE(p.pkg.Load(f.data(), static_cast<int>(f.size())));
    uint32_t v = 77;
    uint64_t w = 78;
    EXPECT_EQ(p.pkg.GetU(v), 0);
    EXPECT_EQ(p.pkg.GetLLU(w), 0);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(w, 78u);
    EXPECT_EQ(p.pkg.pos(), 15);
    EXPECT_TRUE(p.pkg.error());
    uint16_t s = 0;
    EXPECT_EQ(p.pkg.GetUShort(s), 1);  // later reads still work; the flag stays set
    EXPECT_EQ(s, 0xAABB);
    EXPECT_TRUE(p.pkg.error());
}

TEST(EasyPackage, StringReadRules) {
    struct Case {
        const char* what;
        Bytes body;
        int result;
        std::string value;  // "old" when unchanged
        int posAfter;
    };
    // Body starts at 15 and the length field ends at 19. Length 1 ends at 20; "abc" with its
    // terminator ends at 23. Length 9 needs 19 + 9 = 28 but the end is 23. 4294967295 is compared
    // in 64 bits. With only 3 body bytes the length itself is unreadable, so pos stays 15.
    const Case cases[] = {
        {"length 1 is the empty string", {0, 0, 0, 1, 0}, 1, "", 20},
        {"length 0 fails", {0, 0, 0, 0, 'x'}, 0, "old", 19},
        {"terminator of any value", {0, 0, 0, 4, 'a', 'b', 'c', 0x7F}, 1, "abc", 23},
        {"length beyond the end mark", {0, 0, 0, 9, 'a', 'b', 'c', 0}, 0, "old", 19},
        {"length that overflows the cursor", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 0, "old", 19},
        {"no room for the length", {0, 0, 1}, 0, "old", 15},
    };
    for (const Case& c : cases) {
        Pkg p(64);
        const Bytes f = frameOf(1, c.body);
        ASSERT_TRUE(p.pkg.Load(f.data(), static_cast<int>(f.size())));
        std::string s = "old";
        EXPECT_EQ(p.pkg.GetString(s), c.result) << c.what;
        EXPECT_EQ(s, c.value) << c.what;
        EXPECT_EQ(p.pkg.error(), c.result == 0) << c.what;
        EXPECT_EQ(p.pkg.pos(), c.posAfter) << c.what;
    }
}

TEST(EasyPackage, LoadChecksMarksAndSizeAndRewritesTheLength) {
    // A 19-byte frame: 15 header bytes, 3 body bytes, end mark.
    Bytes f = frameOf(4412, {1, 2, 3});
    putU32(&f[1], 9999);  // a lying declared length is overwritten, not compared
    Pkg p(64);
    ASSERT_TRUE(p.pkg.Load(f.data(), static_cast<int>(f.size())));
    EXPECT_EQ(getU32(p.buf.data() + 1), f.size());
    EXPECT_EQ(p.pkg.end(), static_cast<int>(f.size()) - 1);
    EXPECT_EQ(p.pkg.command(), 4412);

    // Capacity 18 is one byte short of the 19-byte frame.
    Pkg small(18);
    EXPECT_FALSE(small.pkg.Load(f.data(), static_cast<int>(f.size())));
    EXPECT_FALSE(p.pkg.Load(nullptr, 20));
    // 15 bytes is below the 16-byte minimum.
    EXPECT_FALSE(p.pkg.Load(f.data(), 15));
    Bytes bad = f;
    bad.back() = 0x04;
    EXPECT_FALSE(p.pkg.Load(bad.data(), static_cast<int>(bad.size())));
}

TEST(EasyPackage, UnmarshalContainerStopsAtTheFirstBadString) {
    {
        Pkg p(64);
        // Count 3, then "x" (length 2), then a length-0 string that fails. Only "x" is appended
        // after the existing entry, and the third string is never read.
        const Bytes f = frameOf(1, {0, 0, 0, 3, 0, 0, 0, 2, 'x', 0, 0, 0, 0, 9, 'y'});
        ASSERT_TRUE(p.pkg.Load(f.data(), static_cast<int>(f.size())));
        std::list<std::string> out{"kept"};
        unmarshal_container(p.pkg, std::back_inserter(out));
        EXPECT_EQ(out, (std::list<std::string>{"kept", "x"}));
        EXPECT_TRUE(p.pkg.error());
    }
    {
        Pkg p(64);
        // The failed length-0 read leaves pos at 19, so the count reads 1 and the string "x" reads
        // fine. The error flag, already set, makes the loop return before appending it.
        const Bytes f = frameOf(1, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 'x', 0});
        ASSERT_TRUE(p.pkg.Load(f.data(), static_cast<int>(f.size())));
        std::string s;
        p.pkg.GetString(s);  // length 0 fails: the flag is set before the list
        ASSERT_TRUE(p.pkg.error());
        std::list<std::string> out;
        unmarshal_container(p.pkg, std::back_inserter(out));
        EXPECT_TRUE(out.empty());
    }
    {
        // A count of four billion on a short frame costs one failed read.
        Pkg p(64);
        // After the count the cursor is on the end mark, so the first string's length read fails
        // and the loop ends at once.
        const Bytes f = frameOf(1, {0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_TRUE(p.pkg.Load(f.data(), static_cast<int>(f.size())));
        std::list<std::string> out;
        unmarshal_container(p.pkg, std::back_inserter(out));
        EXPECT_TRUE(out.empty());
    }
}

// A nested record written in place: four fields, a string last.
struct Header {
    uint32_t version = 0;
    uint32_t appId = 0;
    uint64_t peerId = 0;
    std::string token;

    // With an empty token the record takes 4 + 4 + 8 + 5 = 21 bytes, the figure used in the list
    // arithmetic below.
    template <class F>
    void fields(F& f) {
        f.u32(version);
        f.u32(appId);
        f.u64(peerId);
        f.str(token);
    }
};

// A message class for the codec's own rules, with lists of every shape.
class ProbeMsg : public BaseMsg {
public:
    // Defaults to command 9425 and capacity 512; tests shrink the capacity to force truncation.
    explicit ProbeMsg(uint16_t cmd = 9425, int cap = 512) : BaseMsg(cmd, cap) {}
    Header session;
    std::vector<SvrInfoFields> servers;
    std::map<uint32_t, uint32_t> pairs;
    std::vector<uint16_t> shorts;
    uint8_t flags = 0;
    bool flag0 = false;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        // The count fields are u16 for servers and shorts and u32 for pairs: the 2-, 4- and 2-byte
        // counts in the list test's arithmetic.
        f.template list<uint16_t>(servers, [](auto& g, auto& s) { g.obj(s); });
        f.template list<uint32_t>(pairs, [](auto& g, auto& p) {
            g.u32(p.first);
            g.u32(p.second);
        });
        f.template list<uint16_t>(shorts, [](auto& g, auto& v) { g.u16(v); });
        f.flags0(flags, flag0);
    }
    int encode() override { return encodeFields(*this); }
    int decode(const unsigned char* d, int len) override { return decodeFields(*this, d, len); }
};

TEST(BaseMsg, EmptyBodyIsASixteenByteFrame) {
    class Empty : public BaseMsg {
    public:
        Empty() : BaseMsg(9425, 512) {}
        int encode() override {
            beginEncode(seq);
            return finishEncode();
        }
        int decode(const unsigned char* d, int len) override { return init(d, len, 9425); }
    } m;
    EXPECT_EQ(m.encode(), 0);
    // Length 0x10 is the 16 bytes of header plus end mark. 0x24 0xD1 is command 9425 big-endian,
    // and bytes 5 and 6 are the default 1s.
    const Bytes want = {0x02, 0, 0, 0, 0x10, 1, 1, 0x24, 0xD1, 0, 0, 0, 0, 0, 0, 0x03};
    EXPECT_EQ(Bytes(m.frame(), m.frame() + m.frameLength()), want);
    Empty back;
    EXPECT_EQ(back.decode(want.data(), 16), 0);
}

TEST(BaseMsg, ReceiveCheckResultsInOrder) {
    ProbeMsg sample;
    sample.encode();
    const Bytes good(sample.frame(), sample.frame() + sample.frameLength());
    // 513 bytes, one over the capacity, with valid marks.
    Bytes huge(513, 0);
    huge[0] = 0x02;
    huge.back() = 0x03;
    // The same frame cut to 512 bytes, with its last byte made the end mark.
    Bytes atCap = huge;
    atCap.pop_back();
    atCap.back() = 0x03;
    Bytes noStart = good;
    noStart[0] = 0;
    Bytes noEnd = good;
    noEnd.back() = 0;
    // Sequence 5 here would show up in seq if it were read.
    const Bytes otherCmd = frameOf(9426, {}, 5);
    const Bytes emptyBody = frameOf(9425, {});
    struct Case {
        const char* what;
        const unsigned char* data;
        int len;
        int result;
    };
    // Null data with length 513 still gives -1, because the length check runs before the null
    // check.
    const Case cases[] = {
        {"longer than the capacity", huge.data(), 513, -1},
        {"longer than the capacity, null data", nullptr, 513, -1},
        {"null data", nullptr, 20, -2},
        {"15 bytes", good.data(), 15, -2},
        {"no start mark", noStart.data(), static_cast<int>(noStart.size()), -2},
        {"no end mark", noEnd.data(), static_cast<int>(noEnd.size()), -2},
        {"another command", otherCmd.data(), static_cast<int>(otherCmd.size()), -3},
        {"short body", emptyBody.data(), 16, -9},
    };
    for (const Case& c : cases) {
        ProbeMsg m;
        m.seq = 42;
        EXPECT_EQ(m.decode(c.data, c.len), c.result) << c.what;
        if (c.result == -3) {
            // init returns before reading bytes 9-12 on a command mismatch, so seq stays 42 rather
            // than 5.
            EXPECT_EQ(m.seq, 42u) << "seq read on a wrong command";
        }
    }
    // Exactly the capacity passes the frame checks (its zero body then reads as fields).
    atCap[7] = 0x24;
    atCap[8] = 0xD1;
    ProbeMsg m;
    EXPECT_NE(m.decode(atCap.data(), 512), -1);
}

TEST(BaseMsg, DecodesWhatItEncodesAndKeepsTheReceivedSeq) {
    ProbeMsg m;
    m.seq = 0x01020304;
    // peerId 2^40 + 3 needs the high half of the 64-bit field.
    m.session = {5050011, 5114, (1ull << 40) + 3, "tok"};
    SvrInfoFields s;
    s.ip = ipv4(10, 0, 0, 2);
    s.ports = {80, 3478};
    m.servers = {s, s};
    m.pairs = {{126, 40}, {104, 10}};
    m.shorts = {1, 2, 3};
    m.flag0 = true;
    ASSERT_EQ(m.encode(), 0);
    EXPECT_FALSE(m.truncated());
    EXPECT_EQ(getU32(m.frame() + 9), 0x01020304u);
    EXPECT_EQ(m.frame()[m.frameLength() - 2], 0x01);  // flag0 ORed into the flags byte

    ProbeMsg back;
    ASSERT_EQ(back.decode(m.frame(), m.frameLength()), 0);
    EXPECT_EQ(back.seq, 0x01020304u);
    EXPECT_EQ(back.session.token, "tok");
    EXPECT_EQ(back.session.peerId, (1ull << 40) + 3);
    ASSERT_EQ(back.servers.size(), 2u);
    EXPECT_EQ(back.servers[1].ports, (std::vector<uint16_t>{80, 3478}));
    EXPECT_EQ(back.pairs, m.pairs);
    EXPECT_EQ(back.shorts, m.shorts);
    EXPECT_TRUE(back.flag0);

    // Re-encoding the decoded message gives the same bytes.
    ASSERT_EQ(back.encode(), 0);
    // Byte-identical re-encoding shows that decode restored every field, including list counts and
    // the flags byte.
    EXPECT_EQ(Bytes(back.frame(), back.frame() + back.frameLength()),
              Bytes(m.frame(), m.frame() + m.frameLength()));
}

TEST(BaseMsg, ListCountAlwaysMatchesTheElementsWritten) {
    ProbeMsg m;
    // 400 shorts need 800 bytes, more than a 512-byte frame holds, so encoding truncates.
    for (uint16_t i = 0; i < 400; ++i)
        m.shorts.push_back(i);
    ASSERT_EQ(m.encode(), 0);
    EXPECT_TRUE(m.truncated());
    EXPECT_LE(m.frameLength(), 512);

    // The count names exactly the elements that made it, and the one-byte flags field
    // after the list still fits, so the receiver reads a consistent frame.
    ProbeMsg back;
    ASSERT_EQ(back.decode(m.frame(), m.frameLength()), 0);
    ASSERT_GT(back.shorts.size(), 200u);
    ASSERT_LT(back.shorts.size(), 400u);
    for (size_t i = 0; i < back.shorts.size(); ++i)
        ASSERT_EQ(back.shorts[i], i);
    // 15 header, 21 session, 2 server count, 4 pair count, 2 short count, then 2 bytes per short.
    // The +2 below is the flags byte and the end mark.
    const int afterList = 15 + 21 + 2 + 4 + 2 + 2 * static_cast<int>(back.shorts.size());
    EXPECT_EQ(m.frameLength(), afterList + 2);
}

TEST(BaseMsg, AnElementThatDoesNotFitIsLeftOutWhole) {
    // With capacity 64 the session ends at 36 and the server count at 38. The first 24-byte entry
    // ends at 62; a second would need 86.
    ProbeMsg m(9425, 64);
    SvrInfoFields s;
    s.ip = ipv4(1, 2, 3, 4);
    s.ports = {1, 2, 3, 4, 5, 6, 7, 8};  // 4 + 4 + 16 bytes per entry
    m.servers = {s, s};
    m.encode();
    EXPECT_TRUE(m.truncated());
    ProbeMsg back(9425, 64);
    back.decode(m.frame(), m.frameLength());
    ASSERT_EQ(back.servers.size(), 1u);
    EXPECT_EQ(back.servers[0].ports.size(), 8u);
}

TEST(BaseMsg, ListReadStopsAtTheFirstShortElement) {
    // Count 1000 promised, two whole servers and a third cut inside its ports.
    Bytes b = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // session
    const Bytes entry = {4, 3, 2, 1, 0, 0, 0, 1, 0, 80};
    // 0x03E8 is the count 1000 as a u16.
    b.push_back(0x03);
    b.push_back(0xE8);
    for (int i = 0; i < 2; ++i)
        b.insert(b.end(), entry.begin(), entry.end());
    // This entry declares two ports but the frame ends after one, so the read fails at the second
    // port.
    const Bytes cut = {4, 3, 2, 1, 0, 0, 0, 2, 0, 80};
    b.insert(b.end(), cut.begin(), cut.end());
    const Bytes f = frameOf(9425, b);
    ProbeMsg m;
    EXPECT_EQ(m.decode(f.data(), static_cast<int>(f.size())), -9);
    // The two whole entries stay; the cut one is not appended.
    EXPECT_EQ(m.servers.size(), 2u);
}

TEST(BaseMsg, RepeatedMapKeyKeepsTheFirstValue) {
    Bytes b = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // Key 104 appears twice and the map keeps 10; the trailing 0x01 flags byte sets flag0.
    const Bytes rest = {0, 0,                                       // no servers
                        0, 0, 0,   2,   0, 0, 0, 104, 0, 0, 0, 10,  // 104 -> 10
                        0, 0, 0,   104, 0, 0, 0, 99,                // 104 -> 99
                        0, 0, 0x01};                                // no shorts, flags
    b.insert(b.end(), rest.begin(), rest.end());
    const Bytes f = frameOf(9425, b);
    ProbeMsg m;
    ASSERT_EQ(m.decode(f.data(), static_cast<int>(f.size())), 0);
    EXPECT_EQ(m.pairs, (std::map<uint32_t, uint32_t>{{104, 10}}));
    EXPECT_TRUE(m.flag0);
}

TEST(BaseMsg, CopyHasItsOwnBufferAndAClearFailureFlag) {
    ProbeMsg m;
    const Bytes f = frameOf(9425, {0, 0});
    // Two zero body bytes are too few for the session, so the read runs out and sets m's failure
    // flag.
    ASSERT_EQ(m.decode(f.data(), static_cast<int>(f.size())), -9);
    // The copy gets its own 512-byte buffer with the same bytes, and its cursor's failure flag
    // starts clear.
    ProbeMsg c(m);
    EXPECT_NE(c.frame(), m.frame());
    EXPECT_EQ(Bytes(c.frame(), c.frame() + c.frameLength()),
              Bytes(m.frame(), m.frame() + m.frameLength()));
    // The copy can decode a good frame: its flag started clear.
    ProbeMsg good;
    good.encode();
    EXPECT_EQ(c.decode(good.frame(), good.frameLength()), 0);
    ProbeMsg assigned(9425, 64);
    // Assignment replaces the 64-byte buffer with a copy of m's 512-byte one, so the capacity
    // follows the source.
    assigned = m;
    EXPECT_EQ(assigned.capacity(), 512);
    EXPECT_EQ(assigned.decode(good.frame(), good.frameLength()), 0);
}

// A message travels between threads as the protocol thread hands work to a worker:
// the sender hands it over, and a copy belongs to no thread yet. In debug builds a
// message still bound to the thread that first used it would stop the program here.
TEST(BaseMsg, AHandedOverMessageAndACopyServeAnotherThread) {
    ProbeMsg m;
    m.seq = 7;
    m.shorts = {1, 2};
    ASSERT_EQ(m.encode(), 0);
    const Bytes sent(m.frame(), m.frame() + m.frameLength());
    // Taken before any handover; a copy starts with no user, so the worker may use it directly.
    ProbeMsg copy(m);
    // encode() bound m to this thread; handOver lets the worker take it.
    m.handOver();
    std::thread worker([&] {
        EXPECT_EQ(m.decode(sent.data(), static_cast<int>(sent.size())), 0);
        EXPECT_EQ(copy.encode(), 0);
        // The worker gives m back, so the main thread's encode below is allowed.
        m.handOver();
    });
    worker.join();
    // Decoding sent read back sequence 7, the value it was encoded with.
    EXPECT_EQ(m.seq, 7u);
    EXPECT_EQ(m.encode(), 0);  // back on this thread after the worker handed it over
    // The copy holds the same fields and seq, so its encoding matches what m sent.
    EXPECT_EQ(Bytes(copy.frame(), copy.frame() + copy.frameLength()), sent);
}

}  // namespace
}  // namespace zel_ru2d
