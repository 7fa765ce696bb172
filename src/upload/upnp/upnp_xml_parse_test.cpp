/*
 * Checks MappingPortXmlParse's text helpers against tables of inputs and expected outputs, and
 * pins the exact bytes the upnp_wire builders send. Each table-driven test tags every failed
 * expectation with the row's input, so a failure names its row. The wire tests compare whole
 * request strings, so any change of spacing, line ends or header order in the builders fails here.
 */
#include "upload/upnp/upnp_xml_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_ru2d {
namespace {

using P = MappingPortXmlParse;
const unsigned kNoPos = P::kNoPos;

// In the status-line row the whole leading "\r\n" is skipped. The token then covers the 15
// characters of "HTTP/1.1 200 OK" from index 2, and pos stops on the '\r' at 17.
TEST(MappingPortXmlParse, TokenizeWalksTokensAndSkipsAWholeLeadingDelimiter) {
    struct Case {
        const char* text;
        const char* delimiters;
        unsigned pos;
        const char* token;
        unsigned posAfter;
    } cases[] = {
        {"a:b", ":", 0, "a", 1},
        {"a:b", ":", 1, "b", kNoPos},
        {"a:b", ":", 3, "", kNoPos},       // at the end
        {"a:b", ":", kNoPos, "", kNoPos},  // no position stays none
        {"\r\nHTTP/1.1 200 OK\r\nX", "\r\n", 0, "HTTP/1.1 200 OK", 17},
        {"ab\ncd", "\r\n", 0, "ab", 2},     // delimiters are a set of characters
        {"ab\r\n", "\r\n", 2, "", kNoPos},  // only the delimiter is left
        {"x", "\r\n", 0, "x", kNoPos},
    };
    for (const Case& c : cases) {
        // This is a copy because Tokenize rewrites pos through its reference, while c.pos must
        // stay as given for the failure message.
        unsigned pos = c.pos;
        EXPECT_EQ(c.token, P::Tokenize(c.text, c.delimiters, pos)) << c.text << " @" << c.pos;
        EXPECT_EQ(c.posAfter, pos) << c.text << " @" << c.pos;
    }
}

// The tabs in " \ta\t " survive; only the outer spaces go.
TEST(MappingPortXmlParse, TrimDropsOnlyBlanks) {
    EXPECT_EQ("http://x/", P::Trim("  http://x/ "));
    EXPECT_EQ("", P::Trim("   "));
    EXPECT_EQ("\ta\t", P::Trim(" \ta\t "));
}

// The rows expect the digits before a non-digit to be the port ("12ab" gives 12). A number past
// the range gives 0, and a bare colon gives 80. hostPort keeps the text as written, colon
// included.
TEST(MappingPortXmlParse, UrlSplitsIntoHostPortAndPath) {
    struct Case {
        const char* url;
        const char* host;
        const char* hostPort;
        const char* path;
        int port;
    } cases[] = {
        {"http://192.168.1.1:5000/desc.xml", "192.168.1.1", "192.168.1.1:5000", "/desc.xml", 5000},
        {"http://192.168.1.1/desc.xml", "192.168.1.1", "192.168.1.1", "/desc.xml", 80},
        {"http://192.168.1.1:/desc.xml", "192.168.1.1", "192.168.1.1:", "/desc.xml", 80},
        {"http://10.0.0.1:49152", "10.0.0.1", "10.0.0.1:49152", "", 49152},
        {"http:\\\\10.0.0.1:80\\ctl\\x", "10.0.0.1", "10.0.0.1:80", "/ctl/x", 80},
        {"http://10.0.0.1:12ab/x", "10.0.0.1", "10.0.0.1:12ab", "/x", 12},
        {"http://10.0.0.1:99999999999/x", "10.0.0.1", "10.0.0.1:99999999999", "/x", 0},
        {"ctl/IPConn", "", "", "", 0},  // relative: no host at all
    };
    for (const Case& c : cases) {
        // The outputs start as "old" and -1 to prove each row overwrites them, down to empty
        // strings and 0 for the relative URL.
        std::string path = "old", hostPort = "old";
        int port = -1;
        EXPECT_EQ(c.host, P::NGetAddressFromUrl(c.url, path, hostPort, port)) << c.url;
        EXPECT_EQ(c.hostPort, hostPort) << c.url;
        EXPECT_EQ(c.path, path) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
    }
}

// rest is filled from the first line end on, whether or not the status is accepted, and it stays
// empty when there is no line end. A line end before the status line is passed over, as the 204
// row shows.
TEST(MappingPortXmlParse, HttpAnswerIsAcceptedOnlyWith2xxAndAReasonPhrase) {
    struct Case {
        const char* answer;
        bool ok;
        const char* rest;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", true, "\r\nA: b\r\n\r\nbody"},
        {"\r\nHTTP/1.1 204 No Content\r\n", true, "\r\n"},
        {"HTTP/1.1 200\r\nA: b\r\n", false, "\r\nA: b\r\n"},  // no reason phrase
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", false, "\r\n\r\n"},
        {"HTTP/1.1 200 OK", false, ""},  // no line end after the status line
        {"", false, ""},
        {"garbage\r\n", false, "\r\n"},
    };
    for (const Case& c : cases) {
        std::string rest;
        EXPECT_EQ(c.ok, P::parseHTTPResponse(c.answer, rest)) << c.answer;
        EXPECT_EQ(c.rest, rest) << c.answer;
    }
}

// An attribute or a namespace prefix stops the match. An empty element gives the same empty result
// as a missing one.
TEST(MappingPortXmlParse, PropertyIsTheFirstPlainElement) {
    EXPECT_EQ("1", P::getProperty("<x><a>1</a></x><a>2</a>", "a"));
    EXPECT_EQ("", P::getProperty("<a id=\"1\">1</a>", "a"));
    EXPECT_EQ("", P::getProperty("<a>1", "a"));
    EXPECT_EQ("", P::getProperty("<u:a>1</u:a>", "a"));
    EXPECT_EQ("", P::getProperty("<a></a>", "a"));
}

// "<&>" is copied raw, and a negative number keeps its minus sign.
TEST(MappingPortXmlParse, ArgumentElementsAreWrittenUnescaped) {
    EXPECT_EQ("<NewRemoteHost></NewRemoteHost>", P::GetArgString("NewRemoteHost", ""));
    EXPECT_EQ("<NewExternalPort>-7</NewExternalPort>", P::GetArgString("NewExternalPort", -7));
    EXPECT_EQ("<a><&></a>", P::GetArgString("a", "<&>"));
}

// Besides the given ports and client, the arguments fix an empty NewRemoteHost, protocol UDP,
// NewEnabled 1, the description built from the external port, and the 86400-second lease.
TEST(UpnpWire, AddPortMappingRequestBytes) {
    std::string request = upnp_wire::soapRequest(
        "/ctl/IPConn", "192.168.1.1:5000", upnp_wire::serviceType("WANIPConnection"),
        "AddPortMapping", upnp_wire::addPortMappingArgs(12345, 23456, "192.168.1.20"));
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope\r\n"
        "    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n"
        "    s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
        "  <s:Body>\r\n"
        "    <u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>12345</NewExternalPort>"
        "<NewProtocol>UDP</NewProtocol><NewInternalPort>23456</NewInternalPort>"
        "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
        "<NewPortMappingDescription>DIZU [UDP: 12345]</NewPortMappingDescription>"
        "<NewLeaseDuration>86400</NewLeaseDuration>"
        "    </u:AddPortMapping>\r\n"
        "  </s:Body>\r\n"
        "</s:Envelope>\r\n\r\n";
    const std::string expected =
        "POST /ctl/IPConn HTTP/1.1\r\n"
        "HOST: 192.168.1.1:5000\r\n"
        "Content-Length: " +
        std::to_string(body.size()) +
        "\r\n"
        "Content-Type: text/xml; charset=\"utf-8\"\r\n"
        "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
        "\r\n" +
        body;
    EXPECT_EQ(expected, request);
    // Pinning 637 catches an envelope change that would otherwise move the body and Content-Length
    // together unnoticed.
    EXPECT_EQ(637u, body.size());
}

TEST(UpnpWire, SearchAndDescriptionRequestBytes) {
    EXPECT_EQ(
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\n"
        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
        upnp_wire::ssdpSearch());
    EXPECT_EQ("GET /desc.xml HTTP/1.1\r\nHOST: 192.168.1.1:5000\r\nACCEPT-LANGUAGE: en\r\n\r\n",
              upnp_wire::descriptionRequest("/desc.xml", "192.168.1.1:5000"));
}

}  // namespace
}  // namespace zel_ru2d
