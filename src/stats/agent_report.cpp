/*
 * Keeps one process-wide StatsAgentReport that owns the agent client and turns a tracker
 * statistics report into agent monitor records. create, adopt and release replace or drop the
 * single instance, and each replacement deletes the previous instance together with its client.
 * zelAgentReport splits the report's keys: negative keys become one error-code record each, and
 * the rest become named values in a single record. Both kinds go out through sendToAgent, which
 * tags every value as kCalSum.
 */
#include "stats/agent_report.h"

#include <stdexcept>

#include "base/log_file.h"
#include "stats/brel_stat_key_define.h"
#include "stats/stat_key_converter.h"

namespace zel_ru2d {

StatsAgentReport* StatsAgentReport::m_instance = nullptr;

// Returns true without building anything when an instance already exists; a client constructor
// that throws leaves no instance and yields false.
bool StatsAgentReport::create() {
    if (m_instance != nullptr)
        return true;
    try {
        adopt(new Storage::Agent::AgentStructClient("", Storage::Agent::API_VERSION_1));
    } catch (const std::exception& e) {
        mediaLog(0, TRANS_LOG_ERROR, "%s [%s-%d] [stat] agent client not started: %s\n",
                 logLevelWord(TRANS_LOG_ERROR), __FUNCTION__, __LINE__, e.what());
        return false;
    }
    return true;
}

// Releasing first deletes any earlier instance and the client it owned, so each adopt starts from
// an instance owning only the new client.
void StatsAgentReport::adopt(Storage::Agent::AgentStructClient* client) {
    release();
    m_instance = new StatsAgentReport(client);
}

StatsAgentReport* StatsAgentReport::instance() {
    return m_instance;
}

// Deleting a null pointer does nothing, so releasing twice, or before create, is harmless.
void StatsAgentReport::release() {
    delete m_instance;
    m_instance = nullptr;
}

void StatsAgentReport::sendToAgent(const std::string& mark,
                                   const std::string& dimensions,
                                   const std::map<std::string, int64_t>& values) {
    Storage::Agent::MonitorArg arg;
    arg.id = 0;
    arg.mark = mark;
    arg.dimensions = dimensions;
    Storage::Agent::StatValues pairs;
    for (const auto& v : values)
        pairs[v.first] = {Storage::Agent::kCalSum, v.second};
    int ret = m_client->add_stat_monitor(arg, pairs, Storage::Agent::kNoErrorCode, false, false, 1);
    // A failure is only logged; the caller gets no result.
    if (ret != 0)
        mediaLog(0, TRANS_LOG_ERROR, "%s [%s-%d] Fails to report qor stat to zel agent, ret: %d\n",
                 logLevelWord(TRANS_LOG_ERROR), __FUNCTION__, __LINE__, ret);
}

int StatsAgentReport::zelAgentReport(const QorKeyStatReq& message) {
    const char* fn = "zelAgentReport";
    const unsigned long long peer = message.peerId;
    mediaLog(0, TRANS_LOG_INFO,
             "%s [%s-%d] peer appid %u, peerid %llu, ver %u begin report stats to zelagent\n",
             logLevelWord(TRANS_LOG_INFO), fn, __LINE__, message.appId, peer, message.sdkVersion);
    // The report's fields are joined as name=value pairs separated by '|', for example
    // "bizId=VOD_QOR|appId=3|sdkVersion=1002|...|natType=5".
    const std::string dimensions =
        "bizId=" + message.bizId + "|appId=" + std::to_string(message.appId) +
        "|sdkVersion=" + std::to_string(message.sdkVersion) +
        "|devType=" + std::to_string(message.devType) + "|sdkIsp=" + std::to_string(message.isp) +
        "|province=" + std::to_string(message.province) +
        "|natType=" + std::to_string(message.natType);

    std::map<int32_t, int64_t> errors;
    std::map<std::string, int64_t> named;
    for (const auto& entry : message.stats) {
        const int32_t key = entry.first;
        const uint32_t value = entry.second;
        // Negative keys are error codes, set aside by code; if a code repeats, its last value
        // wins.
        if (key < 0) {
            errors[key] = value;
            mediaLog(0, TRANS_LOG_DEBUG,
                     "%s [%s-%d] peer appid %u, peerid %llu, ver %u qor_report key %d value %u\n",
                     logLevelWord(TRANS_LOG_DEBUG), fn, __LINE__, message.appId, peer,
                     message.sdkVersion, key, value);
            continue;
        }
        // Dividing before multiplying keeps this within 32 bits: 600000 gives 600000/60*8 = 80000,
        // and 0xFFFFFFFF gives 572662304. The key still falls through and is also stored under its
        // own name.
        if (key == QOR::K_UP_TOTAL_DATA_SIZE)
            named["upBandwidth"] = static_cast<uint32_t>(value / 60 * 8);
        // The key-name table is filled on first use and shared without a lock.
        if (::QOR::KeyConverter::m_keyStrMap.empty())
            ::QOR::KeyConverter::initKeyStr();
        auto it = ::QOR::KeyConverter::m_keyStrMap.find(key);
        std::string name =
            it != ::QOR::KeyConverter::m_keyStrMap.end() ? it->second : std::string();
        // A key missing from the table, such as 300, is stored as vod_qor_key_300.
        if (name.empty())
            name = "vod_qor_key_" + std::to_string(key);
        named[name] = value;
        mediaLog(0, TRANS_LOG_DEBUG,
                 "%s [%s-%d] peer appid %u, peerid %llu, ver %u qor_report key %s value %u\n",
                 logLevelWord(TRANS_LOG_DEBUG), fn, __LINE__, message.appId, peer,
                 message.sdkVersion, name.c_str(), value);
    }
    mediaLog(0, TRANS_LOG_INFO,
             "%s [%s-%d] peer appid %u, peerid %llu, ver %u qor_report_target size %u \n",
             logLevelWord(TRANS_LOG_INFO), fn, __LINE__, message.appId, peer, message.sdkVersion,
             static_cast<unsigned int>(named.size()));
    // The named record is sent even when the report held no non-negative key.
    sendToAgent("357_1_vod_qor_report", dimensions, named);

    // Reused across codes: it only ever holds totalNum, overwritten each time, so each error
    // record carries one value.
    std::map<std::string, int64_t> totals;
    for (const auto& error : errors) {
        // Each code adds an err_code dimension, giving one record per distinct code; for example,
        // -20200 with value 3.
        const std::string dimensions2 = dimensions + "|err_code=" + std::to_string(error.first);
        totals["totalNum"] = error.second;
        mediaLog(0, TRANS_LOG_DEBUG,
                 "%s [%s-%d] peer appid %u, peerid %llu ver %u qor_report key %s value %u\n",
                 logLevelWord(TRANS_LOG_DEBUG), fn, __LINE__, message.appId, peer,
                 message.sdkVersion, dimensions2.c_str(), static_cast<uint32_t>(error.second));
        sendToAgent("357_2_qor_errcode", dimensions2, totals);
    }
    return 0;
}

}  // namespace zel_ru2d
