#pragma once
// Counters that many threads add to are split into stripes, one per thread
// in turn, so that a few busy threads rarely share a cache line; whoever
// reads folds the stripes together.

#include <atomic>
#include <cstdint>

namespace zel_ru2d {

// This thread's stripe number: threads take numbers in the order they first
// ask; callers reduce it modulo their stripe count.
inline uint32_t stripeOfThisThread() {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace zel_ru2d
