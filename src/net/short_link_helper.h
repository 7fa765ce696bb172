#pragma once
// For the owners of short-lived TCP links: the encoded requests that wait
// for the link to become ready, and the count of requests still expecting an
// answer, so the owner closes the link once nothing is outstanding.
// Protocol thread only; no lock (debug builds check the changes:
// ZEL_CHECK_PROTOCOL_THREAD).

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "net/timer_pool.h"

namespace zel_ru2d {

class ShortLinkHelper {
public:
    ShortLinkHelper() = default;

    void addMessage(std::string bytes) {
        ZEL_CHECK_PROTOCOL_THREAD();
        m_messages.push_back(std::move(bytes));
    }
    // Moves the oldest message into out; false when none waits.
    bool getMessage(std::string& out);
    bool isMessageQueueEmpty() const { return m_messages.empty(); }
    // One more request outstanding; the new count.
    uint32_t onIncrease() {
        ZEL_CHECK_PROTOCOL_THREAD();
        return ++m_pendingCount;
    }
    // One answered (never below 0); the count afterwards.
    uint32_t onDecrease();
    bool isCanClose() const { return m_pendingCount == 0; }
    // When the owner's link closes or is reopened.
    void reset();

private:
    uint32_t m_pendingCount = 0;
    std::deque<std::string> m_messages;
};

}  // namespace zel_ru2d
