/*
 * Builds the three log-server requests into an HttpMsg and reads the reply fields they depend on.
 * fillCommon starts every request as a POST with the shared header fields. fillFile adds the
 * per-file fields for "30000" and "10000", and each fill function then sets or clears the body.
 * The reply helpers keep no state: replyTimeOffset reads "svr_timestamp" through
 * readServerTimestamp, and keptTimeOffset then decides whether that difference is kept.
 */
#include "fleetprobe/billing/billing_protocol.h"

#include <cstdint>

#include "base/num_str_convert.h"

namespace zel_ru2d {
namespace billing {

const char* const kCmdUpload = "10000";
const char* const kCmdHeartbeat = "20000";
const char* const kCmdGetOffset = "30000";

namespace {

// 12 hours in seconds; keptTimeOffset treats a difference of at least this size, of either sign,
// as real clock skew.
const int64_t kOffsetThresholdSec = 43200;

void fillFile(HttpMsg& msg, const FileParams& file) {
    msg.add_head_param("filename", file.fileName);
    msg.add_head_param("revise_filename", file.reviseFileName);
    msg.add_head_param("inode", std::to_string(file.inode));
    // Both dates come from fixed byte positions in the names, so a name shorter than 22 bytes
    // sends an empty logtime.
    msg.add_head_param("logtime", logtimeOf(file.fileName));
    msg.add_head_param("revise_logtime", logtimeOf(file.reviseFileName));
}

}  // namespace

void fillCommon(HttpMsg& msg, const char* cmd, const CommonParams& common) {
    msg.act = HTTP_ACT_POST;
    msg.set_http_type(HTTP_TYPE_REQ);
    msg.add_head_param("msg_seq", common.msgSeq);
    msg.add_head_param("cmd", std::string(cmd));
    msg.add_head_param("agent_time", std::to_string(common.agentTime));
    msg.add_head_param("mac", common.mac);
    msg.add_head_param("agent_id", common.agentId);
    msg.add_head_param("agent_timeoffset", std::to_string(common.timeOffset));
}

void fillHeartbeat(HttpMsg& msg, const CommonParams& common, const std::string& taskStatus) {
    fillCommon(msg, kCmdHeartbeat, common);
    msg.body = taskStatus;
}

void fillGetOffset(HttpMsg& msg, const CommonParams& common, const FileParams& file) {
    fillCommon(msg, kCmdGetOffset, common);
    fillFile(msg, file);
    msg.add_head_param("type", std::string("1"));
    // Cleared so that a reused message carries no stale body; this request is all header fields.
    msg.body.clear();
}

void fillUpload(HttpMsg& msg,
                const CommonParams& common,
                const FileParams& file,
                int64_t rangeEnd,
                int64_t fileSize,
                int32_t state,
                int32_t type,
                const char* body,
                uint32_t bodyLen) {
    fillCommon(msg, kCmdUpload, common);
    fillFile(msg, file);
    msg.add_head_param("range_end", std::to_string(rangeEnd));
    msg.add_head_param("type", type);
    msg.add_head_param("file_size", std::to_string(fileSize));
    msg.add_head_param("state", state);
    // A null body sends no bytes whatever bodyLen says, so the caller can write the package itself
    // after the head.
    msg.body.assign(body != nullptr ? body : "", body != nullptr ? bodyLen : 0);
}

std::string logtimeOf(const std::string& fileName) {
    // A 26-byte name whose bytes 14 to 21 are "20240101" gives "20240101"; a 21-byte name gives
    // "".
    return fileName.size() >= 22 ? fileName.substr(14, 8) : std::string();
}

bool readServerTimestamp(const std::string& text, int64_t& seconds) {
    if (text.empty()) {
        return false;
    }
    // Rejects signs, spaces and any other non-digit before conversion, so "+1700086400" fails
    // although strtoll alone would accept it.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    int64_t value = 0;
    if (!NumStrConvert::safeStrtoll(value, text.c_str(), 10)) {
        return false;
    }
    seconds = value;
    return true;
}

bool keyHasFourParts(const std::string& key) {
    size_t separators = 0;
    for (char c : key) {
        if (c == '@') {
            ++separators;
        }
    }
    return separators == 3;
}

int64_t readRangeEnd(const std::string& text) {
    int64_t value = 0;
    NumStrConvert::safeStrtoll(value, text.c_str(), 10);
    return value;
}

int64_t replyTimeOffset(const HttpMsg& reply, int64_t boxNow) {
    std::string stamp;
    int64_t seconds = 0;
    if (reply.get_head_param("svr_timestamp", stamp) != 0 || !readServerTimestamp(stamp, seconds)) {
        return 0;
    }
    // A stamp of 1700086400 with boxNow 1700000000 gives an offset of 86400.
    return seconds - boxNow;
}

int64_t keptTimeOffset(int64_t offset) {
    // Inclusive at both ends: 43200 and -43200 are kept, while 43199 becomes 0.
    return (offset >= kOffsetThresholdSec || offset <= -kOffsetThresholdSec) ? offset : 0;
}

}  // namespace billing
}  // namespace zel_ru2d
