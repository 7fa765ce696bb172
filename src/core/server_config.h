#pragma once
// The node's numbered tunables (keys 100 to 180) with their built-in defaults.
// The tracker's configuration push replaces them one at a time through
// setConfig; nothing else writes them and nothing is persisted. Readers on any
// thread call one getter per use. It also answers the socket engine's settings
// interface (key 102).
// Any thread. The key set is fixed (the 42 of the table), so a value is one
// atomic slot a reader loads without a lock (the upload workers and the socket
// engine read keys per packet); writers (setConfig, initConfigs) take m_lock,
// which orders a change with its log line. The listeners are guarded by
// m_listenerLock. Neither lock is held while a listener runs. setConfig is called by one thread at
// a time (the protocol thread, with the tracker's push), so listeners hear the changes in the order
// they were made.

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "base/call_tracker.h"
#include "base/mutex.h"
#include "net/net_services.h"

namespace zel_ru2d {

// Something that must act when a pushed value changes a server key (the upload
// controller follows key 126). Called on the thread that pushed the value,
// after the new value is stored and only when it really changed, with no lock
// of the configuration held: it may read the configuration.
class IServerConfigListener {
public:
    virtual ~IServerConfigListener() = default;
    virtual void onServerConfigChanged(uint32_t key, uint32_t value) = 0;
};

class ServerConfig : public INetSettings {
public:
    // Keys of the table; every one always holds a value.
    enum Key : uint32_t {
        KEY_MAX_SERVICE_PEER_NUM = 100,
        KEY_P2P_SEND_THREAD_NUM = 101,
        KEY_LINK_ASYNC_SEND_PKT = 102,
        KEY_CLEAR_PUNCH_FAIL_INTERVAL = 103,
        KEY_TRACKER_PING_INTERVAL = 104,
        KEY_STUN_PING_INTERVAL = 105,
        KEY_NAT_DETECT_INTERVAL = 106,
        KEY_USE_OUTSIDE_NAT_TYPE = 107,
        KEY_NAT_BIND_RANDOM_PORT = 108,
        KEY_UPLINK_PERMIT_MIN_LOSS_RATE = 120,
        KEY_UPLINK_PERMIT_MAX_LOSS_RATE = 121,
        KEY_UPLINK_PERMIT_FATAL_LOSS_RATE = 122,
        KEY_UPLINK_SENT_PKG_MIN_NUM = 123,
        KEY_UPLINK_MIN_SUPPORT_SUBSTREAM_NUM = 124,
        KEY_UPLINK_MAX_SUPPORT_SUBSTREAM_NUM = 125,
        KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM = 126,
        KEY_UPLINK_ADJUST_MIN_TIME_INTERVAL = 127,
        KEY_UPLINK_ADJUST_MAX_TIME_INTERVAL = 128,
        KEY_UPLINK_ADJUST_MIN_SENT_PKG_NUM = 129,
        KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP1 = 130,
        KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP2 = 131,
        KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP3 = 132,
        KEY_UPLINK_ADJUST_SUBSTREAM_DECREASE_STEP = 133,
        KEY_UPLINK_SUBSTREAM_THRESHOLD1 = 134,
        KEY_UPLINK_SUBSTREAM_THRESHOLD2 = 135,
        KEY_UPLINK_RESEND_PACKET_CNT_MAX = 136,
        KEY_UPLINK_RESEND_TIME = 137,
        KEY_UPLINK_MAX_LAN_SUPPORT_SUBSTREAM_NUM = 138,
        KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM = 149,
        KEY_HTTP_CHANNEL_MAX_LINK_NUM = 160,
        KEY_HTTP_DOWNLOAD_TIMEOUT = 161,
        KEY_HTTP_DOWNLOAD_MAX_TASK = 162,
        KEY_DOWNLOAD_TASK_TIMEOUT = 163,
        KEY_SYS_BAD_DEVICE_PUNCH_SWITCH = 170,
        KEY_SYS_BAD_DEVICE_SUBSCRIBE_SWITCH = 171,
        KEY_SYS_CPU_RATE_MAX = 172,
        KEY_SYS_IO_UTIL_MAX = 173,
        KEY_RANGE_SPEED_MIN = 174,
        KEY_SYS_OVERLOAD_TIMES_MAX = 175,
        KEY_SYS_UPNP_ENABLE = 176,
        KEY_SYS_UPNP_DURATION_INTERVAL = 177,
        KEY_LOG_LEVEL = 180,
    };

    struct Default {
        uint32_t key;
        uint32_t value;
    };
    // The 42 keys with their built-in defaults, in key order.
    static const std::vector<Default>& defaults();

    // A setting held in seconds as milliseconds plus marginMs, for use as a
    // signed 32-bit distance of ticks. The store keeps whatever the tracker
    // pushed; a value whose milliseconds would not fit is bounded here, where
    // it is used, and logged once per key and value.
    static uint32_t secondsAsMs(uint32_t key, uint32_t seconds, uint32_t marginMs);

    ServerConfig();
    ~ServerConfig() override;
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // The stored value, or 0 for a key that is not in the table. A value a
    // push stored is read from the moment setConfig stored it.
    uint32_t getValue(uint32_t key) const;
    // Replaces the value of a known key; false for a key not in the table.
    // A changed value is logged, stored, and then handed to the side effects
    // (log level, listeners) with the table's lock released.
    bool setConfig(uint32_t key, uint32_t value) EXCLUDES(m_lock);
    // Applies every pair through setConfig in ascending key order.
    void setConfigs(const std::map<uint32_t, uint32_t>& configs);
    // Sets every key to its default; no side effects.
    void initConfigs() EXCLUDES(m_lock);
    void resetConfigs();
    // Number of keys held (always the 42 of the table).
    size_t size() const;

    // Listeners must outlive their registration; remove before destroying one.
    void addListener(IServerConfigListener* listener) EXCLUDES(m_listenerLock);
    void removeListener(IServerConfigListener* listener) EXCLUDES(m_listenerLock);

    uint32_t getMaxServicePeerNum() { return getValue(KEY_MAX_SERVICE_PEER_NUM); }
    uint32_t getP2PSendThreadNum() { return getValue(KEY_P2P_SEND_THREAD_NUM); }
    uint32_t getLinkAsyncSendPkt() override { return getValue(KEY_LINK_ASYNC_SEND_PKT); }
    uint32_t getClearPunchFailInterval() { return getValue(KEY_CLEAR_PUNCH_FAIL_INTERVAL); }
    uint32_t getTrackerPingInterval() { return getValue(KEY_TRACKER_PING_INTERVAL); }
    uint32_t getStunPingInterval() { return getValue(KEY_STUN_PING_INTERVAL); }
    uint32_t getNatDetectInterval() { return getValue(KEY_NAT_DETECT_INTERVAL); }
    uint32_t getUseOutSideNatType() { return getValue(KEY_USE_OUTSIDE_NAT_TYPE); }
    uint32_t getNatBindRandomPort() { return getValue(KEY_NAT_BIND_RANDOM_PORT); }
    uint32_t getUpLinkPermitMinLossRate() { return getValue(KEY_UPLINK_PERMIT_MIN_LOSS_RATE); }
    uint32_t getUpLinkPermitMaxLossRate() { return getValue(KEY_UPLINK_PERMIT_MAX_LOSS_RATE); }
    uint32_t getUpLinkPermitFatalLossRate() { return getValue(KEY_UPLINK_PERMIT_FATAL_LOSS_RATE); }
    uint32_t getUpLinkSentPkgMinNum() { return getValue(KEY_UPLINK_SENT_PKG_MIN_NUM); }
    uint32_t getUpLinkMinSupportSubStreamNum() {
        return getValue(KEY_UPLINK_MIN_SUPPORT_SUBSTREAM_NUM);
    }
    uint32_t getUpLinkMaxSupportSubStreamNum() {
        return getValue(KEY_UPLINK_MAX_SUPPORT_SUBSTREAM_NUM);
    }
    uint32_t getUpLinkDefaultSupportSubStreamNum() {
        return getValue(KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM);
    }
    uint32_t getUpLinkAdjustMinTimeInterval() {
        return getValue(KEY_UPLINK_ADJUST_MIN_TIME_INTERVAL);
    }
    uint32_t getUpLinkAdjustMaxTimeInterval() {
        return getValue(KEY_UPLINK_ADJUST_MAX_TIME_INTERVAL);
    }
    uint32_t getUpLinkAdjustMinSentPkgNum() { return getValue(KEY_UPLINK_ADJUST_MIN_SENT_PKG_NUM); }
    uint32_t getUpLinkAdjustSubStreamIncreaseStep1() {
        return getValue(KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP1);
    }
    uint32_t getUpLinkAdjustSubStreamIncreaseStep2() {
        return getValue(KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP2);
    }
    uint32_t getUpLinkAdjustSubStreamIncreaseStep3() {
        return getValue(KEY_UPLINK_ADJUST_SUBSTREAM_INCREASE_STEP3);
    }
    uint32_t getUpLinkAdjustSubStreamDecreaseStep() {
        return getValue(KEY_UPLINK_ADJUST_SUBSTREAM_DECREASE_STEP);
    }
    uint32_t getUpLinkSubStreamThreasHold1() { return getValue(KEY_UPLINK_SUBSTREAM_THRESHOLD1); }
    uint32_t getUpLinkSubStreamThreasHold2() { return getValue(KEY_UPLINK_SUBSTREAM_THRESHOLD2); }
    uint32_t getUpLinkResendPacketCntMax() { return getValue(KEY_UPLINK_RESEND_PACKET_CNT_MAX); }
    uint32_t getUpLinkResendTime() { return getValue(KEY_UPLINK_RESEND_TIME); }
    uint32_t getUpLinkMaxLanSupportSubstreamNum() {
        return getValue(KEY_UPLINK_MAX_LAN_SUPPORT_SUBSTREAM_NUM);
    }
    uint32_t getUpLinkMaxTotalSupportSubstreamNum() {
        return getValue(KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM);
    }
    uint32_t getHttpChannelMaxLinkNum() { return getValue(KEY_HTTP_CHANNEL_MAX_LINK_NUM); }
    // Stored in seconds, answered in milliseconds (bounded as secondsAsMs does).
    uint32_t getHttpDownloadTimeout() {
        return secondsAsMs(KEY_HTTP_DOWNLOAD_TIMEOUT, getValue(KEY_HTTP_DOWNLOAD_TIMEOUT), 0);
    }
    uint32_t getHttpDownloadMaxTask() { return getValue(KEY_HTTP_DOWNLOAD_MAX_TASK); }
    // Stored in seconds, answered in milliseconds (bounded as secondsAsMs does).
    uint32_t getDownloadTaskTimeout() {
        return secondsAsMs(KEY_DOWNLOAD_TASK_TIMEOUT, getValue(KEY_DOWNLOAD_TASK_TIMEOUT), 0);
    }
    uint32_t getSysBadDevicePunchSwitch() { return getValue(KEY_SYS_BAD_DEVICE_PUNCH_SWITCH); }
    uint32_t getSysBadDeviceSubScribeSwitch() {
        return getValue(KEY_SYS_BAD_DEVICE_SUBSCRIBE_SWITCH);
    }
    uint32_t getSysCpuRateMax() { return getValue(KEY_SYS_CPU_RATE_MAX); }
    uint32_t getSysIOUtilMax() { return getValue(KEY_SYS_IO_UTIL_MAX); }
    uint32_t getRangeSpeedMin() { return getValue(KEY_RANGE_SPEED_MIN); }
    uint32_t getSysOverloadTimesMax() { return getValue(KEY_SYS_OVERLOAD_TIMES_MAX); }
    uint32_t getSysUpnpEnable() { return getValue(KEY_SYS_UPNP_ENABLE); }
    uint32_t getSysUpnpDurationInterval() { return getValue(KEY_SYS_UPNP_DURATION_INTERVAL); }

private:
    // The one place where a changed key acts on the rest of the node; runs
    // after the new value is stored, without the table's lock.
    void applyChange(uint32_t key, uint32_t value) EXCLUDES(m_lock, m_listenerLock);

    // Keys are numbered 100 to 180; a slot is in the table when its key is
    // among the defaults (fixed at construction).
    static constexpr uint32_t kFirstKey = 100;
    static constexpr uint32_t kKeySlots = 81;
    // The slot of a key of the table, or null.
    std::atomic<uint32_t>* slot(uint32_t key);
    const std::atomic<uint32_t>* slot(uint32_t key) const;

    // Serialises the writers (a change and its line).
    Mutex m_lock;
    bool m_known[kKeySlots] = {};
    std::atomic<uint32_t> m_values[kKeySlots] = {};

    // The listeners, and the ones being called: removeListener on another
    // thread waits until a call of the listener it removes is over, so that
    // none is called once removeListener returns.
    Mutex m_listenerLock;
    std::vector<IServerConfigListener*> m_listeners GUARDED_BY(m_listenerLock);
    CallTracker<IServerConfigListener> m_calls GUARDED_BY(m_listenerLock);
};

}  // namespace zel_ru2d
