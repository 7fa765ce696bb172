/*
 * Sets how many substreams the node may serve at once and moves that budget after each measurement
 * period, using the loss that punched WAN peers report in their pings. update collects per-peer
 * sent and received counts. onTimeout runs every tick: it samples how many substreams are in use,
 * and once isAdjust allows, prepare drops the worst peer from the totals and
 * adjustUpLoadSubStreamNum grows, shrinks or keeps the budget. All period state is then cleared.
 * Range admission and the announcements read the budget through getUsableSubstreamNum and
 * getUploadSubstreamNum, and a pushed default count replaces it only until the first decision sets
 * m_is_adjusted.
 */
#include "upload/p2p_upload_controler.h"

#include <algorithm>

#include "base/log_file.h"
#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {

#define CTRL_LOG(level, format, ...) \
    ZEL_LOG(0, level, "[p2pUploadControler]", format, ##__VA_ARGS__)

P2PUploadControler* P2PUploadControler::s_instance = nullptr;

// Registers the new controller with the server configuration so key pushes reach
// onServerConfigChanged; a second call leaves the existing controller and its registration
// untouched.
void P2PUploadControler::create() {
    if (s_instance != nullptr)
        return;
    s_instance = new P2PUploadControler(Utils::getTickCount());
    s_instance->m_config->addListener(s_instance);
}

P2PUploadControler* P2PUploadControler::instance() {
    return s_instance;
}

void P2PUploadControler::release() {
    if (s_instance == nullptr)
        return;
    // Unregistering before the delete keeps the configuration store from holding a pointer to a
    // freed listener.
    s_instance->m_config->removeListener(s_instance);
    delete s_instance;
    s_instance = nullptr;
}

// The growth limit starts at the configured maximum, so the careful-growth rule in getIncreaseStep
// stays off until a shrink lowers it.
P2PUploadControler::P2PUploadControler(uint32_t nowMs)
    : m_config(ConfigMgr::instance()->getServerConfig()),
      m_theory_substream_num(m_config->getUpLinkDefaultSupportSubStreamNum()),
      m_last_adjust_tick(nowMs),
      m_cur_substream_window(m_config->getUpLinkAdjustMaxTimeInterval() / 1000),
      m_theory_substream_max_num(m_config->getUpLinkMaxSupportSubStreamNum()) {
    CTRL_LOG(TRANS_LOG_INFO, "constructor");
}

P2PUploadControler::~P2PUploadControler() {
    CTRL_LOG(TRANS_LOG_INFO, "destructor");
}

// Integer division truncates toward more loss: sent 1000, received 970 gives 300; sent 3, received
// 2 gives 10000 - 6666 = 3334. The 64-bit product keeps received * 10000 from overflowing.
uint32_t P2PUploadControler::lossRate(uint32_t sent, uint32_t received) {
    if (sent == 0)
        return 0;
    return static_cast<uint32_t>(10000 - static_cast<uint64_t>(received) * 10000 / sent);
}

UploadSubstreamInfo P2PUploadControler::substreams() const {
    // With no source set, every count is zero, so nothing is sampled and no decision is taken.
    return m_substreamSource ? m_substreamSource() : UploadSubstreamInfo{};
}

void P2PUploadControler::update(uint64_t peerId,
                                bool isLan,
                                uint32_t sent,
                                uint32_t received,
                                uint32_t rtt) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // LAN peers say nothing about the uplink; empty reports and reports of
    // more than 99.9 % loss are noise (a peer that just came back).
    if (isLan || sent == 0 || received == 0 || static_cast<uint64_t>(received) * 1000 < sent)
        return;
    // The clamp keeps every accumulated received value at or below sent, so lossRate stays within
    // 0..10000.
    if (received > sent)
        received = sent;
    // The map entry is created on a peer's first report of the period and is cleared with the rest
    // at the next adjustment.
    P2PLinkInfo& info = m_link_infos[peerId];
    info.sent += sent;
    info.received += received;
    m_total_sent += sent;
    m_total_received += received;
    CTRL_LOG(TRANS_LOG_DEBUG,
             "peerid: %llu, sent: %u, received: %u, total_sent: %u, total_received: %u, rtt: %u",
             static_cast<unsigned long long>(peerId), sent, received, m_total_sent,
             m_total_received, rtt);
}

void P2PUploadControler::onTimeout(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Sampling runs on every tick, before the adjustment check, so the period's last sample is in
    // the window when the decision reads it.
    updateSubstreamInfo();
    if (isAdjust(nowMs)) {
        // The stamp is taken before adjusting, so the next period is measured from this tick even
        // when no decision is reached.
        m_last_adjust_tick = nowMs;
        adjustUpLoadSubStreamNum();
    }
}

void P2PUploadControler::updateSubstreamInfo() {
    UploadSubstreamInfo info = substreams();
    StatsMgr* stats = StatsMgr::instance();
    const uint32_t now = Utils::getTickCount();
    // Zero samples are skipped, so the window maximum only reflects ticks where substreams were in
    // use.
    if (info.cur != 0) {
        m_cur_substream_window.add(info.cur, now);
        if (stats != nullptr)
            stats->peerStatsSet(PS_WIN_STREAM_USED, info.cur);
    }
    // The comparison uses >=, so on a tie the owner moves to the latest subscriber that reports
    // it.
    if (info.maxSingle >= m_max_single_subscribe_substream_cnt) {
        m_max_single_subscribe_substream_cnt = info.maxSingle;
        m_max_single_subscribe_substream_owner = info.owner;
    }
    CTRL_LOG(TRANS_LOG_DEBUG,
             "curSubStreamCnt %u curSubscribeCnt %u maxSubStreamCnt %u maxSubStreamOwner %llu "
             "m_max_single_subscribe_substream_cnt %u",
             info.cur, info.subscribeCnt, info.maxSingle,
             static_cast<unsigned long long>(info.owner), m_max_single_subscribe_substream_cnt);
    if (stats != nullptr) {
        // The free count is clamped at 0 because pushes and admission can leave more substreams in
        // use than the budget allows.
        stats->peerStatsSet(PS_WIN_STREAM_FREE, info.cur < m_theory_substream_num
                                                    ? m_theory_substream_num - info.cur
                                                    : 0);
        stats->peerStatsSet(PS_WIN_STREAM_TOTAL, m_theory_substream_num);
    }
}

bool P2PUploadControler::isAdjust(uint32_t now) {
    // Unsigned subtraction keeps elapsed correct across a tick wraparound. Under the test
    // defaults, 401 packets adjust after 5000 ms, while 400 packets wait until elapsed exceeds
    // 15000.
    const uint32_t elapsed = now - m_last_adjust_tick;
    if (elapsed < m_config->getUpLinkAdjustMinTimeInterval())
        return false;
    if (elapsed > m_config->getUpLinkAdjustMaxTimeInterval())
        return true;
    return m_total_sent > m_config->getUpLinkAdjustMinSentPkgNum();
}

uint32_t P2PUploadControler::getIncreaseStep(uint32_t use) {
    uint32_t step;
    if (m_theory_substream_num <= m_config->getUpLinkSubStreamThreasHold1())
        step = m_config->getUpLinkAdjustSubStreamIncreaseStep3();
    else if (m_theory_substream_num <= m_config->getUpLinkSubStreamThreasHold2())
        step = m_config->getUpLinkAdjustSubStreamIncreaseStep2();
    else
        step = m_config->getUpLinkAdjustSubStreamIncreaseStep1();
    // Near the level where the last shrink happened, grow carefully.
    if (m_theory_substream_max_num < use + step)
        step = 1;
    return step;
}

uint32_t P2PUploadControler::getDecreaseStep() {
    return m_config->getValue(ServerConfig::KEY_UPLINK_ADJUST_SUBSTREAM_DECREASE_STEP);
}

// Leaves at most one peer out of the totals: the peer with the highest loss above the permitted
// maximum. The filter only applies when the summed loss is at least the permitted minimum. The
// peer stays in m_link_infos, and if it was the only peer the totals fall to zero and no decision
// follows.
void P2PUploadControler::prepare() {
    if (m_link_infos.empty()) {
        m_total_sent = 0;
        m_total_received = 0;
        return;
    }
    if (m_total_sent == 0)
        return;
    const uint32_t minLoss = m_config->getUpLinkPermitMinLossRate();
    const uint32_t maxLoss = m_config->getUpLinkPermitMaxLossRate();
    if (lossRate(m_total_sent, m_total_received) < minLoss)
        return;
    const P2PLinkInfo* worst = nullptr;
    uint64_t worstId = 0;
    uint32_t worstLoss = 0;
    for (const auto& entry : m_link_infos) {
        const P2PLinkInfo& info = entry.second;
        if (info.sent == 0)
            continue;
        uint32_t loss = lossRate(info.sent, info.received);
        // The strict comparison keeps the first peer in map order, the lowest id, when two peers
        // tie.
        if (loss > maxLoss && (worst == nullptr || loss > worstLoss)) {
            worst = &info;
            worstId = entry.first;
            worstLoss = loss;
        }
    }
    if (worst == nullptr)
        return;
    CTRL_LOG(TRANS_LOG_DEBUG,
             "exception filter, peerid: %llu, loss_rate: %u, received: %u, sent: %u",
             static_cast<unsigned long long>(worstId), worstLoss, worst->received, worst->sent);
    m_total_sent -= worst->sent;
    m_total_received -= worst->received;
}

void P2PUploadControler::adjustUpLoadSubStreamNum() {
    const uint32_t minLoss = m_config->getUpLinkPermitMinLossRate();
    const uint32_t maxLoss = m_config->getUpLinkPermitMaxLossRate();
    const uint32_t fatalLoss = m_config->getUpLinkPermitFatalLossRate();
    const uint32_t minSent = m_config->getUpLinkSentPkgMinNum();
    const uint32_t minNum = m_config->getUpLinkMinSupportSubStreamNum();
    const uint32_t maxNum = m_config->getUpLinkMaxSupportSubStreamNum();
    const uint32_t capNum = cap(maxNum);

    // use is the peak in-use count over the period, capped at the budget so that an
    // over-subscribed period cannot inflate the growth.
    uint32_t use = m_cur_substream_window.getMax(0);
    if (use > m_theory_substream_num)
        use = m_theory_substream_num;
    // Both steps come from the budget before this decision changes it.
    const uint32_t inc = getIncreaseStep(use);
    const uint32_t dec = getDecreaseStep();
    CTRL_LOG(TRANS_LOG_DEBUG,
             "maxAppP2pUploadSpeed: %uKB/s, maxAppUpstreamNum: %u, min_loss_rate: %u, "
             "max_loss_rate: %u, fatal_loss_rate: %u, min_sent_pkg_num: %u, inc_step: %u, "
             "dec_step: %u, min_substream_num: %u, max_substream_num: %u",
             kMaxAppUploadSpeedKB, kMaxSubstreamCap, minLoss, maxLoss, fatalLoss, minSent, inc, dec,
             minNum, maxNum);
    // prepare must run first, because the totals read below are the totals left after the worst
    // peer is removed.
    prepare();

    if (use == 0 || m_total_sent == 0 || m_total_sent < minSent) {
        // Too little traffic for a decision.
    } else if (m_total_sent < m_total_received) {
        CTRL_LOG(TRANS_LOG_DEBUG, "BUG, received: %u, sent: %u", m_total_received, m_total_sent);
    } else {
        const uint32_t loss = lossRate(m_total_sent, m_total_received);
        if (loss < minLoss) {
            // With use 30, step 2 and budget 30, the budget becomes min(32, cap). With use 10 it
            // stays max(12, 30) = 30, but the flag is still set, which stops later pushes.
            m_theory_substream_num = std::min(std::max(use + inc, m_theory_substream_num), capNum);
            m_is_adjusted = true;
            m_continue_big_lost_count = 0;
        } else if (loss > maxLoss) {
            // The run is only reset by a low or middling loss. Shrinking and periods too quiet to
            // decide both leave it as it is, so every further high-loss decision shrinks again.
            ++m_continue_big_lost_count;
            if (m_continue_big_lost_count >= kBigLossRunToShrink) {
                // use is at least 1 here, because use 0 takes the first branch.
                m_theory_substream_max_num = use - 1;
                const uint32_t lowered = use > dec ? use - dec : 0;
                // With use 40, step 1 and budget 40: (39 + 40) / 2 = 39. With use 10: (9 + 40) / 2
                // = 24, raised to the minimum of 30.
                m_theory_substream_num =
                    std::max((lowered + m_theory_substream_num) / 2, std::min(minNum, capNum));
                m_is_adjusted = true;
            }
        } else {
            m_continue_big_lost_count = 0;
        }
        if (StatsMgr* stats = StatsMgr::instance())
            stats->peerStatsSet(PS_WIN_PEER_LOSS_RATE, loss);
        CTRL_LOG(TRANS_LOG_INFO,
                 "adjustUpLoadSubStreamNum loss_rate: %u, continue_big_lost_count %u, received: "
                 "%u, sent: %u, stream_num %u, actual_stream_max_num: %u, "
                 "theory_substream_max_num: %u, inc_step:%u, dec_step: %u "
                 "m_max_single_subscribe_substream_cnt %u m_max_single_subscribe_substream_owner "
                 "%llu",
                 loss, m_continue_big_lost_count, m_total_received, m_total_sent,
                 m_theory_substream_num, use, m_theory_substream_max_num, inc, dec,
                 m_max_single_subscribe_substream_cnt,
                 static_cast<unsigned long long>(m_max_single_subscribe_substream_owner));
    }

    // Every adjustment starts a new measurement period.
    m_link_infos.clear();
    m_total_sent = 0;
    m_total_received = 0;
    m_max_single_subscribe_substream_cnt = 0;
    m_max_single_subscribe_substream_owner = 0;
    // The window is emptied too, so the next use reflects only the new period.
    m_cur_substream_window.reset();
}

uint16_t P2PUploadControler::getUsableSubstreamNum() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // What admission counts against the budget, including requests still waiting: a budget of 30
    // with 12 in use and 5 waiting leaves 13.
    const uint32_t cur = m_uploadCountSource ? m_uploadCountSource() : 0;
    CTRL_LOG(TRANS_LOG_DEBUG,
             "getUsableSubstreamNum, m_theory_substream_num: %u, "
             "CurUploadSubstreamNum: %u",
             m_theory_substream_num, cur);
    if (cur >= m_theory_substream_num)
        return 0;
    return static_cast<uint16_t>(std::min<uint32_t>(m_theory_substream_num - cur, 65535));
}

uint16_t P2PUploadControler::getUploadSubstreamNum() const {
    return static_cast<uint16_t>(std::min<uint32_t>(m_theory_substream_num, 65535));
}

void P2PUploadControler::setUploadSubstreamNum(uint32_t num) {
    // m_is_adjusted is never cleared, so after the first decision a pushed default count has no
    // effect for the controller's lifetime.
    if (m_is_adjusted)
        return;
    // Taken as pushed, even above key 125: the next increase decision pulls
    // it back under the cap.
    CTRL_LOG(TRANS_LOG_DEBUG, "setUploadSubstreamNum, curr: %u, after: %u", m_theory_substream_num,
             num);
    m_theory_substream_num = num;
}

void P2PUploadControler::onServerConfigChanged(uint32_t key, uint32_t value) {
    // Other keys are ignored here; the maximum and the loss limits are read from m_config again at
    // every decision.
    if (key == ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM)
        setUploadSubstreamNum(value);
}

}  // namespace zel_ru2d
