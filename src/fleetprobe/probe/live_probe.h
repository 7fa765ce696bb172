#pragma once
// The runner of "live" probe tasks: turns each item of the task's "data"
// array into the parameters of one live playback test, runs the tests one
// after another on the probe thread (CVideoQualityTest with its stream
// download) and builds the result text, one object per test in item order.
// Probe thread only; a run blocks for as long as its tests last.

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fleetprobe/probe/boce_util.h"
#include "fleetprobe/probe/video_quality_test.h"
#include "fleetprobe/probe/video_test_types.h"

namespace zel_dizu_boce {

class TypeParse_Live {
public:
    // `data` is borrowed and must outlive the runner. `liveEnv` is the test's
    // environment (its download); the stop request of `env` joins it.
    TypeParse_Live(uint32_t taskId, json_object* data, const BoceEnv& env = defaultEnv(),
                   zel_ru2d::LiveTestEnv liveEnv = zel_ru2d::LiveTestEnv());
    ~TypeParse_Live() = default;

    void data_to_vector();
    void hanld_to_string();
    // False when the stop request cut the run (its result is not posted).
    bool completed() const { return m_completed; }

    std::string m_res_str;
    std::vector<zel_ru2d::MsgVideoParam> m_args;
    std::vector<zel_ru2d::VideoTestResult> m_res;
    uint32_t m_task_id;
    std::string m_mac;
    json_object* m_data;  // borrowed

private:
    const BoceEnv& m_env;
    zel_ru2d::LiveTestEnv m_liveEnv;
    bool m_completed = false;
};

}  // namespace zel_dizu_boce
