/*
 * Turns each item of a live task's JSON array into the parameters of one live playback test, runs
 * those tests one after another, and writes every result into a single JSON text. data_to_vector
 * must run first: it fills m_args, which hanld_to_string walks, appending each test's result to
 * m_res. The texts m_res_str and m_completed are set only by hanld_to_string. A stop request seen
 * between tests ends the run early; the results gathered so far are still written out.
 */
#include "fleetprobe/probe/live_probe.h"

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/probe/http_client_thread.h"

namespace zel_dizu_boce {

using zel_ru2d::MsgVideoParam;
using zel_ru2d::VideoTestResult;

namespace {

// A key present with an integer value, read as a signed 32-bit number.
bool intOf(json_object* item, const char* key, int32_t* out) {
    // Only a JSON integer is accepted, so "10" or 1.5 leave `out` untouched and the caller's
    // default stands. json-c clamps an integer beyond the 32-bit range to INT32_MIN or INT32_MAX.
    json_object* v = nullptr;
    if (!json_object_object_get_ex(item, key, &v) || !json_object_is_type(v, json_type_int))
        return false;
    *out = json_object_get_int(v);
    return true;
}

// Only a JSON string counts, so {"url": 5} fails and its item is dropped by the caller. On failure
// `out` keeps its earlier value.
bool textOf(json_object* item, const char* key, std::string* out) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(item, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    *out = json_object_get_string(v);
    return true;
}

// Reinterprets the unsigned value as signed, so anything above 2147483647 appears negative in the
// JSON (0xFFFFFFFF becomes -1).
json_object* int32Json(uint32_t v) {
    return json_object_new_int(static_cast<int32_t>(v));
}

}  // namespace

TypeParse_Live::TypeParse_Live(uint32_t taskId,
                               json_object* data,
                               const BoceEnv& env,
                               zel_ru2d::LiveTestEnv liveEnv)
    : TypeParseBase(taskId, data, env) {
    // Each test downloads its stream with the live download unless the
    // caller brought a download of its own.
    if (!liveEnv.makeDownload)
        liveEnv = zel_ru2d::CHTTPClientThread::liveTestEnv(liveEnv);
    // The runner's stop request is joined only when the caller's environment brought none of its
    // own.
    if (liveEnv.stop == nullptr)
        liveEnv.stop = env.stop;
    m_liveEnv = liveEnv;
}

void TypeParse_Live::data_to_vector() {
    // A null array pointer is treated as an empty task: no items and no parameters.
    const size_t n = m_data != nullptr ? json_object_array_length(m_data) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(m_data, i);
        if (item == nullptr)
            continue;  // JSON null
        MsgVideoParam p;
        // An item that is not an object, or has no string "url", is logged with its index and
        // skipped, so later items keep their order but shift down in m_args.
        if (!json_object_is_type(item, json_type_object) || !textOf(item, "url", &p.strUrl)) {
            FP_LOG(TRANS_LOG_ERROR, "%s get url from data error in data。 index: %d", "[boce]",
                   static_cast<int>(i));
            continue;
        }
        // Conversions in 32-bit arithmetic that wraps; the test's own check
        // then decides whether the item runs.
        int32_t v = 0;
        // "host" is optional; when absent or not a string the default from MsgVideoParam stays.
        textOf(item, "host", &p.host);
        if (intOf(item, "eProtocol", &v))
            p.eProtocol = static_cast<uint32_t>(v);
        // Seconds to milliseconds: 10 becomes 10000, while -1 becomes 0xFFFFFFFF and the product
        // wraps modulo 2^32.
        if (intOf(item, "dwTimeout", &v))
            p.dwTimeout = static_cast<uint32_t>(v) * 1000u;
        // Absent keys keep MsgVideoParam's defaults (30000 ms here, 20971520 bytes for the receive
        // length).
        if (intOf(item, "dwMaxDuration", &v))
            p.dwMaxDuration = static_cast<uint32_t>(v) * 1000u;
        // Megabytes to bytes by shifting 20 bits: 5 gives 5242880, and 4096 gives 2^32, which
        // wraps to 0.
        if (intOf(item, "dwMaxRecvLen", &v))
            p.dwMaxRecvLen = static_cast<uint32_t>(v) << 20;
        if (intOf(item, "dwJitterbufSize", &v))
            p.dwJitterbufSize = static_cast<uint32_t>(v);
        if (intOf(item, "dwStuckThreshold", &v))
            p.dwStuckThreshold = static_cast<uint32_t>(v);
        if (intOf(item, "dwAftercallThreshold", &v))
            p.dwAftercallThreshold = static_cast<uint32_t>(v);
        if (intOf(item, "dwFrameLeapThreshold", &v))
            p.dwFrameLeapThreshold = static_cast<uint32_t>(v);
        if (intOf(item, "boce_id", &v))
            p.boce_id = static_cast<uint32_t>(v);
        // Only items with a URL reach here; the parameter is kept even if the test later refuses
        // it.
        m_args.push_back(p);
    }
}

void TypeParse_Live::hanld_to_string() {
    // One item at a time, so that a stop request ends the run between tests
    // as well as inside one.
    m_completed = true;
    // Starts as complete and is cleared only when a stop is seen, so an empty m_args still counts
    // as complete.
    for (const MsgVideoParam& p : m_args) {
        if (m_env.stopped()) {
            m_completed = false;
            break;
        }
        // Each call gets a one-element list and appends its result to m_res, so results stay in
        // item order.
        zel_ru2d::clive_parse({p}, &m_res, m_liveEnv);
    }
    // A stop that arrives during the last test also marks the run incomplete, though its result
    // may already be in m_res.
    if (m_env.stopped())
        m_completed = false;
    // The text is built even for a stopped run, holding only the tests that finished.
    json_object* root = json_object_new_object();
    json_object* list = json_object_new_array();
    for (const VideoTestResult& r : m_res) {
        json_object* o = json_object_new_object();
        json_object_object_add(o, "boce_id", int32Json(r.boce_id));
        json_object_object_add(o, "nResult", int32Json(r.nResult));
        json_object_object_add(o, "nRedirectCnt", int32Json(r.nRedirectCnt));
        json_object_object_add(o, "nRedirectTime", json_object_new_int(r.nRedirectTime));
        json_object_object_add(o, "strLasturl", json_object_new_string(r.strLasturl.c_str()));
        json_object_object_add(o, "nLocaldns", json_object_new_string(r.nLocaldns.c_str()));
        json_object_object_add(o, "nServerip", json_object_new_string(r.nServerip.c_str()));
        json_object_object_add(o, "nDomain", json_object_new_string(r.nDomain.c_str()));
        json_object_object_add(o, "nHttpType", json_object_new_string(r.nHttpType.c_str()));
        json_object_object_add(o, "nDnsTime", int32Json(r.nDnsTime));
        json_object_object_add(o, "nTcpconnTime", int32Json(r.nTcpconnTime));
        json_object_object_add(o, "nHandShakeTime", int32Json(r.nHandShakeTime));
        json_object_object_add(o, "nPretransferTime", int32Json(r.nPretransferTime));
        json_object_object_add(o, "nFirstDelay", int32Json(r.nFirstDelay));
        json_object_object_add(o, "nHttpCode", int32Json(r.nHttpCode));
        json_object_object_add(o, "nDownloadTime", int32Json(r.nDownloadTime));
        json_object_object_add(o, "nPkgSize", int32Json(r.nPkgSize));
        json_object_object_add(o, "nFirstFrameDelay", json_object_new_int(r.nFirstFrameDelay));
        json_object_object_add(o, "nPlayDuration", int32Json(r.nPlayDuration));
        json_object_object_add(o, "nStuckDuration", int32Json(r.nStuckDuration));
        json_object_object_add(o, "nStuckCnt", int32Json(r.nStuckCnt));
        json_object_object_add(o, "nFirstPlayDelay", json_object_new_int(r.nFirstPlayDelay));
        json_object_object_add(o, "nRestDuration", json_object_new_int(r.nRestDuration));
        json_object_object_add(o, "nStartConnectTime", int32Json(r.nStartConnectTime));
        json_object_object_add(o, "dwDtsAbnormalCnt", int32Json(r.dwDtsAbnormalCnt));
        json_object_object_add(o, "dwFrameLeapCnt", int32Json(r.dwFrameLeapCnt));
        json_object_object_add(o, "dwSucessNum", int32Json(r.dwSucessNum));
        json_object_array_add(list, o);
    }
    json_object_object_add(root, "data", list);
    // Written as a 64-bit integer so every uint32_t task id stays non-negative.
    json_object_object_add(root, "task_id", json_object_new_int64(m_task_id));
    json_object_object_add(root, "type", json_object_new_string("live"));
    json_object_object_add(root, "mac", json_object_new_string(m_mac.c_str()));
    // The text returned by json-c belongs to root, so it is copied into m_res_str before root is
    // released.
    m_res_str = json_object_to_json_string(root);
    FP_LOG(TRANS_LOG_DEBUG, "%s http res: %s ", "[boce]", m_res_str.c_str());
    // Releasing root also frees the list and every result object, whose ownership passed to their
    // parents when they were added.
    json_object_put(root);
}

}  // namespace zel_dizu_boce
