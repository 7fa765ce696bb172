#include "probe_slots.h"

#include <cstdio>

#include "core/runtime.h"
#include "fleetprobe/core/dns_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/trans_mgr.h"
#include "fleetprobe/http/http_mgr.h"
#include "fleetprobe/probe/boce_thread.h"

namespace zel_ru2d {
namespace fleetprobe {

namespace {

// The probe run is cut first: the other managers' stop steps may take a while.
const int kRankProbeStopRequest = -10000;

// The probe thread "boce", only with --enable_boce=1: started after the run
// log, told to cut its run short as the stop begins, joined once the resolver
// has stopped, before the run log.
RuntimeSlot probeTaskSlot() {
    RuntimeSlot slot;
    slot.name = "probe tasks";
    slot.hooks = {
        {SlotStep::StartAfterLog, 0,
         [](Runtime&, uint32_t, uint32_t) {
             const TransEngineConfig& config = TransMgr::instance()->getConfig();
             if (config.enableBoce != 1) {
                 return;
             }
             printf("enable boce, start boce thread\n");
             fflush(stdout);
             FP_LOG(TRANS_LOG_INFO, "---------------- enable boce, start boce thread --------------");
             zel_dizu_boce::BoceEnv env;
             const std::string mac = config.macAddr;
             env.macText = [mac] { return mac; };
             BoceThread::create(env);
             BoceThread::instance()->startThread();
         }},
        {SlotStep::StopFirst, kRankProbeStopRequest,
         [](Runtime&, uint32_t, uint32_t) {
             if (BoceThread* thread = BoceThread::instance()) {
                 thread->requestStop();
             }
         }},
        // Joined before the run log goes, not after it: a pass still under way
        // logs, and the run log must outlive every thread that writes to it.
        {SlotStep::StopAfterDns, 0,
         [](Runtime&, uint32_t, uint32_t) {
             if (BoceThread* thread = BoceThread::instance()) {
                 thread->stopThread();
                 BoceThread::release();
             }
         }},
    };
    return slot;
}

// Where the HTTP client manager stands among the core's hooks (CoreRank).
enum HttpRank : int {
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
    TransMgr::addSlot(probeTaskSlot());
    TransMgr::addSlot(httpSlot());
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
