/*
 * Checks HttpMsg building and parsing with GoogleTest against fixed expected texts. The build
 * helper dumps into a vector whose bytes past the given size act as guards, and it fails the test
 * if any of them change. billingPost makes the POST request used by the building tests, and reply
 * parses a response text. The parsing tests feed whole messages through install_data and check
 * fields, result codes, targets and query parameters.
 */
#include "fleetprobe/billing/http_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Dumps msg into the first size bytes of a larger buffer and returns the written text, or an empty
// string when the dump fails; result receives dump_http_data's code.
std::string build(HttpMsg& msg, uint32_t size, int* result, bool defaults = true) {
    // The 16 extra '#' bytes lie past size and are never offered to the dump, so a changed one
    // means it wrote out of bounds.
    std::vector<char> buf(size + 16, '#');
    uint32_t len = 0;
    *result = msg.dump_http_data(buf.data(), size, len, defaults);
    // Nothing beyond size is ever written.
    for (size_t i = size; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], '#') << "wrote past the buffer at " << i;
    }
    return *result == 0 ? std::string(buf.data(), len) : std::string();
}

// Sets one field through each of the uint32_t (7u), string and int32_t (-3) overloads, so the
// stored texts "7", "20000" and "-3" show each conversion.
HttpMsg billingPost(const std::string& body) {
    HttpMsg msg;
    msg.act = HTTP_ACT_POST;
    msg.set_http_type(HTTP_TYPE_REQ);
    msg.add_head_param("msg_seq", 7u);
    msg.add_head_param("cmd", std::string("20000"));
    msg.add_head_param("agent_id", -3);
    msg.body = body;
    return msg;
}

// The expected order is the start line, the capitalised defaults, the lower-case fields in byte
// order, then Content-Length 2 for the two-byte body, the blank line and the body.
TEST(HttpMsgBuild, RequestHeadSortedWithDefaultsAndContentLengthLast) {
    HttpMsg msg = billingPost("[]");
    int result = 0;
    EXPECT_EQ(build(msg, 4096, &result),
              "POST / HTTP/1.1\r\n"
              "Cache-Control: max-age=292000\r\n"
              "Connection: keep-alive\r\n"
              "Content-Type: text/json\r\n"
              "Server: vos-dizu\r\n"
              "agent_id: -3\r\n"
              "cmd: 20000\r\n"
              "msg_seq: 7\r\n"
              "Content-Length: 2\r\n"
              "\r\n"
              "[]");
}

TEST(HttpMsgBuild, DefaultsOnlyWhereTheExactNameIsAbsent) {
    HttpMsg msg = billingPost("");
    msg.add_head_param("Server", std::string("mine"));
    msg.add_head_param("server", std::string("lower"));
    msg.add_head_param("Content-Length", std::string("999"));  // never taken from the map
    int result = 0;
    std::string text = build(msg, 4096, &result);
    EXPECT_NE(text.find("Server: mine\r\n"), std::string::npos);
    EXPECT_NE(text.find("server: lower\r\n"), std::string::npos);
    EXPECT_EQ(text.find("vos-dizu"), std::string::npos);
    // The map's entry is written as a field; the length line comes last and counts the body.
    EXPECT_NE(text.find("Content-Length: 999\r\n"), std::string::npos);
    // 23 is the length of "\r\nContent-Length: 0\r\n\r\n", so the text must end with the generated
    // length line counting the empty body, after the map's 999 line.
    EXPECT_EQ(text.substr(text.size() - 23), "\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpMsgBuild, BufferBoundsForTextPiecesAndBody) {
    int result = 0;
    HttpMsg withBody = billingPost("0123456789");
    // full and head are the sizes of the same request with a 10-byte body and with an empty one,
    // measured in a buffer large enough for either.
    const uint32_t full = static_cast<uint32_t>(build(withBody, 4096, &result).size());
    HttpMsg headOnly = billingPost("");
    const uint32_t head = static_cast<uint32_t>(build(headOnly, 4096, &result).size());
    struct Case {
        std::string body;
        uint32_t size;
        int want;
    };
    // The body may fill the buffer exactly; one byte short fails. The blank line ending
    // exactly at the end of the buffer (no spare byte for its NUL) fails too.
    const std::vector<Case> cases = {
        {"0123456789", full, 0},
        {"0123456789", full - 1, -1},
        {"", head, -1},
        {"", head + 1, 0},
    };
    for (const Case& c : cases) {
        HttpMsg msg = billingPost(c.body);
        std::string text = build(msg, c.size, &result);
        EXPECT_EQ(result, c.want) << c.size;
        if (c.want == 0) {
            // A success must produce exactly the text measured with the large buffer.
            EXPECT_EQ(text.size(), c.body.empty() ? head : full);
        }
    }
}

TEST(HttpMsgBuild, GetCarriesNoBodyAndQueryFollowsTheTable) {
    HttpMsg msg;
    // The body is set, but a GET never writes one; "B" is stored as "b", and its empty value
    // leaves the bare name in the query.
    msg.act = HTTP_ACT_GET;
    msg.body = "ignored";
    msg.add_url_param("a", std::string("1"));
    msg.add_url_param("B", std::string(""));
    int result = 0;
    // With defaults off and no fields, the request ends right after its start line.
    EXPECT_EQ(build(msg, 256, &result, false), "GET /?a=1&b HTTP/1.1\r\n\r\n");
    HttpMsg bare;
    EXPECT_EQ(build(bare, 256, &result, false), "GET / HTTP/1.1\r\n\r\n");
}

TEST(HttpMsgBuild, ResponseStatusLineAndDate) {
    HttpMsg msg;
    msg.set_http_type(HTTP_TYPE_RSP);
    msg.errcode = 404;
    int result = 0;
    // With no fields and no defaults, the status line is followed directly by Content-Length and
    // the clock-dependent Last-Modified line.
    std::string text = build(msg, 512, &result, false);
    // rfind from position 0 can match only at the start, so this is a prefix check that ignores
    // the changing time.
    EXPECT_EQ(text.rfind("HTTP/1.1 404 Bad Request\r\nContent-Length: 0\r\nLast-Modified: ", 0), 0u)
        << text;
    EXPECT_EQ(HttpMsg::get_http_date(1583219109), "Tue, 03 Mar 2020 07:05:09 GMT");
}

// Parses text as a response and returns the message even when parsing fails, with the code in
// result.
HttpMsg reply(const std::string& text, int* result) {
    HttpMsg msg;
    msg.set_http_type(HTTP_TYPE_RSP);
    *result = msg.install_data(text.data(), static_cast<uint32_t>(text.size()));
    return msg;
}

TEST(HttpMsgParse, ReplyFieldsByCaseBlindNameFirstMatchWins) {
    int result = 0;
    // Two spellings of msg_seq, a non-numeric tail on retcode and a repeated key exercise
    // case-blind look-up, integer reading and first-wins parsing.
    HttpMsg msg = reply(
        "HTTP/1.1 200 OK\r\nmsg_seq:7\r\nMsg_Seq: 5\r\nretcode: 12ab\r\nkey: a\r\nkey: b\r\n"
        "\r\nbody",
        &result);
    ASSERT_EQ(result, 0);
    unsigned seq = 0;
    EXPECT_EQ(msg.get_head_param("msg_seq", seq), 0);
    EXPECT_EQ(seq, 5u);  // capitals sort first
    int retcode = -1;
    EXPECT_EQ(msg.get_head_param("RETCODE", retcode), 0);
    // "12ab" reads as 12, the digits before the first other character.
    EXPECT_EQ(retcode, 12);
    std::string key;
    EXPECT_EQ(msg.get_head_param("key", key), 0);
    // The second "key" line was dropped while parsing, so b never reached the map.
    EXPECT_EQ(key, "a");
    EXPECT_EQ(msg.get_head_param("absent", key), -1);
    // A failed look-up leaves the output variable as it was.
    EXPECT_EQ(key, "a");
    EXPECT_EQ(msg.body, "body");
    EXPECT_EQ(msg.errcode, 200);
}

TEST(HttpMsgParse, ResultCodes) {
    struct Case {
        HTTP_TYPE type;
        std::string text;
        int want;
    };
    const std::vector<Case> cases = {
        {HTTP_TYPE_RSP, "HTTP/1.1 200 OK\r\nmsg_seq: 1\r\n", -1},  // no blank line
        {HTTP_TYPE_RSP, "garbage\r\n\r\n", -1},                    // no space
        {HTTP_TYPE_RSP, "HTTP/1.1 404 Not Found\r\n\r\n", 0},
        {HTTP_TYPE_REQ, "PUT / HTTP/1.1\r\n\r\n", -1},
        {HTTP_TYPE_REQ, "GET x HTTP/1.1\r\n\r\n", -2},
        {HTTP_TYPE_REQ, "GET http://host\r\n\r\n", -3},
        {HTTP_TYPE_REQ, "GET /a HTTP/2\r\n\r\n", -4},
    };
    for (const Case& c : cases) {
        HttpMsg msg;
        msg.set_http_type(c.type);
        EXPECT_EQ(msg.install_data(c.text.data(), static_cast<uint32_t>(c.text.size())), c.want)
            << c.text;
    }
    int result = 0;
    EXPECT_EQ(reply("HTTP/1.1 404 Not Found\r\n\r\n", &result).errcode, 404);
}

TEST(HttpMsgParse, RequestTargetsAndQueries) {
    struct Case {
        std::string line;
        std::string url;
        std::string cgi;
        std::map<std::string, std::string> params;
    };
    // Covers an absolute target with a lower-cased cgi_name, a query cut at a bare name, a later
    // duplicate winning, and a second '?' ending the query.
    const std::vector<Case> cases = {
        {"GET http://host/Path?X=1 HTTP/1.1", "Path?X=1", "path", {{"x", "1"}}},
        {"POST /a?a=1&b&c=2 HTTP/1.1", "a?a=1&b&c=2", "a", {{"a", "1"}}},
        {"HEAD /?A=1&a=2 HTTP/1.1", "?A=1&a=2", "", {{"a", "2"}}},
        {"GET /q?x=1?y=2 HTTP/1.1", "q?x=1?y=2", "q", {{"x", "1"}}},
    };
    for (const Case& c : cases) {
        HttpMsg msg;
        // One field line and the blank line make the text a complete request for install_data.
        std::string text = c.line + "\r\nHost: h\r\n\r\n";
        ASSERT_EQ(msg.install_data(text.data(), static_cast<uint32_t>(text.size())), 0) << c.line;
        EXPECT_EQ(msg.url, c.url);
        EXPECT_EQ(msg.cgi_name, c.cgi);
        EXPECT_EQ(msg.url_params, c.params) << c.line;
    }
}

}  // namespace
