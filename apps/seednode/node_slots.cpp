// seednode's slot table: every manager, singleton and worker thread of the
// higher subsystems that the transport manager owns. A new manager is one
// row here; its ranks are named in node_slots.h.

#include "node_slots.h"

#include <utility>

#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/trans_mgr.h"
#include "net/net_services.h"
#include "stats/store/stats_mgr.h"
#include "upload/upnp_port_map_mgr.h"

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
    // UPnP port mapping. The worker thread starts with the resolver and ends
    // after the protocol thread (no action can be posted any more), deleting
    // its mapping on the gateway on the way out.
    TransMgr::addSlot(
        {"UpnpPortMapMgr",
         {
             {SlotStep::StartAfterDns, kAfterDnsUpnp,
              [](TransMgr& m, uint32_t, uint32_t) {
                  // Still to connect: the manager's own NAT detector (a second
                  // NatMgr), the main detector's getNatType() and the STUN
                  // link's socket, each behind the manager's interfaces.
                  UpnpMgrParts parts;
                  m.upnpPortMapMgr().make(std::move(parts))->startThread();
              }},
             {SlotStep::TaskTimer, kTickUpnp,
              [](TransMgr& m, uint32_t, uint32_t now) {
                  if (UpnpPortMapMgr* upnp = m.getUpnpPortMapMgr())
                      upnp->onTaskTimer(now);
              }},
             {SlotStep::Timeout, kSecondUpnp,
              [](TransMgr& m, uint32_t count, uint32_t now) {
                  if (UpnpPortMapMgr* upnp = m.getUpnpPortMapMgr())
                      upnp->onTimeout(count, now);
              }},
             {SlotStep::StopAfterDns, kStopAfterDnsUpnp,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (UpnpPortMapMgr* upnp = m.getUpnpPortMapMgr())
                      upnp->stopThread();
              }},
             {SlotStep::Destroy, kDestroyUpnp,
              [](TransMgr& m, uint32_t, uint32_t) { m.upnpPortMapMgr().reset(); }},
         }});
}

}  // namespace zel_ru2d
