// seednode's slot table: every manager, singleton and worker thread of the
// higher subsystems that the transport manager owns. A new manager is one
// row here; its ranks are named in node_slots.h.

#include "node_slots.h"

#include <memory>

#include "cache/file_local_mgr.h"
#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/trans_mgr.h"
#include "net/net_services.h"
#include "stats/cmd_mgr.h"
#include "stats/stats_report.h"
#include "stats/store/stats_mgr.h"
#include "upload/bad_device_assess.h"
#include "upload/p2p_upload_controler.h"

namespace zel_ru2d {

namespace {

// The periodic reports and their two collector connections. Made on the
// protocol thread at its first second (the resolver runs by then), deleted
// once it has stopped, while the network is still up.
struct StatsReporting {
    std::unique_ptr<CollectorPoster> poster;
    std::unique_ptr<StatsReport> report;
};
StatsReporting g_statsReporting;

// Where the reports read the figures of other managers. A manager's slot
// adds its source here once it exists; until then the figure reads 0 (and
// with no tracker sink the tracker message is built and logged, not sent).
StatsSources statsSources() {
    StatsSources sources;
    sources.sysRtt = [] { return CmdMgr::instance() ? CmdMgr::instance()->getSysRtt() : 0u; };
    sources.sysLossRate = [] { return CmdMgr::instance() ? CmdMgr::instance()->getSysLossRate() : 0u; };
    sources.sys = [] {
        SysFigures figures;
        StatsMgr* store = StatsMgr::instance();
        if (store == nullptr)
            return figures;
        const SysStatMonitor* sampler = store->getSysStatMonitor();
        figures.cpuRate = sampler->getSysCpuRate();
        figures.ioUtil = sampler->getIoUtil();
        figures.memRate = sampler->getSysMemRate();
        figures.ioReadSpeed = sampler->getIOReadSpeed();
        figures.ioWriteSpeed = sampler->getIOWriteSpeed();
        return figures;
    };
    sources.overload = [] {
        OverloadFlags flags;
        TransMgr* mgr = TransMgr::instance();
        if (BadDeviceAssess* assess = mgr != nullptr ? mgr->getBadDeviceAssess() : nullptr) {
            flags.sys = assess->isSysOverload();
            flags.cpu = assess->isCpuOverLoad();
            flags.io = assess->isIOOverLoad();
        }
        return flags;
    };
    return sources;
}

}  // namespace

void registerNodeSlots() {
    TransMgr::clearSlots();
    TransMgr::addSlot({"StatsMgr",
                       {
                           // The store is the socket engine's counter sink from creation on.
                           {SlotStep::Create, kCreateStats,
                            [](TransMgr&, uint32_t, uint32_t) {
                                StatsMgr::create();
                                NetServices::setCounters(StatsMgr::instance());
                            }},
                           // The load sampler measures the disk of the cache directory.
                           {SlotStep::StartAfterIdentity, kIdentityStats,
                            [](TransMgr&, uint32_t, uint32_t) {
                                if (StatsMgr* store = StatsMgr::instance())
                                    store->getSysStatMonitor()->setCachePath(
                                        SdkInfo::instance()->getCachePath());
                            }},
                           {SlotStep::Timeout, kSecondStats,
                            [](TransMgr& m, uint32_t count, uint32_t now) {
                                StatsMgr* store = StatsMgr::instance();
                                if (store == nullptr)
                                    return;
                                if (!g_statsReporting.report) {
                                    g_statsReporting.poster.reset(new CollectorPoster(m.getDnsManager()));
                                    g_statsReporting.report.reset(
                                        new StatsReport(store, statsSources(), g_statsReporting.poster.get()));
                                    StatsReport* report = g_statsReporting.report.get();
                                    store->setReporter([report](uint32_t seconds, uint32_t tick) {
                                        report->onTimeout(seconds, tick);
                                    });
                                }
                                // The tracker's slot hands its link's current address to the
                                // command thread here (CmdMgr::setTrackerAddr); without one
                                // nothing is pinged.
                                store->onTimeout(count, now);
                            }},
                           {SlotStep::StopLeave, kLeaveStatsReport,
                            [](TransMgr&, uint32_t, uint32_t) {
                                if (StatsMgr* store = StatsMgr::instance())
                                    store->setReporter(nullptr);
                                g_statsReporting.report.reset();
                                g_statsReporting.poster.reset();
                            }},
                           {SlotStep::Destroy, kDestroyStats,
                            [](TransMgr&, uint32_t, uint32_t) {
                                NetServices::setCounters(nullptr);
                                StatsMgr::release();
                            }},
                       }});
    // The command thread: started right after the log writer, stopped once
    // the resolver has stopped. Stopping waits for a ping that is running.
    TransMgr::addSlot({"CmdMgr",
                       {
                           {SlotStep::StartAfterLog, kAfterLogCmdThread,
                            [](TransMgr&, uint32_t, uint32_t) { CmdMgr::create()->startThread(); }},
                           {SlotStep::StopAfterDns, kStopCmdThread,
                            [](TransMgr&, uint32_t, uint32_t) {
                                if (CmdMgr* cmd = CmdMgr::instance())
                                    cmd->stopThread();
                                CmdMgr::release();
                            }},
                       }});
    // The login client. It is built with the resolver once that runs, queues
    // the login service's name on the protocol thread, and lets the resolver
    // go once the protocol thread has stopped, before the resolver is deleted.
    TransMgr::addSlot(
        {"LoginMgr",
         {
             {SlotStep::StartAfterDns, kAfterDnsLogin,
              [](TransMgr& m, uint32_t, uint32_t) { m.loginMgr().make(m.getDnsManager()); }},
             {SlotStep::ProtocolThreadStart, kThreadStartLogin,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (LoginMgr* login = m.getLoginMgr())
                      login->getLink()->login();
              }},
             {SlotStep::TaskTimer, kTickLogin,
              [](TransMgr& m, uint32_t, uint32_t now) {
                  if (LoginMgr* login = m.getLoginMgr())
                      login->onTaskTimer(now);
              }},
             {SlotStep::Timeout, kSecondLogin,
              [](TransMgr& m, uint32_t count, uint32_t now) {
                  if (LoginMgr* login = m.getLoginMgr())
                      login->onTimeout(count, now);
              }},
             {SlotStep::StopLeave, kLeaveLogin,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (LoginMgr* login = m.getLoginMgr())
                      login->setDnsManager(nullptr);
              }},
             {SlotStep::Destroy, kDestroyLogin,
              [](TransMgr& m, uint32_t, uint32_t) { m.loginMgr().reset(); }},
         }});
    // The substream budget. It reads the configuration store when made and
    // follows its key 126 pushes until it has adapted the budget once.
    TransMgr::addSlot({"P2PUploadControler",
                       {
                           {SlotStep::Create, kCreateUploadController,
                            [](TransMgr&, uint32_t, uint32_t) { P2PUploadControler::create(); }},
                           {SlotStep::Timeout, kSecondUploadController,
                            [](TransMgr&, uint32_t count, uint32_t now) {
                                if (P2PUploadControler* ctrl = P2PUploadControler::instance())
                                    ctrl->onTimeout(count, now);
                            }},
                           {SlotStep::Destroy, kDestroyUploadController,
                            [](TransMgr&, uint32_t, uint32_t) { P2PUploadControler::release(); }},
                       }});
    // The device-overload flag, assessed once a minute from the statistics
    // store's load figures and range speed.
    TransMgr::addSlot(
        {"BadDeviceAssess",
         {
             {SlotStep::Create, kCreateDeviceAssessment,
              [](TransMgr& m, uint32_t, uint32_t) {
                  BadDeviceAssess* assess = m.badDeviceAssess().make();
                  assess->setLoadSources(
                      [] {
                          StatsMgr* stats = StatsMgr::instance();
                          return stats != nullptr ? stats->getSysStatMonitor()->getSysCpuRate() : 0u;
                      },
                      [] {
                          StatsMgr* stats = StatsMgr::instance();
                          return stats != nullptr ? stats->getSysStatMonitor()->getIoUtil() : 0u;
                      });
                  assess->setRangeSpeedSource([] {
                      StatsMgr* stats = StatsMgr::instance();
                      return stats != nullptr ? stats->getRangeSpeed() : 0u;
                  });
              }},
             {SlotStep::Timeout, kSecondDeviceAssessment,
              [](TransMgr& m, uint32_t count, uint32_t now) {
                  if (BadDeviceAssess* assess = m.getBadDeviceAssess())
                      assess->onTimeout(count, now);
              }},
             {SlotStep::Destroy, kDestroyDeviceAssessment,
              [](TransMgr& m, uint32_t, uint32_t) { m.badDeviceAssess().reset(); }},
         }});
    // The file cache: made with the other managers, pointed at the cache
    // directory (prefix length 2) once the identity is known, before the
    // tracker and dispatcher clients start. Its one-second hook hands the
    // read counters to the statistics store before that second's report.
    TransMgr::addSlot({"FileLocalMgr",
                       {
                           {SlotStep::Create, kCreateFileCache,
                            [](TransMgr& m, uint32_t, uint32_t) { m.fileLocalMgr().make(); }},
                           {SlotStep::StartAfterIdentity, kIdentityFileCache,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                if (FileLocalMgr* cache = m.getFileLocalMgr())
                                    cache->init(SdkInfo::instance()->getCachePath(), 2);
                            }},
                           {SlotStep::TaskTimer, kTickFileCache,
                            [](TransMgr& m, uint32_t, uint32_t now) {
                                if (FileLocalMgr* cache = m.getFileLocalMgr())
                                    cache->onTaskTimer(now);
                            }},
                           {SlotStep::Timeout, kSecondFileCache,
                            [](TransMgr& m, uint32_t count, uint32_t now) {
                                if (FileLocalMgr* cache = m.getFileLocalMgr())
                                    cache->onTimeout(count, now);
                            }},
                           {SlotStep::Destroy, kDestroyFileCache,
                            [](TransMgr& m, uint32_t, uint32_t) { m.fileLocalMgr().reset(); }},
                       }});
}

}  // namespace zel_ru2d
