/*
 * Queries the platform's local API at start-up. readRpcPort turns a small JSON port file into a
 * port. askAllInfo sets limits and calls fetchAllInfo, which GETs allInfoUrl into a string through
 * libcurl. parseAnswer turns that string into a PlatformAnswer holding only correctly typed
 * members. The remaining helpers convert bandwidths and derive paths, and the only shared state
 * records that libcurl's global set-up has run.
 */
#include "core/platform_api.h"

#include <curl/curl.h>
#include <errno.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zel_ru2d {

const char* const PlatformApi::kPortFileSuffix = "/etc/vire/vire_monitor/rpc_port.json";
const char* const PlatformApi::kProgramMarker = "/usr/sbin/swarmd";
const char* const PlatformApi::kProgramLogSuffix = "/var/log/velmora";

namespace {

// Set by the first fetchAllInfo, so curl_global_init runs once per process.
bool g_curlReady = false;

// The body of one GET as it arrives.
struct Collector {
    std::string* body;
    size_t maxBody;
    bool tooLong = false;
};

// libcurl write callback that receives size times count bytes per call. Returning fewer bytes than
// offered aborts the transfer, so with maxBody 1000 a 2000-byte body fails once the running total
// would pass 1000.
size_t collect(char* data, size_t size, size_t count, void* self) {
    Collector* c = static_cast<Collector*>(self);
    size_t n = size * count;
    if (c->maxBody != 0 && c->body->size() + n > c->maxBody) {
        c->tooLong = true;
        return 0;  // ends the transfer with a write error
    }
    c->body->append(data, n);
    return n;
}

}  // namespace

int PlatformApi::readRpcPort(const std::string& installPath) {
    if (installPath.empty()) {
        return -1;
    }
    std::string path = installPath + kPortFileSuffix;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        printf("open file failed, file: %s, error: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // ftell after seeking to the end gives the file length. size stays -1 if either call fails,
    // and that is refused below as a read error.
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    if (size > kMaxPortFileSize) {
        printf("end_pos %ld is too long\n", size);
        fclose(file);
        return -1;
    }
    // The extra byte holds the terminator, so a file of exactly kMaxPortFileSize bytes still fits.
    // An empty file reads zero bytes and gives an empty string, which does not parse.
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
        // Only a JSON integer in port range counts: 0, 70000 or the string "8123" all give -1.
        if (n >= 1 && n <= 65535) {
            port = static_cast<int>(n);
        }
    }
    json_object_put(root);
    return port;
}

std::string PlatformApi::allInfoUrl(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/api?method=all&cp=velmora";
}

bool PlatformApi::askAllInfo(int port, std::string& answer) {
    // -1 is readRpcPort's failure value, so a missing port file falls back to kDefaultRpcPort.
    if (port == -1) {
        printf("[error] getRpcPort: failed, use default value\n");
        port = kDefaultRpcPort;
    }
    printf("rpc_port: %d\n", port);
    FetchLimits limits;
    limits.maxBody = 64 * 1024;
    limits.connectTimeoutMs = 3000;
    limits.timeoutMs = 5000;
    // The body is read whole before it is parsed: an answer that arrives in
    // pieces is still one answer. Any status counts as an answer.
    bool ok = fetchAllInfo(port, limits, answer);
    if (ok) {
        printf("all_json:%s\n", answer.c_str());
    }
    return ok;
}

bool PlatformApi::fetchAllInfo(int port, const FetchLimits& limits, std::string& body) {
    const std::string url = allInfoUrl(port);
    if (!g_curlReady) {
        curl_global_init(CURL_GLOBAL_ALL);
        g_curlReady = true;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return false;
    }
    // Cleared first so nothing from an earlier use survives, and cleared again on failure so a
    // partial body is never returned.
    body.clear();
    Collector collector{&body, limits.maxBody};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (limits.connectTimeoutMs != 0) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    }
    if (limits.timeoutMs != 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.timeoutMs);
    }
    // The API is on this host; a proxy from the environment must not be used.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1");

    CURLcode code = curl_easy_perform(curl);
    // CURLOPT_FAILONERROR is not set, so an HTTP error status that carries a body is still
    // CURLE_OK.
    bool ok = code == CURLE_OK;
    if (!ok) {
        // tooLong separates a write error caused by the size limit from other failures.
        printf("curl_easy_perform() failed: code %u %s, url: %s\n", static_cast<unsigned>(code),
               collector.tooLong ? "answer too long" : curl_easy_strerror(code), url.c_str());
        body.clear();
    }
    curl_easy_reset(curl);
    curl_easy_cleanup(curl);
    return ok;
}

bool PlatformApi::parseAnswer(const std::string& json, PlatformAnswer& out) {
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) {
        return false;
    }
    // The length is passed so the tokener stops at the string's end. An unfinished object leaves
    // root null and fails the check below.
    json_object* root = json_tokener_parse_ex(tok, json.c_str(), static_cast<int>(json.size()));
    // The whole text must be one object, not a prefix of one.
    bool whole = root != nullptr && json_tokener_get_error(tok) == json_tokener_success &&
                 json_object_is_type(root, json_type_object);
    // Parsing ends after the first complete value, and only whitespace may follow it. So "{...}
    // trailing" fails, while " {...} \n" passes.
    for (size_t i = json_tokener_get_parse_end(tok); whole && i < json.size(); ++i) {
        whole = std::isspace(static_cast<unsigned char>(json[i])) != 0;
    }
    json_tokener_free(tok);
    if (!whole) {
        json_object_put(root);
        return false;
    }

    // Built locally and moved into out only at the end, which is how a refused text leaves out as
    // it was.
    PlatformAnswer answer;
    json_object* v = nullptr;
    if (json_object_object_get_ex(root, "storage_log", &v) &&
        json_object_is_type(v, json_type_string)) {
        answer.storageLog = json_object_get_string(v);
    }
    if (json_object_object_get_ex(root, "storage_limit", &v) &&
        json_object_is_type(v, json_type_int)) {
        answer.storageLimit = json_object_get_int64(v);
    }
    const struct {
        const char* key;
        std::optional<double>* field;
    } bandwidths[] = {{"upload_bw", &answer.uploadBwMib}, {"download_bw", &answer.downloadBwMib}};
    for (const auto& bw : bandwidths) {
        // A bandwidth may be a JSON integer or decimal, so an integer 2 is read as 2.0.
        if (json_object_object_get_ex(root, bw.key, &v) &&
            (json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int))) {
            *bw.field = json_object_get_double(v);
        }
    }
    if (json_object_object_get_ex(root, "wan", &v) && json_object_is_type(v, json_type_string)) {
        answer.wan = json_object_get_string(v);
    }
    if (json_object_object_get_ex(root, "nat", &v) && json_object_is_type(v, json_type_string)) {
        answer.nat = json_object_get_string(v);
    }
    json_object_put(root);
    out = std::move(answer);
    return true;
}

bool PlatformApi::bandwidthFromMib(double mib, int32_t& out) {
    if (!std::isfinite(mib) || mib < 0) {
        return false;
    }
    // 1.5 MiB/s gives 1572864 bytes. 2048 gives 2147483648, which is at least INT32_MAX and is
    // clamped.
    double bytes = mib * 1024.0 * 1024.0;
    if (bytes >= static_cast<double>(INT32_MAX)) {
        out = INT32_MAX;
    } else {
        out = static_cast<int32_t>(bytes);
    }
    return true;
}

std::string PlatformApi::logDirFromProgramPath(const std::string& exe) {
    // The first occurrence of the marker decides: "/opt/p/usr/sbin/swarmd" keeps the prefix
    // "/opt/p" and gives "/opt/p/var/log/velmora".
    size_t at = exe.find(kProgramMarker);
    if (at == std::string::npos) {
        return std::string();
    }
    return exe.substr(0, at) + kProgramLogSuffix;
}

std::string PlatformApi::ownProgramPath() {
    char path[256];
    memset(path, 0, sizeof(path));
    // readlink adds no terminator and truncates silently. A result that fills the whole buffer may
    // have been cut short, so it is refused.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(path))) {
        return std::string();
    }
    return std::string(path, static_cast<size_t>(n));
}

}  // namespace zel_ru2d
