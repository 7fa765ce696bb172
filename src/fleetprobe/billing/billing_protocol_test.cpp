/*
 * Checks the exact bytes each of the three requests puts on the wire, and how reply fields are
 * read. wire() serialises a filled HttpMsg into a fixed buffer. The expected strings show the
 * header fields in name order after the fixed default lines, with Content-Length last. The reply
 * tests feed hand-written keys, range ends and parsed heartbeat replies through the helpers and
 * compare each outcome.
 */
#include "fleetprobe/billing/billing_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel_ru2d {
namespace billing {
namespace {

std::string wire(HttpMsg& msg) {
    std::vector<char> buf(4096);
    uint32_t len = 0;
    // One byte of the buffer is held back from the size passed to the dump; the dump must succeed,
    // and len is how many bytes it wrote.
    EXPECT_EQ(msg.dump_http_data(buf.data(), static_cast<uint32_t>(buf.size()) - 1, len, true), 0);
    return std::string(buf.data(), len);
}

CommonParams common() {
    CommonParams c;
    c.agentId = 42;
    c.agentTime = 1700000000;
    // Negative, so the wire shows agent_timeoffset written with its sign.
    c.timeOffset = -86400;
    c.mac = "00:11:22:33:44:55";
    c.msgSeq = 9;
    return c;
}

FileParams file() {
    FileParams f;
    f.fileName = "dizu_charging_20240101.log";
    f.reviseFileName = "dizu_charging_20231231.log";
    // Larger than 32 bits, so the wire shows the inode written as a full 64-bit number.
    f.inode = 1234567890123LL;
    return f;
}

// The lines every serialised request begins with, before its own header fields.
const char* const kDefaults =
    "POST / HTTP/1.1\r\nCache-Control: max-age=292000\r\nConnection: keep-alive\r\n"
    "Content-Type: text/json\r\nServer: vos-dizu\r\n";

TEST(BillingProtocol, ThreeCommandsOnTheWire) {
    HttpMsg heartbeat;
    fillHeartbeat(heartbeat, common(), "[]");
    EXPECT_EQ(wire(heartbeat), std::string(kDefaults) +
                                   "agent_id: 42\r\nagent_time: 1700000000\r\n"
                                   "agent_timeoffset: -86400\r\ncmd: 20000\r\n"
                                   "mac: 00:11:22:33:44:55\r\nmsg_seq: 9\r\n"
                                   "Content-Length: 2\r\n\r\n[]");
    // The "30000" request has no body, so its Content-Length is 0; its logtime fields come from
    // bytes 14 to 21 of each file name.
    HttpMsg offset;
    fillGetOffset(offset, common(), file());
    EXPECT_EQ(wire(offset), std::string(kDefaults) +
                                "agent_id: 42\r\nagent_time: 1700000000\r\n"
                                "agent_timeoffset: -86400\r\ncmd: 30000\r\n"
                                "filename: dizu_charging_20240101.log\r\ninode: 1234567890123\r\n"
                                "logtime: 20240101\r\nmac: 00:11:22:33:44:55\r\nmsg_seq: 9\r\n"
                                "revise_filename: dizu_charging_20231231.log\r\n"
                                "revise_logtime: 20231231\r\ntype: 1\r\n"
                                "Content-Length: 0\r\n\r\n");
    HttpMsg upload;
    // rangeEnd is 10200 and the body is the 5 bytes "line\n"; the int32 state and type appear as
    // plain decimals.
    fillUpload(upload, common(), file(), 10200, 25000, 1, 3, "line\n", 5);
    EXPECT_EQ(wire(upload), std::string(kDefaults) +
                                "agent_id: 42\r\nagent_time: 1700000000\r\n"
                                "agent_timeoffset: -86400\r\ncmd: 10000\r\nfile_size: 25000\r\n"
                                "filename: dizu_charging_20240101.log\r\ninode: 1234567890123\r\n"
                                "logtime: 20240101\r\nmac: 00:11:22:33:44:55\r\nmsg_seq: 9\r\n"
                                "range_end: 10200\r\n"
                                "revise_filename: dizu_charging_20231231.log\r\n"
                                "revise_logtime: 20231231\r\nstate: 1\r\ntype: 3\r\n"
                                "Content-Length: 5\r\n\r\nline\n");
}

TEST(BillingProtocol, ReplyFields) {
    struct KeyCase {
        const char* key;
        bool ok;
    };
    // Only the count of "@" matters: "@@@" passes with four empty parts, and "" fails with none.
    for (const KeyCase& c : std::vector<KeyCase>{{"a@b@c@d", true},
                                                 {"@@@", true},
                                                 {"a@b@c", false},
                                                 {"a@b@c@d@e", false},
                                                 {"", false}}) {
        EXPECT_EQ(keyHasFourParts(c.key), c.ok) << c.key;
    }
    struct RangeCase {
        const char* text;
        int64_t want;
    };
    // "7  " gives 7 because trailing space is allowed; "12ab" gives 0, and a 20-digit value beyond
    // the 64-bit range gives 0.
    for (const RangeCase& c : std::vector<RangeCase>{{"10200", 10200},
                                                     {"-1", -1},
                                                     {"12ab", 0},
                                                     {"7  ", 7},
                                                     {"", 0},
                                                     {"99999999999999999999", 0}}) {
        EXPECT_EQ(readRangeEnd(c.text), c.want) << c.text;
    }
}

TEST(BillingProtocol, HeartbeatClockOffsets) {
    const int64_t now = 1700000000;
    struct Case {
        const char* field;  // the reply's svr_timestamp line, or null for none
        int64_t kept;
    };
    // With now at 1700000000, a day ahead or behind is kept and 50000 seconds is kept. 30000
    // seconds drops to 0, and exactly -43200 is kept because the limit is inclusive. An empty,
    // signed, non-digit or absent stamp yields 0.
    const std::vector<Case> cases = {
        {"1700086400", 86400}, {"1699913600", -86400}, {"1700050000", 50000},
        {"1700030000", 0},     {"1699956800", -43200}, {"", 0},
        {"+1700086400", 0},    {"17000864x0", 0},      {nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string text = "HTTP/1.1 200 OK\r\nmsg_seq: 1\r\nretcode: 0\r\n";
        if (c.field != nullptr) {
            text += std::string("svr_timestamp: ") + c.field + "\r\n";
        }
        text += "\r\n";
        HttpMsg reply;
        reply.set_http_type(HTTP_TYPE_RSP);
        ASSERT_EQ(reply.install_data(text.data(), static_cast<uint32_t>(text.size())), 0);
        EXPECT_EQ(keptTimeOffset(replyTimeOffset(reply, now)), c.kept)
            << (c.field ? c.field : "(absent)");
    }
}

}  // namespace
}  // namespace billing
}  // namespace zel_ru2d
