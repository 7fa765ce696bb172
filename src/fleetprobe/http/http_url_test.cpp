// The URL table of the client's templates and the request head it writes.
#include "fleetprobe/http/http_url.h"

#include <gtest/gtest.h>

#include "fleetprobe/http/http_client.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

// Each row is parsed into a fresh request and every field is compared; the URL itself must be kept
// whole.
TEST(HttpUrl, CutsSchemeHostPortAndTarget) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        uint8_t https;
        const char* target;
        uint8_t substream;
    } cases[] = {
        {"http://example.test", "example.test", 80, 0, "/", 0},
        {"http://example.test/", "example.test", 80, 0, "/", 0},
        {"http://example.test?a=1&b=2", "example.test", 80, 0, "/?a=1&b=2", 0},
        {"http://example.test:8080/x/y?z", "example.test", 8080, 0, "/x/y?z", 0},
        {"http://example.test:/p", "example.test", 80, 0, "/p", 0},
        {"https://example.test/s", "example.test", 443, 1, "/s", 0},
        {"https://example.test:8443", "example.test", 8443, 1, "/", 0},
        {"http://10.1.2.3/live?substream=2", "10.1.2.3", 80, 0, "/live?substream=2", 1},
    };
    for (const Case& c : cases) {
        AgentHttpRequest r;
        ASSERT_TRUE(parseHttpUrl(c.url, r)) << c.url;
        EXPECT_EQ(r.m_url, c.url);
        EXPECT_EQ(r.m_host, c.host) << c.url;
        EXPECT_EQ(r.m_port, c.port) << c.url;
        EXPECT_EQ(r.m_https, c.https) << c.url;
        EXPECT_EQ(r.m_relative, c.target) << c.url;
        EXPECT_EQ(r.m_substream, c.substream) << c.url;
    }
}

TEST(HttpUrl, RefusesOtherSchemesCapitalsBareAddressesAndBadPorts) {
    for (const char* url : {"HTTP://example.test/", "Https://example.test/", "ftp://example.test/",
                            "127.0.0.1", "example.test/path", "", "http://", "http://:80/",
                            "http://example.test:0/", "http://example.test:65536/",
                            "http://example.test:80x/", "http://example.test:123456/"}) {
        AgentHttpRequest r;
        // A marker value that must survive each refusal, which shows out is left unchanged.
        r.m_host = "kept";
        EXPECT_FALSE(parseHttpUrl(url, r)) << url;
        EXPECT_EQ(r.m_host, "kept") << url;
    }
}

// Takes the request by value. A formatting failure is reported through EXPECT, and the test still
// goes on with whatever head was written.
std::string headOf(AgentHttpRequest r) {
    std::string head;
    EXPECT_TRUE(HttpClient::formatHead(r, head));
    return head;
}

// formatHead sorts the fields by the bytes of their names, adds Accept-Language, and replaces the
// caller's Host with the URL's host.
TEST(HttpHead, FieldsGoOutInByteOrderOfTheirNamesWithHostReplaced) {
    AgentHttpRequest r;
    ASSERT_TRUE(parseHttpUrl("http://stat.test/report", r));
    r.m_type = HTTP_REQUEST_POST;
    r.m_headers = {{"Content-Length", "12"},
                   {"Host", "caller.test"},
                   {"Accept", "text/plain"},
                   {"User-Agent", "probe/1"},
                   {"X-Extra", "1"}};
    EXPECT_EQ(headOf(r),
              "POST /report HTTP/1.1\r\n"
              "Accept: text/plain\r\n"
              "Accept-Language: zh-CN\r\n"
              "Content-Length: 12\r\n"
              "Host: stat.test\r\n"
              "User-Agent: probe/1\r\n"
              "X-Extra: 1\r\n"
              "\r\n");
}

// Port 80 is left out of Host, but 443 is written even for an https URL.
TEST(HttpHead, HostCarriesEveryPortBut80) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://a.test/", "Host: a.test\r\n"},
        {"http://a.test:8080/", "Host: a.test:8080\r\n"},
        {"https://a.test/", "Host: a.test:443\r\n"},
    };
    for (const Case& c : cases) {
        AgentHttpRequest r;
        ASSERT_TRUE(parseHttpUrl(c.url, r));
        std::string head = headOf(r);
        // 16 is the length of "GET / HTTP/1.1\r\n"; a request with no method set goes out as GET.
        EXPECT_EQ(head.compare(0, 16, "GET / HTTP/1.1\r\n"), 0) << head;
        EXPECT_NE(head.find(c.host), std::string::npos) << head;
        EXPECT_NE(head.find("Accept: */*\r\n"), std::string::npos);
        EXPECT_NE(head.find("User-Agent: Mozilla/5.0 (Windows NT 10.0; WOW64)"), std::string::npos);
    }
}

TEST(HttpHead, AnUnknownMethodIsNotFormatted) {
    AgentHttpRequest r;
    ASSERT_TRUE(parseHttpUrl("http://a.test/", r));
    // The value 2 is cast in as a method that formatHead does not know, so it must refuse.
    r.m_type = static_cast<HttpRequestType>(2);
    std::string head;
    EXPECT_FALSE(HttpClient::formatHead(r, head));
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
