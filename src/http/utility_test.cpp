#include "http/utility.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zel_ru2d {
namespace {

TEST(Utility, Base64OfUserInformation) {
    EXPECT_EQ("QWxhZGRpbjpvcGVuIHNlc2FtZQ==", Utility::base64("Aladdin:open sesame"));
    EXPECT_EQ("", Utility::base64(""));
}

TEST(Utility, L2StringIsSignedDecimal) {
    EXPECT_EQ("8080", Utility::l2string(8080));
    EXPECT_EQ("0", Utility::l2string(0));
    EXPECT_EQ("-42", Utility::l2string(-42));
}

TEST(Utility, Hex2UnsignedFoldsDigitsWithoutChecking) {
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {
        {"1a", 26},       {"1A", 26}, {"01A", 26}, {"", 0}, {"ffffffff", 0xffffffffu},
        {"100000000", 0},  // the ninth digit wraps away
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, Utility::hex2unsigned(c.text)) << '"' << c.text << '"';
}

TEST(Utility, StrictNumbersRefuseWhatAServerMustNotSend) {
    struct Case {
        const char* text;
        bool hex;
        bool ok;
        uint32_t want;
    } cases[] = {
        {"1a", true, true, 26},
        {"01A", true, true, 26},
        {" 5 ", true, true, 5},
        {"0", true, true, 0},
        {"ffffffff", true, true, 0xffffffffu},
        {"00000000ffffffff", true, true, 0xffffffffu},  // leading zeros are not size
        {"100000000", true, false, 0},                  // beyond 32 bits
        {"", true, false, 0},
        {"  ", true, false, 0},
        {"xyz", true, false, 0},
        {"5x", true, false, 0},
        {"0x5", true, false, 0},
        {"-1", true, false, 0},
        {"1234", false, true, 1234},
        {"1234 ", false, true, 1234},  // a header value keeps trailing blanks
        {"4294967295", false, true, 4294967295u},
        {"4294967296", false, false, 0},
        {"99999999999999999999", false, false, 0},
        {"-5", false, false, 0},
        {"+5", false, false, 0},
        {"abc", false, false, 0},
        {"12abc", false, false, 0},
        {"1a", false, false, 0},
        {"", false, false, 0},
        {"1 2", false, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t out = 777;
        bool ok = c.hex ? Utility::parseHex(c.text, out) : Utility::parseDecimal(c.text, out);
        EXPECT_EQ(c.ok, ok) << '"' << c.text << '"' << (c.hex ? " hex" : " dec");
        EXPECT_EQ(c.want, out) << '"' << c.text << '"' << (c.hex ? " hex" : " dec");
    }
}

TEST(Utility, ToLowerTouchesAsciiLettersOnly) {
    EXPECT_EQ("content-length", Utility::ToLower("Content-Length"));
    EXPECT_EQ("[@]^_`{", Utility::ToLower("[@]^_`{"));
    const std::string accented = "\xc3\x89T\xc3\xa9";  // "ÉTé" in UTF-8
    EXPECT_EQ("\xc3\x89t\xc3\xa9", Utility::ToLower(accented));
}

// The header names are matched without a lowered copy: the answer must be
// the copy's, prefixes and non-ASCII bytes included.
TEST(Utility, IsNoCaseAnswersAsTheLoweredCopyWould) {
    const char* const texts[] = {"Content-Length",
                                 "content-length",
                                 "CONTENT-LENGTH",
                                 "Content-Lengt",
                                 "Content-Length ",
                                 "Content-Lengthx",
                                 "",
                                 "content-l\xc3\xa9ngth"};
    const char* const names[] = {"content-length", "", "content-lengt"};
    for (const char* t : texts) {
        for (const char* n : names) {
            const std::string text(t);
            SCOPED_TRACE(text + " / " + n);
            EXPECT_EQ(Utility::ToLower(text) == n, Utility::isNoCase(text, n));
        }
    }
}

TEST(Utility, HeaderMapIgnoresCaseKeepsFirstSpelling) {
    std::map<std::string, std::string, Utility::ncmap_compare> headers;
    headers["Content-Length"] = "1";
    headers["content-length"] = "2";
    ASSERT_EQ(1u, headers.size());
    EXPECT_EQ("Content-Length", headers.begin()->first);
    EXPECT_EQ("2", headers.begin()->second);

    for (const char* name :
         {"User-agent", "Host", "accept-language", "X-Seq", "Accept", "access_id", "Accept-Charset",
          "need_response", "Connection", "Accept-Encoding"})
        headers[name] = "v";
    std::string order;
    for (const auto& h : headers)
        order += h.first + ",";
    EXPECT_EQ(
        "Accept,Accept-Charset,Accept-Encoding,accept-language,access_id,Connection,Content-Length,"
        "Host,need_response,User-agent,X-Seq,",
        order);
}

TEST(Utility, CompareNoCaseOrdersPrefixesFirst) {
    EXPECT_LT(Utility::compareNoCase("Accept", "Accept-Charset"), 0);
    EXPECT_GT(Utility::compareNoCase("accept-charset", "ACCEPT"), 0);
    EXPECT_EQ(0, Utility::compareNoCase("HOST", "host"));
    // The underscore sorts after the letters in either case, as in a lower-case sort.
    EXPECT_LT(Utility::compareNoCase("ACCEPT", "access_id"), 0);
    EXPECT_LT(Utility::compareNoCase("Range", "range_x"), 0);
}

}  // namespace
}  // namespace zel_ru2d
