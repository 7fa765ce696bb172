#pragma once
// fleetprobe's command line and platform lookup. main builds one ParamHelper
// from argc/argv, parses the options, asks the device platform's local API
// for the log directory, interface and bandwidths when the platform's
// installation path is given (falling back to the program's own path), makes
// the "p2p/log" directory and fills the start-up record and the application
// key map. The port file, the GET and the JSON come from the shared
// PlatformApi; which members are taken is fleetprobe's own.
// Main thread only, before any other thread of the process exists.

#include <cstdint>
#include <map>
#include <string>

#include "fleetprobe/core/trans_engine_config.h"

namespace zel_ru2d {
namespace fleetprobe {

class ParamHelper {
public:
    static const int kProgramVersion = 10008;
    static const uint32_t kDefaultAppId = 91407;
    static const int32_t kDefaultDebugLevel = -99;
    // The platform's answer is a small JSON object; a longer body is refused.
    static const size_t kMaxAnswerSize = 64 * 1024;
    // Start-up must not hang on a platform that accepts and never answers.
    static const long kRpcConnectTimeoutMs = 3000;
    static const long kRpcTimeoutMs = 5000;

    ParamHelper(int argc, char** argv);
    ParamHelper(const ParamHelper&) = delete;
    ParamHelper& operator=(const ParamHelper&) = delete;

    // False: the process ends with status 255 (usage or version printed).
    bool parseParam();
    // The platform lookup when an installation path is given, then the log
    // path; false when the lookup found no log directory.
    bool proccessParam();
    bool processVireParam();
    // The local API's port from the port file; -1 when it cannot be had.
    int getRpcPort();
    // Asks the local API; true when the answer arrived and a log path is known.
    bool getDirByRpc();
    // Applies one whole JSON answer; text that is not one object changes nothing.
    void parseAllInfo(const std::string& json);
    // The program-path fallback for the log path.
    bool getDirByProcess();
    void prepareSdkParam(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys);

    void printUsage();
    void print_version();

    // What the options and the lookup gave (tests read them).
    const std::string& installPath() const { return m_installPath; }
    const std::string& directory() const { return m_directory; }
    const std::string& logPath() const { return m_logPath; }
    const std::string& wanIfName() const { return m_wanIfName; }
    int32_t upBw() const { return m_upBw; }
    int32_t downBw() const { return m_downBw; }
    int32_t storagePercentLimit() const { return m_storagePercentLimit; }
    int32_t debugLevel() const { return m_debugLevel; }

private:
    int m_argc;
    char** m_argv;
    std::string m_installPath;
    std::string m_directory;
    std::string m_billingLogDir;
    std::string m_logPath;
    std::string m_wanIfName;
    std::string m_macAddr;
    int32_t m_upBw = 0;
    int32_t m_downBw = 0;
    int32_t m_storagePercentLimit = 100;
    int32_t m_storageSizeLimit = 0;
    int32_t m_upBandwidthLimit = 104857600;
    int32_t m_debugLevel = kDefaultDebugLevel;
    int32_t m_enableBoce = 0;
    uint64_t m_peerId = 0;
    uint32_t m_appId = 0;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
