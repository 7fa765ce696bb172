/*
 * Checks the dispatcher message family byte for byte. A typed suite runs every class in
 * DistributionProtocol::Messages through the same cases: a filled round trip, the codec's
 * refusals, a frame of exactly its capacity, an empty body and every shortened body. Plain tests
 * pin single layouts and edge cases. Body builds frames by hand with the same field layout as the
 * codec. Filler gives every member a distinct value through the class's own fields(), and Dumper
 * prints them, so two equal dumps mean every listed member is equal.
 */
#include "protocol/node/distribution_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/messages.h"

namespace zel_ru2d {
namespace {

using namespace support;

// Strips the 15-byte header and the closing byte, leaving only the body.
Bytes bodyOf(const Bytes& frame) {
    return Bytes(frame.begin() + 15, frame.end() - 1);
}

// Body builders for hand-made frames.
struct Body {
    Bytes b;
    Body& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Big-endian: high byte first.
    Body& u16(uint16_t v) {
        b.push_back(v >> 8);
        b.push_back(v & 0xFF);
        return *this;
    }
    Body& u32(uint32_t v) {
        unsigned char t[4];
        putU32(t, v);
        b.insert(b.end(), t, t + 4);
        return *this;
    }
    // The low 32-bit word goes first, then the high one, which is how the codec lays out a u64.
    Body& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Body& str(const std::string& s) {
        // The length counts the terminating NUL, so "abc" becomes 00000004 61 62 63 00, and an
        // empty string becomes 00000001 00.
        u32(uint32_t(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    // Laid out as a PeerSession: sdkVersion, appId, peerId and the access token.
    Body& session(const std::string& token = "tok") { return u32(1).u32(2).u64(3).str(token); }
    // A download file record: flags, rangeStart 0, rangeEnd 99, fileSize 100, then fileSha,
    // fileName, resId, url and altUrl, in the order DownloadOrderFillsItsRecords reads them back.
    Body& fileRecord(const std::string& resId, uint8_t flags = 0) {
        return u8(flags).u64(0).u64(99).u64(100).str("sha").str("name").str(resId).str("u1").str(
            "u2");
    }
    // Drops the last n bytes, so a body can end inside a field.
    Body& cut(size_t n) {
        b.resize(b.size() - n);
        return *this;
    }
};

std::string hexId(int i) {
    // 40 zero-padded hex digits plus the NUL.
    char buf[41];
    std::snprintf(buf, sizeof buf, "%040x", i);
    return buf;
}

// Fills every member listed by fields() with distinct values; lists get two elements.
class Filler {
public:
    void u8(uint8_t& v) { v = uint8_t(next()); }
    void u16(uint16_t& v) { v = uint16_t(next()); }
    // Adding 0x01000000 sets the top byte, so a value that lost its high bytes would no longer
    // compare equal.
    void u32(uint32_t& v) { v = 0x01000000u + next(); }
    void i32(int32_t& v) { v = -int32_t(next()); }
    // The counter goes in the high word and 0x80000001 in the low one, so both halves and the low
    // half's top bit are non-zero.
    void u64(uint64_t& v) { v = (uint64_t(next()) << 32) | 0x80000001u; }
    void i64(int64_t& v) { v = -int64_t(next()); }
    void ipv4(uint32_t& v) { u32(v); }
    void str(std::string& s) { s = "v" + std::to_string(next()); }
    void flags0(uint8_t& flags, bool& bit0) {
        // bit0 is taken from flags itself, so the writer's OR of bit 0 leaves the byte unchanged
        // and the round trip still compares equal.
        flags = uint8_t(0xF0 | (next() & 1));
        bit0 = flags & 1;
    }
    template <class T>
    void obj(T& v) {
        v.fields(*this);
    }
    template <class Count, class C, class F>
    void list(C& c, F&& elem) {
        // Relies on resize(), which the vector lists of this family have.
        c.resize(2);
        for (auto& e : c)
            elem(*this, e);
    }
    void checkpoint() {}

private:
    uint32_t next() { return ++m_n; }
    uint32_t m_n = 0;
};

// Prints every member listed by fields(), in order.
class Dumper {
public:
    // The cast makes a byte print as a number, not as a character.
    void u8(uint8_t v) { m_out << unsigned(v) << ' '; }
    void u16(uint16_t v) { m_out << v << ' '; }
    void u32(uint32_t v) { m_out << v << ' '; }
    void i32(int32_t v) { m_out << v << ' '; }
    void u64(uint64_t v) { m_out << v << ' '; }
    void i64(int64_t v) { m_out << v << ' '; }
    void ipv4(uint32_t v) { u32(v); }
    void str(const std::string& s) { m_out << '"' << s << "\" "; }
    void flags0(uint8_t flags, bool bit0) { m_out << unsigned(flags) << '/' << bit0 << ' '; }
    template <class T>
    void obj(T& v) {
        m_out << "{ ";
        v.fields(*this);
        m_out << "} ";
    }
    template <class Count, class C, class F>
    void list(C& c, F&& elem) {
        m_out << "[" << c.size() << ": ";
        for (auto& e : c)
            elem(*this, e);
        m_out << "] ";
    }
    void checkpoint() {}
    std::string str() const { return m_out.str(); }

private:
    std::ostringstream m_out;
};

template <class M>
std::string dump(M& m) {
    Dumper d;
    m.fields(d);
    // fields() does not list the head bytes, so dump appends them for the classes that hold them.
    if constexpr (M::kHeadMembers) {
        d.u8(m.headByte5);
        d.u8(m.headByte6);
    }
    return d.str();
}

template <class T>
struct TypesOf;
// Turns the tuple of classes into the type list the typed suite takes, so a class added to
// Messages is tested with no other change.
template <class... Ts>
struct TypesOf<std::tuple<Ts...>> {
    using type = ::testing::Types<Ts...>;
};

template <class M>
class EveryDispatcherMessage : public ::testing::Test {};
TYPED_TEST_SUITE(EveryDispatcherMessage, TypesOf<DistributionProtocol::Messages>::type);

TYPED_TEST(EveryDispatcherMessage, SurvivesARoundTripWithEveryMember) {
    TypeParam sent;
    Filler filler;
    sent.fields(filler);
    if constexpr (TypeParam::kHeadMembers) {
        // These values differ from the default 1, so frame bytes 5 and 6 show whether encode wrote
        // the members; classes without the members write 1 and 1.
        sent.headByte5 = 7;
        sent.headByte6 = 9;
    }
    sent.seq = 0x01020304;
    ASSERT_EQ(sent.encode(), 0);
    ASSERT_FALSE(sent.truncated());
    const Bytes wire = frame(sent);
    // The command sits at bytes 7-8 and the sequence at bytes 9-12.
    EXPECT_EQ(getU16(&wire[7]), TypeParam::kCommand);
    EXPECT_EQ(getU32(&wire[9]), 0x01020304u);
    EXPECT_EQ(wire[5], TypeParam::kHeadMembers ? 7 : 1);
    EXPECT_EQ(wire[6], TypeParam::kHeadMembers ? 9 : 1);

    TypeParam got;
    ASSERT_EQ(got.decode(wire.data(), int(wire.size())), 0);
    EXPECT_EQ(got.seq, 0x01020304u);
    EXPECT_EQ(dump(got), dump(sent));
    // Encoding the decoded message again must reproduce the received bytes exactly.
    ASSERT_EQ(got.encode(), 0);
    EXPECT_EQ(frame(got), wire);

    // A copy carries every member and the frame.
    TypeParam copy(got);
    EXPECT_EQ(dump(copy), dump(sent));
    EXPECT_EQ(frame(copy), wire);
}

TYPED_TEST(EveryDispatcherMessage, RefusesBadFramesWithTheCodecResults) {
    const int cap = TypeParam::kCapacity;
    // A body of capacity-15 bytes makes a frame of capacity+1: 15 header bytes, the body and the
    // closing byte.
    const Bytes tooLong = frameOf(TypeParam::kCommand, Bytes(size_t(cap - 15), 0));
    ASSERT_EQ(int(tooLong.size()), cap + 1);
    EXPECT_EQ(TypeParam().decode(tooLong.data(), cap + 1), -1);
    // The length is judged before the data: a null pointer with an overlong length still gives -1,
    // and with length 16 it gives -2.
    EXPECT_EQ(TypeParam().decode(nullptr, cap + 1), -1);
    EXPECT_EQ(TypeParam().decode(nullptr, 16), -2);
    const Bytes empty = frameOf(TypeParam::kCommand, {});
    // 15 bytes is one short of the 16-byte frame that an empty body makes.
    EXPECT_EQ(TypeParam().decode(empty.data(), 15), -2);
    // Uses another command, 9402 for 9401 and 9401 for every other class; its sequence 5 must not
    // be stored when decode returns -3.
    const Bytes other = frameWithHead(TypeParam::kCommand == 9401 ? 9402 : 9401, {}, 1, 1, 5);
    TypeParam wrong;
    EXPECT_EQ(wrong.decode(other.data(), int(other.size())), -3);
    EXPECT_EQ(wrong.seq, 0u);
}

TYPED_TEST(EveryDispatcherMessage, AcceptsAFrameOfExactlyItsCapacity) {
    TypeParam sent;
    Filler filler;
    sent.fields(filler);
    sent.encode();
    Bytes wire = frame(sent);
    // Bytes after the last field are not read.
    wire.insert(wire.end() - 1, size_t(TypeParam::kCapacity) - wire.size(), 0xEE);
    // The 0xEE padding goes in ahead of the closing byte, so the frame is exactly kCapacity long,
    // and the length field at bytes 1-4 is updated to match.
    putU32(&wire[1], uint32_t(wire.size()));
    TypeParam got;
    EXPECT_EQ(got.decode(wire.data(), int(wire.size())), 0);
    EXPECT_EQ(dump(got), dump(sent));
}

// Which classes accept a frame without a body, and what they keep from it.
TYPED_TEST(EveryDispatcherMessage, TreatsAnEmptyBodyByItsOwnRule) {
    // 9411 and 9425 have no fields. The other six are lenient classes whose first failed read is
    // followed by no list element and no checkpoint. 9409 is lenient too, but its checkpoint comes
    // after the failed session read, so it is refused.
    const std::set<uint16_t> accepting = {9411, 9412, 9413, 9415, 9418, 9421, 9423, 9425};
    // Head bytes 5 and 6 are set so the test can see whether they are copied.
    const Bytes wire = frameWithHead(TypeParam::kCommand, {}, 5, 6);
    TypeParam m;
    const int r = m.decode(wire.data(), int(wire.size()));
    if (accepting.count(TypeParam::kCommand)) {
        EXPECT_EQ(r, 0);
        if constexpr (TypeParam::kHeadMembers) {
            EXPECT_EQ(m.headByte5, 5);
            EXPECT_EQ(m.headByte6, 6);
        }
    } else {
        EXPECT_EQ(r, -9);
        if constexpr (TypeParam::kHeadMembers) {
            EXPECT_EQ(m.headByte5, 1);  // copied only on success
        }
    }
}

// Every prefix of a full body: the strict classes refuse them all, the others
// never read outside the frame (checked by the sanitizers) and answer 0 or -9.
TYPED_TEST(EveryDispatcherMessage, RefusesOrToleratesEveryShortenedBody) {
    TypeParam sent;
    Filler filler;
    sent.fields(filler);
    sent.encode();
    const Bytes body = bodyOf(frame(sent));
    // n runs from 0 up to one byte short of the full body, so a cut inside every field is tried.
    for (size_t n = 0; n < body.size(); ++n) {
        const Bytes wire = frameOf(TypeParam::kCommand, Bytes(body.begin(), body.begin() + n));
        TypeParam m;
        const int r = m.decode(wire.data(), int(wire.size()));
        if (TypeParam::kBodyRule == ShortBody::kRefused) {
            EXPECT_EQ(r, -9) << "body cut to " << n;
        } else {
            // A lenient class gives -9 when the cut falls inside a list element or before a
            // checkpoint, and 0 elsewhere.
            EXPECT_TRUE(r == 0 || r == -9) << r;
        }
    }
}

TEST(DispatcherMessages, EmptyBodyFrameIsSixteenBytes) {
    GetFileInfoReq m;
    m.encode();
    // Length 0x10, head bytes 1 and 1, command 0x24D1 (9425), sequence 0, two zero bytes and the
    // closing 0x03.
    const Bytes want = {0x02, 0, 0, 0, 0x10, 1, 1, 0x24, 0xD1, 0, 0, 0, 0, 0, 0, 0x03};
    EXPECT_EQ(frame(m), want);
}

TEST(DispatcherMessages, DownloadUpdateReportWireForm) {
    DownloadUpdateReq m;
    m.seq = 9;
    m.session.sdkVersion = 1;
    m.session.appId = 2;
    m.session.peerId = (1ull << 32) + 2;
    m.session.accessToken = "abc";
    SingleDownUpdateReq r;
    r.resId = "ab";
    r.retCode = SingleDownUpdateReq::kFailed;
    m.files.push_back(r);  // msg left empty
    m.encode();
    // Session 1 and 2, then peerId as low word 2 and high word 1, then token "abc"; count 1; the
    // record holds resId "ab", retCode 2 for kFailed, and an empty msg as length 1 plus its NUL.
    const Bytes want =
        Body().u32(1).u32(2).u32(2).u32(1).str("abc").u16(1).str("ab").u32(2).u32(1).u8(0).b;
    // 9403 has no head members, so bytes 5 and 6 stay 1; the sequence is 9.
    EXPECT_EQ(frame(m), frameWithHead(9403, want, 1, 1, 9));
}

TEST(DispatcherMessages, DeleteFirstIsOredIntoTheFlagsByte) {
    DownloadFileReq order;
    SingleDownloadFileReq file;
    file.flags = 0x06;
    file.deleteFirst = true;
    order.files.push_back(file);
    order.encode();
    // Offset 15 + 1 (reqId) + 2 (count) is the first record's flags byte: 0x06 with bit 0 ORed in
    // gives 0x07.
    EXPECT_EQ(order.frame()[15 + 1 + 2], 0x07);
    EXPECT_EQ(order.files[0].flags, 0x07);  // the record itself is updated

    struct Case {
        uint8_t wire;
        bool deleteFirst;
    };
    // Decoding keeps the flags byte as received and takes deleteFirst from bit 0 alone: 0x02 gives
    // false, 0x01 and 0x07 give true.
    for (const Case c : {Case{0x07, true}, Case{0x02, false}, Case{0x01, true}}) {
        const Bytes wire = frameOf(9401, Body().u8(1).u16(1).fileRecord(hexId(1), c.wire).b);
        DownloadFileReq got;
        ASSERT_EQ(got.decode(wire.data(), int(wire.size())), 0);
        ASSERT_EQ(got.files.size(), 1u);
        EXPECT_EQ(got.files[0].flags, c.wire);
        EXPECT_EQ(got.files[0].deleteFirst, c.deleteFirst);
    }
}

TEST(DispatcherMessages, DownloadOrderDecodes) {
    struct Case {
        const char* what;
        uint16_t cmd;
        Bytes body;
        int result;
        size_t files;
    };
    const Bytes two = Body().fileRecord(hexId(1)).fileRecord(hexId(2)).b;
    auto v1 = [](uint16_t count) { return Body().u8(4).u16(count); };
    auto v2 = [](uint16_t count) { return Body().u64(77).u16(count); };
    // Appends more bytes to a body, then cuts n bytes from its end.
    auto plus = [](Body b, const Bytes& more, size_t cut) {
        b.b.insert(b.b.end(), more.begin(), more.end());
        return b.cut(cut).b;
    };
    // The strict 9401 refuses a cut anywhere and keeps the elements read so far: count 65535 with
    // two files fails on the third, giving -9 with two kept. The lenient 9413 accepts an empty
    // body, because no element is read, but refuses a cut inside a file. Cutting 7 bytes drops
    // altUrl ("u2" takes 4+3 bytes); the length 1000 put in its place reaches past the frame, so
    // the only file fails.
    const Case cases[] = {
        {"9401 count 0", 9401, v1(0).b, 0, 0},
        {"9401 two files", 9401, plus(v1(2), two, 0), 0, 2},
        {"9401 ends inside the second file", 9401, plus(v1(2), two, 3), -9, 1},
        {"9401 count far beyond its files", 9401, plus(v1(65535), two, 0), -9, 2},
        {"9401 no count", 9401, Body().u8(4).b, -9, 0},
        {"9401 empty body", 9401, {}, -9, 0},
        {"9413 empty body", 9413, {}, 0, 0},
        {"9413 ends inside a file", 9413, plus(v2(2), two, 3), -9, 1},
        {"9413 altUrl runs past the end", 9413,
         plus(v2(1), Body().fileRecord(hexId(1)).cut(7).u32(1000).b, 0), -9, 0},
        // taskId cannot be read; the count comes from where it would have started.
        {"9413 short taskId, zero count", 9413, Body().u16(0).u8(0).u16(0).b, 0, 0},
        {"9413 short taskId, count 1", 9413, Body().u16(1).u8(0).u16(0).b, -9, 0},
    };
    for (const auto& c : cases) {
        // Head bytes 3 and 4 reach the V2 members only when the decode succeeds.
        const Bytes wire = frameWithHead(c.cmd, c.body, 3, 4);
        int r;
        size_t n;
        if (c.cmd == 9401) {
            DownloadFileReq m;
            r = m.decode(wire.data(), int(wire.size()));
            n = m.files.size();
        } else {
            DownloadFileReqV2 m;
            r = m.decode(wire.data(), int(wire.size()));
            n = m.files.size();
            if (r == 0) {
                EXPECT_EQ(m.headByte5, 3) << c.what;
                EXPECT_EQ(m.headByte6, 4) << c.what;
            }
            if (c.body.empty()) {
                EXPECT_EQ(m.taskId, 0u);
            }
        }
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(n, c.files) << c.what;
    }
}

TEST(DispatcherMessages, DownloadOrderFillsItsRecords) {
    const Bytes wire =
        frameOf(9413, Body().u64(0x1122334455667788ull).u16(1).fileRecord(hexId(5), 0x01).b);
    DownloadFileReqV2 m;
    ASSERT_EQ(m.decode(wire.data(), int(wire.size())), 0);
    EXPECT_EQ(m.taskId, 0x1122334455667788ull);
    ASSERT_EQ(m.files.size(), 1u);
    const auto& f = m.files[0];
    EXPECT_TRUE(f.deleteFirst);
    EXPECT_EQ(f.rangeStart, 0u);
    EXPECT_EQ(f.rangeEnd, 99u);
    EXPECT_EQ(f.fileSize, 100u);
    EXPECT_EQ(f.fileSha, "sha");
    EXPECT_EQ(f.fileName, "name");
    EXPECT_EQ(f.resId, hexId(5));
    EXPECT_EQ(f.url, "u1");
    EXPECT_EQ(f.altUrl, "u2");
}

TEST(DispatcherMessages, DownloadOrderOfExactlyCapacityIsAccepted) {
    Body b = Body().u8(1).u16(0);
    // Pads the body to 32752 bytes, so the frame is 32768, exactly 9401's capacity.
    b.b.resize(32768 - 16, 0);
    const Bytes wire = frameOf(9401, b.b);
    ASSERT_EQ(wire.size(), 32768u);
    EXPECT_EQ(DownloadFileReq().decode(wire.data(), int(wire.size())), 0);
    Bytes longer = wire;
    // One byte more, placed before the closing byte, gives -1.
    longer.insert(longer.end() - 1, 0);
    EXPECT_EQ(DownloadFileReq().decode(longer.data(), int(longer.size())), -1);
    // An 8193-byte 9417 frame is one byte over its 8192.
    const Bytes del = frameOf(9417, Bytes(8193 - 16, 0));
    EXPECT_EQ(DeleteFileReqV2().decode(del.data(), int(del.size())), -1);
}

TEST(DispatcherMessages, UpdateReportV2TrailingBytesAreOptional) {
    // A 9415 up to the end of its one record: session, taskId 8, wanIp, empty extra, count 1, then
    // resId, retCode 1 and msg.
    const Body upToList =
        Body().session().u64(8).str("1.2.3.4").str("").u16(1).str(hexId(1)).u32(1).str(
            "download success");
    struct Case {
        const char* what;
        Bytes body;
        int result;
        uint8_t nat, dev, province, isp;
    };
    auto with = [&](const Bytes& tail) {
        Bytes b = upToList.b;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The profile bytes are read one at a time: two of four fill natType and devType and leave
    // province and isp at 0, while a record cut by one byte refuses the message.
    const Case cases[] = {
        {"stops after the list", with({}), 0, 0, 0, 0, 0},
        {"two of four", with({5, 6}), 0, 5, 6, 0, 0},
        {"all four", with({5, 6, 7, 8}), 0, 5, 6, 7, 8},
        {"record cut", Body(upToList).cut(1).b, -9, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const Bytes wire = frameWithHead(9415, c.body, 9, 9);
        DownloadUpdateReqV2 m;
        EXPECT_EQ(m.decode(wire.data(), int(wire.size())), c.result) << c.what;
        if (c.result != 0) {
            // On refusal the head byte keeps its default 1.
            EXPECT_EQ(m.headByte5, 1) << c.what;
            continue;
        }
        EXPECT_EQ(m.headByte5, 9);
        EXPECT_EQ(m.wanIp, "1.2.3.4");
        ASSERT_EQ(m.files.size(), 1u);
        EXPECT_EQ(m.files[0].msg, "download success");
        EXPECT_EQ(m.natType, c.nat) << c.what;
        EXPECT_EQ(m.devType, c.dev) << c.what;
        EXPECT_EQ(m.province, c.province) << c.what;
        EXPECT_EQ(m.isp, c.isp) << c.what;
    }
}

TEST(DispatcherMessages, HelloRefusesAShortHeadButNotAShortProfile) {
    const Body head = Body().session().str("1.2.3.4").str("token");
    struct Case {
        const char* what;
        Bytes body;
        int result;
    };
    // A cut token fails before the checkpoint and gives -9; once past the checkpoint, missing
    // profile bytes are accepted.
    const Case cases[] = {
        {"token cut", Body(head).cut(1).b, -9},
        {"no profile", head.b, 0},
        {"one profile byte", Body(head).u8(3).b, 0},
        {"whole", Body(head).u8(3).u8(4).u8(5).u8(6).b, 0},
    };
    for (const auto& c : cases) {
        const Bytes wire = frameWithHead(9409, c.body, 2, 2);
        HelloDispatcherReq m;
        EXPECT_EQ(m.decode(wire.data(), int(wire.size())), c.result) << c.what;
        EXPECT_EQ(m.headByte5, c.result == 0 ? 2 : 1) << c.what;
    }
}

TEST(DispatcherMessages, DeleteOrderDecodes) {
    struct Case {
        const char* what;
        uint16_t cmd;
        Bytes body;
        int result;
        size_t ids;
    };
    // The strict 9405 keeps the ids read before the failure: count 3 with two ids keeps both, and
    // a count of 0xFFFFFFFF keeps the one id present. In 9417, a string whose length field is 0
    // fails the only element, giving -9 with no id.
    const Case cases[] = {
        {"9405 count 0", 9405, Body().u32(0).b, 0, 0},
        {"9405 two ids", 9405, Body().u32(2).str(hexId(1)).str(hexId(2)).b, 0, 2},
        {"9405 count 3, two ids", 9405, Body().u32(3).str(hexId(1)).str(hexId(2)).b, -9, 2},
        {"9405 last id runs past the end", 9405, Body().u32(2).str(hexId(1)).str(hexId(2)).cut(1).b,
         -9, 1},
        {"9405 huge count", 9405, Body().u32(0xFFFFFFFF).str(hexId(1)).b, -9, 1},
        {"9417 two ids", 9417, Body().u64(5).u32(2).str(hexId(1)).str(hexId(2)).b, 0, 2},
        {"9417 last id runs past the end", 9417,
         Body().u64(5).u32(2).str(hexId(1)).str(hexId(2)).cut(1).b, -9, 1},
        {"9417 zero length field", 9417, Body().u64(5).u32(1).u32(0).b, -9, 0},
    };
    for (const auto& c : cases) {
        const Bytes wire = frameOf(c.cmd, c.body);
        int r;
        size_t n;
        if (c.cmd == 9405) {
            DeleteFileReq m;
            r = m.decode(wire.data(), int(wire.size()));
            n = m.resIds.size();
        } else {
            DeleteFileReqV2 m;
            r = m.decode(wire.data(), int(wire.size()));
            n = m.resIds.size();
            if (r == 0) {
                EXPECT_EQ(m.taskId, 5u);
            }
        }
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(n, c.ids) << c.what;
    }
}

TEST(DispatcherMessages, RouterTaskListWithoutListIsAccepted) {
    // Session, code 3 and text, then the body ends where the task count would begin; the lenient
    // rule accepts this with no tasks.
    const Bytes wire = frameOf(9412, Body().session().u32(3).str("text").b);
    ListRouterTaskRsp m;
    ASSERT_EQ(m.decode(wire.data(), int(wire.size())), 0);
    EXPECT_EQ(m.code, 3u);
    EXPECT_EQ(m.text, "text");
    EXPECT_TRUE(m.tasks.empty());
}

TEST(DispatcherMessages, DeleteOrderCopyKeepsTheOrder) {
    const Bytes wire =
        frameWithHead(9417, Body().u64(5).u32(2).str(hexId(1)).str(hexId(2)).b, 4, 4);
    DeleteFileReqV2 m;
    ASSERT_EQ(m.decode(wire.data(), int(wire.size())), 0);
    // The copy outlives a reset of the original and still holds its fields, its head byte and its
    // own frame bytes.
    auto copy = std::make_unique<DeleteFileReqV2>(m);
    m = DeleteFileReqV2();
    EXPECT_EQ(copy->taskId, 5u);
    EXPECT_EQ(copy->resIds, (std::vector<std::string>{hexId(1), hexId(2)}));
    EXPECT_EQ(copy->headByte5, 4);
    EXPECT_EQ(frame(*copy), wire);
}

// Results of 40-character ids take 54 bytes each: answers past the boundary must
// say so, and their count must match the results on the wire.
template <class M>
void fillResults(M& m, int n) {
    for (int i = 0; i < n; ++i) {
        SingleDeleteFileRsp r;
        r.resId = hexId(i);
        r.result = -20005;
        m.results.push_back(r);
    }
}

template <class M>
void expectResultBoundary(int fits) {
    // The boundary itself, one past it and five past it.
    for (int n : {fits, fits + 1, fits + 5}) {
        M m;
        // The 32-character token makes the session 4+4+8+(4+32+1) = 53 bytes. Eight results then
        // make 15+53+8+2+8*54+1 = 511 bytes, and a ninth would pass 512.
        m.session.accessToken = std::string(32, 't');
        fillResults(m, n);
        ASSERT_EQ(m.encode(), 0);
        EXPECT_EQ(m.truncated(), n > fits) << n;
        EXPECT_LE(m.frameLength(), M::kCapacity);
        const Bytes wire = frame(m);
        M got;
        ASSERT_EQ(got.decode(wire.data(), int(wire.size())), 0) << n;
        ASSERT_EQ(int(got.results.size()), std::min(n, fits)) << n;
        // The results kept are the first ones, in order.
        EXPECT_EQ(got.results.back().resId, hexId(std::min(n, fits) - 1));
    }
}

TEST(DispatcherMessages, DeleteUpdateReportOverflowIsReported) {
    expectResultBoundary<DeleteFileUpdateReq>(8);
}

TEST(DispatcherMessages, DeleteResultOverflowIsReported) {
    // 9406 has no session block: 15 + 2 + 151 * 54 + 1 = 8172 bytes.
    for (int n : {151, 152}) {
        DeleteFileRsp m;
        fillResults(m, n);
        m.encode();
        EXPECT_EQ(m.truncated(), n > 151) << n;
        const Bytes wire = frame(m);
        // With 152 results, the count at bytes 15-16 still says 151, the number written whole.
        EXPECT_EQ(getU16(&wire[15]), 151);
        DeleteFileRsp got;
        ASSERT_EQ(got.decode(wire.data(), int(wire.size())), 0);
        EXPECT_EQ(got.results.size(), 151u);
    }
}

TEST(DispatcherMessages, InventoryMessageOfMaxFilesFits) {
    ReportFileInfoReq m;
    // The largest inventory message: 150 files with a 64-character token and the largest file size
    // still fit in 32768 bytes untruncated.
    m.session.accessToken = std::string(64, 't');
    for (int i = 0; i < ReportFileInfoReq::kMaxFiles; ++i) {
        SingleReportFileInfoReq f;
        f.resId = hexId(i);
        f.fileSize = ~0ull;
        m.files.push_back(f);
    }
    m.encode();
    EXPECT_FALSE(m.truncated());
    const Bytes wire = frame(m);
    ReportFileInfoReq got;
    ASSERT_EQ(got.decode(wire.data(), int(wire.size())), 0);
    EXPECT_EQ(got.files.size(), 150u);
}

}  // namespace
}  // namespace zel_ru2d
