/*
 * Checks asn_packet_complete against a table of byte streams and two larger scenarios, comparing
 * each returned length, 0 or -1, and, in the table, what the call printed on standard output.
 * withContent and frame build the byte vectors and pass them with their size; the cap test works
 * on a buffer of the full limit plus one byte, and the prefix test feeds every cut of a two-packet
 * stream.
 */
#include "agent/lib/asn_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace gosk_lib {
namespace {

typedef std::vector<unsigned char> Bytes;

// Appends contentBytes filler bytes of 0x41 after the given header and then the tail, so {0x30,
// 0x82, 0x01, 0x00} with 256 content bytes comes out as a 260-byte packet.
Bytes withContent(Bytes header, size_t contentBytes, Bytes tail = Bytes()) {
    header.resize(header.size() + contentBytes, 0x41);
    header.insert(header.end(), tail.begin(), tail.end());
    return header;
}

int frame(const Bytes& b) {
    return asn_packet_complete(b.data(), static_cast<unsigned int>(b.size()));
}

TEST(AsnPacketComplete, FramingTable) {
    struct Case {
        const char* what;
        Bytes bytes;
        int result;
        bool printsOversize;
    };
    // The cap cases turn on a 6-byte header: a length of 0x07FFFFFA gives 134217722 + 6 =
    // 134217728, exactly ASN_PACKET_MAX_LEN, so with only those 6 bytes buffered the answer is 0,
    // while 0x07FFFFFB is one byte more and gives -1 with the message.
    const Case cases[] = {
        {"nothing buffered", {}, 0, false},
        {"tag alone", {0x30}, 0, false},
        {"wrong first tag", {0x31}, -1, false},
        {"wrong tag with more bytes", {0x02, 0x02, 0x41, 0x42}, -1, false},
        {"short form, exact", {0x30, 0x02, 0x41, 0x42}, 4, false},
        {"short form, next packet starts", {0x30, 0x02, 0x41, 0x42, 0x30}, 4, false},
        {"short form, garbage after", {0x30, 0x02, 0x41, 0x42, 0x31}, -1, false},
        {"short form, content missing", {0x30, 0x05, 0x41, 0x42}, 0, false},
        {"short form, largest", withContent({0x30, 0x7F}, 0x7F), 0x81, false},
        {"empty packet waits for four bytes", {0x30, 0x00}, 0, false},
        {"three-byte packet waits too", {0x30, 0x01, 0x41}, 0, false},
        {"empty packet, then the next", {0x30, 0x00, 0x30, 0x00}, 2, false},
        {"empty packet, then garbage", {0x30, 0x00, 0x00, 0x00}, -1, false},
        {"long form without length bytes", {0x30, 0x80, 0x30, 0x00}, 2, false},
        {"long form without length bytes, three buffered", {0x30, 0x80, 0x30}, 0, false},
        {"one length byte", withContent({0x30, 0x81, 0x80}, 0x80), 0x83, false},
        {"one length byte, more to come", {0x30, 0x81, 0x05, 0x41}, 0, false},
        {"two length bytes, 260 needed", withContent({0x30, 0x82, 0x01, 0x00}, 10), 0, false},
        {"two length bytes, complete", withContent({0x30, 0x82, 0x01, 0x00}, 256), 260, false},
        {"two length bytes, then the next",
         withContent({0x30, 0x82, 0x01, 0x00}, 256, {0x30, 0x00}), 260, false},
        {"two length bytes, then garbage", withContent({0x30, 0x82, 0x01, 0x00}, 256, {0x04}), -1,
         false},
        {"three length bytes not all buffered", {0x30, 0x83, 0x00, 0x01}, 0, false},
        {"four length bytes not all buffered", {0x30, 0x84, 0x00, 0x00, 0x00}, 0, false},
        {"three length bytes", withContent({0x30, 0x83, 0x00, 0x01, 0x00}, 256), 261, false},
        {"four length bytes", withContent({0x30, 0x84, 0x00, 0x00, 0x00, 0x03}, 3), 9, false},
        {"largest total, content still missing", {0x30, 0x84, 0x07, 0xFF, 0xFF, 0xFA}, 0, false},
        {"one byte over the cap", {0x30, 0x84, 0x07, 0xFF, 0xFF, 0xFB}, -1, true},
        {"content of 128 MiB", {0x30, 0x84, 0x08, 0x00, 0x00, 0x00}, -1, true},
        {"length that would wrap 32 bits", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, -1, true},
        {"five length bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41}, -1, false},
        {"reserved length byte", {0x30, 0xFF, 0x00, 0x00}, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Standard output is captured around each call, so that only the oversize cases may print
        // and the printed text is compared exactly.
        testing::internal::CaptureStdout();
        const int result = frame(c.bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.printsOversize ? "pkt_len > MAX_LEN\n" : "");
    }
}

TEST(AsnPacketComplete, APacketOfExactlyTheCapIsAccepted) {
    // One byte spare for the next packet's tag.
    Bytes buffer(ASN_PACKET_MAX_LEN + 1, 0x41);
    const Bytes header{0x30, 0x84, 0x07, 0xFF, 0xFF, 0xFA};
    std::copy(header.begin(), header.end(), buffer.begin());
    // With len equal to the total of 134217728, the packet ends exactly at the buffer's end and is
    // returned whole.
    EXPECT_EQ(asn_packet_complete(buffer.data(), ASN_PACKET_MAX_LEN),
              static_cast<int>(ASN_PACKET_MAX_LEN));
    // Once one more byte is buffered, the framing looks at it and accepts the total only because
    // it is 0x30, the tag that can start the next packet.
    buffer.back() = 0x30;
    EXPECT_EQ(asn_packet_complete(buffer.data(), ASN_PACKET_MAX_LEN + 1),
              static_cast<int>(ASN_PACKET_MAX_LEN));
}

TEST(AsnPacketComplete, OnlyTheBufferedBytesAreRead) {
    // The answer for a prefix never depends on bytes past len: cutting a
    // stream of two packets anywhere gives 0 until the first is whole and
    // the next one's tag is in, or the whole first packet exactly.
    const Bytes stream = withContent({0x30, 0x81, 0x06}, 6, {0x30, 0x00});
    // The stream is 11 bytes: a 9-byte packet (3 header bytes, 6 content) and an empty one;
    // lengths 0 to 3 wait for the four-byte minimum, 4 to 8 wait for content, and 9, 10 and 11 all
    // give 9, since byte 9 is 0x30.
    for (unsigned int len = 0; len <= stream.size(); ++len) {
        SCOPED_TRACE(len);
        Bytes prefix(stream.begin(), stream.begin() + len);
        const int result = asn_packet_complete(prefix.data(), len);
        EXPECT_EQ(result, len < 9 ? 0 : 9);
    }
    // A zero length answers 0 before the pointer is looked at, while a null pointer with bytes
    // claimed gives -1.
    EXPECT_EQ(asn_packet_complete(nullptr, 0), 0);
    EXPECT_EQ(asn_packet_complete(nullptr, 4), -1);
}

}  // namespace
}  // namespace gosk_lib
