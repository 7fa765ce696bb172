/*
 * Fetches one probe task and reports its result. BoceTask builds a request string from two
 * counters, "01" and the box's MAC, sends it Base64-encoded by POST to the task URL, and keeps the
 * decoded body only on status 200 when no stop came. get_boce_task returns that text, or "" when
 * nothing usable came. BoceParse parses the text with a json-c tokener into m_root; type_check
 * then reads type, task_id, the optional try_num and the data array, and parse_main hands the data
 * to the runner for the type. runWith posts the runner's result only when its run completed.
 */
#include "fleetprobe/probe/boce_parse.h"

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/probe/dns_probe.h"
#include "fleetprobe/probe/http_probe.h"
#include "fleetprobe/probe/live_probe.h"
#include "fleetprobe/probe/ping_probe.h"

namespace zel_dizu_boce {

namespace {
// Task texts of this many bytes or fewer are refused before any JSON parsing.
const size_t kShortestTask = 5;
}  // namespace

BoceTask::BoceTask(const BoceEnv& env) : m_env(env) {}

void BoceTask::get_post_str() {
    // Both counters start at 1, so the text is "11", then "01", then the MAC text.
    m_post_str = std::to_string(m_first) + std::to_string(m_second) + "01" + m_env.mac();
    FP_LOG(TRANS_LOG_DEBUG, "%s post_str: %s", "[boce]", m_post_str.c_str());
}

void BoceTask::get_task() {
    get_post_str();
    std::string encoded = base64_encode(m_post_str);
    CHttpHandle handle;
    if (!handle.check()) {
        FP_LOG(TRANS_LOG_ERROR, "Boce  TASK_GET  POST CHttpHandle init error!!");
        return;
    }
    HTTPARGS args;
    args.url = m_env.taskUrl();
    args.post_data = encoded;
    args.connect_timeout = kTimeoutSeconds;
    args.timeout = kTimeoutSeconds;
    // The task server decides what the box probes: it must be the real one.
    args.verify_tls = true;
    FP_LOG(TRANS_LOG_DEBUG, "%s TASK_URL: %s", "[boce]", args.url.c_str());
    CHttpClient client(handle.get(), &args, m_env);
    client.Run();
    const HTTPRES& res = client.res();
    FP_LOG(TRANS_LOG_DEBUG, "%s encodedstr: %s , err_code: %d, err_msg:%s, httptime:%f", "[boce]",
           encoded.c_str(), res.err_code, res.err_msg.c_str(), res.httptime);
    // A stop ends the fetch whatever status came back, so a cut fetch never sets m_check_tag.
    if (m_env.stopped()) {
        return;  // a fetch cut by the stop is no task
    }
    if (res.err_code == 200) {
        m_check_tag = true;
        // The decoded text can still be empty; get_check refuses that case.
        m_task_str = base64_decode(client.get_content());
    }
}

bool BoceTask::get_check() {
    FP_LOG(TRANS_LOG_DEBUG, "%s m_check_tag: %d  m_task_str.size: %lu", "[boce]",
           m_check_tag ? 1 : 0, static_cast<unsigned long>(m_task_str.size()));
    return m_check_tag && !m_task_str.empty();
}

std::string get_boce_task(const BoceEnv& env) {
    BoceTask task(env);
    task.get_task();
    if (task.get_check()) {
        std::string text = task.get_task_str();
        FP_LOG(TRANS_LOG_DEBUG, "%s task_str: %s", "[boce]", text.c_str());
        return text;
    }
    FP_LOG(TRANS_LOG_ERROR, "%s  get task error ..... ", "[boce]");
    return std::string();
}

BoceParse::BoceParse(const std::string& task, const BoceEnv& env)
    : m_env(env), m_tokener(json_tokener_new()), m_task_str(task) {}

BoceParse::~BoceParse() {
    if (m_root != nullptr)
        json_object_put(m_root);
    if (m_tokener != nullptr)
        json_tokener_free(m_tokener);
}

int32_t BoceParse::string_to_json() {
    // A text of 5 bytes or fewer is refused at once. Six spaces pass this check but fail to parse.
    if (m_tokener == nullptr || m_task_str.size() <= kShortestTask)
        return -1;
    json_object* value =
        json_tokener_parse_ex(m_tokener, m_task_str.data(), static_cast<int>(m_task_str.size()));
    // Only a top-level object is accepted; a top-level array, for example, is freed and refused.
    bool ok = value != nullptr && json_tokener_get_error(m_tokener) == json_tokener_success &&
              json_object_is_type(value, json_type_object);
    if (ok) {
        // White space may follow the object; nothing else.
        size_t end = json_tokener_get_parse_end(m_tokener);
        // npos means only spaces, tabs or line breaks follow the object; a second value or stray
        // byte fails.
        ok = m_task_str.find_first_not_of(" \t\n\r", end) == std::string::npos;
    }
    if (!ok) {
        // On failure the new value is released and any earlier m_root stays in place.
        if (value != nullptr)
            json_object_put(value);
        FP_LOG(TRANS_LOG_ERROR, "%s json parse str error. %s", "[boce]", m_task_str.c_str());
        return -1;
    }
    // An earlier root is released before the new one takes its place.
    if (m_root != nullptr)
        json_object_put(m_root);
    m_root = value;
    return 0;
}

// Returns 1 with no parsed root. type and data are required with their types, and task_id must be
// a JSON integer. try_num is optional: when it is missing or not an integer, the earlier value
// stays (kDefaultTryNum at first), and 0 is accepted.
int32_t BoceParse::type_check() {
    if (m_root == nullptr)
        return 1;
    json_object* v = nullptr;
    if (!json_object_object_get_ex(m_root, "type", &v) ||
        !json_object_is_type(v, json_type_string)) {
        FP_LOG(TRANS_LOG_ERROR, "%s Boce json Parse error. step type", "[boce]");
        return 1;
    }
    m_type = json_object_get_string(v);
    if (!json_object_object_get_ex(m_root, "task_id", &v) ||
        !json_object_is_type(v, json_type_int)) {
        FP_LOG(TRANS_LOG_ERROR, "%s Boce json Parse error. step task_id", "[boce]");
        return 1;
    }
    // Read as 64 bits and cut to 32.
    m_task_id = static_cast<uint32_t>(json_object_get_int64(v));
    if (json_object_object_get_ex(m_root, "try_num", &v) && json_object_is_type(v, json_type_int))
        m_try_num = static_cast<uint32_t>(json_object_get_int(v));
    if (!json_object_object_get_ex(m_root, "data", &v) ||
        !json_object_is_type(v, json_type_array)) {
        FP_LOG(TRANS_LOG_ERROR, "%s Boce json Parse error. step data", "[boce]");
        return 1;
    }
    // Borrowed: valid only while m_root is held.
    m_data = v;
    return 0;
}

// A Runner must be constructible from (task id, data, env) and offer data_to_vector,
// hanld_to_string, m_res_str and completed(). The result text is copied even for a cut run, so
// result() shows it although nothing is posted; both paths return 0.
template <class Runner>
int32_t BoceParse::runWith() {
    Runner runner(m_task_id, m_data, m_env);
    runner.data_to_vector();
    runner.hanld_to_string();
    m_res_str = runner.m_res_str;
    if (!runner.completed()) {
        // Cut by the stop: a partial run is not reported as the task's run.
        FP_LOG(TRANS_LOG_INFO, "%s %s run of task %u cut by the stop, not posted", "[boce]",
               m_type.c_str(), m_task_id);
        return 0;
    }
    // m_posted counts runs whose post had a transfer handle; the server's answer does not affect
    // it.
    if (Postres())
        ++m_posted;
    return 0;
}

int32_t BoceParse::parse_main() {
    // Type names are compared exactly. Any other name returns -1 with nothing run or posted.
    if (m_type == "http")
        return runWith<TypeParse_HTTP>();
    if (m_type == "ping")
        return runWith<TypeParse_PING>();
    if (m_type == "live")
        return runWith<TypeParse_Live>();
    if (m_type == "dns")
        return runWith<TypeParse_DNS>();
    return -1;
}

bool BoceParse::Postres() {
    std::string encoded = base64_encode(m_res_str);
    CHttpHandle handle;
    if (!handle.check()) {
        FP_LOG(TRANS_LOG_ERROR, "Boce POST CHttpHandle init error!!");
        return false;
    }
    HTTPARGS args;
    args.url = m_env.uploadUrl();
    args.post_data = encoded;
    args.connect_timeout = BoceTask::kTimeoutSeconds;
    args.timeout = BoceTask::kTimeoutSeconds;
    args.verify_tls = true;
    CHttpClient client(handle.get(), &args, m_env);
    client.Run();
    const HTTPRES& res = client.res();
    FP_LOG(TRANS_LOG_DEBUG, "%s encodedstr: %s", "[boce]", m_res_str.c_str());
    FP_LOG(TRANS_LOG_DEBUG, "%s encodedstr: %s , err_code: %d, err_msg:%s, httptime:%f", "[boce]",
           encoded.c_str(), res.err_code, res.err_msg.c_str(), res.httptime);
    // The server's status is only logged; any transfer counts as posted.
    return true;
}

}  // namespace zel_dizu_boce
