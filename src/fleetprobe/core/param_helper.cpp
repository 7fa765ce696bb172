/*
 * Turns fleetprobe's command line into the engine's configuration. parseParam reads long options
 * of the form --name=value into fields. proccessParam may then replace some of them with what the
 * platform reports, first over its RPC port and otherwise from the program's own path, and it
 * fixes the log directory under --directory. prepareSdkParam copies the result into a
 * TransEngineConfig and a map of numeric keys. Callers run them in that order: parse, process,
 * prepare.
 */
#include "fleetprobe/core/param_helper.h"

#include <getopt.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/num_str_convert.h"
#include "base/utils.h"
#include "core/app_config.h"
#include "core/platform_api.h"

namespace zel_ru2d {
namespace fleetprobe {

namespace {

// All codes except OPT_VERSION lie below 'v' and below the printable range, so they cannot clash
// with the short option.
enum OptionCode {
    OPT_MAC = 0,
    OPT_INSTALL_PATH = 1,
    OPT_CACHE_PATH = 2,
    OPT_CONF_PATH = 3,
    OPT_LOG_PATH = 4,
    OPT_UP_BANDWIDTH_LIMIT = 5,
    OPT_STORAGE_SIZE_LIMIT = 6,
    OPT_STORAGE_PERCENT_LIMIT = 7,
    OPT_SPEEDTEST_UP_BW = 8,
    OPT_SPEEDTEST_DOWN_BW = 9,
    OPT_NIC = 10,
    OPT_DIRECTORY = 11,
    OPT_BILLING_LOG_DIR = 12,
    OPT_DEBUG_LEVEL = 13,
    OPT_ENABLE_BOCE = 14,
    OPT_APP_ID = 15,
    OPT_PEER_ID = 16,
    OPT_VERSION = 'v',
};

// Every value option takes an optional argument, so getopt_long accepts a value only when it is
// attached with '='. "--mac aa" leaves optarg null and "aa" as a non-option. The all-zero entry
// ends the table, as getopt_long requires.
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
    {"peerId", optional_argument, nullptr, OPT_PEER_ID},
    {"appId", optional_argument, nullptr, OPT_APP_ID},
    {"directory", optional_argument, nullptr, OPT_DIRECTORY},
    {"billing_log_dir", optional_argument, nullptr, OPT_BILLING_LOG_DIR},
    {"debug_level", optional_argument, nullptr, OPT_DEBUG_LEVEL},
    {"enable_boce", optional_argument, nullptr, OPT_ENABLE_BOCE},
    {nullptr, 0, nullptr, 0},
};

// The leading decimal number of the text as atoi reads it (blanks, a sign,
// digits; none gives 0), kept in 32 bits. strtoll saturates where atoi's
// overflow is undefined, so any text gives a defined value.
int32_t leadingNumber(const char* text) {
    // Examples: "12abc" gives 12 and "  -3" gives -3, because the 64-bit pattern cut to 32 bits is
    // still -3. "4294967297" gives 1, and a saturated 9223372036854775807 becomes -1.
    long long value = strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

}  // namespace

ParamHelper::ParamHelper(int argc, char** argv) : m_argc(argc), m_argv(argv) {}

// Printed when no option is given or when an unknown one appears.
void ParamHelper::printUsage() {
    printf("./fleetprobe\n");
    printf("-v\n");
    printf(
        "--mac=  --NIC= "
        "--directory= \n");
    printf("--billing_log_dir= (option string default empty)\n");
    printf("--debug_level= (option int 0-5 default 5)\n");
    printf("--enable_boce= (option int default 0)\n");
    fflush(stdout);
}

void ParamHelper::print_version() {
    printf("%d\n", kProgramVersion);
    fflush(stdout);
}

bool ParamHelper::parseParam() {
    // getopt_long keeps its position in globals: start over on every parse.
    optind = 0;
    bool anyOption = false;
    for (;;) {
        int index = -1;
        // "v" makes -v a short option. getopt_long fills index only when a long option matches, so
        // index stays -1 for -v and for unknown options.
        int opt = getopt_long(m_argc, m_argv, "v", kOptions, &index);
        if (opt == -1) {
            break;
        }
        // Both -v and --version stop the parse after printing, so later options are ignored and
        // the caller does not go on.
        if (opt == OPT_VERSION) {
            print_version();
            return false;
        }
        if (index < 0) {
            // Not in the table (the parser has named it on standard error).
            printUsage();
            return false;
        }
        // A name alone counts as an option, so "--mac" with no value still avoids the usage text.
        anyOption = true;
        if (optarg == nullptr) {
            continue;  // values are attached with "="; none leaves the field alone
        }
        switch (opt) {
            case OPT_MAC:
                // Lower-cased character by character, so "AA:BB" becomes "aa:bb".
                m_macAddr = optarg;
                for (char& c : m_macAddr) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                break;
            case OPT_INSTALL_PATH:
                m_installPath = optarg;
                break;
            case OPT_CACHE_PATH:
            // These are accepted so the command line is not refused, but their values are not
            // kept.
            case OPT_CONF_PATH:
                break;
            case OPT_LOG_PATH:
                m_logPath = optarg;
                break;
            case OPT_UP_BANDWIDTH_LIMIT:
                m_upBandwidthLimit = leadingNumber(optarg);
                break;
            case OPT_STORAGE_SIZE_LIMIT:
                m_storageSizeLimit = leadingNumber(optarg);
                break;
            case OPT_STORAGE_PERCENT_LIMIT:
                m_storagePercentLimit = leadingNumber(optarg);
                break;
            case OPT_SPEEDTEST_UP_BW:
                m_upBw = leadingNumber(optarg);
                break;
            case OPT_SPEEDTEST_DOWN_BW:
                m_downBw = leadingNumber(optarg);
                break;
            case OPT_NIC:
                m_wanIfName = optarg;
                break;
            case OPT_DIRECTORY:
                m_directory = optarg;
                break;
            case OPT_BILLING_LOG_DIR:
                m_billingLogDir = optarg;
                break;
            case OPT_DEBUG_LEVEL:
                // An empty value, as in "--debug_level=", keeps the previous level instead of
                // turning it into 0.
                if (optarg[0] != '\0') {
                    m_debugLevel = leadingNumber(optarg);
                }
                break;
            case OPT_ENABLE_BOCE:
                if (optarg[0] != '\0') {
                    m_enableBoce = leadingNumber(optarg);
                }
                break;
            case OPT_PEER_ID:
                NumStrConvert::safeStrtoull(m_peerId, optarg, 10);
                break;
            case OPT_APP_ID: {
                uint64_t id = 0;
                NumStrConvert::safeStrtoull(id, optarg, 10);
                // Read as 64 bits and cut to the low 32, so 4294967296 gives 0, which
                // prepareSdkParam then replaces with kDefaultAppId.
                m_appId = static_cast<uint32_t>(id);
                break;
            }
            default:
                break;
        }
    }
    // A command line with no recognized option prints the usage text and stops.
    if (!anyOption) {
        printUsage();
        return false;
    }
    return true;
}

bool ParamHelper::proccessParam() {
    // The platform is asked only when --install_path was given, and a failure there stops
    // processing.
    if (!m_installPath.empty() && !processVireParam()) {
        return false;
    }
    // The run log lives in the directory itself; this one only has to exist.
    m_logPath = m_directory + "/p2p/log";
    zel_ru2d::Utils::mkdirIterative(m_logPath);
    return true;
}

bool ParamHelper::processVireParam() {
    // The RPC answer comes first; the program's own path is the fallback when the RPC fails or
    // gives no log path.
    if (getDirByRpc()) {
        return true;
    }
    return getDirByProcess();
}

int ParamHelper::getRpcPort() {
    return PlatformApi::readRpcPort(m_installPath);
}

bool ParamHelper::getDirByRpc() {
    std::string answer;
    bool ok = PlatformApi::askAllInfo(getRpcPort(), answer);
    if (ok) {
        parseAllInfo(answer);
    }
    // Flushes any refusal messages that parseAllInfo printed.
    fflush(stdout);
    // Success needs both a reply and a log path; a reply without storageLog still applies its
    // other fields.
    return ok && !m_logPath.empty();
}

void ParamHelper::parseAllInfo(const std::string& json) {
    PlatformAnswer answer;
    if (!PlatformApi::parseAnswer(json, answer)) {
        return;
    }
    if (answer.storageLog) {
        m_logPath = *answer.storageLog;
    }
    if (answer.storageLimit) {
        int64_t n = *answer.storageLimit;
        // Out-of-range limits are refused rather than cut to 32 bits: 3000000000 is reported, and
        // the previous percent limit is kept.
        if (n < INT32_MIN || n > INT32_MAX) {
            printf("storage_limit %lld refused\n", static_cast<long long>(n));
        } else {
            m_storagePercentLimit = static_cast<int32_t>(n);
        }
    }
    // Each entry pairs an answer field with the member it feeds, so both bandwidths take one
    // conversion path. The references bind to answer, which outlives the loop.
    const struct {
        const char* key;
        const std::optional<double>& mib;
        int32_t* field;
    } bandwidths[] = {{"upload_bw", answer.uploadBwMib, &m_upBw},
                      {"download_bw", answer.downloadBwMib, &m_downBw}};
    for (const auto& bw : bandwidths) {
        // Only a present value is converted, and a false return prints the refusal.
        if (bw.mib && !PlatformApi::bandwidthFromMib(*bw.mib, *bw.field)) {
            printf("%s %f refused\n", bw.key, *bw.mib);
        }
    }
    if (answer.wan) {
        m_wanIfName = *answer.wan;
    }
}

bool ParamHelper::getDirByProcess() {
    // Derives a log directory from the program's own path; an empty result means none was found
    // and the lookup fails.
    std::string dir = PlatformApi::logDirFromProgramPath(PlatformApi::ownProgramPath());
    if (dir.empty()) {
        return false;
    }
    m_logPath = dir;
    return true;
}

void ParamHelper::prepareSdkParam(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys) {
    config.peerId = m_peerId;
    // An appId of 0 becomes kDefaultAppId.
    config.appId = m_appId != 0 ? m_appId : kDefaultAppId;
    config.directory = m_directory;
    config.billingLogDir = m_billingLogDir;
    config.wanIfName = m_wanIfName;
    config.macAddr = m_macAddr;
    config.debugLevel = m_debugLevel;
    config.enableBoce = m_enableBoce;
    // The signed fields are stored as their 32-bit patterns, so a limit of -1 arrives as
    // 4294967295.
    keys[AppConfig::KEY_ROUTER_UP_BANDWIDTH] = static_cast<uint32_t>(m_upBw);
    keys[AppConfig::KEY_ROUTER_DOWN_BANDWIDTH] = static_cast<uint32_t>(m_downBw);
    keys[AppConfig::KEY_UP_BANDWIDTH_LIMIT] = static_cast<uint32_t>(m_upBandwidthLimit);
    keys[AppConfig::KEY_ROUTER_STORAGE_SIZE_LIMIT] = static_cast<uint32_t>(m_storageSizeLimit);
    keys[AppConfig::KEY_ROUTER_STORAGE_PERCENT_LIMIT] =
        static_cast<uint32_t>(m_storagePercentLimit);
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
