#pragma once
// The substream budget: how many substreams (admitted range requests) the
// node serves at once. It starts at server key 126 and, once the controller
// has adapted it, follows the peers' own loss reports alone: every 5 to 15 s
// the ping reports of the period are summed into one loss rate (hundredths
// of a percent, 10000 = all lost); a low loss grows the budget when the
// substreams were really used, a high loss three adjustments in a row pulls
// it towards the use. One peer with a bad link is left out of the sum so it
// cannot shrink the budget alone. Range admission asks the budget, the peer
// pings and the tracker heartbeat announce what is left of it.
//
// Protocol thread only: ping reports, the timer, the budget queries and the
// key 126 push (which arrives under the configuration write lock and so
// reads no server key). No lock.

#include <cstdint>
#include <functional>
#include <map>

#include "base/average_calculator.h"
#include "base/thread_checker.h"
#include "core/server_config.h"
#include "upload/node_mgr.h"

namespace zel_ru2d {

// What range admission reports of the substreams in use over all workers.
struct UploadSubstreamInfo {
    uint32_t cur = 0;           // substreams in use
    uint32_t subscribeCnt = 0;  // subscribers (printed only)
    uint32_t maxSingle = 0;     // the largest substream count of one subscriber
    uint64_t owner = 0;         // that subscriber's peer id
};

class P2PUploadControler : public IServerConfigListener, public IUploadRateControl {
public:
    // The budget never passes this, whatever key 125 says.
    static constexpr uint32_t kMaxSubstreamCap = 3413;
    static constexpr uint32_t kMaxAppUploadSpeedKB = 102400;
    // Decreases need this many high-loss adjustments in a row.
    static constexpr uint32_t kBigLossRunToShrink = 3;

    struct P2PLinkInfo {
        uint32_t sent = 0;
        uint32_t received = 0;
    };

    // The process-wide controller; the configuration store must exist.
    // create() keeps an existing one.
    static void create();
    static P2PUploadControler* instance();
    static void release();

    // Reads keys 125, 126 and 128 of the configuration store; now is the
    // tick the first period starts at. Public for tests; the node uses create().
    explicit P2PUploadControler(uint32_t nowMs);
    ~P2PUploadControler() override;

    P2PUploadControler(const P2PUploadControler&) = delete;
    P2PUploadControler& operator=(const P2PUploadControler&) = delete;

    // Where the substream counts come from (range admission); unset, no
    // substream is in use.
    void setSubstreamSource(std::function<UploadSubstreamInfo()> source) {
        m_substreamSource = std::move(source);
    }
    // The substreams admission counts against the budget: those in use plus
    // the requests still waiting in the workers' inboxes (range admission's
    // getCurUploadSubstreamNum). What the pings and the heartbeat announce
    // as usable is the budget less these. Unset, none.
    void setUploadCountSource(std::function<uint32_t()> source) {
        m_uploadCountSource = std::move(source);
    }

    // One ping answer of a punched peer: what it should have got since its
    // last ping and what it got.
    void update(uint64_t peerId,
                bool isLan,
                uint32_t sent,
                uint32_t received,
                uint32_t rtt) override;
    void onTimeout(uint32_t seconds, uint32_t nowMs);

    // The budget minus the substreams counted against it, waiting requests
    // included (0 when none are left).
    uint16_t getUsableSubstreamNum() override;
    // The budget.
    uint16_t getUploadSubstreamNum() const;
    // A pushed key 126: replaces the budget until the controller has adapted
    // it once, afterwards ignored. Above the cap it is cut to the cap.
    void setUploadSubstreamNum(uint32_t num);

    // Key 126 and key 125 pushes arrive here (registered by create()).
    void onServerConfigChanged(uint32_t key, uint32_t value) override;

    // For tests and the status line.
    uint32_t getTheorySubstreamNum() const { return m_theory_substream_num; }
    uint32_t getTheorySubstreamMaxNum() const { return m_theory_substream_max_num; }
    uint32_t getContinueBigLostCount() const { return m_continue_big_lost_count; }
    bool isAdjusted() const { return m_is_adjusted; }
    uint32_t getTotalSent() const { return m_total_sent; }
    uint32_t getTotalReceived() const { return m_total_received; }

    // loss := 10000 - received * 10000 / sent, hundredths of a percent.
    static uint32_t lossRate(uint32_t sent, uint32_t received);

private:
    // Bound to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    void updateSubstreamInfo();
    bool isAdjust(uint32_t now);
    uint32_t getIncreaseStep(uint32_t use);
    uint32_t getDecreaseStep();
    void prepare();
    void adjustUpLoadSubStreamNum();
    UploadSubstreamInfo substreams() const;
    static uint32_t cap(uint32_t key125) {
        return key125 < kMaxSubstreamCap ? key125 : kMaxSubstreamCap;
    }

    ServerConfig* m_config;
    uint32_t m_theory_substream_num;
    uint32_t m_total_sent = 0;
    uint32_t m_total_received = 0;
    uint32_t m_last_adjust_tick;
    std::map<uint64_t, P2PLinkInfo> m_link_infos;
    bool m_is_adjusted = false;
    AverageCalculator m_cur_substream_window;
    uint32_t m_theory_substream_max_num;
    uint32_t m_max_single_subscribe_substream_cnt = 0;
    uint64_t m_max_single_subscribe_substream_owner = 0;
    uint32_t m_continue_big_lost_count = 0;
    std::function<UploadSubstreamInfo()> m_substreamSource;
    std::function<uint32_t()> m_uploadCountSource;

    static P2PUploadControler* s_instance;
};

}  // namespace zel_ru2d
