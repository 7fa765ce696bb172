/*
 * Tests the ping probe's packet building and checksum, its reply matching against crafted
 * datagrams, five real attempts on loopback when raw sockets are allowed, the result text for an
 * unresolvable host, and that a stop already set pings nothing.
 */
#include "fleetprobe/probe/ping_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace zel_dizu_boce {
namespace {

// Opening the same kind of socket as ping tells whether the live loopback test can run here or
// must skip.
bool rawSocketAllowed() {
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

TEST(PingProbe, ChecksumOfTheRequestMakesItsSumZero) {
    uint8_t packet[kPingPacketSize];
    build_echo_request(packet, 0x1234, kPingFirstSequence);
    EXPECT_EQ(8, packet[0]);
    EXPECT_EQ(0, packet[1]);
    // Host byte order on the wire, as the reply gives them back (x86-64: 0x39 0x30).
    uint16_t seq = 0;
    memcpy(&seq, packet + 6, 2);
    EXPECT_EQ(kPingFirstSequence, seq);
    // Everything after the 8-byte ICMP header is zero payload.
    for (size_t i = 8; i < kPingPacketSize; ++i)
        EXPECT_EQ(0, packet[i]) << i;
    uint16_t words[kPingPacketSize / 2];
    memcpy(words, packet, sizeof(words));
    // Summing a packet that already holds its checksum gives 0xffff, whose complement is 0, so a
    // valid packet checks to 0.
    EXPECT_EQ(0, in_cksum(words, sizeof(words)));
    // RFC 1071's example: the words 0001 f203 f4f5 f6f7 sum to ddf2, so the checksum is 220d.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t rfcWords[4];
    memcpy(rfcWords, rfc, sizeof(rfc));
    // The length is in bytes, so the four words are passed as 8.
    uint16_t sum = in_cksum(rfcWords, sizeof(rfc));
    uint8_t bytes[2];
    memcpy(bytes, &sum, 2);
    EXPECT_EQ(0x22, bytes[0]);
    EXPECT_EQ(0x0d, bytes[1]);
    // An odd length adds the last byte on its own.
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    uint16_t oddWords[2] = {0, 0};
    memcpy(oddWords, odd, sizeof(odd));
    // Three bytes, with the third padded by a zero byte, must sum like four bytes whose fourth is
    // already zero.
    EXPECT_EQ(in_cksum(oddWords, 4), in_cksum(oddWords, 3));
}

// Builds an IPv4 datagram whose first byte holds version 4 and the header length in words; 84
// bytes is a 20-byte header plus a 64-byte reply. When the header leaves no room, the ICMP fields
// are not written.
std::vector<uint8_t> reply(uint8_t type,
                           uint16_t id,
                           uint16_t seq,
                           size_t ipHeader = 20,
                           size_t total = 84) {
    std::vector<uint8_t> d(total, 0);
    // 24 bytes gives a header length of 6 words, so the first byte is 0x46.
    d[0] = static_cast<uint8_t>(0x40 | (ipHeader / 4));
    if (ipHeader + 8 <= total) {
        d[ipHeader] = type;
        memcpy(&d[ipHeader + 4], &id, 2);
        memcpy(&d[ipHeader + 6], &seq, 2);
    }
    return d;
}

TEST(PingProbe, OnlyThisAttemptsOwnReplyCounts) {
    const uint16_t id = 0x4242;
    const uint16_t seq = kPingFirstSequence + 2;
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        int want;
        bool tooShort;
    } cases[] = {
        {"its reply", reply(0, id, seq), 20, false},
        {"its reply behind IP options", reply(0, id, seq, 24), 24, false},
        {"its own request, seen on loopback", reply(8, id, seq), -1, false},
        {"another process's reply", reply(0, id + 1, seq), -1, false},
        {"the previous attempt's late reply", reply(0, id, seq - 1), -1, false},
        {"27 bytes", reply(0, id, seq, 20, 27), -1, true},
        {"options leave no room for the ICMP header", reply(0, id, seq, 60, 64), -1, true},
        {"a header length below 20", reply(0, id, seq, 16), -1, true},
    };
    for (const auto& c : cases) {
        bool tooShort = false;
        EXPECT_EQ(c.want, matchEchoReply(c.data.data(), c.data.size(), id, seq, &tooShort))
            << c.what;
        EXPECT_EQ(c.tooShort, tooShort) << c.what;
    }
}

TEST(PingProbe, LoopbackAnswersFiveAttempts) {
    if (!rawSocketAllowed())
        GTEST_SKIP() << "no raw socket here (root or CAP_NET_RAW); the lab pings as root";
    PingSumRes sum;
    PingArgs args;
    args.host = "127.0.0.1";
    args.boce_id = 7;
    ping_sum(args, &sum);
    EXPECT_EQ(5, sum.all_num);
    EXPECT_EQ(0, sum.err_num) << sum.err_msg;
    // The literal address needs no resolution, so the summary echoes it unchanged.
    EXPECT_EQ("127.0.0.1", sum.ip);
    EXPECT_GE(sum.ping_time, 1u);
    EXPECT_EQ(7u, sum.boce_id);
}

TEST(PingProbe, UnknownHostAndKeyOrder) {
    // The numeric host and the null are dropped, leaving only the empty host with boce_id 2.
    json_object* data = json_tokener_parse(R"([{"host": 12}, null, {"host": "", "boce_id": 2}])");
    BoceEnv env;
    env.macText = [] { return std::string("aa:bb"); };
    TypeParse_PING runner(8, data, env);
    runner.data_to_vector();
    ASSERT_EQ(1u, runner.m_args.size());
    runner.hanld_to_string();
    // All five attempts fail, so ping_time is left out while err_num, err_msg and all_num are
    // present, in insertion order.
    EXPECT_EQ(
        "{ \"mac\": \"aa:bb\", \"data\": [ { \"boce_id\": 2, \"ip\": \"\", \"host\": \"\", "
        "\"err_num\": 5, \"err_msg\": \"unknown host\", \"all_num\": 5 } ], \"task_id\": 8, "
        "\"type\": \"ping\" }",
        runner.m_res_str);
    json_object_put(data);
}

TEST(PingProbe, AStoppedRunEndsBetweenAttempts) {
    std::atomic<bool> stop{true};
    BoceEnv env;
    env.stop = &stop;
    std::vector<PingSumRes> res;
    // With the stop already set, no target is pinged and the run reports itself incomplete.
    EXPECT_FALSE(cping_parse({PingArgs()}, &res, env));
    EXPECT_TRUE(res.empty());
}

}  // namespace
}  // namespace zel_dizu_boce
