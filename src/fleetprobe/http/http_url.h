#pragma once
// Cuts an "http://" or "https://" URL into a client's request template:
// host, port (80, 443 or the URL's own), request target and the stream flag.
// "https://" only changes the default port: the client speaks plain TCP.

#include <string>

#include "fleetprobe/http/http_records.h"

namespace zel_ru2d {
namespace fleetprobe {

// Fills the URL, host, port, https flag, target and substream flag of out
// (the rest is left). False for another scheme (compared with its case), an
// empty host, or a port that is not a number from 1 to 65535; out is then
// unchanged.
bool parseHttpUrl(const std::string& url, AgentHttpRequest& out);

// The target of a URL whose scheme parseHttpUrl accepts; false otherwise.
bool httpUrlTarget(const std::string& url, std::string& target);

}  // namespace fleetprobe
}  // namespace zel_ru2d
