#pragma once
// Text utilities of the UPnP gateway worker: tokenising, URL splitting,
// judging an HTTP answer, picking one XML element, and building the exact
// request texts the worker sends (SSDP search, description GET, SOAP POST).
// No state; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace zel_ru2d {

class MappingPortXmlParse {
public:
    // "No position": what Tokenize leaves in pos when the text is used up.
    static constexpr unsigned kNoPos = 0xFFFFFFFFu;

    // The next token from pos. When the text at pos begins with the whole
    // delimiters string it is skipped first; the token then runs up to the
    // next character that is any one of the delimiters (a set), and pos is
    // left on that character, or at kNoPos when the token runs to the end.
    // pos at or beyond the end: empty token, pos = kNoPos.
    static std::string Tokenize(const std::string& text,
                                const std::string& delimiters,
                                unsigned& pos);
    // Without leading and trailing blanks (0x20 only).
    static std::string Trim(const std::string& text);
    static std::string getString(int value);
    // "<name>value</name>", the value unescaped.
    static std::string GetArgString(const std::string& name, const std::string& value);
    static std::string GetArgString(const std::string& name, int value);
    // Splits "scheme://host[:port][/path]" (backslashes read as slashes) and
    // returns the host. Without "://" everything stays empty and port 0. A
    // missing or empty port is 80; a port text that is not a number up to
    // 65535 gives 0, which no exchange can reach.
    static std::string NGetAddressFromUrl(const std::string& url,
                                          std::string& path,
                                          std::string& hostPort,
                                          int& port);
    // True for a status line "<version> 2xx <reason>" followed by a line end;
    // rest is the answer from that line end on (headers and body).
    static bool parseHTTPResponse(const std::string& response, std::string& rest);
    // The text between the first "<tag>" and the first "</tag>" after it;
    // empty when either is missing.
    static std::string getProperty(const std::string& xml, const std::string& tag);
};

// The texts the worker puts on the wire.
namespace upnp_wire {

extern const char kSearchTarget[];       // the gateway device type searched for
extern const char kWanIpService[];       // "WANIPConnection"
extern const char kWanPppService[];      // "WANPPPConnection"
const int kMappingLeaseSeconds = 86400;  // asked for every mapping

// "urn:schemas-upnp-org:service:<name>:1"
std::string serviceType(const std::string& name);
// The M-SEARCH datagram.
std::string ssdpSearch();
// The GET of the device description.
std::string descriptionRequest(const std::string& path, const std::string& hostPort);
// The SOAP body of an action with its argument elements (already built).
std::string soapBody(const std::string& serviceType,
                     const std::string& action,
                     const std::string& arguments);
// The whole POST of a SOAP action.
std::string soapRequest(const std::string& path,
                        const std::string& hostPort,
                        const std::string& serviceType,
                        const std::string& action,
                        const std::string& arguments);
// "DIZU [UDP: <port>]"
std::string mappingDescription(unsigned externalPort);
// The argument elements of each action.
std::string addPortMappingArgs(unsigned externalPort,
                               unsigned internalPort,
                               const std::string& internalClient);
std::string portProtocolArgs(unsigned externalPort);  // Delete / GetSpecific
std::string genericEntryArgs(unsigned index);

}  // namespace upnp_wire
}  // namespace zel_ru2d
