/*
 * Defines the task server addresses from the build's ZEL_FP_TASK_URL, thin wrappers over the
 * shared Base64 code, the two text helpers and BoceEnv's URL builders. The URL constants are built
 * once at static initialisation from SVR_DOMAIN. BoceEnv builds its URLs at each call from
 * serverBase and falls back to SVR_DOMAIN when that is empty.
 */
#include "fleetprobe/probe/boce_util.h"

#include "base/base64.h"

#ifndef ZEL_FP_TASK_URL
#define ZEL_FP_TASK_URL "http://task.fleetprobe.invalid/"
#endif

namespace zel_dizu_boce {

const std::string SVR_DOMAIN = ZEL_FP_TASK_URL;
const std::string TASK_URL = SVR_DOMAIN + "task/task_get";
const std::string UPLOAD_URL = SVR_DOMAIN + "proxylog/proxylog";
const char* const base64_chars = zel_ru2d::Base64::bstr;

std::string base64_encode(std::string text) {
    std::string out;
    zel_ru2d::Base64().encode(text, out, false);
    return out;
}

std::string base64_decode(const std::string& text) {
    std::string out;
    zel_ru2d::Base64().decode(text, out);
    return out;
}

bool is_base64(unsigned char c) {
    return zel_ru2d::Base64::isBase64(c);
}

std::string BoceUtil::Trim(const std::string& text) {
    const char* const kSpace = " \t\n\r";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(kSpace);
    // For " a b\n", first is 1 and last is 3, so the result is "a b".
    return text.substr(first, last - first + 1);
}

bool BoceUtil::SplitPlus(const std::string& text, std::vector<std::string>* out) {
    size_t at = 0;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        out->push_back(text.substr(start, end - start));
        // Resuming at the separator is fine, because the next find_first_not_of skips it; "a  b"
        // gives "a" and "b".
        at = end;
    }
    return true;
}

std::string BoceEnv::taskUrl() const {
    return (serverBase.empty() ? SVR_DOMAIN : serverBase) + "task/task_get";
}

std::string BoceEnv::uploadUrl() const {
    return (serverBase.empty() ? SVR_DOMAIN : serverBase) + "proxylog/proxylog";
}

const BoceEnv& defaultEnv() {
    // Built on the first call and shared by every caller after it.
    static const BoceEnv env;
    return env;
}

}  // namespace zel_dizu_boce
