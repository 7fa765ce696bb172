// seednode's slot table: every manager, singleton and worker thread of the
// higher subsystems that the transport manager owns. A new manager is one
// row here. Ranks order the hooks within a step:
//   Create       the construction order: upload controller 6, statistics 7,
//                file cache 8, HTTP channel 9, range admission 10, peer
//                table 11, NAT 12, login 13, tracker 14, dispatcher 15,
//                STUN 16, tasks 17, device assessment 18;
//   Start*/Stop* the order of the transport manager's start and stop;
//   TaskTimer    file cache, login, NAT, tracker, dispatcher, STUN, peer
//                table, UPnP (1 to 8);
//   Timeout      file cache, login, NAT, tracker, dispatcher, STUN, peer
//                table, tasks, device assessment, upload controller, UPnP,
//                statistics (1 to 12);
//   Destroy      range admission 1, STUN 2, dispatcher 3, tracker 4, login
//                5, NAT 6, peer table 7, HTTP channel 8, file cache 9, tasks
//                10, device assessment 11; then the shared singletons in the
//                reverse order of their creation: statistics 20, upload
//                controller 21.

#include "node_slots.h"

#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/trans_mgr.h"
#include "net/net_services.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {

void registerNodeSlots() {
    TransMgr::clearSlots();
    TransMgr::addSlot(
        {"StatsMgr",
         {
             // The store is the socket engine's counter sink from creation on.
             {SlotStep::Create, 7,
              [](TransMgr&, uint32_t, uint32_t) {
                  StatsMgr::create();
                  NetServices::setCounters(StatsMgr::instance());
              }},
             {SlotStep::Destroy, 20,
              [](TransMgr&, uint32_t, uint32_t) {
                  NetServices::setCounters(nullptr);
                  StatsMgr::release();
              }},
         }});
    // The login client. It uses the resolver from the resolver's start until
    // the protocol thread has stopped, and unregisters before the resolver goes.
    TransMgr::addSlot({"LoginMgr",
                       {
                           {SlotStep::Create, 13,
                            [](TransMgr& m, uint32_t, uint32_t) { m.setLoginMgr(new LoginMgr()); }},
                           {SlotStep::StartAfterDns, 1,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                if (LoginMgr* login = m.getLoginMgr())
                                    login->setDnsManager(m.getDnsManager());
                            }},
                           {SlotStep::StartAfterTimers, 1,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                if (LoginMgr* login = m.getLoginMgr())
                                    login->getLink()->login();
                            }},
                           {SlotStep::TaskTimer, 2,
                            [](TransMgr& m, uint32_t, uint32_t now) {
                                if (LoginMgr* login = m.getLoginMgr())
                                    login->onTaskTimer(now);
                            }},
                           {SlotStep::Timeout, 2,
                            [](TransMgr& m, uint32_t count, uint32_t now) {
                                if (LoginMgr* login = m.getLoginMgr())
                                    login->onTimeout(count, now);
                            }},
                           {SlotStep::StopLeave, 1,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                if (LoginMgr* login = m.getLoginMgr())
                                    login->setDnsManager(nullptr);
                            }},
                           {SlotStep::Destroy, 5,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                delete m.getLoginMgr();
                                m.setLoginMgr(nullptr);
                            }},
                       }});
}

}  // namespace zel_ru2d
