/*
 * Keeps a mutex-guarded table from numeric key to signed value, seeded with six defaults on
 * construction and again on reset. Writers go through setConfig, which adds unknown keys and
 * reports whether anything changed; setConfigs feeds it one pair at a time, so each pair takes and
 * drops the lock on its own. Readers go through getValue, which falls back to the caller's default
 * for a missing key, and each named getter passes the same default that the seed writes.
 */
#include "core/app_config.h"

#include "base/log_file.h"

namespace zel_ru2d {

namespace {
// 10 * 1024 * 1024 is 10485760, well inside int32_t.
const int32_t kDefaultMaxP2pUploadSpeed = 10 * 1024 * 1024;
const int32_t kDefaultStoragePercentLimit = 100;
}  // namespace

AppConfig::AppConfig() {
    initConfigs();
}

AppConfig::~AppConfig() {
    resetConfigs();
}

bool AppConfig::setConfig(uint32_t key, int32_t value) {
    MutexLock guard(m_mutex);
    auto it = m_configs.find(key);
    if (it == m_configs.end()) {
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[config]", "add new config %u %d", key, value);
        m_configs[key] = value;
        return true;
    }
    // An equal value writes no log line and returns false, so a caller can tell a no-op from a
    // real change.
    if (it->second == value) {
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[config]", "update app cofig key %u from %d to %d", key, it->second,
            value);
    it->second = value;
    return true;
}

void AppConfig::setConfigs(const std::map<uint32_t, uint32_t>& configs) {
    for (const auto& kv : configs) {
        // Values above INT32_MAX wrap on the cast on two's-complement targets, so 0xFFFFFFFF is
        // stored as -1.
        setConfig(kv.first, static_cast<int32_t>(kv.second));
    }
}

// Overwrites only the six known keys; keys added through setConfig keep their values across a
// reset.
void AppConfig::initConfigs() {
    MutexLock guard(m_mutex);
    m_configs[KEY_MAX_P2P_UPLOAD_SPEED] = kDefaultMaxP2pUploadSpeed;
    m_configs[KEY_ROUTER_UP_BANDWIDTH] = 0;
    m_configs[KEY_ROUTER_DOWN_BANDWIDTH] = 0;
    m_configs[KEY_UP_BANDWIDTH_LIMIT] = 0;
    m_configs[KEY_ROUTER_STORAGE_SIZE_LIMIT] = 0;
    m_configs[KEY_ROUTER_STORAGE_PERCENT_LIMIT] = kDefaultStoragePercentLimit;
}

void AppConfig::resetConfigs() {
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[config]", "resetConfigs");
    initConfigs();
}

int32_t AppConfig::getValue(uint32_t key, int32_t dflt) {
    MutexLock guard(m_mutex);
    auto it = m_configs.find(key);
    return it == m_configs.end() ? dflt : it->second;
}

int32_t AppConfig::getMaxP2pUploadSpeed() {
    return getValue(KEY_MAX_P2P_UPLOAD_SPEED, kDefaultMaxP2pUploadSpeed);
}
int32_t AppConfig::getRouterUpBandWidth() {
    return getValue(KEY_ROUTER_UP_BANDWIDTH, 0);
}
int32_t AppConfig::getRouterDownBandWidth() {
    return getValue(KEY_ROUTER_DOWN_BANDWIDTH, 0);
}
int32_t AppConfig::getRouterStorageSizeLimit() {
    return getValue(KEY_ROUTER_STORAGE_SIZE_LIMIT, 0);
}
int32_t AppConfig::getRouterStoragePercentLimit() {
    return getValue(KEY_ROUTER_STORAGE_PERCENT_LIMIT, kDefaultStoragePercentLimit);
}

}  // namespace zel_ru2d
