#include "http/url.h"

#include "base/log_file.h"
#include "http/utility.h"

namespace zel_ru2d {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Characters of a host name or a dotted IPv4 address. Brackets (IPv6
// literals), percent-escapes and the like are not for this client: the
// engine connects to IPv4 addresses only.
bool isHostChar(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_';
}

}  // namespace

UrlError parseHttpUrl(const std::string& url, HttpUrl& out) {
    out = HttpUrl();
    if (url.empty())
        return UrlError::Empty;
    // A blank, CR or LF here would end the request line early and let the
    // rest of the URL be read as header lines. Bytes above 126 (UTF-8 names
    // of files) cannot, and go out as written.
    for (char ch : url) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f)
            return UrlError::BadCharacter;
    }

    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || url.compare(colon, 3, "://") != 0)
        return UrlError::NoScheme;
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        if (!(isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))))
            return UrlError::NoScheme;
    }
    HttpUrl u;
    u.scheme = Utility::ToLower(url.substr(0, colon));
    if (u.scheme == "http")
        u.port = 80;
    else if (u.scheme == "https")
        u.port = 443;
    else
        return UrlError::BadScheme;

    // The authority ends at the first "/", "?" or "#", whichever comes first.
    size_t authStart = colon + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos)
        authEnd = url.size();
    std::string authority = url.substr(authStart, authEnd - authStart);
    // The user information ends at the first "@"; the host and port follow it.
    // An "@" after that one leaves no valid host, and the URL is refused below.
    size_t at = authority.find('@');
    if (at != std::string::npos) {
        u.userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
    }

    std::string host = authority;
    std::string port;
    size_t portColon = authority.find(':');
    if (portColon != std::string::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
    }
    if (host.empty())
        return UrlError::BadHost;
    for (char c : host)
        if (!isHostChar(c))
            return UrlError::BadHost;
    // "host:" is the default port; anything else must be a plain number.
    if (!port.empty()) {
        for (char c : port)
            if (!isDigit(c))
                return UrlError::BadPort;
        uint32_t value = 0;
        if (!Utility::parseDecimal(port, value) || value == 0 || value > 65535)
            return UrlError::BadPort;
        u.port = static_cast<uint16_t>(value);
    }
    u.host = host;

    // Path and query pass as written; the fragment is the client's own and
    // never goes on the wire. Leading slashes collapse into one.
    std::string rest = url.substr(authEnd);
    size_t hash = rest.find('#');
    if (hash != std::string::npos)
        rest.resize(hash);
    size_t firstNonSlash = rest.find_first_not_of('/');
    rest = firstNonSlash == std::string::npos ? std::string() : rest.substr(firstNonSlash);
    u.target = "/" + rest;

    out = u;
    return UrlError::None;
}

std::string HttpUrl::basicCredentials() const {
    return userInfo.find(':') == std::string::npos ? std::string() : userInfo;
}

const char* urlErrorText(UrlError error) {
    switch (error) {
        case UrlError::None:
            return "ok";
        case UrlError::Empty:
            return "empty url";
        case UrlError::BadCharacter:
            return "blank or control byte in url";
        case UrlError::NoScheme:
            return "no scheme";
        case UrlError::BadScheme:
            return "scheme not http or https";
        case UrlError::BadHost:
            return "bad host";
        case UrlError::BadPort:
            return "bad port";
    }
    return "unknown";
}

std::string urlForLog(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t authStart = scheme + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos)
        authEnd = url.size();
    // The last "@" of the authority: whatever comes before it is hidden, also
    // from a URL that the splitter refuses.
    const size_t at = url.rfind('@', authEnd - 1);
    if (at == std::string::npos || at < authStart || authEnd == authStart)
        return url;
    return url.substr(0, authStart) + "(hidden)" + url.substr(at);
}

bool httpLogWanted(TransEngineLogLevel level) {
    LogFile* registry = LogFile::instance();
    return registry != nullptr && level != TRANS_LOG_OFF &&
           static_cast<unsigned>(level) >= static_cast<unsigned>(registry->getLogLevel(0));
}

}  // namespace zel_ru2d
