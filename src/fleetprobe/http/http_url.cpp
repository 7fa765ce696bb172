/*
 * Splits an http or https URL into host, port and request target, then writes them into a request
 * template. The scheme prefix is matched exactly, with case, and only sets the default port and
 * the https flag. The host ends at the first "/" or "?". An optional ":port" must be 1 to 5 digits
 * with a value from 1 to 65535. All fields of out are written together only after every check
 * passes. httpUrlTarget reuses the parser to get just the target.
 */
#include "fleetprobe/http/http_url.h"

#include <cstdint>

namespace zel_ru2d {
namespace fleetprobe {

namespace {

const char kHttp[] = "http://";
const char kHttps[] = "https://";

// A text shorter than the prefix compares unequal, so it simply fails to match.
bool startsWith(const std::string& text, const char* prefix, size_t len) {
    return text.compare(0, len, prefix) == 0;
}

}  // namespace

bool parseHttpUrl(const std::string& url, AgentHttpRequest& out) {
    uint16_t port = 0;
    uint8_t https = 0;
    std::string rest;
    if (startsWith(url, kHttp, sizeof(kHttp) - 1)) {
        port = 80;
        rest = url.substr(sizeof(kHttp) - 1);
    } else if (startsWith(url, kHttps, sizeof(kHttps) - 1)) {
        port = 443;
        https = 1;
        rest = url.substr(sizeof(kHttps) - 1);
    } else {
        return false;
    }
    // The host ends at the first "/", or at the first "?" when there is none.
    size_t cut = rest.find('/');
    if (cut == std::string::npos) {
        cut = rest.find('?');
    }
    std::string hostText = cut == std::string::npos ? rest : rest.substr(0, cut);
    std::string target = cut == std::string::npos ? std::string() : rest.substr(cut);
    // With no "/" or "?", the target is "/". "example.test?a=1" cuts at '?', giving "?a=1", which
    // becomes "/?a=1".
    if (target.empty() || target[0] != '/') {
        target.insert(0, "/");
    }
    std::string host = hostText;
    size_t colon = hostText.find(':');
    if (colon != std::string::npos) {
        host = hostText.substr(0, colon);
        std::string portText = hostText.substr(colon + 1);
        // An empty port keeps the scheme's. A port from a server's Location
        // is outside input: anything but 1 to 65535 in digits is refused
        // rather than cut to 16 bits.
        if (!portText.empty()) {
            // At most 5 digits, so value is at most 99999 and the 32-bit sum cannot overflow.
            if (portText.size() > 5) {
                return false;
            }
            uint32_t value = 0;
            for (char c : portText) {
                if (c < '0' || c > '9') {
                    return false;
                }
                value = value * 10 + static_cast<uint32_t>(c - '0');
            }
            // For example, "65536" passes the digit loop but is refused here; an all-zero port is
            // refused as well.
            if (value == 0 || value > 65535) {
                return false;
            }
            port = static_cast<uint16_t>(value);
        }
    }
    if (host.empty()) {
        return false;
    }
    // out is first written here, so a refused URL leaves every field of out as it was.
    out.m_url = url;
    out.m_host = host;
    out.m_port = port;
    out.m_https = https;
    out.m_relative = target;
    // The flag is set by "substream=" anywhere in the URL, not only in the query.
    out.m_substream = url.find("substream=") != std::string::npos ? 1 : 0;
    return true;
}

bool httpUrlTarget(const std::string& url, std::string& target) {
    // A throwaway request: the caller's data is not touched.
    AgentHttpRequest request;
    if (!parseHttpUrl(url, request)) {
        return false;
    }
    target = request.m_relative;
    return true;
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
