/*
 * Implements ShortLinkHelper's queue and counter operations, each asserting in debug builds that
 * it runs on the protocol thread.
 */
#include "net/short_link_helper.h"

#include <utility>

namespace zel_ru2d {

bool ShortLinkHelper::getMessage(std::string& out) {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (m_messages.empty()) {
        return false;
    }
    out = std::move(m_messages.front());
    m_messages.pop_front();
    return true;
}

uint32_t ShortLinkHelper::onDecrease() {
    ZEL_CHECK_PROTOCOL_THREAD();
    // The guard keeps an unmatched decrease at zero instead of wrapping the unsigned count to
    // 4294967295.
    if (m_pendingCount > 0) {
        --m_pendingCount;
    }
    return m_pendingCount;
}

void ShortLinkHelper::reset() {
    ZEL_CHECK_PROTOCOL_THREAD();
    m_pendingCount = 0;
    m_messages.clear();
}

}  // namespace zel_ru2d
