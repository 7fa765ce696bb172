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
#include "fleetprobe/probe/video_quality_probe.h"
#include "fleetprobe/probe/video_test_types.h"

namespace zel_dizu_boce {

class TypeParse_Live : public TypeParseBase<zel_ru2d::MsgVideoParam, zel_ru2d::VideoTestResult> {
public:
    // `data` is borrowed and must outlive the runner. `liveEnv` is the test's
    // environment (its download); the stop request of `env` joins it.
    TypeParse_Live(uint32_t taskId,
                   json_object* data,
                   const BoceEnv& env = defaultEnv(),
                   zel_ru2d::LiveTestEnv liveEnv = zel_ru2d::LiveTestEnv());

    void data_to_vector();
    void hanld_to_string();

private:
    zel_ru2d::LiveTestEnv m_liveEnv;
};

}  // namespace zel_dizu_boce
