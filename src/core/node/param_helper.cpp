#include "core/node/param_helper.h"

#include <curl/curl.h>
#include <errno.h>
#include <getopt.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/num_str_convert.h"
#include "base/utils.h"
#include "core/node/sdk_info.h"

using zel_ru2d::NumStrConvert;
using zel_ru2d::SdkInfo;
using zel_ru2d::TransEngineConfig;
using zel_ru2d::Utils;

const char* const ParamHelper::kPortFileSuffix = "/etc/vire/vire_monitor/rpc_port.json";
const char* const ParamHelper::kProgramMarker = "/usr/sbin/swarmd";
const char* const ParamHelper::kProgramLogSuffix = "/var/log/velmora";

namespace {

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
    int64_t value = 0;
    bool anyDigit = false;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        anyDigit = true;
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) {
            return false;
        }
        ++p;
    }
    if (negative && anyDigit && value != 0) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

// A bandwidth of the platform's answer in MiB/s, as bytes per second. The
// product is clamped to the largest 32-bit value; negative or non-finite
// figures are refused.
bool bandwidthFromAnswer(double mib, int32_t& out) {
    if (!std::isfinite(mib) || mib < 0) {
        return false;
    }
    double bytes = mib * 1024.0 * 1024.0;
    if (bytes >= static_cast<double>(INT32_MAX)) {
        out = INT32_MAX;
    } else {
        out = static_cast<int32_t>(bytes);
    }
    return true;
}

bool g_curlReady = false;

}  // namespace

ParamHelper::ParamHelper(int argc, char** argv) : m_argc(argc), m_argv(argv) {
    initNatMap();
}

ParamHelper::~ParamHelper() = default;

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

bool ParamHelper::parseParam() {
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

bool ParamHelper::proccessParam() {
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
    if (getDirByRpc()) {
        return true;
    }
    return getDirByProcess();
}

int ParamHelper::getRpcPort() {
    if (m_info.installPath.empty()) {
        return -1;
    }
    std::string path = m_info.installPath + kPortFileSuffix;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        printf("open file failed, file: %s, error: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    if (size > kMaxPortFileSize) {
        printf("end_pos %ld is too long\n", size);
        fclose(file);
        return -1;
    }
    char content[kMaxPortFileSize + 1];
    size_t got = 0;
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0 ||
        (got = fread(content, 1, static_cast<size_t>(size), file)) != static_cast<size_t>(size)) {
        int err = errno;
        printf("fread %s failed error %d %s\n", path.c_str(), err, strerror(err));
        fclose(file);
        return -1;
    }
    fclose(file);
    content[got] = '\0';

    json_object* root = json_tokener_parse(content);
    if (root == nullptr) {
        return -1;
    }
    int port = -1;
    json_object* value = nullptr;
    if (json_object_is_type(root, json_type_object) &&
        json_object_object_get_ex(root, "rpc_port", &value) &&
        json_object_is_type(value, json_type_int)) {
        int64_t n = json_object_get_int64(value);
        if (n >= 1 && n <= 65535) {
            port = static_cast<int>(n);
        }
    }
    json_object_put(root);
    return port;
}

size_t ParamHelper::AllInfoCallback(char* data, size_t size, size_t count, void* self) {
    ParamHelper* helper = static_cast<ParamHelper*>(self);
    size_t n = size * count;
    if (helper->m_answer.size() + n > kMaxAnswerSize) {
        helper->m_answerTooLong = true;
        return 0;  // ends the transfer with a write error
    }
    helper->m_answer.append(data, n);
    return n;
}

bool ParamHelper::getDirByRpc() {
    int port = getRpcPort();
    if (port == -1) {
        printf("[error] getRpcPort: failed, use default value\n");
        port = kDefaultRpcPort;
    }
    printf("rpc_port: %d\n", port);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api?method=all&cp=velmora";

    if (!g_curlReady) {
        curl_global_init(CURL_GLOBAL_ALL);
        g_curlReady = true;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        fflush(stdout);
        return false;
    }
    m_answer.clear();
    m_answerTooLong = false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ParamHelper::AllInfoCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kRpcConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRpcTimeoutMs);
    // Any status counts as an answer: the platform's body is applied as it comes.
    // The API is on this host; a proxy from the environment must not be used.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1");

    CURLcode code = curl_easy_perform(curl);
    bool ok = code == CURLE_OK;
    if (!ok) {
        printf("curl_easy_perform() failed: code %u %s, url: %s\n", static_cast<unsigned>(code),
               m_answerTooLong ? "answer too long" : curl_easy_strerror(code), url.c_str());
    }
    curl_easy_reset(curl);
    curl_easy_cleanup(curl);

    if (ok) {
        printf("all_json:%s\n", m_answer.c_str());
        parseAllInfo(m_answer);
    }
    m_answer.clear();
    fflush(stdout);
    return ok && !m_info.logPath.empty();
}

void ParamHelper::parseAllInfo(const std::string& json) {
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) {
        return;
    }
    json_object* root = json_tokener_parse_ex(tok, json.c_str(), static_cast<int>(json.size()));
    // The whole text must be one object, not a prefix of one.
    bool whole = root != nullptr && json_tokener_get_error(tok) == json_tokener_success &&
                 json_object_is_type(root, json_type_object);
    for (size_t i = json_tokener_get_parse_end(tok); whole && i < json.size(); ++i) {
        whole = std::isspace(static_cast<unsigned char>(json[i])) != 0;
    }
    json_tokener_free(tok);
    if (!whole) {
        printf("platform answer is not a JSON object, ignored\n");
        json_object_put(root);
        return;
    }

    json_object* v = nullptr;
    if (json_object_object_get_ex(root, "storage_log", &v) &&
        json_object_is_type(v, json_type_string)) {
        m_info.logPath = json_object_get_string(v);
    }
    if (json_object_object_get_ex(root, "storage_limit", &v) &&
        json_object_is_type(v, json_type_int)) {
        int64_t n = json_object_get_int64(v);
        if (n < 0 || n > INT32_MAX) {
            printf("storage_limit %lld refused\n", static_cast<long long>(n));
        } else {
            m_info.storagePercentLimit = static_cast<int32_t>(n);
        }
    }
    const struct {
        const char* key;
        int32_t* field;
    } bandwidths[] = {{"upload_bw", &m_info.speedtestUpBw},
                      {"download_bw", &m_info.speedtestDownBw}};
    for (const auto& bw : bandwidths) {
        if (json_object_object_get_ex(root, bw.key, &v) &&
            (json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int))) {
            double mib = json_object_get_double(v);
            if (!bandwidthFromAnswer(mib, *bw.field)) {
                printf("%s %f refused\n", bw.key, mib);
            }
        }
    }
    if (json_object_object_get_ex(root, "wan", &v) && json_object_is_type(v, json_type_string)) {
        m_info.wanIfName = json_object_get_string(v);
    }
    if (json_object_object_get_ex(root, "nat", &v) && json_object_is_type(v, json_type_string)) {
        auto it = natMap.find(json_object_get_string(v));
        if (it != natMap.end()) {
            m_info.natType = it->second;
        }
    }
    json_object_put(root);
}

std::string ParamHelper::logDirFromProgramPath(const std::string& exe) {
    size_t at = exe.find(kProgramMarker);
    if (at == std::string::npos) {
        return std::string();
    }
    return exe.substr(0, at) + kProgramLogSuffix;
}

bool ParamHelper::getDirByProcess() {
    char path[256];
    memset(path, 0, sizeof(path));
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(path))) {
        return false;
    }
    std::string dir = logDirFromProgramPath(std::string(path, static_cast<size_t>(n)));
    if (dir.empty()) {
        return false;
    }
    m_info.logPath = dir;
    return true;
}

void ParamHelper::prepareSdkParam(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys) {
    config.peerId = m_info.peerId;
    config.appId = m_info.appId != 0 ? m_info.appId : kDefaultAppId;
    config.outsideNatType = static_cast<uint32_t>(m_info.natType);
    config.logPath = m_info.logPath;
    config.cachePath = m_info.cachePath;
    config.wanIfName = m_info.wanIfName;
    config.macAddr = m_info.macAddr;
    // Every value below is 0 or more: negative limits are refused while parsing.
    keys[2] = static_cast<uint32_t>(m_info.speedtestUpBw);
    keys[3] = static_cast<uint32_t>(m_info.speedtestDownBw);
    keys[4] = static_cast<uint32_t>(m_info.upBandwidthLimit);
    keys[5] = static_cast<uint32_t>(m_info.storageSizeLimit);
    keys[6] = static_cast<uint32_t>(m_info.storagePercentLimit);
}
