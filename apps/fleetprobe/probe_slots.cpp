#include "probe_slots.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "core/nat_mgr.h"
#include "core/runtime.h"
#include "core/trans_thread.h"
#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/core/dns_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/sdk_info.h"
#include "fleetprobe/core/trans_mgr.h"
#include "fleetprobe/http/http_mgr.h"
#include "fleetprobe/probe/boce_thread.h"
#include "fleetprobe/routerstat/router_stats_mgr.h"
#include "fleetprobe/routerstat/speedtest.h"
#include "net/dns_manager.h"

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

// The node report's view of the process: the identity (settled before the
// protocol thread starts) and fleetprobe's resolver (answers kept for the run).
RouterStatsSources routerStatsSources() {
    RouterStatsSources sources;
    sources.box.macAddr = [] { return SdkInfo::instance()->getMacAddr(); };
    sources.box.devName = [] { return std::string(SdkInfo::instance()->getDevName()); };
    sources.box.wanIfName = [] { return SdkInfo::instance()->getWanIfName(); };
    sources.box.logPath = [] { return SdkInfo::instance()->getLogPath(); };
    sources.peerId = [] { return SdkInfo::instance()->getPeerid(); };
    // The upload speed test keeps its documents in the working directory;
    // the collector starts its thread and stops it when it goes.
    SpeedtestSetup speedtest;
    speedtest.directory = SdkInfo::instance()->getLogPath();
    sources.speedtest = Speedtest::create(std::move(speedtest));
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

// The node report: made on the protocol thread after its pause, handed the
// NAT detector and the agent id, ticked every second, released at its stop
// (its collector stops the speed test's thread; the speed test goes after it).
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
         [](Runtime&, uint32_t, uint32_t) {
             RouterStatsMgr::release();
             Speedtest::release();
         }},
    };
    return slot;
}

// The probe run is cut first: the other managers' stop steps may take a while.
const int kRankProbeStopRequest = -10000;

// The probe thread "boce", only with --enable_boce=1: started right after the
// run log, before the resolver and the identity are filled in, told to cut its
// run short as the stop begins, joined once the resolver has stopped, before
// the run log. Of the identity it reads only the MAC text, through the
// identity's lock: a read before init() fills it looks the hardware up, and
// the text init() sets is the one that stays.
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
             FP_LOG(TRANS_LOG_INFO,
                    "---------------- enable boce, start boce thread --------------");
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
        Mutex lock;
        CondVar cond;
        bool done GUARDED_BY(lock) = false;
    };
    // Signals when the posted closure goes, run or dropped unrun at a stop.
    struct Signal {
        std::shared_ptr<Done> state;
        ~Signal() {
            MutexLock guard(state->lock);
            state->done = true;
            state->cond.notifyAll();
        }
    };
    auto state = std::make_shared<Done>();
    auto signal = std::make_shared<Signal>();
    signal->state = state;
    thread->post([fn, signal] { fn(); });
    signal.reset();
    MutexLock guard(state->lock);
    state->cond.wait(state->lock, [&state]() REQUIRES(state->lock) { return state->done; });
}

// Queues fn as the protocol thread's posted work, after everything posted
// before it; in place when that thread does not run (nothing else touches
// the links then).
void postToProtocolThread(std::function<void()> fn) {
    TransThread* thread = TransThread::instance();
    if (thread == nullptr || thread->isQuit()) {
        fn();
        return;
    }
    thread->post(std::move(fn));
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
             setup.mac = [] { return SdkInfo::instance()->getMacAddr(); };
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
             setup.postToLinkThread = postToProtocolThread;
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
    TransMgr::addSlot(httpSlot());
    TransMgr::addSlot(routerStatsSlot());
    TransMgr::addSlot(probeTaskSlot());
    TransMgr::addSlot(billingSlot());
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
