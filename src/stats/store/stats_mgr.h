#pragma once
// The node's statistics store. Every thread counts its work here: 64-bit
// counters named by their byte offset in the statistics block, ten sliding
// windows, the error-code histogram of the current minute and the transfer
// lines waiting for their report. The periodic reports read and clear it.
// It is also the socket engine's counter sink, registered by the node
// (NetServices::setCounters) once created.
// Any thread; everything below is guarded by m_mutex (never held while calling
// out: a report takes the figures and works on its copy), except the
// additions to the plain counters: the upload workers and the socket engine
// count every packet, so an addition goes to a stripe of the adding thread's
// own (relaxed atomics on separate cache lines) without the lock, and
// whatever reads or sets a counter first folds the stripes into it under the
// lock. A reader therefore never misses an addition that came before its call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/average_calculator.h"
#include "base/mutex.h"
#include "base/peer_stats_id.h"
#include "base/stats_counters.h"
#include "stats/store/sys_stat_monitor.h"

namespace zel_ru2d {

// The statistics block: 91 counters in offset order, then the windows.
struct PeerStats {
    static const uint32_t kCounterCount = PS_LAST_ID / 8 + 1;

    PeerStats();
    // The counter of a valid offset (a multiple of 8 up to 720).
    uint64_t& counter(uint32_t id) { return counters[id / 8]; }
    uint64_t counter(uint32_t id) const { return counters[id / 8]; }
    // The window of a window offset, null for any other.
    AverageCalculator* window(uint32_t id);
    const AverageCalculator* window(uint32_t id) const {
        return const_cast<PeerStats*>(this)->window(id);
    }
    static bool isValidId(uint32_t id) { return id <= PS_LAST_ID && id % 8 == 0; }
    // Window figures as the reports print them: 0 for an empty window.
    uint32_t avg(uint32_t id) const { return window(id)->getAverage(0); }
    uint32_t min(uint32_t id) const { return window(id)->getMin(0); }
    uint32_t max(uint32_t id) const { return window(id)->getMax(0); }
    // The start of a new minute: every counter but the NAT-address changes
    // (which count from start-up) back to 0, every window emptied.
    void resetMinute();

    uint64_t counters[kCounterCount];
    AverageCalculator peerRtt;
    AverageCalculator peerLossRate;
    AverageCalculator streamUsed;
    AverageCalculator streamFree;
    AverageCalculator streamTotal;
    AverageCalculator mainThreadTime;
    AverageCalculator uploadThreadTime;
    AverageCalculator netThreadTime;
    AverageCalculator diskThreadTime;
    AverageCalculator punchedPeers;
};

// What one minute collected, taken out of the store in one step so that the
// reports are built without holding the store's lock.
struct StatsMinute {
    PeerStats stats;
    std::map<int32_t, uint32_t> errorCodes;
};

class StatsMgr : public IStatsCounters {
public:
    // Builds the store; a second call keeps the existing store. Runs before
    // any worker thread.
    static void create();
    // Null before create and after release.
    static StatsMgr* instance();
    // Deletes the store; runs after every thread that counts has stopped and
    // after the node has withdrawn it from the socket engine.
    static void release();

    // Called by the transport manager at shutdown; nothing to do.
    void onLeave() {}

    // Adds amount to the counter at the offset (wrapping at 2^64). Offsets above
    // 720 and offsets that are not a multiple of 8 are ignored. Lock-free.
    void peerStatsInc(uint32_t id, uint64_t amount) override;
    // A window offset adds the low 32 bits as a sample (offset 248 also counts
    // the value into its loss bucket); any other offset sets the counter.
    void peerStatsSet(uint32_t id, uint64_t value) override EXCLUDES(m_mutex);
    // Counts one occurrence of the code in this minute's histogram.
    void errorCodeInc(int32_t code) override EXCLUDES(m_mutex);
    // Queues a transfer line for the next transfer-log report.
    void uniLogAdd(const std::string& line) EXCLUDES(m_mutex);

    AverageCalculator getRttInfo();
    AverageCalculator getLostRateInfo();
    // Average substream speed of the last minute (KB/s × 8); 0 until a report set it.
    uint32_t getRangeSpeed() const { return m_rangeSpeed.load(); }

    // The once-a-second entry of the periodic reports (seconds: the 1000 ms
    // timer's count, 1 for the first). The reports read the whole node, so
    // they live above the store and register themselves here. Protocol thread.
    using Reporter = std::function<void(uint32_t seconds, uint32_t tickMs)>;
    void setReporter(Reporter reporter) { m_reporter = std::move(reporter); }
    // The load sampler runs first, outside the store's lock.
    void onTimeout(uint32_t seconds, uint32_t tickMs) {
        m_sysStatMonitor->onTimeout(tickMs);
        if (m_reporter)
            m_reporter(seconds, tickMs);
    }
    // The system load sampler the store owns (protocol thread, no lock).
    SysStatMonitor* getSysStatMonitor() const { return m_sysStatMonitor.get(); }

    // Stored by the minute's report; any thread reads it.
    void setRangeSpeed(uint32_t speed) { m_rangeSpeed.store(speed); }

    // The minute's figures, copied and cleared under one hold of the lock
    // (counter 48 is copied and kept). Counting that comes after belongs to
    // the next minute; no caller waits while the reports are built.
    StatsMinute takeMinute() EXCLUDES(m_mutex);
    // The queued transfer lines, in the order added; the queue is left empty.
    std::list<std::string> takeUniLogs() EXCLUDES(m_mutex);

    // Buckets of the tracker report: the most substreams in use (42 none, 43
    // up to 5, 44 up to 20, 45 more) and the upload rate in bits per second
    // (90 none, 91 up to 1 Mibit/s, 92 up to 3, 93 up to 5, 94 up to 10, 95 more).
    static int32_t checkStreamUsedMaxCnt(uint32_t maxUsed);
    static int32_t checkUpBandWidth(uint32_t bitsPerSecond);

    // Copies for the reports and for inspection, each taken under the lock.
    uint64_t getPeerStat(uint32_t id) EXCLUDES(m_mutex);
    AverageCalculator getWindow(uint32_t id) EXCLUDES(m_mutex);
    std::map<int32_t, uint32_t> getErrorCodes() EXCLUDES(m_mutex);
    std::list<std::string> getUniLogs() EXCLUDES(m_mutex);

protected:
    StatsMgr();
    ~StatsMgr() override;

    static const uint32_t kStripes = 8;
    struct alignas(64) Stripe {
        std::atomic<uint64_t> counters[PeerStats::kCounterCount];
    };
    // Moves the stripes' additions into m_peerStats (all counters, or the one
    // at a valid offset); m_mutex held.
    void foldStripes() REQUIRES(m_mutex);
    void foldStripes(uint32_t id) REQUIRES(m_mutex);

    // Additions not folded yet; any thread, lock-free.
    const std::unique_ptr<Stripe[]> m_stripes;

    Mutex m_mutex;
    PeerStats m_peerStats GUARDED_BY(m_mutex);
    std::map<int32_t, uint32_t> m_errorCodeMap GUARDED_BY(m_mutex);
    std::list<std::string> m_uniLogs GUARDED_BY(m_mutex);

    std::atomic<uint32_t> m_rangeSpeed{0};
    Reporter m_reporter;  // protocol thread
    const std::unique_ptr<SysStatMonitor> m_sysStatMonitor;

    static StatsMgr* m_instance;
};

}  // namespace zel_ru2d
