// seednode's slot table: every manager, singleton and worker thread of the
// higher subsystems that the transport manager owns. A new manager is one
// row here; its ranks are named in node_slots.h.

#include "node_slots.h"

#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "core/node/trans_mgr.h"
#include "net/net_services.h"
#include "protocol/base_msg.h"
#include "stats/store/stats_mgr.h"
#include "upload/node_mgr.h"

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
    // The peer table. Its messages leave through the STUN socket (wired by the
    // STUN slot, which is built after it); at the stop it tells every punched
    // peer that the node leaves while the socket is still up.
    TransMgr::addSlot(
        {"NodeMgr",
         {
             {SlotStep::Create, kCreatePeerTable,
              [](TransMgr& m, uint32_t, uint32_t) { m.nodeMgr().make(); }},
             {SlotStep::TaskTimer, kTickPeerTable,
              [](TransMgr& m, uint32_t, uint32_t now) {
                  if (NodeMgr* table = m.getNodeMgr())
                      table->onTaskTimer(now);
              }},
             {SlotStep::Timeout, kSecondPeerTable,
              [](TransMgr& m, uint32_t count, uint32_t now) {
                  if (NodeMgr* table = m.getNodeMgr())
                      table->onTimeout(count, now);
              }},
             {SlotStep::StopLeave, kLeavePeerTable,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (NodeMgr* table = m.getNodeMgr())
                      table->leave();
              }},
             {SlotStep::Destroy, kDestroyPeerTable,
              [](TransMgr& m, uint32_t, uint32_t) { m.nodeMgr().reset(); }},
         }});
    // The STUN client and its socket, which carries every peer message: the
    // peer table receives them and sends through it; the login client hands
    // it the STUN lists and is asked for new ones. Range admission joins the
    // socket when it is part of the node (until then its messages go to the
    // empty default).
    TransMgr::addSlot(
        {"StunMgr",
         {
             {SlotStep::Create, kCreateStun,
              [](TransMgr& m, uint32_t, uint32_t) {
                  StunMgr* stun = m.stunMgr().make();
                  TransMgr* owner = &m;
                  stun->setStunListFetcher([owner] {
                      if (LoginMgr* login = owner->getLoginMgr())
                          login->fetchStun();
                  });
                  if (NodeMgr* table = m.getNodeMgr()) {
                      stun->setPeerTable(table);
                      StunLink* link = stun->getLink();
                      table->setSender([link](BaseMsg& msg, uint32_t ip, uint16_t port) {
                          return link->sendMsg(msg, ip, port);
                      });
                  }
              }},
             {SlotStep::StartAfterDns, kAfterDnsStun,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (LoginMgr* login = m.getLoginMgr())
                      if (StunMgr* stun = m.getStunMgr())
                          login->setStunAddrUser(stun->getLink());
              }},
             {SlotStep::TaskTimer, kTickStun,
              [](TransMgr& m, uint32_t, uint32_t now) {
                  if (StunMgr* stun = m.getStunMgr())
                      stun->onTaskTimer(now);
              }},
             {SlotStep::Timeout, kSecondStun,
              [](TransMgr& m, uint32_t count, uint32_t now) {
                  if (StunMgr* stun = m.getStunMgr())
                      stun->onTimeout(count, now);
              }},
             {SlotStep::Destroy, kDestroyStun,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (NodeMgr* table = m.getNodeMgr())
                      table->setSender(nullptr);
                  if (LoginMgr* login = m.getLoginMgr())
                      login->setStunAddrUser(nullptr);
                  m.stunMgr().reset();
              }},
         }});
}

}  // namespace zel_ru2d
