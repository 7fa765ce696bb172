// seednode's slot table: every manager, singleton and worker thread of the
// higher subsystems that the transport manager owns. A new manager is one
// row here; its ranks are named in node_slots.h.

#include "node_slots.h"

#include "cache/file_local_mgr.h"
#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/trans_mgr.h"
#include "net/net_services.h"
#include "stats/store/stats_mgr.h"
#include "upload/bad_device_assess.h"
#include "upload/p2p_upload_controler.h"

namespace zel_ru2d {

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
                           {SlotStep::Destroy, kDestroyStats,
                            [](TransMgr&, uint32_t, uint32_t) {
                                NetServices::setCounters(nullptr);
                                StatsMgr::release();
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
