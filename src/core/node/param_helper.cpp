/*
 * Parses seednode's long options into a ParamInfo record, fills gaps from the platform's local API
 * or the program path, creates the directories, and copies the result into the engine
 * configuration and the key map. The calls go in order: parseParam, then proccessParam, then
 * prepareSdkParam, each reading what the step before stored in m_info. Option values are checked
 * as they are read, so the limits that reach the key map are never negative, and any refusal
 * prints usage and returns false. The NAT name table built in the constructor turns the platform's
 * text NAT type into the number kept in natType.
 */
#include "core/node/param_helper.h"

#include <getopt.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/num_str_convert.h"
#include "base/utils.h"
#include "core/app_config.h"
#include "core/node/sdk_info.h"
#include "core/platform_api.h"

using zel_ru2d::NumStrConvert;
using zel_ru2d::PlatformAnswer;
using zel_ru2d::PlatformApi;
using zel_ru2d::SdkInfo;
using zel_ru2d::TransEngineConfig;
using zel_ru2d::Utils;

namespace {

// Long-only options start at 256 so their ids never equal a short option character such as 'v' or
// getopt_long's '?' and ':' results; parseParam relies on this to treat every id below OPT_MAC as
// a usage error.
enum OptionId {
    OPT_VERSION = 'v',
    OPT_MAC = 256,
    OPT_INSTALL_PATH,
    OPT_CACHE_PATH,
    OPT_CONF_PATH,
    OPT_LOG_PATH,
    OPT_UP_BANDWIDTH_LIMIT,
    OPT_STORAGE_SIZE_LIMIT,
    OPT_STORAGE_PERCENT_LIMIT,
    OPT_SPEEDTEST_UP_BW,
    OPT_SPEEDTEST_DOWN_BW,
    OPT_NIC,
    OPT_WAN_IF_NAME,
    OPT_PEER_ID,
    OPT_APP_ID,
};

// Each value-taking option is optional_argument, so getopt_long takes a value only when it is
// glued on with '='. The all-null last entry ends the table as getopt_long requires, and the entry
// order gives the index parseParam uses to print an option's name.
const struct option kOptions[] = {
    {"version", no_argument, nullptr, OPT_VERSION},
    {"mac", optional_argument, nullptr, OPT_MAC},
    {"install_path", optional_argument, nullptr, OPT_INSTALL_PATH},
    {"cache_path", optional_argument, nullptr, OPT_CACHE_PATH},
    {"conf_path", optional_argument, nullptr, OPT_CONF_PATH},
    {"log_path", optional_argument, nullptr, OPT_LOG_PATH},
    {"up_bandwidth_limit", optional_argument, nullptr, OPT_UP_BANDWIDTH_LIMIT},
    {"storage_size_limit", optional_argument, nullptr, OPT_STORAGE_SIZE_LIMIT},
    {"storage_percent_limit", optional_argument, nullptr, OPT_STORAGE_PERCENT_LIMIT},
    {"speedtest_up_bw", optional_argument, nullptr, OPT_SPEEDTEST_UP_BW},
    {"speedtest_down_bw", optional_argument, nullptr, OPT_SPEEDTEST_DOWN_BW},
    {"NIC", optional_argument, nullptr, OPT_NIC},
    {"wanIfName", optional_argument, nullptr, OPT_WAN_IF_NAME},
    {"peerId", optional_argument, nullptr, OPT_PEER_ID},
    {"appId", optional_argument, nullptr, OPT_APP_ID},
    {nullptr, 0, nullptr, 0},
};

// The value of a limit option read the way atoi reads it (leading blanks, an
// optional sign, the leading digits; none gives 0), but refused when it is
// negative or does not fit a 32-bit signed number.
bool parseLimit(const char* text, int32_t& out) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // A 64-bit accumulator is needed because value is at most INT32_MAX before each multiply, so
    // one more digit cannot overflow before the check below.
    int64_t value = 0;
    bool anyDigit = false;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        anyDigit = true;
        value = value * 10 + (*p - '0');
        // Checked after each digit: for 99999999999 the value passes 2147483647 at the tenth digit
        // and the whole text is refused.
        if (value > INT32_MAX) {
            return false;
        }
        ++p;
    }
    // A minus sign refuses only a nonzero number, so -0 and a bare - both give 0; text after the
    // digits is ignored, so 15abc gives 15.
    if (negative && anyDigit && value != 0) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

// Only the pointers are stored, so the caller's strings must outlive parseParam, and getopt_long
// may reorder them.
ParamHelper::ParamHelper(int argc, char** argv) : m_argc(argc), m_argv(argv) {
    initNatMap();
}

ParamHelper::~ParamHelper() = default;

// Lookups are exact-case: "fullcone" finds nothing and leaves natType at 0, while "FullCone" gives
// 9.
void ParamHelper::initNatMap() {
    natMap["Error"] = 0;
    natMap["Blocked"] = 1;
    natMap["Open-Symmetric"] = 2;
    natMap["Symmetric"] = 3;
    natMap["Open-PortRestricted"] = 4;
    natMap["PortRestricted"] = 5;
    natMap["Open-Restricted"] = 6;
    natMap["Restricted"] = 7;
    natMap["Open-FullCone"] = 8;
    natMap["FullCone"] = 9;
}

void ParamHelper::printUsage() {
    printf("./seednode\n");
    printf("-v\n");
    printf("--cache_path= --log_path= --wanIfName= --NIC= --mac= \n");
    fflush(stdout);
}

void ParamHelper::print_version() {
    printf("%d\n", kProgramVersion);
    fflush(stdout);
}

// Walks argv once with getopt_long. The version flag or any refused option ends the walk at once
// with false, and options after it are never read. A repeated option overwrites the earlier value,
// so the last one wins; --NIC and --wanIfName write the same field. Words that are not options are
// set aside by getopt_long.
bool ParamHelper::parseParam() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // getopt_long keeps its position in globals: start over on every parse.
    optind = 0;
    bool anyOption = false;
    for (;;) {
        int index = -1;
        int opt = getopt_long(m_argc, m_argv, "v", kOptions, &index);
        if (opt == -1) {
            break;
        }
        if (opt == OPT_VERSION) {
            print_version();
            return false;
        }
        // Unknown options and --version=value come back as '?', which is below OPT_MAC. index
        // stays -1 when no long option matched, and this guards the kOptions lookup below.
        if (opt < OPT_MAC || index < 0) {
            printUsage();
            return false;
        }
        const char* name = kOptions[index].name;
        if (optarg == nullptr) {
            // Values must be attached with "=": "--mac x" and a bare "--mac"
            // carry none.
            printf("option --%s needs a value written as --%s=value\n", name, name);
            printUsage();
            return false;
        }
        // Set only once a value is present, so a line of stray words alone still fails the check
        // after the loop.
        anyOption = true;
        int32_t limit = 0;
        switch (opt) {
            case OPT_MAC:
                // Empty means none: the WAN interface's address is used.
                if (optarg[0] != '\0' && !SdkInfo::parseMacText(optarg, nullptr)) {
                    printf("invalid mac address: %s (want six two-digit hex bytes joined by ':')\n",
                           optarg);
                    printUsage();
                    return false;
                }
                m_info.macAddr = optarg;
                break;
            case OPT_INSTALL_PATH:
                m_info.installPath = optarg;
                break;
            case OPT_CACHE_PATH:
                m_info.cachePath = optarg;
                break;
            case OPT_CONF_PATH:
                break;
            case OPT_LOG_PATH:
                m_info.logPath = optarg;
                break;
            case OPT_UP_BANDWIDTH_LIMIT:
            case OPT_STORAGE_SIZE_LIMIT:
            case OPT_STORAGE_PERCENT_LIMIT:
            case OPT_SPEEDTEST_UP_BW:
            case OPT_SPEEDTEST_DOWN_BW:
                if (!parseLimit(optarg, limit)) {
                    printf("invalid value for --%s: %s (want 0 to %d)\n", name, optarg, INT32_MAX);
                    printUsage();
                    return false;
                }
                if (opt == OPT_UP_BANDWIDTH_LIMIT) {
                    m_info.upBandwidthLimit = limit;
                } else if (opt == OPT_STORAGE_SIZE_LIMIT) {
                    m_info.storageSizeLimit = limit;
                } else if (opt == OPT_STORAGE_PERCENT_LIMIT) {
                    m_info.storagePercentLimit = limit;
                } else if (opt == OPT_SPEEDTEST_UP_BW) {
                    m_info.speedtestUpBw = limit;
                } else {
                    m_info.speedtestDownBw = limit;
                }
                break;
            case OPT_NIC:
            case OPT_WAN_IF_NAME:
                m_info.wanIfName = optarg;
                break;
            case OPT_PEER_ID:
                // Malformed text follows the helper's own rules; the test table shows that 9x
                // leaves peerId at 0.
                NumStrConvert::safeStrtoull(m_info.peerId, optarg, 10);
                break;
            case OPT_APP_ID:
                NumStrConvert::safeStrtoul(m_info.appId, optarg, 10);
                break;
            default:
                printUsage();
                return false;
        }
    }
    if (!anyOption) {
        printUsage();
        return false;
    }
    return true;
}

// Order matters. The cache directory is created before the log path is checked, so a run without a
// log path still leaves the cache directory behind, while a missing cache path fails before
// anything is created. A failed platform lookup stops here only when an installation path was
// given.
bool ParamHelper::proccessParam() {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (!m_info.installPath.empty() && !processVireParam()) {
        return false;
    }
    if (m_info.cachePath.empty()) {
        return false;
    }
    Utils::mkdirIterative(m_info.cachePath);
    if (m_info.logPath.empty()) {
        return false;
    }
    Utils::mkdirIterative(m_info.logPath);
    return true;
}

bool ParamHelper::processVireParam() {
    // The local API is tried first. The program path is used only when the API gives no whole
    // answer or no log directory is known.
    if (getDirByRpc()) {
        return true;
    }
    return getDirByProcess();
}

int ParamHelper::getRpcPort() {
    ZEL_CHECK_THREAD(m_threadChecker);
    return PlatformApi::readRpcPort(m_info.installPath);
}

bool ParamHelper::getDirByRpc() {
    ZEL_CHECK_THREAD(m_threadChecker);
    std::string answer;
    bool ok = PlatformApi::askAllInfo(getRpcPort(), answer);
    if (ok) {
        parseAllInfo(answer);
    }
    fflush(stdout);
    // A log path already given on the command line counts too, so a parsed answer without
    // storage_log still succeeds.
    return ok && !m_info.logPath.empty();
}

void ParamHelper::parseAllInfo(const std::string& json) {
    ZEL_CHECK_THREAD(m_threadChecker);
    PlatformAnswer answer;
    if (!PlatformApi::parseAnswer(json, answer)) {
        printf("platform answer is not a JSON object, ignored\n");
        return;
    }
    if (answer.storageLog) {
        m_info.logPath = *answer.storageLog;
    }
    // An out-of-range value is only printed, and the percent limit keeps its earlier value: 100
    // unless an option set it.
    if (answer.storageLimit) {
        int64_t n = *answer.storageLimit;
        if (n < 0 || n > INT32_MAX) {
            printf("storage_limit %lld refused\n", static_cast<long long>(n));
        } else {
            m_info.storagePercentLimit = static_cast<int32_t>(n);
        }
    }
    // One row per bandwidth key, so both go through the same conversion and the same refusal
    // message.
    const struct {
        const char* key;
        const std::optional<double>& mib;
        int32_t* field;
    } bandwidths[] = {{"upload_bw", answer.uploadBwMib, &m_info.speedtestUpBw},
                      {"download_bw", answer.downloadBwMib, &m_info.speedtestDownBw}};
    for (const auto& bw : bandwidths) {
        if (bw.mib && !PlatformApi::bandwidthFromMib(*bw.mib, *bw.field)) {
            printf("%s %f refused\n", bw.key, *bw.mib);
        }
    }
    if (answer.wan) {
        m_info.wanIfName = *answer.wan;
    }
    if (answer.nat) {
        // An unknown name leaves natType at its earlier value.
        auto it = natMap.find(*answer.nat);
        if (it != natMap.end()) {
            m_info.natType = it->second;
        }
    }
}

bool ParamHelper::getDirByProcess() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // An empty result means neither source gave a log directory, and proccessParam then fails.
    std::string dir = PlatformApi::logDirFromProgramPath(PlatformApi::ownProgramPath());
    if (dir.empty()) {
        return false;
    }
    m_info.logPath = dir;
    return true;
}

// Sets only the five keys below and leaves any other entries of keys in place. An appId of 0,
// including one whose text did not parse, becomes kDefaultAppId.
void ParamHelper::prepareSdkParam(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys) {
    ZEL_CHECK_THREAD(m_threadChecker);
    config.peerId = m_info.peerId;
    config.appId = m_info.appId != 0 ? m_info.appId : kDefaultAppId;
    config.outsideNatType = static_cast<uint32_t>(m_info.natType);
    config.logPath = m_info.logPath;
    config.cachePath = m_info.cachePath;
    config.wanIfName = m_info.wanIfName;
    config.macAddr = m_info.macAddr;
    // Every value below is 0 or more: negative limits are refused while parsing.
    using zel_ru2d::AppConfig;
    keys[AppConfig::KEY_ROUTER_UP_BANDWIDTH] = static_cast<uint32_t>(m_info.speedtestUpBw);
    keys[AppConfig::KEY_ROUTER_DOWN_BANDWIDTH] = static_cast<uint32_t>(m_info.speedtestDownBw);
    keys[AppConfig::KEY_UP_BANDWIDTH_LIMIT] = static_cast<uint32_t>(m_info.upBandwidthLimit);
    keys[AppConfig::KEY_ROUTER_STORAGE_SIZE_LIMIT] = static_cast<uint32_t>(m_info.storageSizeLimit);
    keys[AppConfig::KEY_ROUTER_STORAGE_PERCENT_LIMIT] =
        static_cast<uint32_t>(m_info.storagePercentLimit);
}
