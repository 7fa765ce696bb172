#pragma once
// The one URL splitter of the HTTP client. The host it returns is both the
// host the client resolves and connects to and the host it names in the
// request head, so the two can never disagree. Only absolute http and https
// URLs are taken; user information ("user:password@host") is refused rather
// than turned into credentials on a plain connection, and so is anything
// that could leave the request line (blanks, control bytes). Any thread;
// no state.

#include <cstdint>
#include <string>

namespace zel_ru2d {

struct HttpUrl {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // as written (names are resolved case-insensitively)
    uint16_t port = 0;   // the explicit port, else 80 (http) or 443 (https)
    std::string target;  // path and query as sent in the request line, starting with "/"
};

enum class UrlError {
    None,
    Empty,
    BadCharacter,   // a blank or a control byte (bytes above 126 are taken)
    NoScheme,       // not "scheme://..."
    BadScheme,      // a scheme other than http and https
    UserInfo,       // "user@host" or "user:password@host"
    BadHost,        // empty, or not a host name or dotted address
    BadPort,        // not 1 to 65535 in decimal
};

// Splits `url` into `out`. On a refusal `out` is left empty and the reason
// is returned; nothing is logged here (the caller knows the context).
UrlError parseHttpUrl(const std::string& url, HttpUrl& out);

// A word for the reason, for log lines.
const char* urlErrorText(UrlError error);

}  // namespace zel_ru2d
