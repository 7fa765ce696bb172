/*
 * Builds and reads the texts of the UPnP exchanges by plain string search rather than XML parsing.
 * The readers are a delimiter tokenizer, a space trimmer, a URL splitter, an HTTP status check and
 * a tag extractor. The builders in upnp_wire produce the SSDP search, the description GET, SOAP
 * requests with their envelope and headers, and the argument lists of the mapping actions.
 * Tokenize leaves its cursor on the delimiter that ended a token, so the next call skips that
 * delimiter and reads on.
 */
#include "upload/upnp/upnp_xml_parse.h"

#include <algorithm>

namespace zel_ru2d {

// The delimiters act as a set of characters when searching, but a leading delimiter is skipped
// only if the whole string matches at pos. For "host:8080" with ":", the first call returns "host"
// with pos 4; the second skips ":", returns "8080" and sets pos to kNoPos.
std::string MappingPortXmlParse::Tokenize(const std::string& text,
                                          const std::string& delimiters,
                                          unsigned& pos) {
    // kNoPos marks the end: every later call returns an empty token.
    if (pos == kNoPos || pos >= text.size()) {
        pos = kNoPos;
        return std::string();
    }
    size_t start = pos;
    if (!delimiters.empty() && text.compare(start, delimiters.size(), delimiters) == 0) {
        start += delimiters.size();
    }
    size_t end = start >= text.size() ? std::string::npos : text.find_first_of(delimiters, start);
    if (end == std::string::npos) {
        pos = kNoPos;
        // The last token has no delimiter after it, so callers see pos at kNoPos rather than at a
        // delimiter.
        return start >= text.size() ? std::string() : text.substr(start);
    }
    pos = static_cast<unsigned>(end);
    return text.substr(start, end - start);
}

// Strips spaces only; tabs and CR stay.
std::string MappingPortXmlParse::Trim(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string MappingPortXmlParse::getString(int value) {
    return std::to_string(value);
}

std::string MappingPortXmlParse::GetArgString(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

std::string MappingPortXmlParse::GetArgString(const std::string& name, int value) {
    return GetArgString(name, getString(value));
}

namespace {

// The leading decimal digits as a port; 0 when there are none or the number
// does not fit a port (the C library's atoi would overflow on long runs).
int leadingPort(const std::string& text) {
    // "8080/x" gives 8080; "70000" gives 0 once the value passes 65535; an empty or non-digit text
    // gives 0.
    long value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 65535) {
            return 0;
        }
    }
    return static_cast<int>(value);
}

}  // namespace

std::string MappingPortXmlParse::NGetAddressFromUrl(const std::string& url,
                                                    std::string& path,
                                                    std::string& hostPort,
                                                    int& port) {
    path.clear();
    hostPort.clear();
    port = 0;
    std::string copy = url;
    std::replace(copy.begin(), copy.end(), '\\', '/');
    size_t scheme = copy.find("://");
    if (scheme == std::string::npos) {
        return std::string();
    }
    std::string rest = copy.substr(scheme + 3);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        hostPort = rest;
    } else {
        hostPort = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    unsigned pos = 0;
    std::string host = Tokenize(hostPort, ":", pos);
    if (pos == kNoPos) {
        port = 80;
    } else {
        std::string portText = Tokenize(hostPort, ":", pos);
        port = portText.empty() ? 80 : leadingPort(portText);
    }
    return host;
}

// Needs three fields on the status line: "HTTP/1.1 200 OK" passes with code "200". "HTTP/1.1 200"
// fails because "200" is the last token and leaves linePos at kNoPos. Any code starting with 2
// passes.
bool MappingPortXmlParse::parseHTTPResponse(const std::string& response, std::string& rest) {
    unsigned pos = 0;
    std::string statusLine = Tokenize(response, "\r\n", pos);
    if (pos == kNoPos) {
        return false;
    }
    // rest starts at the CRLF that ends the status line, where Tokenize left pos.
    rest = response.substr(pos);
    unsigned linePos = 0;
    Tokenize(statusLine, " ", linePos);
    if (linePos == kNoPos) {
        return false;
    }
    std::string code = Tokenize(statusLine, " ", linePos);
    if (linePos == kNoPos) {
        return false;
    }
    return !code.empty() && code[0] == '2';
}

// Takes the first match of the bare tag with no attributes; a missing tag and an empty value both
// give an empty string.
std::string MappingPortXmlParse::getProperty(const std::string& xml, const std::string& tag) {
    std::string open = "<" + tag + ">";
    size_t start = xml.find(open);
    if (start == std::string::npos) {
        return std::string();
    }
    start += open.size();
    size_t end = xml.find("</" + tag + ">", start);
    if (end == std::string::npos) {
        return std::string();
    }
    return xml.substr(start, end - start);
}

namespace upnp_wire {

const char kSearchTarget[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const char kWanIpService[] = "WANIPConnection";
const char kWanPppService[] = "WANPPPConnection";

namespace {
const char kSoapEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kSoapEncodingNs[] = "http://schemas.xmlsoap.org/soap/encoding/";
}  // namespace

// serviceType("WANIPConnection") gives "urn:schemas-upnp-org:service:WANIPConnection:1".
std::string serviceType(const std::string& name) {
    return std::string("urn:schemas-upnp-org:") + "service" + ":" + name + ":1";
}

std::string ssdpSearch() {
    // The HOST line always names the multicast group, whatever address the search is sent to.
    return std::string(
               "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
               "MX: ") +
           MappingPortXmlParse::getString(6) + "\r\nST: " + kSearchTarget + "\r\n\r\n";
}

std::string descriptionRequest(const std::string& path, const std::string& hostPort) {
    return "GET " + path + " HTTP/1.1\r\nHOST: " + hostPort + "\r\nACCEPT-LANGUAGE: en\r\n\r\n";
}

std::string soapBody(const std::string& serviceType,
                     const std::string& action,
                     const std::string& arguments) {
    // The body ends with a blank line, and those bytes are counted in Content-Length.
    return std::string("<?xml version=\"1.0\"?><s:Envelope\r\n    xmlns:s=\"") + kSoapEnvelopeNs +
           "\"\r\n    s:encodingStyle=\"" + kSoapEncodingNs +
           "\">\r\n  <s:Body>\r\n    <u:" + action + " xmlns:u=\"" + serviceType + "\">\r\n" +
           arguments + "    </u:" + action + ">\r\n  </s:Body>\r\n</s:Envelope>\r\n\r\n";
}

std::string soapRequest(const std::string& path,
                        const std::string& hostPort,
                        const std::string& serviceType,
                        const std::string& action,
                        const std::string& arguments) {
    std::string body = soapBody(serviceType, action, arguments);
    // Content-Length is the size of the body built just above; SOAPAction joins the service type
    // and action with "#".
    return "POST " + path + " HTTP/1.1\r\nHOST: " + hostPort +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + serviceType + "#" +
           action + "\"\r\n\r\n" + body;
}

std::string mappingDescription(unsigned externalPort) {
    // For external port 20000 it gives "DIZU [UDP: 20000]".
    return std::string("DIZU ") + "[" + "UDP" + ": " + std::to_string(externalPort) + "]";
}

std::string addPortMappingArgs(unsigned externalPort,
                               unsigned internalPort,
                               const std::string& internalClient) {
    using P = MappingPortXmlParse;
    // The values are inserted without XML escaping; the remote host is left empty.
    return P::GetArgString("NewRemoteHost", "") +
           P::GetArgString("NewExternalPort", static_cast<int>(externalPort)) +
           P::GetArgString("NewProtocol", "UDP") +
           P::GetArgString("NewInternalPort", static_cast<int>(internalPort)) +
           P::GetArgString("NewInternalClient", internalClient) +
           P::GetArgString("NewEnabled", "1") +
           P::GetArgString("NewPortMappingDescription", mappingDescription(externalPort)) +
           P::GetArgString("NewLeaseDuration", kMappingLeaseSeconds);
}

// The arguments that name one mapping: remote host, external port and UDP.
std::string portProtocolArgs(unsigned externalPort) {
    using P = MappingPortXmlParse;
    return P::GetArgString("NewRemoteHost", "") +
           P::GetArgString("NewExternalPort", static_cast<int>(externalPort)) +
           P::GetArgString("NewProtocol", "UDP");
}

std::string genericEntryArgs(unsigned index) {
    return MappingPortXmlParse::GetArgString("NewPortMappingIndex", static_cast<int>(index));
}

}  // namespace upnp_wire
}  // namespace zel_ru2d
