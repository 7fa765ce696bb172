#pragma once
// What every part of the probe tasks shares: the task server's addresses, the
// Base64 wrapping of task and result bodies, two small text operations, and
// the environment a task runs in (the box's MAC text, the stop request).
// Any thread; no state of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/log_base_file.h"

struct json_object;

namespace zel_dizu_boce {

// The run log's levels, for the probe code's log lines.
using zel_ru2d::TRANS_LOG_DEBUG;
using zel_ru2d::TRANS_LOG_ERROR;
using zel_ru2d::TRANS_LOG_INFO;
using zel_ru2d::TRANS_LOG_WARN;

// The task server's base URL: scheme, host and a final "/" (a build setting).
extern const std::string SVR_DOMAIN;
extern const std::string TASK_URL;    // SVR_DOMAIN + "task/task_get"
extern const std::string UPLOAD_URL;  // SVR_DOMAIN + "proxylog/proxylog"
extern const char* const base64_chars;

std::string base64_encode(std::string text);
// Stops at the end, the first "=" or the first character outside the
// alphabet (a line break too); the rest is ignored.
std::string base64_decode(const std::string& text);
bool is_base64(unsigned char c);

class BoceUtil {
public:
    // A copy without leading and trailing space, tab, newline and return.
    static std::string Trim(const std::string& text);
    // Appends every maximal run of characters other than space and tab
    // (a newline belongs to a run); `out` is not cleared. Always true.
    static bool SplitPlus(const std::string& text, std::vector<std::string>* out);
};

// What a run reads besides its task: the box's MAC text and the process's
// stop request. A run checks `stopped` between its targets and inside every
// transfer, so a stop does not wait for a whole run.
struct BoceEnv {
    std::function<std::string()> macText;
    // Null: never stopped.
    const std::atomic<bool>* stop = nullptr;
    // Base URL of the task server (SVR_DOMAIN unless a test points elsewhere).
    std::string serverBase;

    bool stopped() const { return stop != nullptr && stop->load(); }
    std::string mac() const { return macText ? macText() : std::string(); }
    std::string taskUrl() const;
    std::string uploadUrl() const;
};

// The environment of the fleetprobe process: SVR_DOMAIN, no MAC, no stop.
const BoceEnv& defaultEnv();

// What every task type's runner holds: the task's items (`data`, borrowed),
// their parsed arguments and results, the result text, and whether the run
// ended by itself (false when a stop cut it: its result is not posted).
template <class Args, class Res>
class TypeParseBase {
public:
    bool completed() const { return m_completed; }

    std::string m_res_str;
    std::vector<Args> m_args;
    std::vector<Res> m_res;
    uint32_t m_task_id;
    std::string m_mac;
    json_object* m_data;  // borrowed

protected:
    TypeParseBase(uint32_t taskId, json_object* data, const BoceEnv& env)
        : m_task_id(taskId), m_mac(env.mac()), m_data(data), m_env(env) {}
    ~TypeParseBase() = default;

    const BoceEnv& m_env;
    bool m_completed = false;
};

}  // namespace zel_dizu_boce
