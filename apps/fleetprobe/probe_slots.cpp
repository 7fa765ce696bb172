#include "probe_slots.h"

#include <string>

#include "core/nat_mgr.h"
#include "fleetprobe/core/dns_mgr.h"
#include "fleetprobe/core/trans_mgr.h"
#include "fleetprobe/core/utils.h"
#include "fleetprobe/routerstat/router_stats_mgr.h"

namespace zel_ru2d {
namespace fleetprobe {

namespace {

// Ranks of the rows' hooks around the transport manager's own (CoreRank).
enum ProbeRank : int {
    // ProtocolThreadStart: the statistics manager after the HTTP client and
    // before the NAT detector; it is handed the detector once that exists.
    kRankRouterStatsCreate = 50,
    kRankRouterStatsNat = 150,
    // Timeout: after the NAT detector and the HTTP client.
    kRankRouterStatsTimeout = 200,
    // ProtocolThreadStop: after the NAT detector, before the HTTP client.
    kRankRouterStatsRelease = 0,
};

// The node report's view of the process: identity from the start-up record,
// fleetprobe's resolver (answers kept for the run).
RouterStatsSources routerStatsSources() {
    RouterStatsSources sources;
    const TransEngineConfig& config = TransMgr::instance()->getConfig();
    sources.box.macAddr = [config] { return config.macAddr; };
    sources.box.devName = [] { return std::string("linux"); };
    std::string wanIfName = config.wanIfName;
    sources.box.wanIfName = [wanIfName] {
        return wanIfName.empty() ? Utils::GetLocalWanIfName() : wanIfName;
    };
    sources.box.logPath = [config] { return config.directory; };
    sources.peerId = [config] { return config.peerId; };
    sources.resolve = [](const std::string& host, IDnsResolveCallBack* cb) {
        TransMgr* mgr = TransMgr::instance();
        if (DnsMgr* dns = mgr != nullptr ? mgr->getDnsMgr() : nullptr) {
            dns->addTaskHosts(host, cb);
        }
    };
    sources.forget = [](IDnsResolveCallBack* cb) {
        TransMgr* mgr = TransMgr::instance();
        if (DnsMgr* dns = mgr != nullptr ? mgr->getDnsMgr() : nullptr) {
            dns->removeHandler(cb);
        }
    };
    return sources;
}

RuntimeSlot routerStatsSlot() {
    RuntimeSlot slot;
    slot.name = "router statistics";
    slot.hooks = {
        {SlotStep::ProtocolThreadStart, kRankRouterStatsCreate,
         [](Runtime&, uint32_t, uint32_t) { RouterStatsMgr::create(routerStatsSources()); }},
        {SlotStep::ProtocolThreadStart, kRankRouterStatsNat,
         [](Runtime&, uint32_t, uint32_t) {
             RouterStatsMgr* stats = RouterStatsMgr::instance();
             stats->setNatMgr(TransMgr::instance()->getNatMgr());
             stats->m_agentId = static_cast<uint32_t>(TransMgr::instance()->getAgentId());
         }},
        {SlotStep::Timeout, kRankRouterStatsTimeout,
         [](Runtime&, uint32_t, uint32_t now) {
             if (RouterStatsMgr* stats = RouterStatsMgr::instance()) {
                 stats->onTimeout(now);
             }
         }},
        {SlotStep::ProtocolThreadStop, kRankRouterStatsRelease,
         [](Runtime&, uint32_t, uint32_t) { RouterStatsMgr::release(); }},
    };
    return slot;
}

}  // namespace

void registerProbeSlots() {
    // Each manager of the higher libraries joins here with the steps it takes
    // part in (SlotStep, core/runtime.h), ranked around the transport
    // manager's own hooks (CoreRank). The core alone runs the run log, the
    // resolver, the network thread, the protocol thread and the NAT detector.
    TransMgr::addSlot(routerStatsSlot());
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
