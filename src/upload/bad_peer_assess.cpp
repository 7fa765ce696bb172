/*
 * Tracks, per peer id, a five-sample window of ping rtt, one of ping loss and a start stamp, in a
 * map guarded by m_mutex. Ping answers fill both windows and set the stamp only while it is 0. A
 * range request resets the stamp, and creates an empty record if there is none. onTimeout sweeps
 * the map every kCheckEverySeconds for slow, lossy or idle peers, and forceKickBadestPeers picks
 * the oldest stamp and goes through KickBadPeers. Both kinds of kick erase the record and log it
 * under the lock via takeForKick, then run the kick handler after the lock is released.
 */
#include "upload/bad_peer_assess.h"

#include "base/log_file.h"

namespace zel_ru2d {

namespace {

// a is earlier than b on the wrapping tick.
bool earlier(uint32_t a, uint32_t b) {
    // Wrapping comparison: a is earlier when b lies less than half the tick range after it. With a
    // = 0xFFFFF000 and b = 100, b - a is 4196, so a is earlier; equal ticks are never earlier.
    return a != b && b - a < 0x7FFFFFFFu;
}

}  // namespace

BadPeerAssess::BadPeerAssess() = default;
BadPeerAssess::~BadPeerAssess() = default;

void BadPeerAssess::updateBadPeerInfo(uint64_t peerId,
                                      uint32_t lossRate,
                                      uint32_t rtt,
                                      uint32_t now) {
    MutexLock lock(m_mutex);
    BadPeerInfo& info = m_badPeerInfos[peerId];
    info.lossRateWindow.add(lossRate, now);
    info.rttWindow.add(rtt, now);
    // Later pings leave the stamp alone, so only range requests move it forward.
    if (info.startStamp == 0)
        info.startStamp = now;
}

void BadPeerAssess::updateBadPeerInfo(uint64_t peerId, uint32_t now) {
    MutexLock lock(m_mutex);
    // operator[] creates the record when it is missing, with empty windows that average 0, so such
    // a peer can only be judged idle.
    m_badPeerInfos[peerId].startStamp = now;
}

void BadPeerAssess::onTimeout(uint32_t seconds, uint32_t now) {
    if (seconds % kCheckEverySeconds != 0)
        return;
    checkRemoveBadPeers(seconds, now);
}

void BadPeerAssess::checkRemoveBadPeers(uint32_t seconds, uint32_t now) {
    // One bad peer at a time, in id order: its record goes and its line is
    // written under the lock, its handler runs after the release (and may
    // change the map through onPeerLeave), and the walk goes on from the
    // next id.
    uint64_t from = 0;
    bool first = true;
    for (;;) {
        Handler handler;
        uint64_t peerId = 0;
        {
            MutexLock lock(m_mutex);
            // upper_bound resumes strictly after the last kicked id; ids that the handler added
            // above that id are walked in this same pass.
            auto it = first ? m_badPeerInfos.begin() : m_badPeerInfos.upper_bound(from);
            for (; it != m_badPeerInfos.end(); ++it) {
                const BadPeerInfo& info = it->second;
                const bool slow = info.rttWindow.getAverage(0) > kMaxRttMs;
                const bool lossy = info.lossRateWindow.getAverage(0) > kMaxLossPercent;
                const bool idle = now - info.startStamp > kMaxIdleMs;
                if (slow || lossy || idle)
                    break;
            }
            if (it == m_badPeerInfos.end())
                return;
            peerId = it->first;
            // The handler is copied while locked, so a concurrent setKickHandler cannot change it
            // mid-call.
            handler = takeForKick(it, now, false);
        }
        if (handler)
            handler(peerId);
        from = peerId;
        first = false;
    }
}

BadPeerAssess::Handler BadPeerAssess::takeForKick(std::map<uint64_t, BadPeerInfo>::iterator it,
                                                  uint32_t now,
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
    return m_kickHandler;
}

bool BadPeerAssess::forceKickBadestPeers(uint32_t now) {
    uint64_t choice = 0;
    {
        MutexLock lock(m_mutex);
        // Starting from now means only stamps strictly before now qualify. The strict test keeps
        // the lowest id among equal stamps, so ids 2 and 3 at the same stamp give 2.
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
    }
    // Looked up again: the peer may have left since the choice.
    return KickBadPeers(choice, now);
}

bool BadPeerAssess::KickBadPeers(uint64_t peerId, uint32_t now) {
    // Id 0 is never kicked, whether or not a record exists for it.
    if (peerId == 0)
        return false;
    Handler handler;
    {
        MutexLock lock(m_mutex);
        auto it = m_badPeerInfos.find(peerId);
        if (it == m_badPeerInfos.end())
            return false;
        handler = takeForKick(it, now, true);
    }
    if (handler)
        handler(peerId);
    return true;
}

bool BadPeerAssess::getPeerNetInfo(uint64_t peerId, uint32_t& rtt, uint32_t& lossRate) {
    MutexLock lock(m_mutex);
    auto it = m_badPeerInfos.find(peerId);
    if (it == m_badPeerInfos.end())
        return false;
    rtt = it->second.rttWindow.getAverage(0);
    lossRate = it->second.lossRateWindow.getAverage(0);
    return true;
}

void BadPeerAssess::onPeerLeave(uint64_t peerId) {
    MutexLock lock(m_mutex);
    m_badPeerInfos.erase(peerId);
}

size_t BadPeerAssess::size() {
    MutexLock lock(m_mutex);
    return m_badPeerInfos.size();
}

}  // namespace zel_ru2d
