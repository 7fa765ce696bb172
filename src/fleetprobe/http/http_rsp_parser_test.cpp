// The response parser fed the way a socket hands bytes over: exact
// chunkings, and the server faults it must refuse with a reason.
#include "fleetprobe/http/http_rsp_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel_ru2d {
namespace fleetprobe {
namespace {

using Status = HttpRspParser::Status;

// One callback call: a copy of the state the parser passed and the bytes, so later checks see the
// state as it stood at that delivery.
struct Delivery {
    AgentHttpResponse state;
    std::string bytes;
};

// Everything a run of feeds produced: each delivery in order, and one returned status per piece
// fed.
struct Fed {
    std::vector<Delivery> deliveries;
    std::vector<Status> statuses;
    // The body as its owner would see it: the delivered bytes joined, with no chunk framing.
    std::string body() const {
        std::string out;
        for (const Delivery& d : deliveries)
            out += d.bytes;
        return out;
    }
};

// Each piece is one feed call, as if it were one socket read, and stream is passed to every call.
// The lambda holds run by reference, which is sound because it is called only inside feed.
Fed feedAll(HttpRspParser& parser, const std::vector<std::string>& pieces, bool stream = false) {
    Fed run;
    for (const std::string& piece : pieces) {
        run.statuses.push_back(parser.feed(piece.data(), piece.size(), stream,
                                           [&](const AgentHttpResponse& s, const std::string& b) {
                                               run.deliveries.push_back({s, b});
                                           }));
    }
    return run;
}

// Head and "h" arrive together, so the head is parsed and one byte is delivered. "el" and "lo"
// each become a delivery, because a sized body hands on all available bytes per feed. After the
// third, recvLen 5 meets the length 5.
TEST(HttpRspParser, FiveBodyBytesInThreeSegmentsGiveThreeDeliveries) {
    HttpRspParser p;
    Fed run = feedAll(p, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nh", "el", "lo"});
    ASSERT_EQ(run.deliveries.size(), 3u);
    EXPECT_EQ(run.deliveries[0].bytes, "h");
    EXPECT_EQ(run.deliveries[1].bytes, "el");
    EXPECT_EQ(run.deliveries[2].bytes, "lo");
    EXPECT_FALSE(run.deliveries[1].state.isComplete());
    EXPECT_TRUE(run.deliveries[2].state.isComplete());
    EXPECT_EQ(run.statuses,
              (std::vector<Status>{Status::Pending, Status::Pending, Status::Complete}));
    EXPECT_EQ(p.response().m_recvLen, 5);
    EXPECT_EQ(p.leftover(), 0u);
}

// 0x1a is 26 bytes. The first read holds 13, below both 26 and the 2 MiB limit, so nothing goes
// out. The second read completes the chunk, and its CRLF, zero chunk and blank line finish the
// response in the same feed.
TEST(HttpRspParser, AChunkSplitOverTwoReadsIsDeliveredWhole) {
    HttpRspParser p;
    Fed run =
        feedAll(p, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklm",
                    "nopqrstuvwxyz\r\n0\r\n\r\n"});
    ASSERT_EQ(run.deliveries.size(), 1u);
    EXPECT_EQ(run.deliveries[0].bytes, "abcdefghijklmnopqrstuvwxyz");
    // The state handed over still counts the chunk as outstanding.
    EXPECT_EQ(run.deliveries[0].state.m_recvLen, 0);
    // The delivered m_chunkSize is the piece's length, here the whole 26-byte chunk.
    EXPECT_EQ(run.deliveries[0].state.m_chunkSize, 26);
    EXPECT_FALSE(run.deliveries[0].state.isComplete());
    EXPECT_EQ(run.statuses, (std::vector<Status>{Status::Pending, Status::Complete}));
    EXPECT_TRUE(p.response().m_chunkEnd);
}

TEST(HttpRspParser, ResponsesThatCompleteAsTheyShould) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string body;
        int code;
    } cases[] = {
        {"chunk extension",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n",
          "3 ; x\r\nabc\r\n0\r\nTrailer: 1\r\n\r\n"},
         "helloabc",
         200},
        {"chunked named in other case",
         {"HTTP/1.1 200 OK\r\ntransfer-encoding:Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
         "hi",
         200},
        {"Content-Length 0", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, "", 200},
        {"204 without reason", {"HTTP/1.1 204\r\n\r\n"}, "", 204},
        {"304 without length", {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n"}, "", 304},
        {"lower-case length",
         {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhel", "lo"},
         "hello",
         200},
        {"no space after the colon",
         {"HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello"},
         "hello",
         200},
        {"404 with body",
         {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot", " found"},
         "not found",
         404},
        {"byte by byte",
         {"H", "T", "TP/1.0 200 O", "K\r", "\n", "Content-Length: 2\r\n", "\r", "\n", "o", "k"},
         "ok",
         200},
    };
    // Each case gets a fresh parser, and only the last status is checked, so earlier feeds may be
    // Pending.
    for (const Case& c : cases) {
        HttpRspParser p;
        Fed run = feedAll(p, c.pieces);
        EXPECT_EQ(run.statuses.back(), Status::Complete) << c.name;
        EXPECT_EQ(run.body(), c.body) << c.name;
        EXPECT_EQ(p.response().m_code, c.code) << c.name;
        EXPECT_TRUE(p.response().isComplete()) << c.name;
    }
}

// "location:" has no space after the colon and a trailing space, and CONTENT-RANGE has two leading
// spaces; all are trimmed, and lookups match in any case.
TEST(HttpRspParser, HeaderNamesMatchWithoutCaseAndValuesLoseTheirSpaces) {
    HttpRspParser p;
    feedAll(p, {"HTTP/1.1 302 Found\r\nlocation:http://b.test/x \r\nCONTENT-RANGE:  bytes 0-1/9\r\n"
                "Content-Length: 0\r\n\r\n"});
    ASSERT_NE(p.response().header("Location"), nullptr);
    EXPECT_EQ(*p.response().header("Location"), "http://b.test/x");
    ASSERT_NE(p.response().header("content-range"), nullptr);
    EXPECT_EQ(*p.response().header("Content-Range"), "bytes 0-1/9");
    // A Content-Length of 0 on a 302 completes the response with an empty body.
    EXPECT_EQ(p.response().m_contentLen, 0);
}

// With neither length nor chunks, each feed delivers all it has and stays Pending; only close
// completes the response and sets m_closed.
TEST(HttpRspParser, ABodyWithoutLengthEndsAtTheClose) {
    HttpRspParser p;
    Fed run = feedAll(p, {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst", " second"});
    EXPECT_EQ(run.statuses, (std::vector<Status>{Status::Pending, Status::Pending}));
    EXPECT_EQ(run.body(), "first second");
    EXPECT_EQ(p.close(), Status::Complete);
    EXPECT_TRUE(p.response().m_closed);
}

// With stream set, feed reports Pending even though the chunks parse and deliver normally.
TEST(HttpRspParser, AStreamIsNeverComplete) {
    HttpRspParser p;
    Fed run = feedAll(
        p, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n"},
        true);
    EXPECT_EQ(run.statuses, (std::vector<Status>{Status::Pending, Status::Pending}));
    EXPECT_EQ(run.body(), "abcde");
}

// The reasons differ: "ffffffffffffffffff" fails on its 16th digit; "-1" fails on the '-'; 5 then
// 6 are two lengths; "2\r\nabc" delivers "ab", then finds "c\r" where CRLF belongs.
TEST(HttpRspParser, BadInputFailsWithAReason) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        HttpErrorType type;
    } cases[] = {
        {"status line not HTTP", {"HTTX/1.1 200 OK\r\n\r\n"}, HTTP_ERROR_MALFORMED},
        {"status code not three digits", {"HTTP/1.1 20 OK\r\n\r\n"}, HTTP_ERROR_MALFORMED},
        {"status code glued to reason", {"HTTP/1.1 200OK\r\n\r\n"}, HTTP_ERROR_MALFORMED},
        {"field without colon", {"HTTP/1.1 200 OK\r\nBroken field\r\n\r\n"}, HTTP_ERROR_MALFORMED},
        {"field name with space", {"HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n"}, HTTP_ERROR_MALFORMED},
        {"length not a number",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n"},
         HTTP_ERROR_MALFORMED},
        {"negative length",
         {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
         HTTP_ERROR_MALFORMED},
        {"two lengths",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
         HTTP_ERROR_MALFORMED},
        {"chunk size not hex",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
         HTTP_ERROR_MALFORMED},
        {"chunk size empty",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n"},
         HTTP_ERROR_MALFORMED},
        {"chunk size overflows",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n"},
         HTTP_ERROR_MALFORMED},
        {"chunk longer than its size",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n"},
         HTTP_ERROR_MALFORMED},
    };
    // Each case uses a fresh parser. The reason text must be non-empty, and a further feed after
    // the failure returns Failed without parsing.
    for (const Case& c : cases) {
        HttpRspParser p;
        Fed run = feedAll(p, c.pieces);
        EXPECT_EQ(run.statuses.back(), Status::Failed) << c.name;
        EXPECT_EQ(p.errorType(), c.type) << c.name;
        EXPECT_FALSE(p.error().empty()) << c.name;
        // A failed parser takes nothing more.
        EXPECT_EQ(p.feed("x", 1, false, [](const AgentHttpResponse&, const std::string&) {}),
                  Status::Failed);
    }
}

// Three cut-offs: 5 of 10 body bytes, 3 bytes of a 5-byte chunk, and a head broken mid-field. Each
// is Pending until close fails it as a lost connection. A parser never fed closes as Pending.
TEST(HttpRspParser, APeerClosingMidBodyFails) {
    for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                             "HTTP/1.1 200 OK\r\nContent-Le"}) {
        HttpRspParser p;
        Fed run = feedAll(p, {head});
        EXPECT_EQ(run.statuses.back(), Status::Pending) << head;
        EXPECT_EQ(p.close(), Status::Failed) << head;
        EXPECT_EQ(p.errorType(), HTTP_ERROR_CONNECT);
    }
    HttpRspParser idle;
    EXPECT_EQ(idle.close(), Status::Pending);
}

// The 27-byte head prefix never ends its line, so m_buf only grows. After 32 fillers of 65536
// bytes, 2097152 + 27 bytes wait, over the limit, so it fails with fed = 2097152. The 4x cap only
// keeps the loop finite.
TEST(HttpRspParser, MoreThanTwoMebibytesWaitingForALineEndFails) {
    HttpRspParser p;
    std::string filler(64 * 1024, 'x');
    Fed run = feedAll(p, {"HTTP/1.1 200 OK\r\nX-Filler: "});
    Status last = Status::Pending;
    size_t fed = 0;
    while (last == Status::Pending && fed < 4 * HttpRspParser::kMaxPending) {
        last = p.feed(filler.data(), filler.size(), false,
                      [](const AgentHttpResponse&, const std::string&) {});
        fed += filler.size();
    }
    EXPECT_EQ(last, Status::Failed);
    EXPECT_EQ(p.errorType(), HTTP_ERROR_TOO_LARGE);
    EXPECT_LE(fed, HttpRspParser::kMaxPending + filler.size());
}

// 3145728 is 0x300000, fed in three 1 MiB pieces. The first piece waits, being under both the
// chunk size and 2 MiB. After the second, 2 MiB is buffered and goes out; the third completes the
// chunk and goes out whole, giving two deliveries.
TEST(HttpRspParser, ChunksAndBodiesBeyondTwoMebibytesAreHandedOnNotRefused) {
    const size_t big = 3 * 1024 * 1024;
    std::string data(big, 'd');
    char size[32];
    snprintf(size, sizeof(size), "%zx\r\n", big);
    HttpRspParser chunked;
    Fed run = feedAll(chunked,
                      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size),
                       data.substr(0, big / 3), data.substr(big / 3, big / 3),
                       data.substr(2 * (big / 3)), "\r\n0\r\n\r\n"});
    EXPECT_EQ(run.statuses.back(), Status::Complete);
    EXPECT_EQ(run.body().size(), big);
    // The first two mebibytes go on once buffered, the rest when it is in.
    EXPECT_EQ(run.deliveries.size(), 2u);

    // The 3 MiB sized body arrives in one feed and is delivered at once. It exceeds 2 MiB only
    // before being consumed, so the limit never applies.
    HttpRspParser sized;
    run = feedAll(sized,
                  {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big) + "\r\n\r\n", data});
    EXPECT_EQ(run.statuses.back(), Status::Complete);
    EXPECT_EQ(run.body().size(), big);
}

// Length 2 takes "ok"; the 5 bytes of "EXTRA" stay buffered and are reported as leftover because
// the response is complete. reset then drops them and clears started().
TEST(HttpRspParser, BytesPastTheLengthAreLeftOver) {
    HttpRspParser p;
    Fed run = feedAll(p, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"});
    EXPECT_EQ(run.statuses.back(), Status::Complete);
    EXPECT_EQ(run.body(), "ok");
    EXPECT_EQ(p.leftover(), 5u);
    p.reset();
    EXPECT_FALSE(p.started());
    EXPECT_EQ(p.buffered(), 0u);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
