/*
 * Stores server-pushed configuration values in a fixed array of atomic slots, indexed by key minus
 * kFirstKey; only keys in the built-in default table have a slot. The constructor marks those
 * slots known and fills them with defaults. setConfig stores a changed value under m_lock, then,
 * with that lock released, applies the log-level side effect and calls the listeners under
 * m_listenerLock through m_calls. getValue reads without any lock, using acquire loads that pair
 * with the release stores.
 */
#include "core/server_config.h"

#include <algorithm>
#include <mutex>

#include "base/log_file.h"
#include "base/mutex.h"

namespace zel_ru2d {

// Returns seconds * 1000 + marginMs, capped so the result stays at or below 0x7FFFFFFF. With
// marginMs 0, maxSeconds is 2147483, so 2147484 s comes back as 2147483000 ms.
uint32_t ServerConfig::secondsAsMs(uint32_t key, uint32_t seconds, uint32_t marginMs) {
    const uint32_t maxSeconds = (0x7FFFFFFFu - marginMs) / 1000u;
    if (seconds <= maxSeconds) {
        return seconds * 1000u + marginMs;
    }
    // One line per key and value, whichever thread meets it first.
    static Mutex lock;
    // Holds the last value warned about per key: a new value for the same key replaces the entry,
    // so switching back to an earlier value warns again.
    static std::map<uint32_t, uint32_t> logged GUARDED_BY(lock);
    {
        MutexLock guard(lock);
        auto it = logged.find(key);
        if (it == logged.end() || it->second != seconds) {
            logged[key] = seconds;
            ZEL_LOG(0, TRANS_LOG_WARN, "[config]",
                    "server config key %u value %u s does not fit in milliseconds, using %u s", key,
                    seconds, maxSeconds);
        }
    }
    return maxSeconds * 1000u + marginMs;
}

// Built once, on the first call, as a function-local static; the constructor and initConfigs both
// walk it in this order.
const std::vector<ServerConfig::Default>& ServerConfig::defaults() {
    static const std::vector<Default> table = {
        {KEY_MAX_SERVICE_PEER_NUM, 500},
        {KEY_P2P_SEND_THREAD_NUM, 4},
        {KEY_LINK_ASYNC_SEND_PKT, 0},
        {KEY_CLEAR_PUNCH_FAIL_INTERVAL, 300000},
        {KEY_TRACKER_PING_INTERVAL, 5},
        {KEY_STUN_PING_INTERVAL, 3},
        {KEY_NAT_DETECT_INTERVAL, 120},
        {KEY_USE_OUTSIDE_NAT_TYPE, 1},
        {KEY_NAT_BIND_RANDOM_PORT, 1},
        {KEY_UPLINK_PERMIT_MIN_LOSS_RATE, 500},
        {KEY_UPLINK_PERMIT_MAX_LOSS_RATE, 1500},
        {KEY_UPLINK_PERMIT_FATAL_LOSS_RATE, 3000},
        {KEY_UPLINK_SENT_PKG_MIN_NUM, 30},
        {KEY_UPLINK_MIN_SUPPORT_SUBSTREAM_NUM, 30},
        {KEY_UPLINK_MAX_SUPPORT_SUBSTREAM_NUM, 50},
        {KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM, 30},
        {KEY_UPLINK_ADJUST_MIN_TIME_INTERVAL, 5000},
        {KEY_UPLINK_ADJUST_MAX_TIME_INTERVAL, 15000},
        {KEY_UPLINK_ADJUST_MIN_SENT_PKG_NUM, 400},
        {KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP1, 1},
        {KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP2, 2},
        {KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP3, 3},
        {KEY_UPLINK_ADJUST_SUBSTREAM_DECREASE_STEP, 1},
        {KEY_UPLINK_SUBSTREAM_THRESHOLD1, 20},
        {KEY_UPLINK_SUBSTREAM_THRESHOLD2, 30},
        {KEY_UPLINK_RESEND_PACKET_CNT_MAX, 3},
        {KEY_UPLINK_RESEND_TIME, 500},
        {KEY_UPLINK_MAX_LAN_SUPPORT_SUBSTREAM_NUM, 30},
        {KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM, 100},
        {KEY_HTTP_CHANNEL_MAX_LINK_NUM, 3},
        {KEY_HTTP_DOWNLOAD_TIMEOUT, 600},
        {KEY_HTTP_DOWNLOAD_MAX_TASK, 1},
        {KEY_DOWNLOAD_TASK_TIMEOUT, 720},
        {KEY_SYS_BAD_DEVICE_PUNCH_SWITCH, 0},
        {KEY_SYS_BAD_DEVICE_SUBSCRIBE_SWITCH, 0},
        {KEY_SYS_CPU_RATE_MAX, 80},
        {KEY_SYS_IO_UTIL_MAX, 80},
        {KEY_RANGE_SPEED_MIN, 500},
        {KEY_SYS_OVERLOAD_TIMES_MAX, 1},
        {KEY_SYS_UPNP_ENABLE, 0},
        {KEY_SYS_UPNP_DURATION_INTERVAL, 600000},
        {KEY_LOG_LEVEL, 1},
    };
    return table;
}

ServerConfig::ServerConfig() {
    // Every default key has a slot (FreshStoreAnswersBuiltInDefaults reads
    // each back); one beyond the slots would be left out, never written.
    for (const auto& d : defaults()) {
        // For a key below kFirstKey the subtraction wraps to a large value, so the bound check
        // drops it.
        const uint32_t i = d.key - kFirstKey;
        if (i < kKeySlots)
            m_known[i] = true;
    }
    // Runs only after the known flags are set, because slot() refuses every key not yet marked.
    initConfigs();
}

ServerConfig::~ServerConfig() {
    resetConfigs();
}

std::atomic<uint32_t>* ServerConfig::slot(uint32_t key) {
    const uint32_t i = key - kFirstKey;  // below the first key: wraps high
    // Null both for keys outside the slot range and for in-range keys absent from the default
    // table.
    return i < kKeySlots && m_known[i] ? &m_values[i] : nullptr;
}

const std::atomic<uint32_t>* ServerConfig::slot(uint32_t key) const {
    const uint32_t i = key - kFirstKey;
    return i < kKeySlots && m_known[i] ? &m_values[i] : nullptr;
}

uint32_t ServerConfig::getValue(uint32_t key) const {
    const std::atomic<uint32_t>* value = slot(key);
    // An unknown key reads as 0, which cannot be told apart from a stored 0.
    return value != nullptr ? value->load(std::memory_order_acquire) : 0;
}

bool ServerConfig::setConfig(uint32_t key, uint32_t value) {
    {
        // Serialises writers, so the compare with the old value and the store act as one step
        // against other setConfig and initConfigs calls; readers are not blocked.
        MutexLock guard(m_lock);
        std::atomic<uint32_t>* stored = slot(key);
        if (stored == nullptr) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[config]", "unknown key, key: %u, val: %d", key,
                    static_cast<int>(value));
            return false;
        }
        const uint32_t old = stored->load(std::memory_order_relaxed);
        // An unchanged value counts as success but logs nothing and notifies no listener.
        if (old == value) {
            return true;
        }
        ZEL_LOG(0, TRANS_LOG_INFO, "[config]", "update server config key %u from %d to %d", key,
                static_cast<int>(old), static_cast<int>(value));
        stored->store(value, std::memory_order_release);
    }
    // Runs after m_lock is released, so listeners run without it held; two concurrent setConfig
    // calls may therefore notify in a different order from their stores.
    applyChange(key, value);
    return true;
}

void ServerConfig::setConfigs(const std::map<uint32_t, uint32_t>& configs) {
    for (const auto& kv : configs) {
        // Keys come in ascending order; an unknown key is skipped and the rest are still applied.
        setConfig(kv.first, kv.second);
    }
}

void ServerConfig::initConfigs() {
    MutexLock guard(m_lock);
    for (const auto& d : defaults()) {
        if (std::atomic<uint32_t>* value = slot(d.key))
            value->store(d.value, std::memory_order_release);
    }
}

void ServerConfig::resetConfigs() {
    ZEL_LOG(0, TRANS_LOG_INFO, "[config]", " ServerConfig resetConfigs");
    // Restores the defaults without calling applyChange, so neither the log level nor any listener
    // learns of the reset.
    initConfigs();
}

size_t ServerConfig::size() const {
    size_t n = 0;
    // Counts the distinct default keys that fit in the slot range.
    for (bool known : m_known) {
        n += known ? 1 : 0;
    }
    return n;
}

void ServerConfig::addListener(IServerConfigListener* listener) {
    MutexLock guard(m_listenerLock);
    // Null and already-registered listeners are ignored.
    if (listener &&
        std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
        m_listeners.push_back(listener);
    }
}

void ServerConfig::removeListener(IServerConfigListener* listener) {
    MutexLock guard(m_listenerLock);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener),
                      m_listeners.end());
    // The listener is erased before the wait, so the re-check in applyChange skips it for any call
    // that has not yet begun.
    m_calls.waitForCallsOf(m_listenerLock, listener);
}

void ServerConfig::applyChange(uint32_t key, uint32_t value) {
    if (key == KEY_LOG_LEVEL) {
        // The log keeps its threshold for values outside 0..4; the table keeps the pushed value.
        if (LogFile* log = LogFile::instance()) {
            log->setLogLevel(0, static_cast<int>(value));
        }
    }
    // Key 126 reaches the upload controller this way, once it exists. Each
    // listener is looked up again before its call: one removed meanwhile (by
    // an earlier listener or another thread) is not called.
    MutexLock guard(m_listenerLock);
    // The loop walks this copy, so it stays valid even if m_listeners changes during a call.
    const std::vector<IServerConfigListener*> listeners = m_listeners;
    for (IServerConfigListener* listener : listeners) {
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
            continue;
        }
        m_calls.callUnlocked(m_listenerLock, listener,
                             [&] { listener->onServerConfigChanged(key, value); });
    }
}

}  // namespace zel_ru2d
