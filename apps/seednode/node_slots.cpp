// seednode's slot table: every manager, singleton and worker thread of the
// higher subsystems that the transport manager owns. A new manager is one
// row here; its ranks are named in node_slots.h.

#include "node_slots.h"

#include "core/config_mgr.h"
#include "core/nat_mgr.h"
#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/tracker_link.h"
#include "core/node/tracker_mgr.h"
#include "core/node/trans_mgr.h"
#include "core/server_config.h"
#include "net/dns_manager.h"
#include "net/net_services.h"
#include "net/tcp_link.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {

namespace {

// What the main NAT detector asks of the node: the resolver, the start-up
// type and the two settings, the identity.
NatMgr::Sources nodeNatSources() {
    NatMgr::Sources sources;
    sources.resolve = [](const std::string& host, IDnsResolveCallBack* cb) {
        TransMgr* mgr = TransMgr::instance();
        if (mgr != nullptr && mgr->getDnsManager() != nullptr)
            mgr->getDnsManager()->addTaskHosts(host, cb);
    };
    sources.outsideNatType = [] {
        SdkInfo* info = SdkInfo::instance();
        return info != nullptr ? info->getOutSideNatType() : 0u;
    };
    sources.useOutsideNatType = [] {
        ConfigMgr* config = ConfigMgr::instance();
        return config != nullptr && config->getServerConfig()->getUseOutSideNatType() == 1;
    };
    sources.bindRandomPort = [] {
        ConfigMgr* config = ConfigMgr::instance();
        return config != nullptr && config->getServerConfig()->getNatBindRandomPort() == 1;
    };
    sources.appId = [] {
        SdkInfo* info = SdkInfo::instance();
        return info != nullptr ? info->getAppid() : 0u;
    };
    sources.peerId = [] {
        SdkInfo* info = SdkInfo::instance();
        return info != nullptr ? info->getPeerid() : 0ull;
    };
    return sources;
}

// The tracker's list query and the heartbeat's values. The peer table's own
// addresses (myAddrs), the STUN server (stunIp, stunPort), the usable
// substreams, the overload flag and the UPnP result (upnpResult,
// upnpNatType) are set here as their managers join; unset, the heartbeat
// carries their defaults.
void wireTrackerSources(TrackerMgr::Sources& sources) {
    sources.fetchTracker = [] {
        TransMgr* mgr = TransMgr::instance();
        if (mgr != nullptr && mgr->getLoginMgr() != nullptr)
            mgr->getLoginMgr()->fetchTracker();
    };
    sources.natType = [] {
        TransMgr* mgr = TransMgr::instance();
        NatMgr* nat = mgr != nullptr ? mgr->getNatMgr() : nullptr;
        return nat != nullptr ? nat->getNatType() : 0u;
    };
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

    // The main NAT detector: built with the managers, it resolves the NAT
    // service's name on the protocol thread's first pass and runs once.
    TransMgr::addSlot(
        {"NatMgr",
         {
             {SlotStep::Create, kCreateNat,
              [](TransMgr& m, uint32_t, uint32_t) { m.natMgr().make(nodeNatSources()); }},
             {SlotStep::ProtocolThreadStart, kThreadStartNat,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (NatMgr* nat = m.getNatMgr())
                      nat->startNatDetect();
              }},
             {SlotStep::TaskTimer, kTickNat,
              [](TransMgr& m, uint32_t, uint32_t now) {
                  if (NatMgr* nat = m.getNatMgr())
                      nat->onTaskTimer(now);
              }},
             {SlotStep::Timeout, kSecondNat,
              [](TransMgr& m, uint32_t count, uint32_t now) {
                  if (NatMgr* nat = m.getNatMgr())
                      nat->onTimeout(count, now);
              }},
             // The resolver goes after this step: no answer may reach the detector.
             {SlotStep::StopLeave, kLeaveNat,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (NatMgr* nat = m.getNatMgr())
                      if (DnsManager* dns = m.getDnsManager())
                          dns->removeHandler(nat);
              }},
             {SlotStep::Destroy, kDestroyNat,
              [](TransMgr& m, uint32_t, uint32_t) { m.natMgr().reset(); }},
         }});
    // The tracker client. It takes the login client's tracker list; its
    // heartbeat reads the other managers through its sources.
    TransMgr::addSlot({"TrackerMgr",
                       {
                           {SlotStep::Create, kCreateTracker,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                wireTrackerSources(m.trackerMgr().make()->sources());
                            }},
                           // The peer id is known: the session's sequence number; the login
                           // client (made with the resolver) hands its lists to the link.
                           {SlotStep::StartAfterIdentity, kAfterIdentityTracker,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                if (TrackerMgr* tracker = m.getTrackerMgr()) {
                                    tracker->init();
                                    if (LoginMgr* login = m.getLoginMgr())
                                        login->setTrackerAddrUser(tracker->getLink());
                                }
                            }},
                           {SlotStep::TaskTimer, kTickTracker,
                            [](TransMgr& m, uint32_t, uint32_t now) {
                                if (TrackerMgr* tracker = m.getTrackerMgr())
                                    tracker->onTaskTimer(now);
                            }},
                           {SlotStep::Timeout, kSecondTracker,
                            [](TransMgr& m, uint32_t count, uint32_t now) {
                                if (TrackerMgr* tracker = m.getTrackerMgr())
                                    tracker->onTimeout(count, now);
                            }},
                           {SlotStep::StopLeave, kLeaveTracker,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                if (TrackerMgr* tracker = m.getTrackerMgr())
                                    tracker->leave();
                            }},
                           {SlotStep::Destroy, kDestroyTracker,
                            [](TransMgr& m, uint32_t, uint32_t) {
                                if (LoginMgr* login = m.getLoginMgr())
                                    if (TrackerMgr* tracker = m.getTrackerMgr())
                                        if (login->getTrackerAddrUser() == tracker->getLink())
                                            login->setTrackerAddrUser(nullptr);
                                m.trackerMgr().reset();
                            }},
                       }});
}

}  // namespace zel_ru2d
