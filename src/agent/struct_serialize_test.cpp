/*
 * Checks the agent wire format against fixed bytes: the package head, package cutting under both
 * the format's bound and the client's receive-buffer bound, the three record writers and readers
 * with their limit errors, and the order of aggregated-statistics keys. Small helpers turn bytes
 * into lowercase hex and back, build heads through fill_packet_head, and run a writer into a
 * buffer of a chosen size. A writer run yields either the bytes written or the text of the
 * runtime_error thrown. Expected bytes are spelled as hex, one wire field per string piece.
 */
#include "agent/struct_serialize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_struct_client.h"

namespace Storage {
namespace Agent {
namespace {

// Two lowercase digits per byte, high nibble first, so "A" becomes "41".
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads digit pairs; a trailing odd digit is ignored because the loop needs both characters of a
// pair.
std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Expects fill_packet_head to succeed with exactly the 10 bytes a head needs.
std::string head(int type, uint32_t seq, uint32_t length) {
    char buf[10];
    EXPECT_EQ(fill_packet_head(buf, 10, type, seq, length), 0);
    return std::string(buf, 10);
}

// Trims the buffer to the count serialize returns, so the result is exactly the record's wire
// bytes.
template <typename Record>
std::string write(const Record& r, int space = 4096) {
    std::string out(space, '\0');
    int n = r.serialize(&out[0], space);
    out.resize(n);
    return out;
}

// The 64 KiB default leaves room for every record used here, so only a record's own limits throw
// unless a smaller space is passed.
template <typename Record>
std::string writeError(const Record& r, int space = 1 << 16) {
    std::string out(space, '\0');
    try {
        r.serialize(&out[0], space);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(AgentPackage, HeadIsLittleEndianBehindMagicAndType) {
    // 0x41 is the magic 'A', then type 4; sequence number and length follow lowest byte first.
    EXPECT_EQ(hex(head(4, 0x01020304, 0x0A0B0C0D)),
              "4104"
              "04030201"
              "0d0c0b0a");
    char small[9] = {0};
    // One byte short of a head: refused, and the zeroed buffer shows nothing was written.
    EXPECT_EQ(fill_packet_head(small, 9, 1, 1, 1), -1);
    EXPECT_EQ(small[0], 0) << "nothing written";
}

// Cutting packages out of the agent's byte stream, with the format's bound and
// with the client's own (what its receive buffer holds).
TEST(AgentPackage, CuttingTable) {
    const std::string ack1 = head(0, 1, 0), ack2 = head(0, 2, 0);
    struct Case {
        const char* what;
        std::string bytes;
        // A nonzero count lets a case claim more bytes than it carries, standing for a stream
        // whose body has arrived, since cutting reads only the head.
        unsigned int count;  // 0: the bytes' size
        int format;          // api_net_complete_func
        int client;          // agent_ack_complete_func
    };
    const Case cases[] = {
        {"two acks in one read", ack1 + ack2, 0, 10, 10},
        {"second package with a wrong magic", ack1 + "B" + ack2.substr(1), 0, -1, -1},
        {"wrong magic first", "B" + ack1.substr(1), 0, -1, -1},
        {"head not complete", ack1.substr(0, 9), 0, 0, 0},
        {"body not arrived", head(1, 3, 4) + "ab", 0, 0, 0},
        {"head and body", head(1, 3, 4) + "abcd", 0, 14, 14},
        {"empty", std::string(), 0, 0, 0},
        // Totals at the format's bound; the count stands for a stream that has
        // arrived whole (only the head is ever read).
        {"total exactly 0x10000000", head(2, 1, 0x0FFFFFF6), 0x10000000, 0x10000000, -1},
        {"total one above", head(2, 1, 0x0FFFFFF7), 0x10000000, -1, -1},
        {"2 GiB announced", head(0, 1, 0x80000000u), 10, -1, -1},
        {"length near 4 GiB does not wrap", head(0, 1, 0xFFFFFFFFu), 10, -1, -1},
        // The client takes what fits its receive buffer and not a byte more.
        {"client's largest", head(0, 1, kAgentRecvBufSize - 10), 10, 0, 0},
        {"client's largest plus one", head(0, 1, kAgentRecvBufSize - 9), 10, 0, -1},
    };
    for (const Case& c : cases) {
        const unsigned int count =
            c.count != 0 ? c.count : static_cast<unsigned int>(c.bytes.size());
        // An empty case passes a null pointer with count 0, which both cutters answer with 0.
        const void* data = c.bytes.empty() ? nullptr : c.bytes.data();
        EXPECT_EQ(api_net_complete_func(data, count), c.format) << c.what;
        EXPECT_EQ(agent_ack_complete_func(data, count), c.client) << c.what;
    }
}

TEST(AgentPackage, RecordGoldenBytes) {
    FeatureData curve;
    curve.id = 0x01020304;
    curve.date = "12";
    curve.source = "s";
    curve.value1 = 5;
    curve.value2 = 0xFFFFFFFF;
    // Five 4-byte big-endian fields make 20 bytes around the texts: id, date length, date, source
    // length, source, value1, value2; 0xFFFFFFFF checks no sign handling creeps in.
    EXPECT_EQ(hex(write(curve)),
              "01020304"
              "00000002"
              "3132"
              "00000001"
              "73"
              "00000005"
              "ffffffff");
    EXPECT_EQ(write(FeatureData()).size(), 20u);

    StructFeatureData st;
    st.id = 7;
    st.time = 0x5F000000;
    st.content = "xy";
    st.reserved = 99;
    // Only id, time, content length and content are written; reserved (99) does not appear.
    EXPECT_EQ(hex(write(st)),
              "00000007"
              "5f000000"
              "00000002"
              "7879");

    GeneralStructStringData gs;
    gs.value = -2;
    gs.time = 1;
    gs.key = "k";
    gs.content = "c";
    const std::string g = write(gs);
    // 34 = 4 (mark length 12) + 12 (mark) + 4 (value) + 4 (time) + 4 + 1 (key) + 4 + 1 (content),
    // matching wire_size.
    EXPECT_EQ(g.size(), 34u);
    // The value -2 is written as its two's-complement bytes fffffffe.
    EXPECT_EQ(hex(g), "0000000c" + hex("g_string_1.0") +
                          "fffffffe"
                          "00000001"
                          "00000001"
                          "6b"
                          "00000001"
                          "63");
}

TEST(AgentPackage, WritersRefuseRecordsThatBreakALimit) {
    FeatureData longDate;
    longDate.date.assign(1024, 'd');
    FeatureData longSource;
    longSource.source.assign(1024, 's');
    FeatureData fits;
    // 1023 is kMaxLen itself, so this date is allowed; its wire size is 20 + 1023 = 1043.
    fits.date.assign(1023, 'd');
    StructFeatureData longContent;
    longContent.content.assign(1024, 'c');
    GeneralStructStringData gs;
    gs.key = "k";
    struct Case {
        std::string error;
        std::string expected;
    };
    const Case cases[] = {
        {writeError(longDate), "date.length() greater than maxlen."},
        {writeError(longSource), "source.length() greater than maxlen."},
        {writeError(fits, 1042), "buffer size is too small."},
        {writeError(fits, 1043), "no error"},
        {writeError(longContent), "content.length() greater than maxlen."},
        {writeError(StructFeatureData(), 11), "buffer size is too small."},
        {writeError(gs, 32), "general string buffer size is too small."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, c.expected);
}

TEST(AgentPackage, ReadersRoundTripAndRefuseShortOrBadInput) {
    FeatureData curve;
    curve.id = 9;
    curve.date = "1700000000";
    curve.source = "src";
    curve.value1 = 1;
    curve.value2 = 2;
    const std::string bytes = write(curve);
    FeatureData back;
    // A reader returns how many bytes it consumed, here the whole record.
    EXPECT_EQ(back.deserialize(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    EXPECT_EQ(back.source, "src");
    EXPECT_EQ(back.value2, 2u);

    GeneralStructStringData gs;
    gs.key = "key";
    gs.content = "line1\nline2";
    const std::string gbytes = write(gs);
    GeneralStructStringData gback;
    EXPECT_EQ(gback.deserialize(gbytes.data(), static_cast<int>(gbytes.size())),
              static_cast<int>(gbytes.size()));
    EXPECT_EQ(gback.content, "line1\nline2");

    auto readError = [](auto record, const std::string& in) {
        try {
            record.deserialize(in.data(), static_cast<int>(in.size()));
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const std::string structLong = unhex(
                                       "00000001"
                                       "00000002"
                                       "00000400") +
                                   std::string(1024, 'c');
    // One byte short of the last field is reported as incomplete.
    EXPECT_EQ(readError(FeatureData(), bytes.substr(0, bytes.size() - 1)), "incomplete buffer");
    // A date length of 0x400 (1024) exceeds kMaxLen and is refused before the missing date bytes
    // matter.
    EXPECT_EQ(readError(FeatureData(), unhex("00000001"
                                             "00000400")),
              "invalid date");
    // An empty date followed by a source length of 1024 is refused on the source.
    EXPECT_EQ(readError(FeatureData(), unhex("00000001"
                                             "00000000"
                                             "00000400")),
              "invalid source");
    // Content 1024 bytes long with all its bytes present is still refused; the message is not
    // pinned down.
    EXPECT_NE(readError(StructFeatureData(), structLong), "no error");
    // The leading length 0x01E00001 is one above kMaxReadLen (0x1E00000), so the reader rejects it
    // without further bytes.
    EXPECT_EQ(readError(GeneralStructStringData(), unhex("01e00001")), "invalid data");
    // 20 bytes hold the mark length and only part of the 12-byte mark, so the reader reports the
    // input as cut short.
    EXPECT_EQ(readError(GeneralStructStringData(), gbytes.substr(0, 20)), "incomplete buffer");
}

TEST(AgentPackage, KeysOrderFieldByFieldWithUnsignedIdsAndBytewiseTexts) {
    auto key = [](uint32_t id, uint32_t sub, const std::string& mark, const std::string& dims) {
        ModuleCallInfo k;
        k.id = id;
        k.sub_id = sub;
        k.mark = mark;
        k.dimensions = dims;
        return k;
    };
    struct Case {
        ModuleCallInfo lower, higher;
    };
    // Each pair differs first in the field it tests: id, id as unsigned, a mark that is a prefix,
    // a mark byte as unsigned, then dimensions.
    const Case cases[] = {
        {key(1, 9, "z", "z"), key(2, 0, "", "")},
        {key(1, 1, "", ""), key(0x80000000u, 0, "", "")},  // unsigned, not negative
        {key(1, 1, "ab", ""), key(1, 1, "abc", "")},       // a prefix first
        {key(1, 1, "a\x7f", ""), key(1, 1, "a\x80", "")},  // bytes as unsigned
        {key(1, 1, "a", "x"), key(1, 1, "a", "y")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.lower < c.higher);
        // Checking both directions shows the order is strict and not just a tie.
        EXPECT_FALSE(c.higher < c.lower);
    }
}

}  // namespace
}  // namespace Agent
}  // namespace Storage
