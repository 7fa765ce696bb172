/*
 * Drives BillingReplyCutter the way its caller must: feed() appends one read, then calls next()
 * until it gives anything but a reply, collecting replies and counting refusals. The cases cover
 * every split of two back-to-back replies and refused inputs followed by recovery. They also cover
 * replies without Content-Length, a length that outruns the body, and a change of connection.
 */
#include "fleetprobe/billing/billing_reply_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel_ru2d {
namespace {

// kOne has a 3-byte body by Content-Length; kTwo has neither a body nor a length field.
const std::string kOne =
    "HTTP/1.1 200 OK\r\nmsg_seq: 1\r\nretcode: 0\r\nContent-Length: 3\r\n\r\nabc";
const std::string kTwo = "HTTP/1.1 200 OK\r\nmsg_seq: 2\r\nretcode: 0\r\n\r\n";

std::vector<std::string> feed(BillingReplyCutter& cutter,
                              const std::vector<std::string>& reads,
                              int* refused = nullptr,
                              uint32_t connId = 1) {
    std::vector<std::string> out;
    for (const std::string& r : reads) {
        // Every read uses tick 0, so these tests never depend on bufferedSince.
        cutter.append(connId, r.data(), r.size(), 0);
        for (;;) {
            std::string reply;
            std::string why;
            BillingReplyCutter::Cut cut = cutter.next(reply, why);
            if (cut == BillingReplyCutter::Cut::Reply) {
                out.push_back(reply);
                continue;
            }
            if (cut == BillingReplyCutter::Cut::Refused && refused != nullptr) {
                ++*refused;
            }
            break;
        }
    }
    return out;
}

TEST(BillingReplyCutter, EachReplyOnceHoweverTheReadsFall) {
    const std::string both = kOne + kTwo;
    std::vector<std::vector<std::string>> chunkings = {
        {both},
        {kOne, kTwo},
        {both.substr(0, 5), both.substr(5)},
        {kOne.substr(0, kOne.size() - 1), kOne.substr(kOne.size() - 1) + kTwo},
    };
    // Splits at each byte from 1 to size-1, inside the first head, its body and the second head.
    // Because kTwo ends exactly where the bytes end, its body stays empty however the reads fall.
    for (size_t split = 1; split < both.size(); ++split) {
        chunkings.push_back({both.substr(0, split), both.substr(split)});
    }
    for (const auto& reads : chunkings) {
        BillingReplyCutter cutter;
        EXPECT_EQ(feed(cutter, reads), (std::vector<std::string>{kOne, kTwo})) << reads[0];
        // Nothing is left once both replies are taken, because m_start reached the end and the
        // buffer was cleared.
        EXPECT_EQ(cutter.buffered(), 0u);
    }
}

TEST(BillingReplyCutter, RefusesWhatCannotBecomeAReply) {
    struct Case {
        std::string text;
        int refused;
    };
    const std::vector<Case> cases = {
        {std::string(BillingReplyCutter::kMaxHeadBytes + 1, 'x'), 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: zz\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 1},
    };
    for (const Case& c : cases) {
        BillingReplyCutter cutter;
        int refused = 0;
        EXPECT_TRUE(feed(cutter, {c.text}, &refused).empty());
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(cutter.buffered(), 0u);
        // The next good reply is taken.
        EXPECT_EQ(feed(cutter, {kTwo}), std::vector<std::string>{kTwo});
    }
}

TEST(BillingReplyCutter, AReplyWithoutLengthTakesTheRestOfItsRead) {
    const std::string bare = "HTTP/1.1 200 OK\r\nmsg_seq: 3\r\nretcode: 0\r\n\r\n";
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases = {
        // A body of several lines, then a reply in the next read.
        {{bare + "ok\r\nsecond line\r\n", kOne}, {bare + "ok\r\nsecond line\r\n", kOne}},
        // A body that holds a blank line of its own.
        {{bare + "ok\r\n\r\nmore\r\n", kTwo}, {bare + "ok\r\n\r\nmore\r\n", kTwo}},
        // The head split over two reads: the body is what came with its end.
        {{bare.substr(0, 9), bare.substr(9) + "ok\r\n", kOne}, {bare + "ok\r\n", kOne}},
        // Behind a reply with Content-Length in the same read.
        {{kOne + bare + "ok\r\n", kTwo}, {kOne, bare + "ok\r\n", kTwo}},
    };
    for (const Case& c : cases) {
        BillingReplyCutter cutter;
        int refused = 0;
        EXPECT_EQ(feed(cutter, c.reads, &refused), c.replies) << c.reads[0];
        EXPECT_EQ(refused, 0);
        EXPECT_EQ(cutter.buffered(), 0u);
    }
}

TEST(BillingReplyCutter, ALengthBeyondTheBodyHoldsUntilCleared) {
    // Announces 500 body bytes but sends only 2.
    const std::string longer = "HTTP/1.1 200 OK\r\nmsg_seq: 4\r\nContent-Length: 500\r\n\r\nok";
    BillingReplyCutter cutter;
    // kOne's bytes count toward the 500 and are not cut out as a reply of their own.
    EXPECT_TRUE(feed(cutter, {longer, kOne}).empty());  // kOne is taken as body bytes
    EXPECT_EQ(cutter.buffered(), longer.size() + kOne.size());
    cutter.clear();
    // After clear() the same bytes are cut normally.
    EXPECT_EQ(feed(cutter, {kOne, kTwo}), (std::vector<std::string>{kOne, kTwo}));
}

TEST(BillingReplyCutter, AnotherConnectionDropsTheBytesOfTheLast) {
    BillingReplyCutter cutter;
    EXPECT_TRUE(feed(cutter, {kOne.substr(0, 20)}, nullptr, 1).empty());
    // The 20 bytes from connection 1 are dropped when connection 2's read arrives, so kTwo is cut
    // alone.
    EXPECT_EQ(feed(cutter, {kTwo}, nullptr, 2), std::vector<std::string>{kTwo});
}

}  // namespace
}  // namespace zel_ru2d
