#pragma once
// The one URL splitter of the HTTP client. The host, the port and the user
// information it returns serve both the connection (the host resolved and
// connected to) and the request head (Host and Authorization), so the two
// can never disagree: in "http://user:password@host/" the host is the one
// after the "@", never a name inside the user information. Only absolute
// http and https URLs are taken, and nothing that could leave the request
// line (blanks, control bytes). Any thread; no state.

#include <cstdint>
#include <string>

#include "base/log_base_file.h"

namespace zel_ru2d {

struct HttpUrl {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // as written (names are resolved case-insensitively)
    uint16_t port = 0;   // the explicit port, else 80 (http) or 443 (https)
    std::string target;  // path and query as sent in the request line, starting with "/"
    // The user information before the first "@" of the authority, as written;
    // empty when there is none. A secret: never to be logged.
    std::string userInfo;

    // Credentials for the Authorization header: the user information when it
    // holds a user and a password ("user:password"); empty otherwise, and then
    // no header is written.
    std::string basicCredentials() const;
};

enum class UrlError {
    None,
    Empty,
    BadCharacter,  // a blank or a control byte (bytes above 126 are taken)
    NoScheme,      // not "scheme://..."
    BadScheme,     // a scheme other than http and https
    BadHost,       // empty, or not a host name or dotted address (after any "@")
    BadPort,       // not 1 to 65535 in decimal
};

// Splits `url` into `out`. On a refusal `out` is left empty and the reason
// is returned; nothing is logged here (the caller knows the context).
UrlError parseHttpUrl(const std::string& url, HttpUrl& out);

// A word for the reason, for log lines.
const char* urlErrorText(UrlError error);

// The URL for a log line: any user information is replaced by "(hidden)",
// so that credentials never reach a log file. Other text passes unchanged.
std::string urlForLog(const std::string& url);

// Whether a line of `level` for log key 0 would be written (the test of
// mediaLog). A line whose arguments cost work of their own (a URL made fit
// for the log, a request head spelled out) is formed only then: a range
// request is on the path between one response and the next request.
bool httpLogWanted(TransEngineLogLevel level);

}  // namespace zel_ru2d
