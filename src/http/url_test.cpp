#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_ru2d {
namespace {

TEST(HttpUrl, SplitsHostPortAndTarget) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        uint16_t port;
        const char* target;
    } cases[] = {
        {"http://example.com/a/b.mp4", "http", "example.com", 80, "/a/b.mp4"},
        {"http://example.com", "http", "example.com", 80, "/"},
        {"http://example.com/", "http", "example.com", 80, "/"},
        {"http://example.com:8080", "http", "example.com", 8080, "/"},
        {"http://example.com:8080/x?y=1&z=2", "http", "example.com", 8080, "/x?y=1&z=2"},
        {"http://example.com?y=1", "http", "example.com", 80, "/?y=1"},  // the query ends the host
        {"http://example.com/a#frag", "http", "example.com", 80, "/a"},  // never sent
        {"http://example.com#frag", "http", "example.com", 80, "/"},
        {"http://example.com:/a", "http", "example.com", 80, "/a"},  // empty port: the default
        {"http://example.com//a//b", "http", "example.com", 80, "/a//b"},
        {"http://10.1.2.3:81/f", "http", "10.1.2.3", 81, "/f"},
        {"http://h/p@q:r", "http", "h", 80, "/p@q:r"},  // an at sign in the path is no user
        {"https://secure.example.com/f", "https", "secure.example.com", 443, "/f"},
        {"HTTPS://Secure.Example.com/f", "https", "Secure.Example.com", 443, "/f"},
        {"https://example.com:80/", "https", "example.com", 80, "/"},
        {"http://example.com:65535/", "http", "example.com", 65535, "/"},
        {"http://my_host-1.lan/", "http", "my_host-1.lan", 80, "/"},
        // Bytes above 126 in the path and query go out as written.
        {"http://example.com/\xc3\xa9t\xc3\xa9.mp4", "http", "example.com", 80,
         "/\xc3\xa9t\xc3\xa9.mp4"},
        {"http://example.com/a?n=\x80\xff", "http", "example.com", 80, "/a?n=\x80\xff"},
    };
    for (const auto& c : cases) {
        HttpUrl u;
        ASSERT_EQ(UrlError::None, parseHttpUrl(c.url, u)) << c.url;
        EXPECT_EQ(c.scheme, u.scheme) << c.url;
        EXPECT_EQ(c.host, u.host) << c.url;
        EXPECT_EQ(c.port, u.port) << c.url;
        EXPECT_EQ(c.target, u.target) << c.url;
    }
}

TEST(HttpUrl, RefusesWhatWouldMisdirectOrLeakOrInject) {
    struct Case {
        const char* url;
        UrlError want;
    } cases[] = {
        {"", UrlError::Empty},
        // After the user information's "@" a host must follow, and only one.
        {"http://user:secret@/f", UrlError::BadHost},
        {"http://user:secret@:8080/f", UrlError::BadHost},
        {"http://a:b@evil.example@good.example/", UrlError::BadHost},
        {"http://user:secret@good.example:8080x/", UrlError::BadPort},
        // Anything that would end the request line and start header lines.
        {"http://example.com/a HTTP/1.1\r\nX-Injected: 1", UrlError::BadCharacter},
        {"http://example.com/a\nb", UrlError::BadCharacter},
        {"http://example.com/a b", UrlError::BadCharacter},
        {" http://example.com/", UrlError::BadCharacter},
        {"http://example.com/\x7f", UrlError::BadCharacter},
        // Without a scheme the first word used to become the scheme and the
        // path the host.
        {"example.com/file", UrlError::NoScheme},
        {"example.com:8080/file", UrlError::NoScheme},
        {"http:/example.com/", UrlError::NoScheme},
        {"://example.com/", UrlError::NoScheme},
        {"1http://example.com/", UrlError::NoScheme},
        {"ftp://example.com/", UrlError::BadScheme},
        {"httpx://example.com/", UrlError::BadScheme},
        {"http:///path", UrlError::BadHost},
        {"http://:8080/", UrlError::BadHost},
        {"http://[::1]:8080/", UrlError::BadHost},
        {"http://exa%6dple.com/", UrlError::BadHost},
        {"http://example.com:0/", UrlError::BadPort},
        {"http://example.com:65536/", UrlError::BadPort},
        {"http://example.com:99999999999999999999/", UrlError::BadPort},
        {"http://example.com:80a/", UrlError::BadPort},
        {"http://example.com:+80/", UrlError::BadPort},
        {"http://example.com:-1/", UrlError::BadPort},
        {"http://example.com:8080:9090/", UrlError::BadPort},
    };
    for (const auto& c : cases) {
        HttpUrl u;
        u.host = "stale";
        EXPECT_EQ(c.want, parseHttpUrl(c.url, u))
            << c.url << ": " << urlErrorText(parseHttpUrl(c.url, u));
        EXPECT_EQ("", u.host) << c.url;
        EXPECT_EQ(0, u.port) << c.url;
        EXPECT_EQ("", u.target) << c.url;
        EXPECT_EQ("", u.userInfo) << c.url;
    }
}

// The user information ends at the first "@": the host and port come after it, whatever
// host name or port the user information itself spells, and only "user:password" gives
// credentials.
TEST(HttpUrl, UserInformationIsSplitOffBeforeTheHost) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* target;
        const char* userInfo;
        const char* credentials;
    } cases[] = {
        {"http://user:password@example.com/f", "example.com", 80, "/f", "user:password",
         "user:password"},
        {"http://user:password@example.com:8080", "example.com", 8080, "/", "user:password",
         "user:password"},
        {"http://other.example:81@example.com/f", "example.com", 80, "/f", "other.example:81",
         "other.example:81"},
        {"http://other.example@example.com:82/f", "example.com", 82, "/f", "other.example", ""},
        {"http://user@example.com/f", "example.com", 80, "/f", "user", ""},
        {"http://user:@example.com/f", "example.com", 80, "/f", "user:", "user:"},
        {"http://:pw@example.com/f", "example.com", 80, "/f", ":pw", ":pw"},
        {"http://@example.com/f", "example.com", 80, "/f", "", ""},
        {"https://u:p%40x@example.com/f?a=b@c", "example.com", 443, "/f?a=b@c", "u:p%40x",
         "u:p%40x"},
        {"http://example.com/p@q:r", "example.com", 80, "/p@q:r", "", ""},
        {"http://example.com?u:p@h", "example.com", 80, "/?u:p@h", "", ""},
    };
    for (const auto& c : cases) {
        HttpUrl u;
        ASSERT_EQ(UrlError::None, parseHttpUrl(c.url, u)) << c.url;
        EXPECT_EQ(c.host, u.host) << c.url;
        EXPECT_EQ(c.port, u.port) << c.url;
        EXPECT_EQ(c.target, u.target) << c.url;
        EXPECT_EQ(c.userInfo, u.userInfo) << c.url;
        EXPECT_EQ(c.credentials, u.basicCredentials()) << c.url;
    }
}

TEST(HttpUrl, LoggedFormHidesTheUserInformation) {
    struct Case {
        const char* url;
        const char* logged;
    } cases[] = {
        {"http://user:secret@example.com:8080/f?x=1", "http://(hidden)@example.com:8080/f?x=1"},
        {"http://user@example.com/", "http://(hidden)@example.com/"},
        {"http://a:b@c@d/f",
         "http://(hidden)@d/f"},  // refused by the splitter, hidden all the same
        {"http://@example.com/", "http://(hidden)@example.com/"},
        {"http://example.com/p@q:r", "http://example.com/p@q:r"},
        {"http://example.com?u:p@h", "http://example.com?u:p@h"},
        {"http://example.com", "http://example.com"},
        {"not a url @ all", "not a url @ all"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.logged, urlForLog(c.url)) << c.url;
}

TEST(HttpUrl, EveryRefusalHasAReason) {
    for (UrlError e : {UrlError::Empty, UrlError::BadCharacter, UrlError::NoScheme,
                       UrlError::BadScheme, UrlError::BadHost, UrlError::BadPort})
        EXPECT_STRNE("unknown", urlErrorText(e));
}

}  // namespace
}  // namespace zel_ru2d
