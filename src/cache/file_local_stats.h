#pragma once
// Counters of the cache's read path, collected close to the readers and
// handed to the statistics store in one go. The upload workers read many
// small pieces at once; counting each into the store's one lock would make
// them queue behind each other, so each thread adds to a stripe of its own
// (relaxed atomics on separate cache lines) and flush() moves the sums into
// StatsMgr. The file cache manager flushes every second, before the
// statistics report of that second runs, and when it goes.
// Any thread.

#include <atomic>
#include <cstdint>

#include "base/peer_stats_id.h"

namespace zel_ru2d {

class FileLocalStats {
public:
    FileLocalStats();
    ~FileLocalStats();
    FileLocalStats(const FileLocalStats&) = delete;
    FileLocalStats& operator=(const FileLocalStats&) = delete;

    // Adds to the counter at a statistics offset (a multiple of 8 up to 720;
    // others are ignored).
    void add(uint32_t id, uint64_t amount);
    // Adds what was collected since the last flush to StatsMgr's counters and
    // starts again from 0; keeps collecting while the store does not exist.
    void flush();
    // Collected and not yet flushed (for tests and inspection).
    uint64_t pending(uint32_t id) const;

private:
    static const uint32_t kCounters = PS_LAST_ID / 8 + 1;
    static const uint32_t kStripes = 8;
    struct alignas(64) Stripe {
        std::atomic<uint64_t> counters[kCounters];
    };
    Stripe m_stripes[kStripes];
};

}  // namespace zel_ru2d
