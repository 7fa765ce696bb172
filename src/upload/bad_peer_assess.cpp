#include "upload/bad_peer_assess.h"

#include "base/log_file.h"

namespace zel_ru2d {

namespace {

// a is earlier than b on the wrapping tick.
bool earlier(uint32_t a, uint32_t b) { return a != b && b - a < 0x7FFFFFFFu; }

}  // namespace

BadPeerAssess::BadPeerAssess() = default;
BadPeerAssess::~BadPeerAssess() = default;

void BadPeerAssess::updateBadPeerInfo(uint64_t peerId, uint32_t lossRate, uint32_t rtt,
                                      uint32_t now) {
    RecursiveMutexLock lock(m_mutex);
    BadPeerInfo& info = m_badPeerInfos[peerId];
    info.lossRateWindow.add(lossRate, now);
    info.rttWindow.add(rtt, now);
    if (info.startStamp == 0)
        info.startStamp = now;
}

void BadPeerAssess::updateBadPeerInfo(uint64_t peerId, uint32_t now) {
    RecursiveMutexLock lock(m_mutex);
    m_badPeerInfos[peerId].startStamp = now;
}

void BadPeerAssess::onTimeout(uint32_t seconds, uint32_t now) {
    if (seconds % kCheckEverySeconds != 0)
        return;
    RecursiveMutexLock lock(m_mutex);
    checkRemoveBadPeers(seconds, now);
}

void BadPeerAssess::checkRemoveBadPeers(uint32_t seconds, uint32_t now) {
    // Walk by key: a kick's handler comes back through onPeerLeave and may
    // change the map under an iterator.
    auto it = m_badPeerInfos.begin();
    while (it != m_badPeerInfos.end()) {
        const uint64_t peerId = it->first;
        const BadPeerInfo& info = it->second;
        const bool slow = info.rttWindow.getAverage(0) > kMaxRttMs;
        const bool lossy = info.lossRateWindow.getAverage(0) > kMaxLossPercent;
        const bool idle = now - info.startStamp > kMaxIdleMs;
        if (slow || lossy || idle)
            kick(it, now, false);
        it = m_badPeerInfos.upper_bound(peerId);
    }
}

void BadPeerAssess::kick(std::map<uint64_t, BadPeerInfo>::iterator it, uint32_t now,
                         bool forced) {
    const uint64_t peerId = it->first;
    const BadPeerInfo& info = it->second;
    const uint32_t rtt = info.rttWindow.getAverage(0);
    const uint32_t loss = info.lossRateWindow.getAverage(0);
    const uint32_t stamp = info.startStamp;
    // The forced kick's line ends in a space, the periodic one's does not.
    ZEL_LOG(0, TRANS_LOG_INFO, "[BadPeerAssess]",
            "KickBadPeers peerId %llu rtt %u lossRate %u startStamp %u now %u interval %u "
            "kickBadPeerMode %u%s",
            static_cast<unsigned long long>(peerId), rtt, loss, stamp, now, now - stamp,
            kKickBadPeerMode, forced ? " " : "");
    m_badPeerInfos.erase(it);
    if (m_kickHandler)
        m_kickHandler(peerId);
}

bool BadPeerAssess::forceKickBadestPeers(uint32_t now) {
    RecursiveMutexLock lock(m_mutex);
    uint64_t choice = 0;
    uint32_t choiceStamp = now;
    bool found = false;
    for (const auto& entry : m_badPeerInfos) {
        if (earlier(entry.second.startStamp, choiceStamp)) {
            choice = entry.first;
            choiceStamp = entry.second.startStamp;
            found = true;
        }
    }
    if (!found)
        return false;
    return KickBadPeers(choice, now);
}

bool BadPeerAssess::KickBadPeers(uint64_t peerId, uint32_t now) {
    RecursiveMutexLock lock(m_mutex);
    if (peerId == 0)
        return false;
    auto it = m_badPeerInfos.find(peerId);
    if (it == m_badPeerInfos.end())
        return false;
    kick(it, now, true);
    return true;
}

bool BadPeerAssess::getPeerNetInfo(uint64_t peerId, uint32_t& rtt, uint32_t& lossRate) {
    RecursiveMutexLock lock(m_mutex);
    auto it = m_badPeerInfos.find(peerId);
    if (it == m_badPeerInfos.end())
        return false;
    rtt = it->second.rttWindow.getAverage(0);
    lossRate = it->second.lossRateWindow.getAverage(0);
    return true;
}

void BadPeerAssess::onPeerLeave(uint64_t peerId) {
    RecursiveMutexLock lock(m_mutex);
    m_badPeerInfos.erase(peerId);
}

size_t BadPeerAssess::size() {
    RecursiveMutexLock lock(m_mutex);
    return m_badPeerInfos.size();
}

}  // namespace zel_ru2d
