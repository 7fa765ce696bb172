#pragma once
// The device platform's local API, as both programs' command lines use it at
// start-up: the port file under the platform's installation path, one GET of
// "/api?method=all" on the loopback address, and the JSON answer read into a
// neutral record. What a program takes from the record, and what it refuses,
// is its own command-line helper's business.
// Main thread at start-up; no state of its own beyond libcurl's global set-up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zel_ru2d {

// The members of the platform's answer that the programs read; each is
// present only when the answer holds it with the right JSON type.
struct PlatformAnswer {
    std::optional<std::string> storageLog;  // "storage_log"
    std::optional<int64_t> storageLimit;    // "storage_limit" (integer)
    std::optional<double> uploadBwMib;      // "upload_bw" in MiB/s (number)
    std::optional<double> downloadBwMib;    // "download_bw" in MiB/s (number)
    std::optional<std::string> wan;         // "wan"
    std::optional<std::string> nat;         // "nat"
};

class PlatformApi {
public:
    static const int kDefaultRpcPort = 49193;
    // The port file may not be larger than this.
    static const long kMaxPortFileSize = 1024;
    static const char* const kPortFileSuffix;    // appended to the installation path
    static const char* const kProgramMarker;     // the platform's program path
    static const char* const kProgramLogSuffix;  // log directory beside it

    // How the GET may end early; 0 means no limit.
    struct FetchLimits {
        size_t maxBody = 0;
        long connectTimeoutMs = 0;
        long timeoutMs = 0;
    };

    // The "rpc_port" (1 to 65535) of the port file under installPath; -1
    // when it cannot be had (a missing or unreadable file is printed).
    static int readRpcPort(const std::string& installPath);
    // The URL of the "all" method on this host at the port.
    static std::string allInfoUrl(int port);
    // GETs allInfoUrl(port) into body. Any HTTP status counts as an answer;
    // false (and a printed line) when the transfer fails or the body passes
    // limits.maxBody.
    static bool fetchAllInfo(int port, const FetchLimits& limits, std::string& body);
    // The start-up question both programs ask: the whole answer on port (the
    // default port when the port file gave none, -1, which is said), printed
    // as it comes. The answer is a small JSON object, so a body past 64 KiB is
    // refused, and start-up must not hang on a platform that accepts and never
    // answers: 3 s to connect, 5 s in all.
    static bool askAllInfo(int port, std::string& answer);
    // Reads one whole JSON object into out; false for text that is not
    // exactly one object (out is then unchanged).
    static bool parseAnswer(const std::string& json, PlatformAnswer& out);
    // A bandwidth of the answer in MiB/s as bytes per second, clamped to the
    // largest 32-bit value; false for negative or non-finite figures.
    static bool bandwidthFromMib(double mib, int32_t& out);
    // The log directory for a program at `exe`; empty when the path does not
    // hold the platform's program marker.
    static std::string logDirFromProgramPath(const std::string& exe);
    // This program's own path (at most 255 bytes); empty when unreadable.
    static std::string ownProgramPath();
};

}  // namespace zel_ru2d
