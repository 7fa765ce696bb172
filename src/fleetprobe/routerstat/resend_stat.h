#pragma once
// A record of packets sent, resent and received over sample windows. Its
// counting and printing are empty: nothing in fleetprobe feeds or reads it,
// and it keeps its fields for a sender that would. Owned by whoever makes it;
// one thread at a time.

#include <cstdint>
#include <deque>

#include "base/average_calculator.h"

namespace zel_ru2d {
namespace fleetprobe {

class ResendStat {
public:
    static const int kCounters = 6;
    static const int kQueues = 3;

    explicit ResendStat(uint32_t window);
    ~ResendStat();
    ResendStat(const ResendStat&) = delete;
    ResendStat& operator=(const ResendStat&) = delete;

    // Zeroes the second, fourth and sixth counters and empties the queues.
    void reset();
    void addSendPackets(uint32_t) {}
    void addResendPackets(uint32_t) {}
    void addRecvPackets(uint32_t) {}
    void print() {}

    uint32_t window() const { return m_window; }
    uint32_t counter(int i) const { return m_counters[i]; }
    const std::deque<SampleItem>& sampleQueue(int i) const { return m_sampleQueues[i]; }

private:
    uint32_t m_window;
    uint32_t m_counters[kCounters];
    std::deque<SampleItem> m_sampleQueues[kQueues];
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
