#pragma once
// The statistics store as the lower layers see it: the socket engine and the
// protocol thread count through this interface, registered with them by the
// node (the engine reaches it through NetServices::counters()), so that they
// need not know the store itself.
// Any thread.

#include <cstdint>

namespace zel_ru2d {

class IStatsCounters {
public:
    virtual ~IStatsCounters() = default;
    // Adds to the 64-bit counter at a byte offset of the statistics block.
    virtual void peerStatsInc(uint32_t offset, uint64_t amount) = 0;
    // Sets a gauge, or adds a sample to the sliding window kept for it.
    virtual void peerStatsSet(uint32_t offset, uint64_t value) = 0;
    virtual void errorCodeInc(int32_t code) = 0;
};

}  // namespace zel_ru2d
