/*
 * Counts cache statistics in eight 64-byte-aligned stripes, each holding one counter per
 * statistics offset divided by 8. add() increments only the calling thread's stripe. flush() sums
 * each counter across all stripes and passes nonzero totals to StatsMgr at offset index*8.
 * pending() reads the same sums without clearing them.
 */
#include "cache/file_local_stats.h"

#include "base/thread_stripe.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {

FileLocalStats::FileLocalStats() {
    for (Stripe& s : m_stripes) {
        for (auto& c : s.counters)
            c.store(0, std::memory_order_relaxed);
    }
}

FileLocalStats::~FileLocalStats() {
    flush();
}

void FileLocalStats::add(uint32_t id, uint64_t amount) {
    // Most reads add a time of 0: no write for them.
    if (amount == 0 || id > PS_LAST_ID || id % 8 != 0) {
        return;
    }
    m_stripes[stripeOfThisThread() % kStripes].counters[id / 8].fetch_add(
        amount, std::memory_order_relaxed);
}

void FileLocalStats::flush() {
    StatsMgr* stats = StatsMgr::instance();
    if (stats == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < kCounters; ++i) {
        uint64_t sum = 0;
        for (Stripe& s : m_stripes)
            sum += s.counters[i].exchange(0, std::memory_order_relaxed);
        if (sum != 0) {
            stats->peerStatsInc(i * 8, sum);
        }
    }
}

uint64_t FileLocalStats::pending(uint32_t id) const {
    if (id > PS_LAST_ID || id % 8 != 0) {
        return 0;
    }
    uint64_t sum = 0;
    for (const Stripe& s : m_stripes)
        sum += s.counters[id / 8].load(std::memory_order_relaxed);
    return sum;
}

}  // namespace zel_ru2d
