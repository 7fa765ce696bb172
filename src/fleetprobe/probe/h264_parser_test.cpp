/*
 * Drives CZRH264Parser::parseData with hand-built video tag bodies and checks three things: its
 * return value, the frameKind it writes, and whether it has seen a key frame. Helpers build the
 * bytes. unit makes one unit; prefixed and annexB frame units with 4-byte big-endian lengths or
 * start codes; body adds the five-byte tag header. parse runs a body from an exactly sized heap
 * copy. A parser's answer to a non-IDR unit depends on whether a key frame came before, so cases
 * can prime a fresh parser with kKeyFrame first.
 */
#include "fleetprobe/probe/h264_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel_ru2d {
namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first: be32(30) gives 00 00 00 1E, the form of every length prefix built
// here.
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A unit of `type` and `size` bytes (header included), filler 0xAB.
Bytes unit(int type, size_t size) {
    Bytes u(size, 0xAB);
    // The type fills the low bits and 0x60 sets the two bits above them, so unit(5, n) starts with
    // 0x65.
    u[0] = static_cast<uint8_t>(0x60 | type);
    return u;
}

Bytes prefixed(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& u : units) {
        // Each unit is preceded by its own size, header byte included, so prefixed({unit(1, 30)})
        // is 34 bytes.
        Bytes len = be32(static_cast<uint32_t>(u.size()));
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// A video tag body: frame type and codec, packet type, composition time, payload.
Bytes body(int frameType, int codec, int packetType, const Bytes& payload) {
    // Byte 0 holds the frame type in the high nibble and the codec in the low one, so body(1, 7,
    // ...) starts with 0x17. Bytes 2 to 4 are a zero composition time, so the payload starts at
    // offset 5.
    Bytes b = {static_cast<uint8_t>(frameType << 4 | codec), static_cast<uint8_t>(packetType), 0, 0,
               0};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Annex-B units inside one length-prefixed unit.
Bytes annexB(std::initializer_list<Bytes> units) {
    Bytes inner;
    for (const Bytes& u : units) {
        inner.insert(inner.end(), {0, 0, 0, 1});
        inner.insert(inner.end(), u.begin(), u.end());
    }
    // One outer length covers every start code and unit: annexB({unit(5, 40)}) carries the length
    // 44.
    Bytes out = be32(static_cast<uint32_t>(inner.size()));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// What one parseData call answers: its return value and the frameKind left in its output.
struct Answer {
    int result;
    uint32_t kind;
};

// Runs the body from a heap block of exactly its size, so that AddressSanitizer
// sees every read past it.
Answer parse(CZRH264Parser& parser, const Bytes& b) {
    // An empty body still gets a one-byte block so the pointer is valid; the size passed stays 0.
    std::unique_ptr<char[]> exact(new char[b.empty() ? 1 : b.size()]);
    std::copy(b.begin(), b.end(), exact.get());
    tag_decode_data out;
    // Preset so that a call that writes no kind reads back as 0, which the no-unit case relies on.
    out.frameKind = 0;
    const int r = parser.parseData(exact.get(), static_cast<int>(b.size()), out);
    return {r, out.frameKind};
}

// A frame-type-1 body with one 40-byte IDR unit, used to prime parsers that must already have seen
// a key frame.
const Bytes kKeyFrame = body(1, 7, 1, prefixed({unit(5, 40)}));

TEST(H264Parser, ClassifiesTagsByTheirUnits) {
    struct Case {
        const char* name;
        bool keyFirst;  // a key frame goes through the parser before the body
        Bytes body;
        int result;
        uint32_t kind;
        bool keySeenAfter;
    };
    const std::vector<Case> cases = {
        {"H.265 is not read", false, body(1, 12, 1, prefixed({unit(5, 20)})), 0, 0, false},
        {"sequence header", false, body(1, 7, 0, {1, 0x42, 0, 0x1e}), 1, 0, false},
        {"unknown packet type", false, body(1, 7, 2, prefixed({unit(5, 20)})), 0, 0, false},
        {"SEI then non-IDR", false, body(1, 7, 1, prefixed({unit(6, 8), unit(1, 30)})), 2, 1, true},
        {"IDR then non-IDR", false, body(1, 7, 1, prefixed({unit(5, 30), unit(1, 30)})), 2, 1,
         true},
        {"SEI alone is a key frame", false, body(2, 7, 1, prefixed({unit(6, 8)})), 2, 0, true},
        {"IDR", false, kKeyFrame, 2, 0, true},
        {"non-IDR before any key frame is dropped", false, body(2, 7, 1, prefixed({unit(1, 30)})),
         0, 0, false},
        {"non-IDR after a key frame", true, body(2, 7, 1, prefixed({unit(1, 30)})), 2, 1, true},
        {"length beyond the data", true,
         [] {
             Bytes b = body(2, 7, 1, prefixed({unit(1, 30)}));
             // Offset 8 is the low byte of the first length prefix: 30 becomes 31, one byte past
             // the data.
             b[8] = 31;
             return b;
         }(),
         0, 0, true},
        {"length with the top bit set", true,
         [] {
             Bytes b = body(2, 7, 1, prefixed({unit(1, 30)}));
             // Offset 5 is the prefix's top byte, making the length at least 0x80000000, negative
             // when read as a signed 32-bit value.
             b[5] = 0x80;
             return b;
         }(),
         0, 0, true},
        {"second unit's length beyond the data", true,
         [] {
             Bytes b = body(2, 7, 1, prefixed({unit(1, 10), unit(1, 10)}));
             // 5 for the header, 14 for the first prefix and unit, 3 into the second prefix: its
             // low byte, so 10 becomes 11.
             b[5 + 14 + 3] = 11;
             return b;
         }(),
         0, 1, true},  // the kind of the units walked is written; the result drops it
        {"2000-byte SPS without start code", false,
         body(1, 7, 1, prefixed({unit(7, 2000), unit(5, 20)})), 0, 0, false},
        {"1000-byte SPS skipped", false, body(1, 7, 1, prefixed({unit(7, 1000), unit(5, 20)})), 2,
         0, true},
        {"SPS wrapping an IDR in start codes", false,
         [] {
             Bytes inner = unit(7, 10);
             // A three-byte start code inside the SPS unit, followed at once by an IDR unit, all
             // under one length prefix.
             for (uint8_t b : {0, 0, 1})
                 inner.push_back(b);
             Bytes idr = unit(5, 20);
             inner.insert(inner.end(), idr.begin(), idr.end());
             return body(2, 7, 1, prefixed({inner}));
         }(),
         2, 0, true},
        {"start codes, frame type 2 before a key frame", false,
         body(2, 7, 1, annexB({unit(1, 40)})), 0, 0, false},
        {"start codes, frame type 1", false, body(1, 7, 1, annexB({unit(7, 8), unit(5, 40)})), 2, 0,
         true},
        {"start codes, frame type 2 after a key frame", true, body(2, 7, 1, annexB({unit(1, 40)})),
         2, 1, true},
        {"start codes, length beyond the data", false,
         [] {
             Bytes b = body(1, 7, 1, annexB({unit(5, 40)}));
             // Offset 8 is the low byte of annexB's outer length: 44 becomes 200.
             b[8] = 200;
             return b;
         }(),
         0, 0, false},
        {"no unit: the caller's kind stands", true, body(2, 7, 1, {0, 0, 0, 0}), 2, 0, true},
        {"too short for a walk", true, body(2, 7, 1, {}), 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh parser per case, as the key-frame state carries over from call to call.
        CZRH264Parser parser;
        if (c.keyFirst) {
            ASSERT_EQ(parse(parser, kKeyFrame).result, 2);
        }
        const Answer a = parse(parser, c.body);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(parser.keyFrameSeen(), c.keySeenAfter);
    }
}

// Bodies of every short length with contents that look like start codes,
// length prefixes or units: answers stay within the bytes given.
TEST(H264Parser, ShortBodiesReadOnlyWhatTheyHold) {
    const std::vector<Bytes> shapes = {
        Bytes(16, 0x00),
        {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65, 0, 0, 1, 0x65, 0, 0},
        {0x27, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x41},
        {0x27, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x67, 0, 0, 1, 0x65, 0xFF, 0xFF},
        {0x17, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x66, 0x01, 0, 0, 0, 1, 0x65},
        Bytes(16, 0xFF),
    };
    for (const Bytes& shape : shapes) {
        // Every prefix length from 0 to the whole shape, each with and without priming. Only the
        // result's range is checked; reads past the end are left to the exact-size copy in parse.
        for (size_t len = 0; len <= shape.size(); ++len) {
            for (bool keyFirst : {false, true}) {
                CZRH264Parser parser;
                if (keyFirst)
                    parse(parser, kKeyFrame);
                const Answer a = parse(parser, Bytes(shape.begin(), shape.begin() + len));
                EXPECT_GE(a.result, 0);
                EXPECT_LE(a.result, 2);
            }
        }
    }
}

TEST(H264Parser, StoppedParserWalksNoUnitsButAnswersHeadersAndFrameTypes) {
    CZRH264Parser parser;
    ASSERT_EQ(parse(parser, kKeyFrame).result, 2);
    // Once stopped, the length-prefixed non-IDR that a primed parser answers with 2 gives 0. A
    // sequence header still gives 1, and a start-code body still gives 2 with kind 1.
    parser.Stop();
    EXPECT_EQ(parse(parser, body(2, 7, 1, prefixed({unit(1, 30)}))).result, 0);
    EXPECT_EQ(parse(parser, body(1, 7, 0, {1, 0x42})).result, 1);
    const Answer a = parse(parser, body(2, 7, 1, annexB({unit(1, 40)})));
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.kind, 1u);
    const char sps[] = {0, 0, 1, 0x67, 0, 0, 1, 0x65};
    // The searches themselves return nullptr once stopped, even on data holding start codes.
    EXPECT_EQ(parser.findFirstStartCode(sps, 8), nullptr);
    int len = 0;
    EXPECT_EQ(parser.getNalu(sps, 8, &len, 5), nullptr);
}

TEST(H264Parser, StartCodeSearchesStayInsideTheirCount) {
    CZRH264Parser parser;
    const char data[] = {0x11, 0, 0, 0, 1, 0x41, 0x22, 0, 0, 1, 0x65, 0x33, 0x44, 0x55};
    EXPECT_EQ(parser.findFirstStartCode(data, 4), nullptr);  // 00 00 00 01 needs 5 bytes from 0
    EXPECT_EQ(parser.findFirstStartCode(data, 5), data + 1);
    EXPECT_EQ(parser.findFirstStartCode(data, 0), nullptr);
    int len = -1;
    // A 4-byte code whose unit is of another type: the search goes on.
    const char* idr = parser.getNalu(data, sizeof data, &len, 5);
    // The code at offset 1 leads to a type-1 unit, so the type-5 search moves on to the three-byte
    // code at 7, whose unit byte is at 10.
    ASSERT_EQ(idr, data + 10);
    EXPECT_EQ(len, static_cast<int>(sizeof data) - 10 - 1);  // no next code: end less one
    const char* slice = parser.getNalu(data, sizeof data, &len, 1);
    ASSERT_EQ(slice, data + 5);
    EXPECT_EQ(len, 2);                                      // up to the 00 00 01 at offset 7
    EXPECT_EQ(parser.getNalu(data, 10, &len, 5), nullptr);  // the unit byte lies outside
    // Both the three-byte and the four-byte start code are recognised; a fourth byte other than 01
    // is not.
    EXPECT_TRUE(CZRH264Parser::naluHasStartCode("\0\0\x01\x65"));
    EXPECT_TRUE(CZRH264Parser::naluHasStartCode("\0\0\0\x01"));
    EXPECT_FALSE(CZRH264Parser::naluHasStartCode("\0\0\0\x02"));
}

}  // namespace
}  // namespace zel_ru2d
