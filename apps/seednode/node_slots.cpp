// seednode's slot table: every manager, singleton and worker thread of the
// higher subsystems that the transport manager owns. A new manager is one
// row here; its ranks are named in node_slots.h.

#include "node_slots.h"

#include "cache/distribution_link.h"
#include "cache/distribution_mgr.h"
#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/trans_mgr.h"
#include "core/trans_thread.h"
#include "net/net_services.h"
#include "stats/store/stats_mgr.h"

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
    // The dispatcher client. Its sequence comes from the peer id, so it is
    // set up once the identity is; the login client hands it the tracker
    // lists and answers its requests for new ones. The reports the disk-write
    // thread makes reach it through the protocol thread's posted work. The
    // NAT type, public address and UPnP result are wired in once their
    // managers exist; until then they read 0.
    TransMgr::addSlot(
        {"DistributionMgr",
         {
             {SlotStep::Create, kCreateDispatcher,
              [](TransMgr& m, uint32_t, uint32_t) { m.distributionMgr().make(); }},
             {SlotStep::StartAfterIdentity, kAfterIdentityDispatcher,
              [](TransMgr& m, uint32_t, uint32_t) {
                  DistributionMgr* dist = m.getDistributionMgr();
                  if (dist == nullptr)
                      return;
                  dist->init();
                  dist->setPoster([](std::function<void()> fn) {
                      if (TransThread* thread = TransThread::instance())
                          thread->post(std::move(fn));
                  });
                  dist->setAddrListRequest([&m] {
                      if (LoginMgr* login = m.getLoginMgr())
                          login->fetchDistribution();
                  });
                  if (LoginMgr* login = m.getLoginMgr())
                      login->setDistributionAddrUser(dist->getLink());
              }},
             {SlotStep::TaskTimer, kTickDispatcher,
              [](TransMgr& m, uint32_t, uint32_t now) {
                  if (DistributionMgr* dist = m.getDistributionMgr())
                      dist->onTaskTimer(now);
              }},
             {SlotStep::Timeout, kSecondDispatcher,
              [](TransMgr& m, uint32_t count, uint32_t now) {
                  if (DistributionMgr* dist = m.getDistributionMgr())
                      dist->onTimeout(count, now);
              }},
             {SlotStep::Destroy, kDestroyDispatcher,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (LoginMgr* login = m.getLoginMgr())
                      login->setDistributionAddrUser(nullptr);
                  m.distributionMgr().reset();
              }},
         }});
}

}  // namespace zel_ru2d
