// seednode's node: the managers built in dependency order, each handed what
// it reads and sends through when it is made, and one row per manager that
// joins it to the steps of the node's life (ranks in node_slots.h).

#include "node_slots.h"

#include <memory>
#include <string>
#include <utility>

#include "cache/distribution/distribution_link.h"
#include "cache/distribution/distribution_mgr.h"
#include "cache/distribution/distribution_protocol_handler.h"
#include "cache/file_local_mgr.h"
#include "cache/file_local_write_disk.h"
#include "cache/task/task_mgr.h"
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
#include "upload/upnp/upnp_adapters.h"
#include "upload/upnp/upnp_port_map_mgr.h"

namespace zel_ru2d {

namespace {

// Hooks that take only what they use of the step's arguments.
template <class F>
SlotHook once(F fn) {
    return [fn](Runtime& runtime, uint32_t, uint32_t) { fn(runtime); };
}
template <class F>
SlotHook tick(F fn) {
    return [fn](Runtime&, uint32_t, uint32_t now) { fn(now); };
}
template <class F>
SlotHook second(F fn) {
    return [fn](Runtime&, uint32_t count, uint32_t now) { fn(count, now); };
}
// When a TaskTimer hook next has work: never (the hook does nothing on its
// tick), or on every tick while busy() says so.
SlotNextTick noTick() {
    return [](uint32_t) { return kNoTick; };
}
template <class F>
SlotNextTick everyTickWhile(F busy) {
    return [busy](uint32_t) { return busy() ? kEveryTick : kNoTick; };
}

// What a NAT detector asks of the node: the resolver, the start-up type and
// the two settings, the identity.
NatMgr::Sources natSources(Runtime& runtime) {
    NatMgr::Sources sources;
    Runtime* owner = &runtime;
    sources.resolve = [owner](const std::string& host, IDnsResolveCallBack* cb) {
        if (DnsManager* dns = owner->getDnsManager())
            dns->addTaskHosts(host, cb);
    };
    sources.outsideNatType = [] { return SdkInfo::instance()->getOutSideNatType(); };
    sources.useOutsideNatType = [] {
        return ConfigMgr::instance()->getServerConfig()->getUseOutSideNatType() == 1;
    };
    sources.bindRandomPort = [] {
        return ConfigMgr::instance()->getServerConfig()->getNatBindRandomPort() == 1;
    };
    sources.appId = [] { return SdkInfo::instance()->getAppid(); };
    sources.peerId = [] { return SdkInfo::instance()->getPeerid(); };
    return sources;
}

}  // namespace

SeedNode::SeedNode() = default;
SeedNode::~SeedNode() = default;

void SeedNode::postToProtocolThread(std::function<void()> fn) {
    if (TransThread* thread = TransThread::instance())
        thread->post(std::move(fn));
}

uint32_t SeedNode::upnpResult() const {
    return m_upnp != nullptr ? m_upnp->getUpnpResult() : 0u;
}

uint32_t SeedNode::upnpNatType() const {
    return m_upnp != nullptr ? m_upnp->getUpnpNatType() : 0u;
}

uint32_t SeedNode::natType() const {
    return m_nat != nullptr ? m_nat->getNatType() : 0u;
}

bool SeedNode::sysOverload() const {
    return m_deviceAssess != nullptr && m_deviceAssess->isSysOverload();
}

std::vector<RuntimeSlot> SeedNode::slots() {
    std::vector<RuntimeSlot> rows;

    // The substream budget. It reads the configuration store when made and
    // follows its key 126 pushes until it has adapted the budget once.
    rows.push_back(
        {"P2PUploadControler",
         {
             {SlotStep::Create, kCreateUploadController,
              once([](Runtime&) { P2PUploadControler::create(); })},
             {SlotStep::Timeout, kSecondUploadController, second([](uint32_t count, uint32_t now) {
                  P2PUploadControler::instance()->onTimeout(count, now);
              })},
             {SlotStep::Destroy, kDestroyUploadController,
              once([](Runtime&) { P2PUploadControler::release(); })},
         }});

    // The statistics store, the socket engine's counter sink from creation
    // on; the load sampler measures the disk of the cache directory. Its
    // reports read the other managers' figures (0 for one not made yet).
    rows.push_back(
        {"StatsMgr",
         {
             {SlotStep::Create, kCreateStats, once([](Runtime&) {
                  StatsMgr::create();
                  NetServices::setCounters(StatsMgr::instance());
              })},
             {SlotStep::StartAfterIdentity, kIdentityStats, once([](Runtime&) {
                  StatsMgr::instance()->getSysStatMonitor()->setCachePath(
                      SdkInfo::instance()->getCachePath());
              })},
             {SlotStep::Timeout, kSecondStats,
              [this](Runtime& runtime, uint32_t count, uint32_t now) {
                  StatsMgr* store = StatsMgr::instance();
                  if (!m_statsReport) {
                      StatsSources sources;
                      sources.sysRtt = [] {
                          return CmdMgr::instance() ? CmdMgr::instance()->getSysRtt() : 0u;
                      };
                      sources.sysLossRate = [] {
                          return CmdMgr::instance() ? CmdMgr::instance()->getSysLossRate() : 0u;
                      };
                      sources.natType = [this] { return natType(); };
                      sources.upnpResult = [this] { return upnpResult(); };
                      sources.upnpNatType = [this] { return upnpNatType(); };
                      // The tracker client numbers the report and sends it on its short link.
                      TrackerMgr* tracker = m_tracker.get();
                      sources.sendToTracker = [tracker](QorKeyStatReq& msg) {
                          msg.seq = tracker->getSeq();
                          tracker->sendMsg(msg);
                      };
                      sources.sys = [store] {
                          SysFigures figures;
                          const SysStatMonitor* sampler = store->getSysStatMonitor();
                          figures.cpuRate = sampler->getSysCpuRate();
                          figures.ioUtil = sampler->getIoUtil();
                          figures.memRate = sampler->getSysMemRate();
                          figures.ioReadSpeed = sampler->getIOReadSpeed();
                          figures.ioWriteSpeed = sampler->getIOWriteSpeed();
                          return figures;
                      };
                      sources.disk = [this] {
                          DiskFigures figures;
                          if (FileLocalWriteDisk* disk = m_diskWriter.get()) {
                              figures.total = disk->getDiskTotalSize();
                              figures.free = disk->getDiskFreeSize();
                              figures.dispatched = disk->getDiskDispathSize();
                          }
                          return figures;
                      };
                      BadDeviceAssess* assess = m_deviceAssess.get();
                      sources.overload = [assess] {
                          OverloadFlags flags;
                          flags.sys = assess->isSysOverload();
                          flags.cpu = assess->isCpuOverLoad();
                          flags.io = assess->isIOOverLoad();
                          return flags;
                      };
                      m_collectorPoster.reset(new CollectorPoster(runtime.getDnsManager()));
                      m_statsReport.reset(
                          new StatsReport(store, std::move(sources), m_collectorPoster.get()));
                      StatsReport* report = m_statsReport.get();
                      store->setReporter([report](uint32_t seconds, uint32_t tick) {
                          report->onTimeout(seconds, tick);
                      });
                  }
                  // The command thread pings the tracker the node talks to.
                  if (CmdMgr* cmd = CmdMgr::instance())
                      cmd->setTrackerAddr(m_tracker->getLink()->getCurAddr().ip);
                  store->onTimeout(count, now);
              }},
             // The collector connections belong to the protocol thread.
             {SlotStep::ProtocolThreadStop, kThreadStopStatsReport, once([this](Runtime&) {
                  StatsMgr::instance()->setReporter(nullptr);
                  m_statsReport.reset();
                  m_collectorPoster.reset();
              })},
             // The minute under way is billed at stop.
             {SlotStep::StopAfterDns, kStopAfterDnsChargeLog,
              once([](Runtime&) { StatsReport::chargeAtStop(StatsMgr::instance()); })},
             {SlotStep::Destroy, kDestroyStats, once([](Runtime&) {
                  NetServices::setCounters(nullptr);
                  StatsMgr::release();
              })},
         }});

    // The command thread: started right after the log writer, stopped once
    // the resolver has stopped. Stopping waits for a ping that is running.
    rows.push_back({"CmdMgr",
                    {
                        {SlotStep::StartAfterLog, kAfterLogCmdThread,
                         once([](Runtime&) { CmdMgr::create()->startThread(); })},
                        {SlotStep::StopAfterDns, kStopCmdThread, once([](Runtime&) {
                             if (CmdMgr* cmd = CmdMgr::instance())
                                 cmd->stopThread();
                             CmdMgr::release();
                         })},
                    }});

    // The local statistics agent's client. It runs two threads of its own;
    // they are stopped and joined, and the client deleted, before the
    // statics they use go at exit.
    rows.push_back({"AgentClient",
                    {
                        {SlotStep::Create, kCreateAgentClient,
                         once([](Runtime&) { StatsAgentReport::create(); })},
                        {SlotStep::Destroy, kDestroyAgentClient,
                         once([](Runtime&) { StatsAgentReport::release(); })},
                    }});

    // The file cache: pointed at the cache directory (prefix length 2) once
    // the identity is known, before the tracker and dispatcher clients
    // start. Its one-second hook hands the read counters to the statistics
    // store before that second's report.
    rows.push_back(
        {"FileLocalMgr",
         {
             {SlotStep::Create, kCreateFileCache,
              once([this](Runtime&) { m_fileCache.reset(new FileLocalMgr()); })},
             {SlotStep::StartAfterIdentity, kIdentityFileCache, once([this](Runtime&) {
                  m_fileCache->init(SdkInfo::instance()->getCachePath(), 2);
              })},
             {SlotStep::TaskTimer, kTickFileCache,
              tick([this](uint32_t now) { m_fileCache->onTaskTimer(now); }), noTick()},
             {SlotStep::Timeout, kSecondFileCache,
              second([this](uint32_t count, uint32_t now) { m_fileCache->onTimeout(count, now); })},
             {SlotStep::Destroy, kDestroyFileCache,
              once([this](Runtime&) { m_fileCache.reset(); })},
         }});

    // The device-overload flag, assessed once a minute from the statistics
    // store's load figures and range speed.
    rows.push_back(
        {"BadDeviceAssess",
         {
             {SlotStep::Create, kCreateDeviceAssessment, once([this](Runtime&) {
                  m_deviceAssess.reset(new BadDeviceAssess());
                  StatsMgr* stats = StatsMgr::instance();
                  m_deviceAssess->setLoadSources(
                      [stats] { return stats->getSysStatMonitor()->getSysCpuRate(); },
                      [stats] { return stats->getSysStatMonitor()->getIoUtil(); });
                  m_deviceAssess->setRangeSpeedSource([stats] { return stats->getRangeSpeed(); });
              })},
             {SlotStep::Timeout, kSecondDeviceAssessment,
              second(
                  [this](uint32_t count, uint32_t now) { m_deviceAssess->onTimeout(count, now); })},
             {SlotStep::Destroy, kDestroyDeviceAssessment,
              once([this](Runtime&) { m_deviceAssess.reset(); })},
         }});

    // The main NAT detector: it resolves the NAT service's name on the
    // protocol thread's first pass and runs once.
    rows.push_back(
        {"NatMgr",
         {
             {SlotStep::Create, kCreateNat,
              once([this](Runtime& runtime) { m_nat.reset(new NatMgr(natSources(runtime))); })},
             {SlotStep::ProtocolThreadStart, kThreadStartNat,
              once([this](Runtime&) { m_nat->startNatDetect(); })},
             {SlotStep::TaskTimer, kTickNat,
              tick([this](uint32_t now) { m_nat->onTaskTimer(now); }),
              everyTickWhile([this] { return m_nat->hasTimedWork(); })},
             {SlotStep::Timeout, kSecondNat,
              second([this](uint32_t count, uint32_t now) { m_nat->onTimeout(count, now); })},
             // The resolver goes after this step: no answer may reach the detector.
             {SlotStep::StopLeave, kLeaveNat, once([this](Runtime& runtime) {
                  if (DnsManager* dns = runtime.getDnsManager())
                      dns->removeHandler(m_nat.get());
              })},
             {SlotStep::Destroy, kDestroyNat, once([this](Runtime&) { m_nat.reset(); })},
         }});

    // The peer table. It measures its peers for the bad-peer assessor, which
    // kicks through it (and through range admission, made later), and for
    // the substream budget; it refuses punching while the device is
    // overloaded (when key 170 says so). Its messages leave through the STUN
    // socket (wired when that is made); at the stop it tells every punched
    // peer that the node leaves while the socket is still up.
    rows.push_back(
        {"NodeMgr",
         {
             {SlotStep::Create, kCreatePeerTable, once([this](Runtime&) {
                  m_peerTable.reset(new NodeMgr());
                  m_badPeerAssess.reset(new BadPeerAssess());
                  NodeMgr* table = m_peerTable.get();
                  m_badPeerAssess->setKickHandler([this, table](uint64_t peerId) {
                      table->notifyPartnerLeaveP2pNet(peerId, 1);
                      table->onPeerLeaveNetwork(peerId);
                      if (m_rangeAdmission)
                          m_rangeAdmission->onPeerLeaveNet(peerId);
                  });
                  table->setBadPeerAssess(m_badPeerAssess.get());
                  table->setUploadRateControl(P2PUploadControler::instance());
                  BadDeviceAssess* assess = m_deviceAssess.get();
                  table->setSysOverloadSource([assess] { return assess->isSysOverload(); });
              })},
             {SlotStep::TaskTimer, kTickPeerTable,
              tick([this](uint32_t now) { m_peerTable->onTaskTimer(now); }),
              [this](uint32_t now) {
                  uint32_t next = m_peerTable->msToTimedWork(now);
                  return next == NodeMgr::kNoTimedWork ? kNoTick : next;
              }},
             {SlotStep::Timeout, kSecondPeerTable,
              second([this](uint32_t count, uint32_t now) { m_peerTable->onTimeout(count, now); })},
             {SlotStep::StopLeave, kLeavePeerTable, once([this](Runtime&) {
                  if (m_peerTable)
                      m_peerTable->leave();
              })},
             {SlotStep::Destroy, kDestroyPeerTable, once([this](Runtime&) {
                  m_peerTable.reset();
                  m_badPeerAssess.reset();
              })},
         }});

    // The tracker client. Its heartbeat carries the peer table's addresses,
    // the STUN server, the NAT and UPnP results, the usable substreams and
    // the overload flag; it takes the login client's tracker lists.
    rows.push_back(
        {"TrackerMgr",
         {
             {SlotStep::Create, kCreateTracker, once([this](Runtime&) {
                  TrackerMgr::Sources sources;
                  sources.fetchTracker = [this] {
                      if (m_login)
                          m_login->fetchTracker();
                  };
                  sources.natType = [this] { return natType(); };
                  NodeMgr* table = m_peerTable.get();
                  sources.myAddrs = [table] {
                      TrackerMgr::NodeAddrs addrs;
                      const PeerNodeInfo& me = table->getMyNodeInfo();
                      addrs.localIp = me.localIp;
                      addrs.localPort = me.localPort;
                      addrs.natIp = me.natIp;
                      addrs.natPort = me.natPort;
                      return addrs;
                  };
                  // The STUN client is made after the tracker client.
                  sources.stunIp = [this] {
                      LinkBase* link = m_stun ? m_stun->getLink()->getUdpLink() : nullptr;
                      return link != nullptr ? link->getServerIp() : 0u;
                  };
                  sources.stunPort = [this] {
                      LinkBase* link = m_stun ? m_stun->getLink()->getUdpLink() : nullptr;
                      return link != nullptr ? link->getServerPort() : static_cast<uint16_t>(0);
                  };
                  sources.upnpResult = [this] { return upnpResult(); };
                  sources.upnpNatType = [this] { return upnpNatType(); };
                  sources.usableSubstreamNum = [] {
                      return static_cast<uint32_t>(
                          P2PUploadControler::instance()->getUsableSubstreamNum());
                  };
                  sources.sysOverload = [this] { return sysOverload(); };
                  m_tracker.reset(new TrackerMgr(std::move(sources)));
              })},
             // The peer id is known: the session's sequence number; the login
             // client (made with the resolver) hands its lists to the link.
             {SlotStep::StartAfterIdentity, kAfterIdentityTracker, once([this](Runtime&) {
                  m_tracker->init();
                  if (m_login)
                      m_login->setTrackerAddrUser(m_tracker->getLink());
              })},
             {SlotStep::TaskTimer, kTickTracker,
              tick([this](uint32_t now) { m_tracker->onTaskTimer(now); }), noTick()},
             {SlotStep::Timeout, kSecondTracker,
              second([this](uint32_t count, uint32_t now) { m_tracker->onTimeout(count, now); })},
             // The exit notice, written on a connection of its own before the network stops.
             {SlotStep::StopLeave, kLeaveTracker, once([this](Runtime&) {
                  if (m_tracker)
                      m_tracker->leave();
              })},
             {SlotStep::Destroy, kDestroyTracker, once([this](Runtime&) {
                  if (m_login && m_tracker && m_login->getTrackerAddrUser() == m_tracker->getLink())
                      m_login->setTrackerAddrUser(nullptr);
                  m_tracker.reset();
              })},
         }});

    // The dispatcher client. It reports the node's public address, NAT type
    // and UPnP result; the reports the disk-write thread makes reach it
    // through the protocol thread's posted work; the login client hands it
    // the dispatcher lists and answers its requests for new ones. Its
    // sequence comes from the peer id, so it is set up once the identity is.
    rows.push_back(
        {"DistributionMgr",
         {
             {SlotStep::Create, kCreateDispatcher, once([this](Runtime&) {
                  m_dispatcher.reset(new DistributionMgr());
                  DistributionNodeInfo info;
                  NodeMgr* table = m_peerTable.get();
                  info.publicIp = [table] { return table->getMyNodeInfo().natIp; };
                  info.natType = [this] { return static_cast<uint8_t>(natType()); };
                  info.upnpResult = [this] { return static_cast<uint8_t>(upnpResult()); };
                  info.upnpNatType = [this] { return static_cast<uint8_t>(upnpNatType()); };
                  m_dispatcher->setNodeInfo(std::move(info));
                  m_dispatcher->setPoster(&SeedNode::postToProtocolThread);
                  m_dispatcher->setAddrListRequest([this] {
                      if (m_login)
                          m_login->fetchDistribution();
                  });
              })},
             {SlotStep::StartAfterIdentity, kAfterIdentityDispatcher, once([this](Runtime&) {
                  m_dispatcher->init();
                  if (m_login)
                      m_login->setDistributionAddrUser(m_dispatcher->getLink());
              })},
             {SlotStep::TaskTimer, kTickDispatcher,
              tick([this](uint32_t now) { m_dispatcher->onTaskTimer(now); }), noTick()},
             {SlotStep::Timeout, kSecondDispatcher, second([this](uint32_t count, uint32_t now) {
                  m_dispatcher->onTimeout(count, now);
              })},
             {SlotStep::Destroy, kDestroyDispatcher, once([this](Runtime&) {
                  if (m_login)
                      m_login->setDistributionAddrUser(nullptr);
                  m_dispatcher.reset();
              })},
         }});

    // The STUN client and its socket, which carries every peer message: the
    // peer table receives them and sends through it; the login client hands
    // it the STUN lists and is asked for new ones.
    rows.push_back(
        {"StunMgr",
         {
             {SlotStep::Create, kCreateStun, once([this](Runtime&) {
                  m_stun.reset(new StunMgr());
                  m_stun->setStunListFetcher([this] {
                      if (m_login)
                          m_login->fetchStun();
                  });
                  m_stun->setPeerTable(m_peerTable.get());
                  StunLink* link = m_stun->getLink();
                  m_peerTable->setSender([link](BaseMsg& msg, uint32_t ip, uint16_t port) {
                      return link->sendMsg(msg, ip, port);
                  });
              })},
             {SlotStep::StartAfterDns, kAfterDnsStun,
              once([this](Runtime&) { m_login->setStunAddrUser(m_stun->getLink()); })},
             {SlotStep::TaskTimer, kTickStun,
              tick([this](uint32_t now) { m_stun->onTaskTimer(now); }),
              everyTickWhile([this] { return m_stun->hasTimedWork(); })},
             {SlotStep::Timeout, kSecondStun,
              second([this](uint32_t count, uint32_t now) { m_stun->onTimeout(count, now); })},
             {SlotStep::Destroy, kDestroyStun, once([this](Runtime&) {
                  if (m_peerTable)
                      m_peerTable->setSender(nullptr);
                  if (m_login)
                      m_login->setStunAddrUser(nullptr);
                  m_stun.reset();
              })},
         }});

    // The login client. It is built with the resolver once that runs, queues
    // the login service's name on the protocol thread, and lets the resolver
    // go once the protocol thread has stopped, before the resolver is deleted.
    rows.push_back(
        {"LoginMgr",
         {
             {SlotStep::StartAfterDns, kAfterDnsLogin, once([this](Runtime& runtime) {
                  m_login.reset(new LoginMgr(runtime.getDnsManager()));
              })},
             {SlotStep::ProtocolThreadStart, kThreadStartLogin,
              once([this](Runtime&) { m_login->getLink()->login(); })},
             {SlotStep::TaskTimer, kTickLogin,
              tick([this](uint32_t now) { m_login->onTaskTimer(now); }), noTick()},
             {SlotStep::Timeout, kSecondLogin,
              second([this](uint32_t count, uint32_t now) { m_login->onTimeout(count, now); })},
             {SlotStep::StopLeave, kLeaveLogin, once([this](Runtime&) {
                  if (m_login)
                      m_login->setDnsManager(nullptr);
              })},
             {SlotStep::Destroy, kDestroyLogin, once([this](Runtime&) { m_login.reset(); })},
         }});

    // UPnP port mapping. The worker thread starts with the resolver and ends
    // after the protocol thread (no action can be posted any more), deleting
    // its mapping on the gateway on the way out. It verifies its mapping with
    // a NAT detector of its own and moves the STUN socket onto a verified port.
    rows.push_back(
        {"UpnpPortMapMgr",
         {
             {SlotStep::StartAfterDns, kAfterDnsUpnp, once([this](Runtime& runtime) {
                  UpnpMgrParts parts;
                  parts.stunLink.reset(new UpnpStunLink(m_stun.get()));
                  Runtime* owner = &runtime;
                  parts.natDetector.reset(
                      new UpnpNatDetector(natSources(runtime), [owner](IDnsResolveCallBack* cb) {
                          if (DnsManager* dns = owner->getDnsManager())
                              dns->removeHandler(cb);
                      }));
                  parts.mainNatType = [this] { return natType(); };
                  parts.wakeProtocolThread = [] { postToProtocolThread([] {}); };
                  m_upnp.reset(new UpnpPortMapMgr(std::move(parts)));
                  m_upnp->startThread();
              })},
             {SlotStep::TaskTimer, kTickUpnp,
              tick([this](uint32_t now) { m_upnp->onTaskTimer(now); }),
              everyTickWhile([this] { return m_upnp->hasTimedWork(); })},
             {SlotStep::Timeout, kSecondUpnp,
              second([this](uint32_t count, uint32_t now) { m_upnp->onTimeout(count, now); })},
             {SlotStep::StopAfterDns, kStopAfterDnsUpnp, once([this](Runtime&) {
                  if (m_upnp)
                      m_upnp->stopThread();
              })},
             {SlotStep::Destroy, kDestroyUpnp, once([this](Runtime&) { m_upnp.reset(); })},
         }});

    // Download tasks and the HTTP range channel they fetch through. The
    // channel is the task manager's sink, made once the resolver exists;
    // once the identity is known (and the disk-write thread made) the tasks
    // reach the file cache and the disk-write thread, and the dispatcher's
    // order handling reaches both. The channel goes on the protocol thread
    // after its last pass (its connections belong to that thread), while the
    // resolver it is registered with still runs, and before the manager,
    // whose deletion writes the remaining tasks' transfer-log lines.
    rows.push_back(
        {"TaskMgr",
         {
             {SlotStep::Create, kCreateTasks, once([this](Runtime&) {
                  m_tasks.reset(new TaskMgr());
                  TaskEnv env;
                  env.config = ConfigMgr::instance()->getServerConfig();
                  m_tasks->setEnv(env);
              })},
             {SlotStep::StartAfterDns, kAfterDnsTasks, once([this](Runtime& runtime) {
                  m_httpChannel.reset(new HttpChannel(m_tasks.get(), runtime.getDnsManager(),
                                                      *ConfigMgr::instance()->getServerConfig()));
                  m_tasks->useHttpChannel(m_httpChannel.get());
              })},
             {SlotStep::StartAfterIdentity, kAfterIdentityTasks, once([this](Runtime&) {
                  TaskEnv env = m_tasks->env();
                  env.files = m_fileCache.get();
                  m_tasks->setEnv(env);
                  m_tasks->useDistribution(m_dispatcher.get());
                  m_tasks->useWriteDisk(m_diskWriter.get());
                  m_dispatcher->getProtocolHandler()->setOrderTargets(
                      m_tasks.get(), m_fileCache.get(), m_tasks->diskOrders());
              })},
             {SlotStep::Timeout, kSecondTasks,
              second([this](uint32_t count, uint32_t now) { m_tasks->onTimeout(count, now); })},
             {SlotStep::ProtocolThreadStop, kThreadStopTasks, once([this](Runtime&) {
                  m_tasks->useHttpChannel(nullptr);
                  m_httpChannel.reset();
              })},
             // The same when the protocol thread never ran (a start that ended
             // early): the channel goes while the resolver it uses still exists.
             {SlotStep::StopLeave, kLeaveTasks, once([this](Runtime&) {
                  if (m_tasks)
                      m_tasks->useHttpChannel(nullptr);
                  m_httpChannel.reset();
              })},
             {SlotStep::Destroy, kDestroyHttpChannel,
              once([this](Runtime&) { m_httpChannel.reset(); })},
             {SlotStep::Destroy, kDestroyTasks, once([this](Runtime&) { m_tasks.reset(); })},
         }});

    // The disk-write thread: made and started once the file cache and the
    // dispatcher client are set up, before the protocol thread. Completions
    // are posted to the protocol thread, where the task manager takes them;
    // reports go to the dispatcher through its cross-thread senders. It
    // runs until the log writer has stopped.
    rows.push_back(
        {"FileLocalWriteDisk",
         {
             {SlotStep::StartAfterIdentity, kAfterIdentityDiskWriter, once([this](Runtime&) {
                  FileLocalWriteDiskEnv env;
                  env.fileMgr = m_fileCache.get();
                  TaskMgr* tasks = m_tasks.get();
                  env.writeResult = [tasks](std::pair<uint32_t, int32_t> result) {
                      // Runs on the protocol thread, whose life the task manager outlasts.
                      postToProtocolThread([tasks, result] {
                          if (result.second != 0)
                              tasks->diskResults()->onError(result.first, result.second);
                          else
                              tasks->diskResults()->onSuccess(result.first);
                      });
                  };
                  DistributionMgr* dispatcher = m_dispatcher.get();
                  env.sendDeleteFileUpdate = [dispatcher](
                                                 uint64_t taskId,
                                                 const std::vector<SingleDeleteFileRsp>& results) {
                      dispatcher->sendDeleteFileUpdateReq(taskId, results);
                  };
                  env.sendFileSyncV2 = [dispatcher](const std::string& resId, int reason) {
                      dispatcher->sendFileSyncReqV2(resId, reason);
                  };
                  env.limits = [] {
                      CacheLimits limits;
                      AppConfig* app = ConfigMgr::instance()->getAppConfig();
                      limits.sizeLimitMiB = app->getRouterStorageSizeLimit();
                      limits.percentLimit = app->getRouterStoragePercentLimit();
                      return limits;
                  };
                  m_diskWriter.reset(
                      new FileLocalWriteDisk(SdkInfo::instance()->getCachePath(), std::move(env)));
                  m_diskWriter->startThread();
              })},
             {SlotStep::StopAfterLog, kStopDiskWriter, once([this](Runtime&) {
                  if (m_diskWriter)
                      m_diskWriter->stopThread();
              })},
             {SlotStep::Destroy, kDestroyDiskWriter,
              once([this](Runtime&) { m_diskWriter.reset(); })},
         }});

    // Range admission and its upload workers, which start here, once the
    // peer table and the STUN socket they send through exist; they serve
    // from the file cache. It goes first at the destruction: its workers are
    // stopped and joined while everything they use is still there.
    rows.push_back(
        {"P2PUploader",
         {
             {SlotStep::Create, kCreateRangeAdmission, once([this](Runtime&) {
                  UploadServices services;
                  NodeMgr* table = m_peerTable.get();
                  services.sendToPeer = [table](uint64_t peerId, BaseMsg& msg) {
                      table->sendMsg(peerId, msg);
                  };
                  services.routeTo = [table](uint64_t peerId, PeerRoute& route) {
                      return table->routeTo(peerId, route);
                  };
                  services.sendOnRoute = [table](const PeerRoute& route, BaseMsg& msg) {
                      table->sendOnRoute(route, msg);
                  };
                  services.countSent = [table](uint64_t peerId, uint32_t packets) {
                      table->countSent(peerId, packets);
                  };
                  // The data packets of a send pass are written straight into
                  // the worker's send batch on the STUN socket, where the
                  // peer table's sender would copy them.
                  StunLink* link = m_stun->getLink();
                  services.sendSlot = [link](uint32_t& room) { return link->sendSlot(room); };
                  services.commitSlot = [link](const PeerRoute& route, uint32_t len) {
                      return link->commitSlot(len, route.ip, route.port);
                  };
                  services.peerNetInfo = [table](uint64_t peerId, uint32_t& rtt, uint32_t& loss) {
                      return table->getPeerNetInfo(peerId, rtt, loss);
                  };
                  BadPeerAssess* badPeers = m_badPeerAssess.get();
                  services.markPeerActive = [badPeers](uint64_t peerId, uint32_t now) {
                      badPeers->updateBadPeerInfo(peerId, now);
                  };
                  services.substreamBudget = [] {
                      return static_cast<uint32_t>(
                          P2PUploadControler::instance()->getUploadSubstreamNum());
                  };
                  services.isSysOverload = [this] { return sysOverload(); };
                  services.nextSeq = [this] { return m_seq.fetch_add(1); };
                  services.natType = [this] { return natType(); };
                  // A resource being downloaded is not served.
                  TaskMgr* tasks = m_tasks.get();
                  services.isExistTask = [tasks](const std::string& resId) {
                      return tasks->isExistTask(resId);
                  };
                  // A missing or broken file is reported to the dispatcher.
                  DistributionMgr* dispatcher = m_dispatcher.get();
                  services.fileSyncReq = [dispatcher](const std::string& resId, int reason) {
                      dispatcher->sendFileSyncReqV2(resId, reason);
                  };
                  m_rangeAdmission.reset(new P2PUploader(m_fileCache.get(), services));
                  P2PUploader* uploader = m_rangeAdmission.get();
                  m_stun->setRangeAdmission(uploader);
                  P2PUploadControler::instance()->setSubstreamSource([uploader] {
                      UploadSubstreamInfo info;
                      uploader->getCurUploadSubstreamInfo(info.cur, info.subscribeCnt,
                                                          info.maxSingle, info.owner);
                      return info;
                  });
                  // Requests still in the workers' inboxes count too: what is
                  // announced as usable is what admission would still take.
                  P2PUploadControler::instance()->setUploadCountSource(
                      [uploader] { return uploader->getCurUploadSubstreamNum(); });
              })},
             // The workers stop while the network and the log still run.
             {SlotStep::StopLeave, kLeaveRangeAdmission, once([this](Runtime&) {
                  if (m_rangeAdmission)
                      m_rangeAdmission->leave();
              })},
             {SlotStep::Destroy, kDestroyRangeAdmission, once([this](Runtime&) {
                  if (P2PUploadControler* ctrl = P2PUploadControler::instance()) {
                      ctrl->setSubstreamSource(nullptr);
                      ctrl->setUploadCountSource(nullptr);
                  }
                  if (m_stun)
                      m_stun->setRangeAdmission(nullptr);
                  m_rangeAdmission.reset();
              })},
         }});

    // The status line, last of every second.
    rows.push_back(
        {"RunStatus",
         {
             {SlotStep::Timeout, kSecondRunStatus, second([this](uint32_t count, uint32_t) {
                  TransMgr::printRunStatus(count, m_tracker.get(), m_stun.get());
              })},
         }});
    return rows;
}

}  // namespace zel_ru2d
