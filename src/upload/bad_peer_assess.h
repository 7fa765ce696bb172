#pragma once
// Evicts served peers whose link is bad: every 5 s a peer whose last five
// ping round-trip times average over 800 ms, whose last five ping losses
// average over 30 %, or that has asked for no range for two minutes gets a
// leave notice with reason 1 and is dropped everywhere. When the punched
// table is full, the peer with the oldest range request is kicked to make
// room. The upload workers read a peer's averages for their transfer lines.
//
// Owned by the peer table, which feeds it from ping answers and range
// admission's stamps and hands it the kick (leave notice, subscriptions,
// table removal). Any thread: the records are guarded by m_mutex, which is
// never held while the kick handler runs (it sends to the peer and comes
// back here through the peer table's onPeerLeave); a caller may hold its own
// locks when it calls in, as the peer table does.

#include <cstdint>
#include <functional>
#include <map>

#include "base/average_calculator.h"
#include "base/mutex.h"
#include "upload/node_mgr.h"

namespace zel_ru2d {

class BadPeerAssess : public IPeerAssessor {
public:
    static constexpr uint32_t kWindowSamples = 5;
    static constexpr uint32_t kCheckEverySeconds = 5;
    static constexpr uint32_t kMaxRttMs = 800;
    // Idle limit since the last accepted range (or the first ping answer).
    static constexpr uint32_t kMaxIdleMs = 120000;
    // Loss percentages (0..100, as the peer table measures them); the same
    // 30 % that the upload controller's scale writes as 3000.
    static constexpr uint32_t kMaxLossPercent = 30;
    // The force kick picks the oldest start stamp.
    static constexpr uint32_t kKickBadPeerMode = 2;

    struct BadPeerInfo {
        AverageCalculator lossRateWindow{kWindowSamples};
        AverageCalculator rttWindow{kWindowSamples};
        uint32_t startStamp = 0;
    };

    BadPeerAssess();
    ~BadPeerAssess() override;

    BadPeerAssess(const BadPeerAssess&) = delete;
    BadPeerAssess& operator=(const BadPeerAssess&) = delete;

    // What a kick does to the peer once its record is gone: the leave notice
    // with reason 1, its subscriptions dropped, its removal from the peer
    // table (which calls onPeerLeave again). Called without m_mutex held, on
    // the thread that found the peer bad.
    void setKickHandler(std::function<void(uint64_t peerId)> handler) EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        m_kickHandler = std::move(handler);
    }

    // A ping answer: loss in percent, rtt in ms.
    void updateBadPeerInfo(uint64_t peerId, uint32_t lossRate, uint32_t rtt, uint32_t now) override
        EXCLUDES(m_mutex);
    // A range request accepted or found already served.
    void updateBadPeerInfo(uint64_t peerId, uint32_t now) EXCLUDES(m_mutex);
    void onTimeout(uint32_t seconds, uint32_t now) override EXCLUDES(m_mutex);
    // Kicks the peer with the oldest stamp (none whose stamp is now or
    // later); false when nobody was kicked.
    bool forceKickBadestPeers(uint32_t now) override EXCLUDES(m_mutex);
    bool KickBadPeers(uint64_t peerId, uint32_t now) EXCLUDES(m_mutex);
    // The peer's average rtt and loss (0 for an empty window); false, the
    // outputs untouched, for a peer without a record.
    bool getPeerNetInfo(uint64_t peerId, uint32_t& rtt, uint32_t& lossRate) override
        EXCLUDES(m_mutex);
    void onPeerLeave(uint64_t peerId) override EXCLUDES(m_mutex);

    size_t size() EXCLUDES(m_mutex);

private:
    using Handler = std::function<void(uint64_t)>;

    void checkRemoveBadPeers(uint32_t seconds, uint32_t now) EXCLUDES(m_mutex);
    // Removes the record and logs the kick line; gives the handler to run
    // once m_mutex is released.
    Handler takeForKick(std::map<uint64_t, BadPeerInfo>::iterator it, uint32_t now, bool forced)
        REQUIRES(m_mutex);

    Mutex m_mutex;
    std::map<uint64_t, BadPeerInfo> m_badPeerInfos GUARDED_BY(m_mutex);
    Handler m_kickHandler GUARDED_BY(m_mutex);
};

}  // namespace zel_ru2d
