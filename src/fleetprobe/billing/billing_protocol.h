#pragma once
// What fleetprobe says to the log server and reads from its replies: three
// commands as POST requests whose parameters travel as header fields
// (heartbeat "20000", where to resume "30000", upload "10000"), and the reply
// fields they act on. The requests are filled into an HttpMsg that the
// manager writes into its send buffer; the replies are read from the parsed
// HttpMsg. No state, no lock.

#include <cstdint>
#include <string>

#include "fleetprobe/billing/http_msg.h"

namespace zel_ru2d {
namespace billing {

extern const char* const kCmdUpload;     // "10000"
extern const char* const kCmdHeartbeat;  // "20000"
extern const char* const kCmdGetOffset;  // "30000"

// The parameters every command carries.
struct CommonParams {
    int32_t agentId = 0;
    int64_t agentTime = 0;   // the box's clock, seconds since 1970
    int64_t timeOffset = 0;  // the server's clock minus the box's
    std::string mac;
    uint32_t msgSeq = 0;
};

// The file a "30000" or "10000" request is about.
struct FileParams {
    std::string fileName;        // local name
    std::string reviseFileName;  // the name in the server's date
    int64_t inode = -1;
};

// A fresh POST request with the common parameters.
void fillCommon(HttpMsg& msg, const char* cmd, const CommonParams& common);
void fillHeartbeat(HttpMsg& msg, const CommonParams& common, const std::string& taskStatus);
void fillGetOffset(HttpMsg& msg, const CommonParams& common, const FileParams& file);
// body: the package's bytes (null: none, the caller sends them behind the
// head); rangeEnd: the package's offset plus its length.
void fillUpload(HttpMsg& msg,
                const CommonParams& common,
                const FileParams& file,
                int64_t rangeEnd,
                int64_t fileSize,
                int32_t state,
                int32_t type,
                const char* body,
                uint32_t bodyLen);

// The 8-digit date of a charge-log name (its bytes 14 to 21); empty when the
// name is shorter.
std::string logtimeOf(const std::string& fileName);

// "svr_timestamp": used only when a non-empty run of ASCII digits that fits
// 64 bits; false otherwise.
bool readServerTimestamp(const std::string& text, int64_t& seconds);
// The "key" of a "30000" reply must have exactly four "@"-separated parts
// (empty parts count).
bool keyHasFourParts(const std::string& key);
// "range_end" of a "30000" reply: a whole decimal number (trailing white
// space allowed); anything else, or out of range, counts as 0.
int64_t readRangeEnd(const std::string& text);

// The clock difference a good heartbeat reply reports: its "svr_timestamp"
// (when usable) minus the box's clock boxNow, else 0.
int64_t replyTimeOffset(const HttpMsg& reply, int64_t boxNow);

// The clock offset kept from a heartbeat: the difference when it is 12 hours
// or more either way, else 0.
int64_t keptTimeOffset(int64_t offset);

}  // namespace billing
}  // namespace zel_ru2d
