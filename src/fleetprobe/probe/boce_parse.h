#pragma once
// One probe task from fetch to result: BoceTask fetches it from the task
// server (a Base64 POST naming the box, a Base64 JSON reply), BoceParse
// checks the task text, hands each run to the runner of its type and posts
// the run's result (Base64 JSON) back. The fetch and the post check the
// server's certificate and host name when they run over https.
// Probe thread only; everything blocks until it ends.

#include <json-c/json.h>

#include <cstdint>
#include <string>

#include "fleetprobe/probe/boce_util.h"

namespace zel_dizu_boce {

class BoceTask {
public:
    static const uint32_t kTimeoutSeconds = 10;

    explicit BoceTask(const BoceEnv& env = defaultEnv());

    // "11", "01" and the MAC text.
    void get_post_str();
    // Posts the request; on status 200 keeps the decoded reply body.
    void get_task();
    bool get_check();
    std::string get_task_str() const { return m_task_str; }
    const std::string& post_str() const { return m_post_str; }

private:
    const BoceEnv& m_env;
    uint32_t m_first = 1;
    uint32_t m_second = 1;
    std::string m_post_str;
    std::string m_task_str;
    bool m_check_tag = false;
};

// The decoded task text, or "" when nothing usable came.
std::string get_boce_task(const BoceEnv& env = defaultEnv());

class BoceParse {
public:
    static const uint32_t kDefaultTryNum = 5;

    explicit BoceParse(const std::string& task, const BoceEnv& env = defaultEnv());
    ~BoceParse();
    BoceParse(const BoceParse&) = delete;
    BoceParse& operator=(const BoceParse&) = delete;

    // 0 when the whole text is one JSON object, -1 otherwise.
    int32_t string_to_json();
    // 0 when the required keys have their types, 1 otherwise.
    int32_t type_check();
    uint32_t get_try_num() const { return m_try_num; }
    // One run: 0 for a known type, -1 for any other (nothing run or posted).
    int32_t parse_main();
    // Posts the result text; false only without a transfer handle.
    bool Postres();
    void show_para() {}

    const std::string& type() const { return m_type; }
    uint32_t task_id() const { return m_task_id; }
    const std::string& result() const { return m_res_str; }
    // Runs whose result was posted (a test's view).
    uint32_t posted() const { return m_posted; }

private:
    template <class Runner>
    int32_t runWith();

    const BoceEnv& m_env;
    json_object* m_root = nullptr;
    json_object* m_data = nullptr;  // borrowed from m_root
    json_tokener* m_tokener;
    std::string m_task_str;
    std::string m_res_str;
    std::string m_type;
    uint32_t m_task_id = 0;
    uint32_t m_try_num = kDefaultTryNum;
    uint32_t m_posted = 0;
};

}  // namespace zel_dizu_boce
