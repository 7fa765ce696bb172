#pragma once
// The command line of seednode and the platform lookup. main builds one
// ParamHelper from argc/argv, parses the options into ParamInfo, asks the
// device platform's local HTTP API for directories and bandwidth settings
// when the platform's installation path is given, creates the cache and log
// directories, and fills the start-up record and the application key map.
// The platform's port file, its GET and its JSON come from the shared
// PlatformApi; which members are taken and what is refused is seednode's own.
// Main thread only, before any other thread of the process exists.

#include <cstdint>
#include <map>
#include <string>

#include "base/thread_checker.h"
#include "core/node/trans_engine_config.h"

struct ParamInfo {
    std::string installPath;
    std::string cachePath;
    std::string logPath;
    std::string wanIfName;
    std::string macAddr;
    int32_t natType = 0;
    int32_t speedtestUpBw = 0;
    int32_t speedtestDownBw = 0;
    int32_t storagePercentLimit = 100;
    int32_t storageSizeLimit = 0;
    int32_t upBandwidthLimit = 104857600;
    uint64_t peerId = 0;
    uint32_t appId = 0;
};

class ParamHelper {
public:
    static const int kProgramVersion = 5020036;
    static const uint32_t kDefaultAppId = 5114;

    ParamHelper(int argc, char** argv);
    ~ParamHelper();
    ParamHelper(const ParamHelper&) = delete;
    ParamHelper& operator=(const ParamHelper&) = delete;

    // False: stop with status 255 (usage or version printed, or an option
    // value refused).
    bool parseParam();
    // Platform lookup when an installation path is given, then the two
    // directories; false when either directory is still unknown.
    bool proccessParam();
    bool processVireParam();
    // The port of the local API from the port file; -1 when it cannot be had.
    int getRpcPort();
    // Asks the local API; true when the answer arrived whole and a log
    // directory is known.
    bool getDirByRpc();
    // Applies one whole JSON answer to ParamInfo; text that is not a JSON
    // object changes nothing.
    void parseAllInfo(const std::string& json);
    // The program-path fallback for the log directory.
    bool getDirByProcess();

    void printUsage();
    void print_version();
    void prepareSdkParam(zel_ru2d::TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys);
    void initNatMap();

private:
    zel_ru2d::ThreadChecker m_threadChecker{zel_ru2d::ThreadChecker::Binding::OnFirstUse};
    int m_argc;
    char** m_argv;
    ParamInfo m_info;
    std::map<std::string, int> natMap;
};
