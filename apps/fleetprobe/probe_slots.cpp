#include "probe_slots.h"

#include "core/runtime.h"
#include "fleetprobe/core/dns_mgr.h"
#include "fleetprobe/core/trans_mgr.h"
#include "fleetprobe/http/http_mgr.h"

namespace zel_ru2d {
namespace fleetprobe {

namespace {

// Where the program's managers stand among the core's hooks (CoreRank).
enum ProbeRank : int {
    // ProtocolThreadStart: after the pause, before the statistics manager
    // and the NAT detector. Timeout: after the NAT detector, before the
    // statistics manager.
    kRankHttpMgr = 0,
    // ProtocolThreadStop: last, after the statistics manager that posts
    // through it.
    kRankHttpMgrRelease = 500,
};

// fleetprobe's own HTTP client manager: made on the protocol thread after
// its pause, ticked every second, released when the thread stops.
RuntimeSlot httpSlot() {
    RuntimeSlot slot;
    slot.name = "HTTP client manager";
    slot.hooks = {
        {SlotStep::ProtocolThreadStart, kRankHttpMgr,
         [](Runtime&, uint32_t, uint32_t) { HttpMgr::create(TransMgr::instance()->getDnsMgr()); }},
        {SlotStep::Timeout, kRankHttpMgr,
         [](Runtime&, uint32_t count, uint32_t now) {
             if (HttpMgr* mgr = HttpMgr::instance()) {
                 mgr->onTimeout(count, now);
             }
         }},
        {SlotStep::ProtocolThreadStop, kRankHttpMgrRelease,
         [](Runtime&, uint32_t, uint32_t) { HttpMgr::release(); }},
    };
    return slot;
}

}  // namespace

void registerProbeSlots() {
    // Each manager of the higher libraries joins here with the steps it takes
    // part in (SlotStep, core/runtime.h), ranked around the transport
    // manager's own hooks (CoreRank). The core alone runs the run log, the
    // resolver, the network thread, the protocol thread and the NAT detector.
    TransMgr::addSlot(httpSlot());
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
