/*
 * Keeps one process-wide statistics store. Additions to plain counters go lock-free into
 * per-thread stripes, while sets, window samples, error codes and transfer lines go into
 * m_peerStats and the other fields under m_mutex. Every read or set of a counter first folds the
 * stripes into m_peerStats, so the caller sees every earlier addition. takeMinute folds
 * everything, copies the block and the error histogram, and clears both in one hold of the lock;
 * transfer lines leave only through takeUniLogs. instance is null until create runs, and release
 * deletes the store.
 */
#include "stats/store/stats_mgr.h"

#include <cstring>

#include "base/thread_stripe.h"

namespace zel_ru2d {

StatsMgr* StatsMgr::m_instance = nullptr;

// Each argument is that window's capacity: once it holds that many samples, the oldest slides out,
// e.g. the round-trip window keeps its last 5000.
PeerStats::PeerStats()
    : peerRtt(5000),
      peerLossRate(120),
      streamUsed(120),
      streamFree(120),
      streamTotal(120),
      mainThreadTime(2000),
      uploadThreadTime(8000),
      netThreadTime(1000),
      diskThreadTime(1000),
      punchedPeers(20) {
    // The counters are a plain uint64_t array and would otherwise start with indeterminate values.
    memset(counters, 0, sizeof(counters));
}

// Only these ten offsets have a window; the counters at the same offsets still exist in counters[]
// and never mix with the window.
AverageCalculator* PeerStats::window(uint32_t id) {
    switch (id) {
        case PS_WIN_PEER_RTT:
            return &peerRtt;
        case PS_WIN_PEER_LOSS_RATE:
            return &peerLossRate;
        case PS_WIN_STREAM_USED:
            return &streamUsed;
        case PS_WIN_STREAM_FREE:
            return &streamFree;
        case PS_WIN_STREAM_TOTAL:
            return &streamTotal;
        case PS_WIN_MAIN_THREAD_TIME:
            return &mainThreadTime;
        case PS_WIN_UPLOAD_THREAD_TIME:
            return &uploadThreadTime;
        case PS_WIN_NET_THREAD_TIME:
            return &netThreadTime;
        case PS_WIN_DISK_THREAD_TIME:
            return &diskThreadTime;
        case PS_WIN_PUNCHED_PEERS:
            return &punchedPeers;
        default:
            return nullptr;
    }
}

// The NAT-change count is saved and restored around the wipe, so 49 before the reset is still 49
// after it.
void PeerStats::resetMinute() {
    const uint64_t natChanges = counter(PS_PUNCH_NAT_IP_CHANGE_CNT);
    memset(counters, 0, sizeof(counters));
    counter(PS_PUNCH_NAT_IP_CHANGE_CNT) = natChanges;
    // This list must name every window; one left out would carry its samples into the next minute.
    for (AverageCalculator* w :
         {&peerRtt, &peerLossRate, &streamUsed, &streamFree, &streamTotal, &mainThreadTime,
          &uploadThreadTime, &netThreadTime, &diskThreadTime, &punchedPeers}) {
        w->reset();
    }
}

// The atomics of a default-initialised array need not start at zero, so each one is stored 0
// before any thread adds to it.
StatsMgr::StatsMgr() : m_stripes(new Stripe[kStripes]), m_sysStatMonitor(new SysStatMonitor()) {
    for (uint32_t i = 0; i < kStripes; ++i) {
        for (auto& c : m_stripes[i].counters)
            c.store(0, std::memory_order_relaxed);
    }
}

void StatsMgr::foldStripes() {
    // Index i is the counter at offset i * 8, the form the single-counter fold expects.
    for (uint32_t i = 0; i < PeerStats::kCounterCount; ++i)
        foldStripes(i * 8);
}

void StatsMgr::foldStripes(uint32_t id) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kStripes; ++i)
        sum += m_stripes[i].counters[id / 8].exchange(0, std::memory_order_relaxed);
    m_peerStats.counter(id) += sum;
}

StatsMgr::~StatsMgr() = default;

// Not synchronised; a second call returns and keeps the existing store and its figures.
void StatsMgr::create() {
    if (m_instance) {
        return;
    }
    m_instance = new StatsMgr();
}

StatsMgr* StatsMgr::instance() {
    return m_instance;
}

void StatsMgr::release() {
    // A second release finds null and does nothing.
    if (!m_instance) {
        return;
    }
    delete m_instance;
    m_instance = nullptr;
}

void StatsMgr::peerStatsInc(uint32_t id, uint64_t amount) {
    // An offset between two counters would straddle both of them: refuse it.
    if (!PeerStats::isValidId(id)) {
        return;
    }
    // The slot index is the offset divided by 8, e.g. offset 296 is slot 37; threads that map to
    // the same stripe share it, and fetch_add keeps their additions apart.
    m_stripes[stripeOfThisThread() % kStripes].counters[id / 8].fetch_add(
        amount, std::memory_order_relaxed);
}

void StatsMgr::peerStatsSet(uint32_t id, uint64_t value) {
    if (!PeerStats::isValidId(id)) {
        return;
    }
    // Only the low 32 bits become a window sample; a set counter keeps the full 64-bit value.
    const uint32_t low = static_cast<uint32_t>(value);
    MutexLock guard(m_mutex);
    if (id == PS_WIN_PEER_LOSS_RATE) {
        // Loss rates are in hundredths of a percent.
        uint32_t bucket;
        // Bounds are inclusive (200 goes to the lowest bucket, 201 to the next), and any value
        // with a high bit set counts as over 20 even though its sample, the low half, may be
        // small: 2^32 counts there with sample 0.
        if ((value >> 32) != 0 || low > 2000) {
            bucket = PS_LOSS_GT_20;
        } else if (low > 1000) {
            bucket = PS_LOSS_LE_20;
        } else if (low > 500) {
            bucket = PS_LOSS_LE_10;
        } else if (low > 200) {
            bucket = PS_LOSS_LE_5;
        } else {
            bucket = PS_LOSS_LE_2;
        }
        m_peerStats.counter(bucket) += 1;
    }
    // A window offset never writes its counter, so reading that counter shows only additions made
    // with peerStatsInc.
    if (AverageCalculator* window = m_peerStats.window(id)) {
        window->add(low, 0);
    } else {
        // Additions made before the set are overwritten by it.
        foldStripes(id);
        m_peerStats.counter(id) = value;
    }
}

void StatsMgr::errorCodeInc(int32_t code) {
    MutexLock guard(m_mutex);
    m_errorCodeMap[code] += 1;
}

void StatsMgr::uniLogAdd(const std::string& line) {
    MutexLock guard(m_mutex);
    m_uniLogs.push_back(line);
}

AverageCalculator StatsMgr::getRttInfo() {
    return getWindow(PS_WIN_PEER_RTT);
}

AverageCalculator StatsMgr::getLostRateInfo() {
    return getWindow(PS_WIN_PEER_LOSS_RATE);
}

uint64_t StatsMgr::getPeerStat(uint32_t id) {
    // An invalid offset reads as 0 without taking the lock.
    if (!PeerStats::isValidId(id)) {
        return 0;
    }
    MutexLock guard(m_mutex);
    foldStripes(id);
    return m_peerStats.counter(id);
}

AverageCalculator StatsMgr::getWindow(uint32_t id) {
    MutexLock guard(m_mutex);
    AverageCalculator* window = m_peerStats.window(id);
    // Returns a copy; a non-window offset yields a default-constructed calculator.
    return window ? *window : AverageCalculator();
}

int32_t StatsMgr::checkStreamUsedMaxCnt(uint32_t maxUsed) {
    // Bounds are inclusive: 5 gives 43, 6 gives 44, 20 gives 44 and 21 gives 45.
    if (maxUsed == 0)
        return 42;
    if (maxUsed <= 5)
        return 43;
    if (maxUsed <= 20)
        return 44;
    return 45;
}

int32_t StatsMgr::checkUpBandWidth(uint32_t bitsPerSecond) {
    if (bitsPerSecond == 0)
        return 90;
    // 1048576 is 2^20, so exactly 1 Mibit/s still gives 91.
    if (bitsPerSecond <= 1048576)
        return 91;
    if (bitsPerSecond <= 3145728)
        return 92;
    if (bitsPerSecond <= 5242880)
        return 93;
    if (bitsPerSecond <= 10485760)
        return 94;
    return 95;
}

StatsMinute StatsMgr::takeMinute() {
    StatsMinute minute;
    MutexLock guard(m_mutex);
    // Folding before the copy puts every pending addition into this minute; additions after the
    // lock is released go to the next one.
    foldStripes();
    minute.stats = m_peerStats;
    // The swap empties the live histogram in the same step that hands it over.
    minute.errorCodes.swap(m_errorCodeMap);
    m_peerStats.resetMinute();
    return minute;
}

std::list<std::string> StatsMgr::takeUniLogs() {
    std::list<std::string> lines;
    MutexLock guard(m_mutex);
    // The queue is swapped out under the lock, so a line added concurrently is either in this
    // batch or in the next.
    lines.swap(m_uniLogs);
    return lines;
}

std::map<int32_t, uint32_t> StatsMgr::getErrorCodes() {
    MutexLock guard(m_mutex);
    // A copy: unlike takeMinute, reading the histogram clears nothing.
    return m_errorCodeMap;
}

std::list<std::string> StatsMgr::getUniLogs() {
    MutexLock guard(m_mutex);
    return m_uniLogs;
}

}  // namespace zel_ru2d
