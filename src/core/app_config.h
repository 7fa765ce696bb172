#pragma once
// The six start-up values (keys 1 to 6) that the command line or the
// platform lookup supplies; the transport manager stores them once at start.
// Any thread; the table is guarded by m_mutex.

#include <cstdint>
#include <map>

#include "base/mutex.h"

namespace zel_ru2d {

class AppConfig {
public:
    enum Key : uint32_t {
        KEY_MAX_P2P_UPLOAD_SPEED = 1,
        KEY_ROUTER_UP_BANDWIDTH = 2,
        KEY_ROUTER_DOWN_BANDWIDTH = 3,
        KEY_UP_BANDWIDTH_LIMIT = 4,
        KEY_ROUTER_STORAGE_SIZE_LIMIT = 5,
        KEY_ROUTER_STORAGE_PERCENT_LIMIT = 6,
    };

    AppConfig();
    ~AppConfig();
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // Stores the value: true when it was new or changed, false when the key
    // already held it. Unknown keys are added.
    bool setConfig(uint32_t key, int32_t value) EXCLUDES(m_mutex);
    // Applies every pair in ascending key order; results are ignored.
    void setConfigs(const std::map<uint32_t, uint32_t>& configs);
    void initConfigs() EXCLUDES(m_mutex);
    void resetConfigs();

    // The stored value, or dflt when the key is absent.
    int32_t getValue(uint32_t key, int32_t dflt) EXCLUDES(m_mutex);
    int32_t getMaxP2pUploadSpeed();
    int32_t getRouterUpBandWidth();
    int32_t getRouterDownBandWidth();
    int32_t getRouterStorageSizeLimit();
    int32_t getRouterStoragePercentLimit();

private:
    Mutex m_mutex;
    std::map<uint32_t, int32_t> m_configs GUARDED_BY(m_mutex);
};

}  // namespace zel_ru2d
