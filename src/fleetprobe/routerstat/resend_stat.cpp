/*
 * Zeroes all six counters when constructed; reset, also run on destruction, clears only the
 * counters at indices 1, 3 and 5, plus the three queues.
 */
#include "fleetprobe/routerstat/resend_stat.h"

namespace zel_ru2d {
namespace fleetprobe {

ResendStat::ResendStat(uint32_t window) : m_window(window) {
    for (uint32_t& c : m_counters) {
        c = 0;
    }
}

ResendStat::~ResendStat() {
    reset();
}

void ResendStat::reset() {
    // Counters 0, 2 and 4 keep their values.
    m_counters[1] = 0;
    m_counters[3] = 0;
    m_counters[5] = 0;
    for (std::deque<SampleItem>& queue : m_sampleQueues) {
        queue.clear();
    }
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
