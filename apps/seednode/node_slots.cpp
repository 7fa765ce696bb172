// seednode's slot table: every manager, singleton and worker thread of the
// higher subsystems that the transport manager owns. A new manager is one
// row here; its ranks are named in node_slots.h.

#include "node_slots.h"

#include <memory>
#include <utility>

#include "cache/distribution_link.h"
#include "cache/distribution_mgr.h"
#include "cache/distribution_protocol_handler.h"
#include "cache/file_local_mgr.h"
#include "cache/file_local_write_disk.h"
#include "cache/task_mgr.h"
#include "core/app_config.h"
#include "core/config_mgr.h"
#include "core/nat_mgr.h"
#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "core/node/tracker_link.h"
#include "core/node/tracker_mgr.h"
#include "core/node/trans_mgr.h"
#include "core/server_config.h"
#include "core/trans_thread.h"
#include "http/http_channel.h"
#include "net/dns_manager.h"
#include "net/net_services.h"
#include "net/tcp_link.h"
#include "protocol/base_msg.h"
#include "stats/agent_report.h"
#include "stats/cmd_mgr.h"
#include "stats/stats_report.h"
#include "stats/store/stats_mgr.h"
#include "upload/bad_device_assess.h"
#include "upload/bad_peer_assess.h"
#include "upload/node_mgr.h"
#include "upload/p2p_upload_controler.h"
#include "upload/p2p_uploader.h"
#include "upload/upnp_port_map_mgr.h"

namespace zel_ru2d {

namespace {

// What the UPnP manager found: 1 while its mapped port is verified, and
// the NAT type measured through it (0 without the manager).
uint32_t upnpResult() {
    TransMgr* mgr = TransMgr::instance();
    UpnpPortMapMgr* upnp = mgr != nullptr ? mgr->getUpnpPortMapMgr() : nullptr;
    return upnp != nullptr ? upnp->getUpnpResult() : 0u;
}

uint32_t upnpNatType() {
    TransMgr* mgr = TransMgr::instance();
    UpnpPortMapMgr* upnp = mgr != nullptr ? mgr->getUpnpPortMapMgr() : nullptr;
    return upnp != nullptr ? upnp->getUpnpNatType() : 0u;
}

// The periodic reports and their two collector connections. Made on the
// protocol thread at its first second (the resolver runs by then), deleted
// once it has stopped, while the network is still up.
struct StatsReporting {
    std::unique_ptr<CollectorPoster> poster;
    std::unique_ptr<StatsReport> report;
};
StatsReporting g_statsReporting;

// The bad-peer assessor of the peer table; it lives as long as the table.
std::unique_ptr<BadPeerAssess> g_badPeerAssess;

// Where the reports read the figures of other managers. A manager's slot
// adds its source here once it exists; until then the figure reads 0 (and
// with no tracker sink the tracker message is built and logged, not sent).
StatsSources statsSources() {
    StatsSources sources;
    sources.sysRtt = [] { return CmdMgr::instance() ? CmdMgr::instance()->getSysRtt() : 0u; };
    sources.sysLossRate = [] { return CmdMgr::instance() ? CmdMgr::instance()->getSysLossRate() : 0u; };
    sources.natType = [] {
        TransMgr* mgr = TransMgr::instance();
        NatMgr* nat = mgr != nullptr ? mgr->getNatMgr() : nullptr;
        return nat != nullptr ? nat->getNatType() : 0u;
    };
    sources.upnpResult = upnpResult;
    sources.upnpNatType = upnpNatType;
    // The tracker client numbers the report and sends it on its short link.
    sources.sendToTracker = [](QorKeyStatReq& msg) {
        TransMgr* mgr = TransMgr::instance();
        TrackerMgr* tracker = mgr != nullptr ? mgr->getTrackerMgr() : nullptr;
        if (tracker == nullptr)
            return;
        msg.seq = tracker->getSeq();
        tracker->sendMsg(msg);
    };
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
    sources.disk = [] {
        DiskFigures figures;
        TransMgr* mgr = TransMgr::instance();
        if (FileLocalWriteDisk* disk = mgr != nullptr ? mgr->getFileLocalWriteDisk() : nullptr) {
            figures.total = disk->getDiskTotalSize();
            figures.free = disk->getDiskFreeSize();
            figures.dispatched = disk->getDiskDispathSize();
        }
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

// The STUN client and its socket; null while the client is not part of the
// node.
StunMgr* nodeStunMgr() {
    TransMgr* mgr = TransMgr::instance();
    return mgr != nullptr ? mgr->getStunMgr() : nullptr;
}

LinkBase* stunUdpLink() {
    StunMgr* stun = nodeStunMgr();
    return stun != nullptr ? stun->getLink()->getUdpLink() : nullptr;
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
    sources.myAddrs = [] {
        TrackerMgr::NodeAddrs addrs;
        TransMgr* mgr = TransMgr::instance();
        if (NodeMgr* table = mgr != nullptr ? mgr->getNodeMgr() : nullptr) {
            const PeerNodeInfo& me = table->getMyNodeInfo();
            addrs.localIp = me.localIp;
            addrs.localPort = me.localPort;
            addrs.natIp = me.natIp;
            addrs.natPort = me.natPort;
        }
        return addrs;
    };
    sources.stunIp = [] {
        LinkBase* link = stunUdpLink();
        return link != nullptr ? link->getServerIp() : 0u;
    };
    sources.stunPort = [] {
        LinkBase* link = stunUdpLink();
        return link != nullptr ? link->getServerPort() : static_cast<uint16_t>(0);
    };
    sources.upnpResult = upnpResult;
    sources.upnpNatType = upnpNatType;
    sources.usableSubstreamNum = [] {
        P2PUploadControler* ctrl = P2PUploadControler::instance();
        return ctrl != nullptr ? static_cast<uint32_t>(ctrl->getUsableSubstreamNum()) : 0u;
    };
    sources.sysOverload = [] {
        TransMgr* mgr = TransMgr::instance();
        BadDeviceAssess* assess = mgr != nullptr ? mgr->getBadDeviceAssess() : nullptr;
        return assess != nullptr && assess->isSysOverload();
    };
}

// The UPnP manager's own NAT detector: a second detector of the same kind
// as the main one, bound to the mapped port.
class UpnpNatDetector : public IUpnpNatDetector {
public:
    explicit UpnpNatDetector(NatMgr::Sources sources) : m_nat(std::move(sources)) {}
    ~UpnpNatDetector() override {
        TransMgr* mgr = TransMgr::instance();
        if (mgr != nullptr && mgr->getDnsManager() != nullptr)
            mgr->getDnsManager()->removeHandler(&m_nat);
    }
    void resetNatMgr() override { m_nat.resetNatMgr(); }
    void SetLocalNatPort(uint16_t port) override { m_nat.SetLocalNatPort(port); }
    void startNatDetect() override { m_nat.startNatDetect(); }
    void checkGetNatType(uint32_t nowMs) override { m_nat.checkGetNatType(nowMs); }
    uint32_t getNatStatus() override { return m_nat.getNatStatus(); }
    uint32_t getNatType() override { return m_nat.getNatType(); }

private:
    NatMgr m_nat;
};

// The STUN socket as the UPnP manager sees it: it moves the socket onto the
// mapped port once its own detector finds that port full cone.
class UpnpStunLink : public IUpnpStunLink {
public:
    bool hasUdpLink() override { return stunUdpLink() != nullptr; }
    uint16_t getLocalPort() override {
        LinkBase* link = stunUdpLink();
        return link != nullptr ? link->getLocalPort() : static_cast<uint16_t>(0);
    }
    bool isLinkReady() override {
        LinkBase* link = stunUdpLink();
        return link != nullptr && link->isLinkReady();
    }
    void reopenWithLocalPort(uint16_t port, uint32_t nowMs) override {
        if (StunMgr* stun = nodeStunMgr())
            stun->reopenWithLocalPort(port, nowMs);
    }
};

// What range admission and its workers ask of the node.
UploadServices rangeAdmissionServices(TransMgr* owner) {
    UploadServices services;
    services.sendToPeer = [owner](uint64_t peerId, BaseMsg& msg) {
        if (NodeMgr* table = owner->getNodeMgr())
            table->sendMsg(peerId, msg);
    };
    services.peerNetInfo = [owner](uint64_t peerId, uint32_t& rtt, uint32_t& loss) {
        NodeMgr* table = owner->getNodeMgr();
        return table != nullptr && table->getPeerNetInfo(peerId, rtt, loss);
    };
    services.markPeerActive = [](uint64_t peerId, uint32_t now) {
        if (g_badPeerAssess)
            g_badPeerAssess->updateBadPeerInfo(peerId, now);
    };
    services.substreamBudget = [] {
        P2PUploadControler* ctrl = P2PUploadControler::instance();
        return ctrl != nullptr ? static_cast<uint32_t>(ctrl->getUploadSubstreamNum()) : 0u;
    };
    services.isSysOverload = [owner] {
        BadDeviceAssess* assess = owner->getBadDeviceAssess();
        return assess != nullptr && assess->isSysOverload();
    };
    services.nextSeq = [owner] { return owner->getSeq(); };
    services.natType = [owner] {
        NatMgr* nat = owner->getNatMgr();
        return nat != nullptr ? nat->getNatType() : 0u;
    };
    // A resource being downloaded is not served.
    services.isExistTask = [owner](const std::string& resId) {
        TaskMgr* tasks = owner->getTaskMgr();
        return tasks != nullptr && tasks->isExistTask(resId);
    };
    // A missing or broken file is reported to the dispatcher.
    services.fileSyncReq = [owner](const std::string& resId, int reason) {
        if (DistributionMgr* dist = owner->getDistributionMgr())
            dist->sendFileSyncReqV2(resId, reason);
    };
    return services;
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
                                // The command thread pings the tracker the node talks to;
                                // without one nothing is pinged.
                                if (CmdMgr* cmd = CmdMgr::instance()) {
                                    TrackerMgr* tracker = m.getTrackerMgr();
                                    cmd->setTrackerAddr(
                                        tracker != nullptr ? tracker->getLink()->getCurAddr().ip : 0u);
                                }
                                store->onTimeout(count, now);
                            }},
                           // The collector connections belong to the protocol thread.
                           {SlotStep::ProtocolThreadStop, kThreadStopStatsReport,
                            [](TransMgr&, uint32_t, uint32_t) {
                                if (StatsMgr* store = StatsMgr::instance())
                                    store->setReporter(nullptr);
                                g_statsReporting.report.reset();
                                g_statsReporting.poster.reset();
                            }},
                           // The minute under way is billed at stop.
                           {SlotStep::StopAfterDns, kStopAfterDnsChargeLog,
                            [](TransMgr&, uint32_t, uint32_t) {
                                StatsReport::chargeAtStop(StatsMgr::instance());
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
    // The local statistics agent's client, built with the store. It runs two
    // threads of its own; they are stopped and joined, and the client deleted,
    // before the statics they use go at exit.
    TransMgr::addSlot({"AgentClient",
                       {
                           {SlotStep::Create, kCreateAgentClient,
                            [](TransMgr&, uint32_t, uint32_t) { StatsAgentReport::create(); }},
                           {SlotStep::Destroy, kDestroyAgentClient,
                            [](TransMgr&, uint32_t, uint32_t) { StatsAgentReport::release(); }},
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
    // UPnP port mapping. The worker thread starts with the resolver and ends
    // after the protocol thread (no action can be posted any more), deleting
    // its mapping on the gateway on the way out.
    TransMgr::addSlot(
        {"UpnpPortMapMgr",
         {
             {SlotStep::StartAfterDns, kAfterDnsUpnp,
              [](TransMgr& m, uint32_t, uint32_t) {
                  // The manager verifies its mapping with a NAT detector of its
                  // own and moves the STUN socket onto a verified port.
                  UpnpMgrParts parts;
                  parts.stunLink.reset(new UpnpStunLink());
                  parts.natDetector.reset(new UpnpNatDetector(nodeNatSources()));
                  parts.mainNatType = [] {
                      TransMgr* mgr = TransMgr::instance();
                      NatMgr* nat = mgr != nullptr ? mgr->getNatMgr() : nullptr;
                      return nat != nullptr ? nat->getNatType() : 0u;
                  };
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
    // The peer table. Its messages leave through the STUN socket (wired by the
    // STUN slot, which is built after it); at the stop it tells every punched
    // peer that the node leaves while the socket is still up.
    TransMgr::addSlot(
        {"NodeMgr",
         {
             // The table measures its peers for the bad-peer assessor, which
             // kicks through it, and for the substream budget; it refuses
             // punching while the device is overloaded (when key 170 says so).
             {SlotStep::Create, kCreatePeerTable,
              [](TransMgr& m, uint32_t, uint32_t) {
                  NodeMgr* table = m.nodeMgr().make();
                  g_badPeerAssess.reset(new BadPeerAssess());
                  TransMgr* owner = &m;
                  g_badPeerAssess->setKickHandler([table, owner](uint64_t peerId) {
                      table->notifyPartnerLeaveP2pNet(peerId, 1);
                      table->onPeerLeaveNetwork(peerId);
                      if (P2PUploader* uploader = owner->getP2PUploader())
                          uploader->onPeerLeaveNet(peerId);
                  });
                  table->setBadPeerAssess(g_badPeerAssess.get());
                  table->setUploadRateControl(P2PUploadControler::instance());
                  table->setSysOverloadSource([] {
                      TransMgr* mgr = TransMgr::instance();
                      BadDeviceAssess* assess = mgr != nullptr ? mgr->getBadDeviceAssess() : nullptr;
                      return assess != nullptr && assess->isSysOverload();
                  });
              }},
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
              [](TransMgr& m, uint32_t, uint32_t) {
                  m.nodeMgr().reset();
                  g_badPeerAssess.reset();
              }},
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
                  if (P2PUploader* uploader = m.getP2PUploader())
                      stun->setRangeAdmission(uploader);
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
                  DistributionNodeInfo info;
                  info.publicIp = [] {
                      TransMgr* mgr = TransMgr::instance();
                      NodeMgr* table = mgr != nullptr ? mgr->getNodeMgr() : nullptr;
                      return table != nullptr ? table->getMyNodeInfo().natIp : 0u;
                  };
                  info.natType = [] {
                      TransMgr* mgr = TransMgr::instance();
                      NatMgr* nat = mgr != nullptr ? mgr->getNatMgr() : nullptr;
                      return static_cast<uint8_t>(nat != nullptr ? nat->getNatType() : 0u);
                  };
                  info.upnpResult = [] { return static_cast<uint8_t>(upnpResult()); };
                  info.upnpNatType = [] { return static_cast<uint8_t>(upnpNatType()); };
                  dist->setNodeInfo(std::move(info));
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
    // The disk-write thread: made and started once the file cache and the
    // dispatcher client are set up, before the protocol thread; completions
    // go to the protocol thread's disk-result queue, reports to the
    // dispatcher through its cross-thread senders. It runs until the log
    // writer has stopped.
    TransMgr::addSlot(
        {"FileLocalWriteDisk",
         {
             {SlotStep::StartAfterIdentity, kAfterIdentityDiskWriter,
              [](TransMgr& m, uint32_t, uint32_t) {
                  FileLocalWriteDiskEnv env;
                  env.fileMgr = m.getFileLocalMgr();
                  if (env.fileMgr == nullptr)
                      return;
                  env.notifyWriteDisk = [](std::pair<uint32_t, int32_t> result) {
                      if (TransThread* thread = TransThread::instance())
                          thread->notifyWriteDisk(result);
                  };
                  env.sendDeleteFileUpdate = [](uint64_t taskId, const std::vector<SingleDeleteFileRsp>& results) {
                      TransMgr* mgr = TransMgr::instance();
                      if (DistributionMgr* dist = mgr != nullptr ? mgr->getDistributionMgr() : nullptr)
                          dist->sendDeleteFileUpdateReq(taskId, results);
                  };
                  env.sendFileSyncV2 = [](const std::string& resId, int reason) {
                      TransMgr* mgr = TransMgr::instance();
                      if (DistributionMgr* dist = mgr != nullptr ? mgr->getDistributionMgr() : nullptr)
                          dist->sendFileSyncReqV2(resId, reason);
                  };
                  env.limits = [] {
                      CacheLimits limits;
                      ConfigMgr* config = ConfigMgr::instance();
                      if (AppConfig* app = config != nullptr ? config->getAppConfig() : nullptr) {
                          limits.sizeLimitMiB = app->getRouterStorageSizeLimit();
                          limits.percentLimit = app->getRouterStoragePercentLimit();
                      }
                      return limits;
                  };
                  FileLocalWriteDisk* disk =
                      m.fileLocalWriteDisk().make(SdkInfo::instance()->getCachePath(), std::move(env));
                  disk->startThread();
              }},
             {SlotStep::StopAfterLog, kStopDiskWriter,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (FileLocalWriteDisk* disk = m.getFileLocalWriteDisk())
                      disk->stopThread();
              }},
             {SlotStep::Destroy, kDestroyDiskWriter,
              [](TransMgr& m, uint32_t, uint32_t) { m.fileLocalWriteDisk().reset(); }},
         }});
    // Range admission and its upload workers, which start here and serve
    // from the file cache through the peer table's send path. Everything it
    // asks of the node is looked up when asked, so the managers made after it
    // (peer table, STUN socket, NAT detection) are found once they exist. It
    // goes first at the destruction: its workers are stopped and joined
    // while everything they use is still there.
    TransMgr::addSlot(
        {"P2PUploader",
         {
             {SlotStep::Create, kCreateRangeAdmission,
              [](TransMgr& m, uint32_t, uint32_t) {
                  P2PUploader* uploader =
                      m.p2pUploader().make(m.getFileLocalMgr(), rangeAdmissionServices(&m));
                  if (P2PUploadControler* ctrl = P2PUploadControler::instance()) {
                      ctrl->setSubstreamSource([uploader] {
                          UploadSubstreamInfo info;
                          uploader->getCurUploadSubstreamInfo(info.cur, info.subscribeCnt,
                                                              info.maxSingle, info.owner);
                          return info;
                      });
                  }
              }},
             // The workers stop while the network and the log still run.
             {SlotStep::StopLeave, kLeaveRangeAdmission,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (P2PUploader* uploader = m.getP2PUploader())
                      uploader->leave();
              }},
             {SlotStep::Destroy, kDestroyRangeAdmission,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (P2PUploadControler* ctrl = P2PUploadControler::instance())
                      ctrl->setSubstreamSource(nullptr);
                  if (StunMgr* stun = m.getStunMgr())
                      stun->setRangeAdmission(nullptr);
                  m.p2pUploader().reset();
              }},
         }});


    // Download tasks and the HTTP range channel they fetch through. The
    // channel is the task manager's sink, so it is made once the manager
    // and the resolver exist; once the identity is known (and the disk-write
    // thread made) the tasks reach the file cache and the disk-write thread,
    // and the dispatcher's order handling reaches both; the disk-write
    // results are delivered to the manager on the protocol thread. The
    // channel goes on the protocol thread after its last pass (its
    // connections belong to that thread), while the resolver it is
    // registered with still runs, and before the manager, whose deletion
    // writes the remaining tasks' transfer-log lines.
    TransMgr::addSlot(
        {"TaskMgr",
         {
             {SlotStep::Create, kCreateTasks,
              [](TransMgr& m, uint32_t, uint32_t) {
                  TaskMgr* tasks = m.taskMgr().make();
                  TaskEnv env;
                  env.config = ConfigMgr::instance()->getServerConfig();
                  tasks->setEnv(env);
              }},
             {SlotStep::StartAfterDns, kAfterDnsTasks,
              [](TransMgr& m, uint32_t, uint32_t) {
                  TaskMgr* tasks = m.getTaskMgr();
                  if (tasks == nullptr)
                      return;
                  HttpChannel* channel = m.httpChannel().make(
                      tasks, m.getDnsManager(), *ConfigMgr::instance()->getServerConfig());
                  tasks->useHttpChannel(channel);
              }},
             {SlotStep::StartAfterIdentity, kAfterIdentityTasks,
              [](TransMgr& m, uint32_t, uint32_t) {
                  TaskMgr* tasks = m.getTaskMgr();
                  if (tasks == nullptr)
                      return;
                  TaskEnv env = tasks->env();
                  env.files = m.getFileLocalMgr();
                  tasks->setEnv(env);
                  tasks->useDistribution(m.getDistributionMgr());
                  tasks->useWriteDisk(m.getFileLocalWriteDisk());
                  if (DistributionMgr* dist = m.getDistributionMgr())
                      dist->getProtocolHandler()->setOrderTargets(tasks, m.getFileLocalMgr(),
                                                                  tasks->diskOrders());
              }},
             {SlotStep::ProtocolThreadStart, kThreadStartTasks,
              [](TransMgr& m, uint32_t, uint32_t) {
                  TaskMgr* tasks = m.getTaskMgr();
                  TransThread* thread = TransThread::instance();
                  if (tasks != nullptr && thread != nullptr)
                      thread->setDiskWriteResultHandler(tasks->diskResults());
              }},
             {SlotStep::Timeout, kSecondTasks,
              [](TransMgr& m, uint32_t count, uint32_t now) {
                  if (TaskMgr* tasks = m.getTaskMgr())
                      tasks->onTimeout(count, now);
              }},
             {SlotStep::ProtocolThreadStop, kThreadStopTasks,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (TaskMgr* tasks = m.getTaskMgr())
                      tasks->useHttpChannel(nullptr);
                  m.httpChannel().reset();
              }},
             // The same when the protocol thread never ran (a start that ended
             // early): the channel goes while the resolver it uses still exists.
             {SlotStep::StopLeave, kLeaveTasks,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (TaskMgr* tasks = m.getTaskMgr())
                      tasks->useHttpChannel(nullptr);
                  m.httpChannel().reset();
              }},
             {SlotStep::Destroy, kDestroyHttpChannel,
              [](TransMgr& m, uint32_t, uint32_t) { m.httpChannel().reset(); }},
             {SlotStep::Destroy, kDestroyTasks,
              [](TransMgr& m, uint32_t, uint32_t) {
                  if (TransThread* thread = TransThread::instance())
                      thread->setDiskWriteResultHandler(nullptr);
                  m.taskMgr().reset();
              }},
         }});
}

}  // namespace zel_ru2d
