/*
 * Checks the node-to-node message classes against hand-built frames. A frame is a 15-byte header
 * (0x02, a big-endian u32 total length, bytes 1 and 1, the u16 command, a u32 sequence, two zero
 * bytes), then the body, then the end mark 0x03. Integers go out big-endian, and a u64 goes out as
 * its low 32 bits followed by its high 32 bits. Each test either encodes a filled message and
 * compares its bytes, or decodes a frame and checks the fields. Others feed oversized, mismatched
 * or cut frames and check the codes: -1 over capacity, -3 wrong command, -9 a body field that does
 * not fit.
 */
#include "protocol/node/peer_msgs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"

namespace zel_ru2d {
namespace {

using Bytes = std::vector<unsigned char>;

// Copies the encoded frame out of the message's buffer, so it can be compared or decoded again
// after the message changes.
Bytes frameOf(const BaseMsg& m) {
    return Bytes(m.frame(), m.frame() + m.frameLength());
}

// Reads two hex digits per byte and skips a space only where a pair would start; a lone trailing
// digit is dropped because the loop needs two characters left.
Bytes hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

// Frame around a body given in hex, with the given command.
Bytes frame(uint16_t cmd, const std::string& bodyHex) {
    // The header as the classes write it: start byte, four length bytes filled in below, bytes 1
    // and 1, the command high byte first, sequence 0 and two zero bytes, 15 bytes before the body.
    Bytes f = {0x02,
               0,
               0,
               0,
               0,
               1,
               1,
               static_cast<unsigned char>(cmd >> 8),
               static_cast<unsigned char>(cmd),
               0,
               0,
               0,
               0,
               0,
               0};
    Bytes b = hex(bodyHex);
    f.insert(f.end(), b.begin(), b.end());
    f.push_back(0x03);
    // The length field counts the whole frame, header and end mark included, so an empty body
    // gives 16.
    putU32(&f[1], static_cast<uint32_t>(f.size()));
    return f;
}

template <class M>
int decodeInto(M& m, const Bytes& f) {
    return m.decode(f.data(), static_cast<int>(f.size()));
}

TEST(PeerMsgs, PunchRequestLaysOutItsFieldsAtFixedOffsets) {
    PtlPunchNodeReq m;
    m.seq = 77;  // never sent: these messages carry sequence 0
    m.peerId = (1ull << 32) + 2;
    m.localIp = Utils::ipFromOctets(192, 168, 1, 2);
    m.localPort = 4979;
    m.natIp = Utils::ipFromOctets(1, 2, 3, 4);
    m.natPort = 1000;
    m.dstPeerId = 0x1122334455667788ull;
    ASSERT_EQ(m.encode(), 0);
    EXPECT_EQ(frameOf(m), hex("02 0000002d 01 01 1131 00000000 0000"
                              "01 00000002 00000001 0201a8c0 1373 04030201 03e8"
                              "55667788 11223344 03"));
    PtlPunchNodeReq back;
    ASSERT_EQ(decodeInto(back, frameOf(m)), 0);
    EXPECT_EQ(Utils::ipToStringV2(back.localIp), "192.168.1.2");
    EXPECT_EQ(Utils::ipToStringV2(back.natIp), "1.2.3.4");
    EXPECT_EQ(back.localPort, 4979);
    EXPECT_EQ(back.dstPeerId, 0x1122334455667788ull);
    EXPECT_EQ(back.leadByte, 1);
}

// Every class: header bytes 1 and 1, sequence 0 whatever seq holds, the frame length its
// layout gives, and a decode that returns the same frame on re-encode (also from a copy,
// as the upload workers receive them).
TEST(PeerMsgs, EveryClassFramesAndRoundTrips) {
    struct Case {
        const char* name;
        int length;
        std::function<std::unique_ptr<BaseMsg>()> make;
        std::function<std::unique_ptr<BaseMsg>()> empty;
    };
    auto packet = [] {
        auto m = std::make_unique<PeerPacketData>();
        m->fileName = std::string(32, 'r');
        m->data = std::string(1024, '\x5a');
        m->offset = 4096;
        return m;
    };
    auto range = [] {
        auto m = std::make_unique<PeerRangeReq>();
        m->m_resId = "abcd";
        m->m_filename = "f.mp4";
        m->m_ranges = {{0, 2047}, {4096, 5000}};
        m->m_valueList = {9};
        return m;
    };
    auto ack = [] {
        auto m = std::make_unique<PeerDataAckMsg>();
        m->fileName = "abc";
        m->m_pieceInfo = {{65535, 1, 0}, {1, 40, 0xFFFFFFFFu}};
        return m;
    };
    auto rsp = [] {
        auto m = std::make_unique<PeerRangeRsp>();
        m->m_resId = "abcd";
        m->result = PeerRangeRsp::kNoResource;
        return m;
    };
    auto remove = [] {
        auto m = std::make_unique<PeerRemoveRange>();
        m->resId = "abcd";
        return m;
    };
    // A string costs 4 length bytes, its bytes and a NUL. An empty-id, empty-data 4407 frame is 55
    // bytes, so a 32-byte id and a full piece give 55 + 32 + 1024 = 1111. For 4409, 51 fixed bytes
    // take the 4-byte id, 5-byte name, two 16-byte ranges and one 4-byte value.
    const Case cases[] = {
        {"4401", 45, [] { return std::make_unique<PtlPunchNodeReq>(); },
         [] { return std::make_unique<PtlPunchNodeReq>(); }},
        {"4402", 34, [] { return std::make_unique<PtlPunchNodeRsp>(); },
         [] { return std::make_unique<PtlPunchNodeRsp>(); }},
        {"4403", 36, [] { return std::make_unique<PeerPingReq>(); },
         [] { return std::make_unique<PeerPingReq>(); }},
        {"4404", 36, [] { return std::make_unique<PeerPingRsp>(); },
         [] { return std::make_unique<PeerPingRsp>(); }},
        {"4412", 25, [] { return std::make_unique<PeerLeaveNetwork>(); },
         [] { return std::make_unique<PeerLeaveNetwork>(); }},
        {"4407 full piece, 32-byte id", 1111, packet,
         [] { return std::make_unique<PeerPacketData>(); }},
        {"4408, two windows", 39 + 3 + 14, ack, [] { return std::make_unique<PeerDataAckMsg>(); }},
        {"4409, two ranges, one value", 51 + 4 + 5 + 32 + 4, range,
         [] { return std::make_unique<PeerRangeReq>(); }},
        {"4410, 4-byte id", 43, rsp, [] { return std::make_unique<PeerRangeRsp>(); }},
        {"4411", 38 + 4, remove, [] { return std::make_unique<PeerRemoveRange>(); }},
    };
    for (const Case& c : cases) {
        auto m = c.make();
        // A non-zero value, so that the check on bytes 9-12 shows encode writes sequence 0
        // regardless.
        m->seq = 0xDEADBEEF;
        ASSERT_EQ(m->encode(), 0) << c.name;
        const Bytes f = frameOf(*m);
        ASSERT_EQ(static_cast<int>(f.size()), c.length) << c.name;
        EXPECT_EQ(f[5], 1) << c.name;
        EXPECT_EQ(f[6], 1) << c.name;
        EXPECT_EQ(getU32(&f[9]), 0u) << c.name;
        auto back = c.empty();
        // Decoding into a fresh object and encoding again must give the same bytes, so decode has
        // to read back every field encode writes.
        ASSERT_EQ(back->decode(f.data(), c.length), 0) << c.name;
        EXPECT_EQ(back->seq, 0u) << c.name;
        back->encode();
        EXPECT_EQ(frameOf(*back), f) << c.name;
        // One byte cut from the body: every class needs its last field.
        Bytes cut(f.begin(), f.end() - 1);
        // Dropping the end mark and turning the new last byte into 0x03 keeps a terminated frame
        // whose body is one byte short; the header's length field is left as it was.
        cut.back() = 0x03;
        auto shortMsg = c.empty();
        // 4409 is skipped because its trailing file name is optional: losing its last byte still
        // decodes to 0, with an empty name.
        if (std::string(c.name).rfind("4409", 0) != 0) {
            EXPECT_EQ(shortMsg->decode(cut.data(), c.length - 1), -9) << c.name;
        }
    }
}

TEST(PeerMsgs, LeaveNoticeReasons) {
    PeerLeaveNetwork m;
    // The body is peerId 3, low word first, and reason 7. Seven is outside the enum, so reasonName
    // falls back to "unknow".
    ASSERT_EQ(decodeInto(m, frame(4412, "00000003 00000000 07")), 0);
    EXPECT_EQ(m.peerId, 3u);
    EXPECT_EQ(m.reason, 7);
    EXPECT_STREQ(PeerLeaveNetwork::reasonName(m.reason), "unknow");
    EXPECT_STREQ(PeerLeaveNetwork::reasonName(3), "invalidNode");
    PeerLeaveNetwork noReason;
    // 16 frame bytes plus the 8-byte peerId: the reason byte is missing, so decode fails with -9.
    const Bytes f24 = frame(4412, "00000003 00000000");
    ASSERT_EQ(f24.size(), 24u);
    EXPECT_EQ(decodeInto(noReason, f24), -9);
}

TEST(PeerMsgs, RangeRequestDecodeRules) {
    // leadByte 1, srcPeerId 1, requestId 5, taskId 0x4d = 77, and resId "r" with a length of 2
    // that counts its NUL. Each case appends the range count, the ranges, the value count, the
    // values and the file name.
    const std::string head = "01 00000001 00000000 00000005 0000004d 00000002 7200";  // id "r"
    struct Case {
        const char* what;
        std::string rest;
        int result;
        size_t ranges;
        std::string filename;
    };
    // The first case sends ranges (0, 1023) and (0, 2047); the map holds one entry per start, so
    // the first end wins. Only the file name may be missing, cut short or of length 0 with a
    // result of 0, while a short range or value list fails the whole decode.
    const Case cases[] = {
        {"shared rangeStart keeps the first end",
         "00000002 00000000 00000000 000003ff 00000000 00000000 00000000 000007ff 00000000"
         " 00000000 00000002 6600",
         0, 1, "f"},
        {"no ranges", "00000000 00000000 00000002 6600", 0, 0, "f"},
        {"body ends before the file name", "00000000 00000000", 0, 0, ""},
        {"file name cut short", "00000000 00000000 00000009 66", 0, 0, ""},
        {"file name length 0", "00000000 00000000 00000000", 0, 0, ""},
        {"body ends inside the value list", "00000000 00000002 00000001 0000", -9, 0, ""},
        {"body ends inside a range", "00000001 00000000 00000000 0000", -9, 0, ""},
    };
    for (const Case& c : cases) {
        PeerRangeReq m;
        EXPECT_EQ(decodeInto(m, frame(4409, head + c.rest)), c.result) << c.what;
        if (c.result != 0)
            continue;
        EXPECT_EQ(m.m_ranges.size(), c.ranges) << c.what;
        EXPECT_EQ(m.m_filename, c.filename) << c.what;
        EXPECT_EQ(m.m_resId, "r") << c.what;
        EXPECT_EQ(m.m_requestId, 5u) << c.what;
        EXPECT_EQ(m.m_taskId, 77u) << c.what;
    }
    PeerRangeReq dup;
    ASSERT_EQ(decodeInto(dup, frame(4409, head + cases[0].rest)), 0);
    EXPECT_EQ(dup.m_ranges.at(0), 1023u);
    dup.encode();
    // Offset of the range count: 15 header + 1 leadByte + 8 srcPeerId + 4 + 4 ids + 6 for the id
    // "r". The count written is the map's size, not the count that was received.
    EXPECT_EQ(getU32(dup.frame() + 15 + 1 + 8 + 4 + 4 + 6), 1u);  // re-encoded with a count of 1
}

TEST(PeerMsgs, DataPacketRules) {
    // Strings here are a u32 length that counts a trailing NUL, then the bytes and the NUL, so "a"
    // is 00000002 6100 and "xy" is 00000003 787900.
    PeerPacketData m;
    // peerId, taskId 1, requestId 2, name "a", offset 1024, flags 1, checksum 0, data "xy".
    ASSERT_EQ(decodeInto(m, frame(4407,
                                  "00000009 00000000 00000001 00000002 00000002 6100"
                                  "00000400 00000000 01 00000000 00000003 787900")),
              0);
    // Derived from bit 0 of the received flags byte 01.
    EXPECT_TRUE(m.isResend);
    EXPECT_EQ(m.offset, 1024u);
    EXPECT_EQ(m.data, "xy");
    EXPECT_EQ(m.taskId, 1u);
    EXPECT_EQ(m.requestId, 2u);
    PeerPacketData zeroLen;
    // A data length of 0, with not even the NUL, is refused with -9 instead of being read as an
    // empty payload.
    EXPECT_EQ(decodeInto(zeroLen, frame(4407,
                                        "00000009 00000000 00000001 00000002 00000002 6100"
                                        "00000400 00000000 00 00000000 00000000")),
              -9);
    // isResend is not on the wire; m_flags goes out as held.
    PeerPacketData out;
    out.isResend = true;
    out.encode();
    // The flags byte sits at 15 header + 16 for peerId, taskId and requestId + 5 for the empty
    // name + 8 offset. It stays 0 because only m_flags is written.
    EXPECT_EQ(out.frame()[15 + 16 + 5 + 8], 0);
}

// A data packet's frame written around a payload the caller puts in place is
// the frame encode() makes with that payload, byte for byte, into a buffer
// that held other bytes before; one that encode() would not make whole, or
// that does not fit the room, is not written at all.
TEST(PeerMsgs, DataPacketFrameAroundAPayloadIsTheEncodedFrame) {
    struct Case {
        const char* name;
        size_t nameLen;
        uint32_t dataLen;
        uint32_t room;
        bool fits;
    };
    // A frame takes 55 bytes + id length + payload. "Exactly the room" needs 1119 bytes and gets
    // them, while one byte less is refused. A 969-byte id makes exactly 2048, the capacity, and
    // 970 goes over it.
    const Case cases[] = {
        {"full piece, 32-byte id", 32, 1024, 1504, true},
        {"last piece of one byte", 32, 1, 1504, true},
        {"empty id, full piece", 0, 1024, 1504, true},
        {"exactly the room", 40, 1024, 55 + 40 + 1024, true},
        {"one byte over the room", 40, 1024, 55 + 40 + 1024 - 1, false},
        {"exactly the capacity", 2048 - 55 - 1024, 1024, 4096, true},
        {"over the capacity (encode would skip the payload)", 2048 - 55 - 1024 + 1, 1024, 4096,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerPacketData m;
        m.seq = 77;  // never sent: the class sends 0
        m.peerId = 0x0102030405060708ull;
        m.taskId = 0xA1A2A3A4;
        m.requestId = 9;
        m.fileName = std::string(c.nameLen, 'f');
        m.offset = 0x1122334455667788ull;
        m.m_flags = PeerPacketData::kFlagResend;
        m.checkSum = 0;
        std::string payload(c.dataLen, '\0');
        // Varying bytes (i * 7 + 3, wrapping at 256), so a payload placed at the wrong offset
        // would not compare equal.
        for (uint32_t i = 0; i < c.dataLen; ++i)
            payload[i] = static_cast<char>(i * 7 + 3);

        // Eight spare 0xEE bytes past the room catch any write beyond the frame, and an untouched
        // buffer shows that a refused case wrote nothing.
        Bytes out(c.room + 8, 0xEE);
        PeerPacketData::Around a = m.encodeAround(out.data(), c.room, c.dataLen);
        if (!c.fits) {
            EXPECT_EQ(a.frameLength, 0u);
            EXPECT_EQ(out, Bytes(c.room + 8, 0xEE));
            continue;
        }
        ASSERT_NE(a.frameLength, 0u);
        // The caller's part: copy the payload into the gap that encodeAround left at payloadAt.
        std::copy(payload.begin(), payload.end(), out.begin() + a.payloadAt);
        m.data = payload;
        ASSERT_EQ(m.encode(), 0);
        ASSERT_FALSE(m.truncated());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + a.frameLength), frameOf(m));
        EXPECT_EQ(out[a.frameLength], 0xEE) << "nothing written past the frame";
        // Only the payload's NUL and the end mark follow it. For the 32-byte id and a full piece,
        // payloadAt is 85 and frameLength is 1111.
        EXPECT_EQ(a.payloadAt + c.dataLen + 2, a.frameLength);
    }
}

TEST(PeerMsgs, AcknowledgementStopsAtTheFirstShortWindow) {
    // Count 3: one whole window, then a window cut after its startPktSeq.
    PeerDataAckMsg m;
    // fileName has length 1, just its NUL, so it decodes empty. The count says 3 windows, but only
    // the first (startPktSeq 0xffff, maxPktId 1, bitmap 0) is whole; the second stops after
    // startPktSeq 0x0020.
    EXPECT_EQ(decodeInto(m, frame(4408,
                                  "00000001 00000000 00000007 00000005 00000001 00"
                                  "0003 ffff 01 00000000 0020 ")),
              -9);
    // Windows read before the failure stay in the vector even though decode returns -9.
    ASSERT_EQ(m.m_pieceInfo.size(), 1u);
    EXPECT_EQ(m.m_pieceInfo[0].startPktSeq, 65535);
    EXPECT_EQ(m.m_pieceInfo[0].maxPktId, 1);
    // A count of 65535 on an empty list costs one failed read and appends nothing.
    PeerDataAckMsg lying;
    EXPECT_EQ(decodeInto(lying, frame(4408,
                                      "00000001 00000000 00000007 00000005 00000001 00"
                                      "ffff")),
              -9);
    EXPECT_TRUE(lying.m_pieceInfo.empty());
}

TEST(PeerMsgs, TooManyWindowsAreCutToWhatFitsAndTheCountSaysSo) {
    PeerDataAckMsg m;
    m.fileName = "abc";
    // Default windows at 7 bytes each: encode writes what fits, returns 0 and reports truncated().
    m.m_pieceInfo.resize(100);  // 700 bytes of windows in a 512-byte message
    ASSERT_EQ(m.encode(), 0);
    EXPECT_TRUE(m.truncated());
    PeerDataAckMsg back;
    ASSERT_EQ(decodeInto(back, frameOf(m)), 0);
    // The 512 capacity minus end mark, header, peerId, two ids, 8 bytes for "abc" and the 2-byte
    // count leaves 470 bytes, room for 67 windows.
    EXPECT_EQ(back.m_pieceInfo.size(), (512 - 1 - 15 - 8 - 4 - 4 - 8 - 2) / 7u);
    // 39 + 3 + 7 * 67 = 511 bytes, one short of the capacity, because an extra window would need 7
    // more.
    EXPECT_EQ(m.frameLength(), 39 + 3 + 7 * static_cast<int>(back.m_pieceInfo.size()));
}

TEST(PeerMsgs, ReceivedFramesLongerThanTheCapacityAreRefused) {
    // A 500-byte body makes a 516-byte frame, over the 512 capacity of 4408, so decode returns -1;
    // the 4407 frame is 2056 bytes against 2048.
    Bytes big = frame(4408, std::string(2 * 500, '0'));
    PeerDataAckMsg ack;
    EXPECT_EQ(decodeInto(ack, big), -1);
    Bytes bigData = frame(4407, std::string(2 * 2040, '0'));
    PeerPacketData data;
    EXPECT_EQ(decodeInto(data, bigData), -1);
    PeerPingReq ping;
    // A 4404 frame offered to the 4403 class gives -3 even with an empty body, so the command is
    // checked before any field is read.
    EXPECT_EQ(decodeInto(ping, frame(4404, "")), -3);
}

}  // namespace
}  // namespace zel_ru2d
