#include "probe_slots.h"

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "core/trans_thread.h"
#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/sdk_info.h"
#include "fleetprobe/core/trans_mgr.h"
#include "fleetprobe/probe/boce_thread.h"
#include "net/dns_manager.h"

namespace zel_ru2d {
namespace fleetprobe {

namespace {

// The probe run is cut first: the other managers' stop steps may take a while.
const int kRankProbeStopRequest = -10000;

// The probe thread "boce", only with --enable_boce=1: announced after the run
// log, started after the identity, told to cut its run short as the stop begins, joined once the resolver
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
         }},
        // The thread itself starts once the identity is filled in, so the MAC
        // text it sends with every fetch is settled before it can read it.
        {SlotStep::StartAfterIdentity, 0,
         [](Runtime&, uint32_t, uint32_t) {
             if (TransMgr::instance()->getConfig().enableBoce != 1) {
                 return;
             }
             zel_dizu_boce::BoceEnv env;
             env.macText = [] { return SdkInfo::instance()->getMacAddr(); };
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

// Runs fn on the protocol thread and waits for it; in place when that thread
// does not run (posted work dropped at its stop counts as done: the caller
// then finishes the work itself).
void runOnProtocolThread(const std::function<void()>& fn) {
    TransThread* thread = TransThread::instance();
    if (thread == nullptr || thread->isQuit()) {
        fn();
        return;
    }
    struct Done {
        std::mutex lock;
        std::condition_variable cond;
        bool done = false;
    };
    struct Signal {
        std::shared_ptr<Done> state;
        ~Signal() {
            std::lock_guard<std::mutex> guard(state->lock);
            state->done = true;
            state->cond.notify_all();
        }
    };
    auto state = std::make_shared<Done>();
    auto signal = std::make_shared<Signal>();
    signal->state = state;
    thread->post([fn, signal] { fn(); });
    signal.reset();
    std::unique_lock<std::mutex> guard(state->lock);
    state->cond.wait(guard, [&] { return state->done; });
}

// The billing-log upload: its own thread, started after the protocol thread
// (its construction pauses start-up for five seconds), stopped first.
RuntimeSlot billingSlot() {
    RuntimeSlot slot;
    slot.name = "billing-log upload";
    slot.hooks = {
        {SlotStep::StartAfterProtocolThread, 0,
         [](Runtime&, uint32_t, uint32_t) {
             TransMgr* mgr = TransMgr::instance();
             BillingLogUploadMgr::Setup setup;
             setup.billingLogPath = SdkInfo::instance()->getBillingLogPath();
             setup.mac = SdkInfo::instance()->getMacAddr();
             setup.host = ZEL_FP_BILLING_DOMAIN;
             setup.resolver.resolve = [](const std::string& host, IDnsResolveCallBack* cb) {
                 if (DnsManager* dns = TransMgr::instance()->getDnsMgr()) {
                     dns->addTaskHosts(host, cb);
                 }
             };
             setup.resolver.withdraw = [](IDnsResolveCallBack* cb) {
                 if (DnsManager* dns = TransMgr::instance()->getDnsMgr()) {
                     dns->removeHandler(cb);
                 }
             };
             setup.runOnLinkThread = runOnProtocolThread;
             BillingLogUploadMgr* billing = BillingLogUploadMgr::create(std::move(setup));
             billing->startThread();
             billing->setAgentId(mgr->getAgentId());
             FP_LOG(TRANS_LOG_INFO, "-------start billing log upload thread ----------");
         }},
        {SlotStep::StopFirst, 0,
         [](Runtime&, uint32_t, uint32_t) { BillingLogUploadMgr::release(); }},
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
    TransMgr::addSlot(billingSlot());
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
