/*
 * Builds FLV tags byte by byte (stamped or plain H.264 video bodies, audio and script tags) and
 * runs FlvParser over them: a found stamp with its frame check, the refusal codes, and checkTagOK.
 */
#include "fleetprobe/probe/flv_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel_ru2d {
namespace {

using Bytes = std::vector<char>;

// Writes the low n bytes of v big-endian.
void put(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
        b.push_back(static_cast<char>(v >> (8 * i)));
}

// Type, 3-byte size, 4 zero bytes of timestamp and extension, 3-byte stream id, body, then the
// trailer body + 11: a 3-byte body makes an 18-byte tag.
Bytes tag(int type, const Bytes& body) {
    Bytes t;
    put(t, static_cast<uint64_t>(type), 1);
    put(t, body.size(), 3);
    put(t, 0, 4);
    put(t, 0, 3);
    t.insert(t.end(), body.begin(), body.end());
    put(t, body.size() + 11, 4);
    return t;
}

// An H.264 inter frame whose one unit is the stamping SEI (with a 00 00 03
// escape in its fields), or a plain slice.
Bytes videoBody(bool stamped, uint32_t seq, uint16_t frameNum) {
    Bytes unit;
    if (stamped) {
        // NAL header 0x06, payload type 5 and size 30: the 16 identifier bytes plus 14 of fields.
        unit = {0x06, 5, 30};
        unit.insert(unit.end(), kTYPE_NALU_SEI_UUID.begin(), kTYPE_NALU_SEI_UUID.end());
        Bytes fields;
        put(fields, seq, 4);
        put(fields, frameNum, 2);
        put(fields, 0x0102030405060708ull, 8);
        for (char c : fields) {
            unit.push_back(c);
            // A 03 follows every pair of zeros: seq 77 is written 00 00 03 00 4D, which the parser
            // turns back into 00 00 00 4D.
            if (c == 0 && unit.size() >= 2 && unit[unit.size() - 2] == 0)
                unit.push_back(3);  // emulation prevention
        }
    } else {
        unit = {0x41, 1, 2, 3};
    }
    // Frame type 2 and codec 7, packet type 1, zero composition time, then the unit's 4-byte
    // length.
    Bytes b = {0x27, 1, 0, 0, 0};
    put(b, unit.size(), 4);
    b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

TEST(FlvParser, FindsTheStampingSeiAndChecksItsFrameNumber) {
    Bytes tags;
    for (int i = 0; i < 3; ++i) {
        Bytes t = tag(8, Bytes{static_cast<char>(0xAF), 1, 9});
        tags.insert(tags.end(), t.begin(), t.end());
    }
    Bytes stamped = tag(9, videoBody(true, 77, 4));
    tags.insert(tags.end(), stamped.begin(), stamped.end());
    FlvParser parser;
    EXPECT_EQ(parser.Parse(tags.data(), static_cast<unsigned>(tags.size())),
              static_cast<int>(tags.size()));
    EXPECT_EQ(parser.seq(), 77u);
    EXPECT_EQ(parser.frameNum(), 4u);
    EXPECT_EQ(parser.seiTimeStamp(), 0x0102030405060708ull);
    EXPECT_FALSE(parser.frameNumFailed());  // four tags counted
    // Drops the first 18-byte audio tag, so three tags precede a stamp that still says 4; reusing
    // the parser also shows Parse resets.
    Bytes shortByOne(tags.begin() + static_cast<long>(tag(8, Bytes{0, 1, 9}).size()), tags.end());
    EXPECT_EQ(parser.Parse(shortByOne.data(), static_cast<unsigned>(shortByOne.size())),
              static_cast<int>(shortByOne.size()));
    EXPECT_TRUE(parser.frameNumFailed());
}

TEST(FlvParser, RefusesWhatCannotBeTags) {
    struct Case {
        const char* name;
        Bytes data;
        int result;
    };
    Bytes huge = tag(8, Bytes{1, 2, 3});
    // Sets the top size byte: 0x200003 + 15 exceeds 2 MiB, and that is refused before the tag must
    // be held whole.
    huge[1] = 0x20;  // 2 MiB and more
    const Bytes whole = tag(8, Bytes(40, 1));
    const std::vector<Case> cases = {
        {"unknown tag type", tag(7, Bytes(4, 0)), -1},
        {"tag above 2 MiB", huge, -2},
        {"slices without the SEI", tag(9, videoBody(false, 0, 0)), -3},
        {"a part of a tag", Bytes(whole.begin(), whole.begin() + 20), 0},
        {"no SEI anywhere", tag(18, Bytes(10, 2)), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlvParser parser;
        EXPECT_EQ(parser.Parse(c.data.data(), static_cast<unsigned>(c.data.size())), c.result);
    }
    Bytes two = tag(8, Bytes(5, 1));
    Bytes second = tag(9, Bytes(7, 1));
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_TRUE(FlvParser::checkTagOK(two.data(), static_cast<unsigned>(two.size())));
    // One byte short, the walk steps past the end instead of landing on it.
    EXPECT_FALSE(FlvParser::checkTagOK(two.data(), static_cast<unsigned>(two.size() - 1)));
    EXPECT_FALSE(FlvParser::checkTagOK(nullptr, 0));
}

}  // namespace
}  // namespace zel_ru2d
