/*
 * Builds the node report, sends it to the statistics server and applies the server's replies. A
 * report is a JSON object assembled from collector getters, one per figure id in m_reportSet, in
 * ascending id order; a reply rewrites that set and moves m_routerStatus, which in turn changes
 * the report's mark and how often NAT detection runs. onTimeout drives both the 300 s report and
 * the NAT schedule from the caller's tick. checkRouterStats shares m_lastReportTick with
 * onTimeout. Every report clears the two counters that other threads add to under m_counterLock.
 */
#include "fleetprobe/routerstat/router_stats_mgr.h"

#include <time.h>

#include <atomic>

#include "core/nat_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/http/http_mgr.h"
#include "fleetprobe/protocol/node_report_msgs.h"
#include "fleetprobe/routerstat/router_stat_protocol_handler.h"
#include "net/tcp_link.h"

namespace zel_ru2d {
namespace fleetprobe {

const char* const RouterStatsMgr::reportRouterStatsUrl = "127.0.0.1";

namespace {

// The process-wide manager: create fills it, instance reads it and release empties it.
std::atomic<RouterStatsMgr*> s_instance{nullptr};

// The ids the manager handles itself.
const uint8_t kUpSpeedtestId = 31;
// Always put back into the report set by getRouterInfo, so these figures appear even after a reply
// emptied the set.
const uint8_t kPidId = 34;
const uint8_t kManufactureId = 35;
const uint8_t kSysMemRateId = 36;

}  // namespace

// A second call returns the first manager; the sources passed to it are dropped.
RouterStatsMgr* RouterStatsMgr::create(RouterStatsSources sources) {
    if (s_instance.load() == nullptr) {
        s_instance.store(new RouterStatsMgr(std::move(sources)));
    }
    return s_instance.load();
}

RouterStatsMgr* RouterStatsMgr::instance() {
    return s_instance.load();
}

void RouterStatsMgr::release() {
    // The pointer is cleared before the manager is deleted; with no manager, delete of null does
    // nothing.
    delete s_instance.exchange(nullptr);
}

// The handler is made before the link, which is handed the handler's pointer. The initial set is 0
// to 44 without 31, but only ids with a getter (1 to 30 and 32 to 36) write text.
RouterStatsMgr::RouterStatsMgr(RouterStatsSources sources) : m_sources(std::move(sources)) {
    // Slots 37 to 44 have no table entry in fillGetters and stay null.
    for (Getter& getter : m_getters) {
        getter = nullptr;
    }
    // Origin for the report's runningTime.
    m_startTimeMs = monotonicMs();
    m_handler.reset(new RouterStatProtocolHandler(this));
    m_link.reset(new RouterStatLink(m_handler.get(), m_sources.resolve, m_sources.forget,
                                    m_sources.host, m_sources.ports));
    m_monitor.reset(new RouterSysStatMonitor(m_sources.box, m_sources.speedtest));
    FP_LOG(TRANS_LOG_NOTICE, "%s report url %s", "[stat]", reportRouterStatsUrl);
    fillGetters();
    for (int id = 0; id < kGetterSlots; ++id) {
        if (id != kUpSpeedtestId) {
            m_reportSet.insert(static_cast<uint8_t>(id));
        }
    }
}

RouterStatsMgr::~RouterStatsMgr() {
    // Link first (it closes its connection and leaves the resolver), then the
    // handler it delivers to, then the collector.
    m_link.reset();
    m_handler.reset();
    m_monitor.reset();
}

void RouterStatsMgr::fillGetters() {
    typedef RouterSysStatMonitor M;
    const Getter table[] = {
        nullptr,                      // 0
        &M::getMacAddr,               // 1
        &M::getDevName,               // 2
        &M::getDevArch,               // 3
        &M::getCpuNum,                // 4
        &M::getCpuFreq,               // 5
        &M::getMemTotal,              // 6
        &M::getDiskNum,               // 7
        &M::getDiskTotalStorage,      // 8
        &M::getDiskDetails,           // 9
        &M::getNICspeed,              // 10
        &M::getOSType,                // 11
        &M::getOSVer,                 // 12
        &M::getOsArch,                // 13
        &M::getBizName,               // 14
        &M::getBizVer,                // 15
        &M::getVer,                   // 16
        &M::getCpuUsage,              // 17
        &M::getCpuLoad,               // 18
        &M::getMemAvailable,          // 19
        &M::getCycleNetInBytes,       // 20
        &M::getCycleNetOutBytes,      // 21
        &M::getCycleNetInPackages,    // 22
        &M::getCycleNetOutPackages,   // 23
        &M::getWanDownTop,            // 24
        &M::getWanUpTop,              // 25
        &M::getDiskAvailableStorage,  // 26
        &M::getDiskIoutil,            // 27
        &M::getNatType,               // 28
        &M::getWanIp,                 // 29
        &M::getLanIp,                 // 30
        &M::getUpSpeedtest,           // 31
        &M::getDevUptime,             // 32
        &M::getAgentStartTime,        // 33
        &M::getPid,                   // 34
        &M::getManufacture,           // 35
        &M::getSysMemRate,            // 36
    };
    // Keeps the table at ids 0 to 36; it must not outgrow kGetterSlots (45).
    static_assert(sizeof(table) / sizeof(table[0]) == 37, "figures 0 to 36");
    for (size_t id = 0; id < sizeof(table) / sizeof(table[0]); ++id) {
        m_getters[id] = table[id];
    }
}

uint64_t RouterStatsMgr::monotonicMs() const {
    if (m_sources.monotonicMs) {
        return m_sources.monotonicMs();
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345,678,901 ns give 12,345 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void RouterStatsMgr::setNatMgr(NatMgr* natMgr) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_natMgr = natMgr;
    m_monitor->setNatMgr(natMgr);
}

uint32_t RouterStatsMgr::natType() const {
    return m_natMgr != nullptr ? m_natMgr->getNatType() : 0;
}

void RouterStatsMgr::onTimeout(uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_monitor->onTimeout(now);
    if (now < m_lastReportTick) {
        m_lastReportTick = now;  // the tick wrapped: no report this tick
    } else if (now - m_lastReportTick >= kReportIntervalMs) {
        m_lastReportTick = now;
        sendRouterStatsReq();
        FP_LOG(TRANS_LOG_INFO, "router status is %u", static_cast<unsigned>(m_routerStatus));
        uint32_t type = natType();
        // Tries run from 0 to 4, so at most five reports start a detection before a periodic check
        // resets the count. Each one also restarts the periodic wait.
        if (m_natMgr != nullptr && (type == NAT_UNKOWN || type == NAT_UDP_BLOCKED) &&
            m_natDetectTries <= kMaxReportNatTries) {
            m_natMgr->startNatDetect();
            ++m_natDetectTries;
            m_lastNatCheckTick = now;
        }
    }
    uint32_t type = natType();
    // 72 h normally; 2 h in status 1 and 24 h in status 2 while the type is unknown or blocked.
    uint32_t period = kNatCheckMs;
    if (type == NAT_UNKOWN || type == NAT_UDP_BLOCKED) {
        if (m_routerStatus == 1) {
            period = kNatCheckBlockedStatus1Ms;
        } else if (m_routerStatus == 2) {
            period = kNatCheckBlockedStatus2Ms;
        }
    }
    // Unsigned subtraction counts correctly across the tick's wrap. The last check tick starts at
    // 0, so the first periodic check comes once the tick reaches the period.
    if (m_natMgr != nullptr && now - m_lastNatCheckTick >= period) {
        m_lastNatCheckTick = now;
        m_natMgr->startNatDetect();
        m_natDetectTries = 0;
        FP_LOG(TRANS_LOG_INFO, "periodical nat type checked, nat type:%u", natType());
    }
    m_link->checkSendBuf();
}

int RouterStatsMgr::getRouterInfo(std::string& out) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // These three are re-added on every report, whatever the last reply left in the set.
    m_reportSet.insert(kPidId);
    m_reportSet.insert(kManufactureId);
    m_reportSet.insert(kSysMemRateId);
    // 31 in the set asks for one test; it is in every report, but stays in
    // the set only as long as the server's reply keeps it there.
    if (m_reportSet.count(kUpSpeedtestId) != 0) {
        m_monitor->startUpSpeedtest();
    }
    m_reportSet.insert(kUpSpeedtestId);
    std::string text = "{";
    bool first = true;
    // std::set iterates in ascending order, so figures appear in id order. One getter may write
    // more than one member (31 writes two).
    for (uint8_t id : m_reportSet) {
        // Id 0 has no getter and ids 45 and above have no slot; reply items such as 200 are
        // skipped here.
        if (id < 1 || id >= kGetterSlots || m_getters[id] == nullptr) {
            continue;
        }
        if (!first) {
            text += ",";
        }
        first = false;
        text += (m_monitor.get()->*m_getters[id])();
    }
    // With a start of 5,000,000 ms and a clock now at 5,601,999 ms, 601,999 / 1000 gives 601.
    uint64_t runningSeconds = (monotonicMs() - m_startTimeMs) / 1000;
    // The comma is needed only if some figure was written.
    if (!first) {
        text += ",";
    }
    // Cast to int32, the unset agent id (all bits set) prints as -1.
    text += "\"agent_id\":" + to_str<int>(static_cast<int32_t>(m_agentId)) +
            ",\"runningTime\":" + std::to_string(runningSeconds) + "}";
    out = text;
    m_reportSet.erase(kUpSpeedtestId);
    return 1;
}

int RouterStatsMgr::sendRouterStatsReq() {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint64_t peerId = m_sources.peerId ? m_sources.peerId() : 0;
    std::string text;
    getRouterInfo(text);
    FP_LOG(TRANS_LOG_INFO, "%s RouterInfo myId %lu %s", "[stat]",
           static_cast<unsigned long>(peerId), text.c_str());
    CNodeReportReq req;
    req.m_mac = m_sources.box.macAddr ? m_sources.box.macAddr() : std::string();
    req.m_version = kVersion;
    req.m_echoValue = m_lastEchoValue;
    // Reports are marked 2 in status 2, and 0 in statuses 0 and 1.
    req.m_mark = m_routerStatus == 2 ? 2 : 0;
    req.m_routerInfo = text;
    send(req);
    FP_LOG(TRANS_LOG_DEBUG, "%s send the report to svr", "[stat_svr tcp:11700/21700/31700]");
    // The counters are cleared after the report is handed to send, whether it went out or is
    // waiting.
    resetCounters();
    return 1;
}

int RouterStatsMgr::sendRouterStatsAck(const CNodeReportRsp& rsp) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_lastEchoValue = rsp.m_echoValue;
    m_monitor->setManufacture(static_cast<int32_t>(rsp.m_manufacture));
    // Only the low two bits count: 0xFD gives mode 1. Modes 0 and 2 change neither the set nor the
    // status and are acknowledged with mark 0.
    uint32_t mode = rsp.m_mark & 3;
    bool replace = false;
    uint32_t ackMark = 0;
    if (mode == 1) {
        if (m_routerStatus == 0 || m_routerStatus == 1) {
            replace = true;
            m_routerStatus = 1;
            ackMark = 1;
        }
        // Status 2 stays, the set unchanged, the acknowledgement marked 0.
    } else if (mode == 3) {
        // From status 0 even an empty list replaces the set; later only a
        // list with items does.
        replace = m_routerStatus == 0 || !rsp.m_items.empty();
        m_routerStatus = 2;
        ackMark = 3;
    }
    // The items become the set and duplicates collapse, so {4, 200, 4} gives {4, 200}.
    if (replace) {
        m_reportSet.clear();
        m_reportSet.insert(rsp.m_items.begin(), rsp.m_items.end());
    }
    // The acknowledgement repeats the reply's echo value and carries no report text.
    CNodeReportReq ack;
    ack.m_mac = m_sources.box.macAddr ? m_sources.box.macAddr() : std::string();
    ack.m_version = kVersion;
    ack.m_echoValue = m_lastEchoValue;
    ack.m_mark = ackMark;
    send(ack);
    return 1;
}

int RouterStatsMgr::send(BaseMsg& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Each message takes the next number, whether it is sent now or left waiting.
    msg.seq = m_seq++;
    TcpLink* tcp = m_link->getTcpLink();
    if (tcp->isLinkReady()) {
        FP_LOG(TRANS_LOG_INFO, "%s send data to stat_svr", "[login]");
        tcp->send(msg);
        return 1;
    }
    FP_LOG(TRANS_LOG_WARN, "%s tcplink not ready yet, we'll send router stats later",
           "[routerStatsSend]");
    // Returns 0 only when the link does not take the message.
    return m_link->sendMsgLater(msg) ? 1 : 0;
}

void RouterStatsMgr::checkRouterStats(uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The first call only records the tick, so nothing is posted until a full interval has passed.
    if (m_lastReportTick == 0) {
        m_lastReportTick = now;
        return;
    }
    // This tick is also onTimeout's report gate, so either path postpones the other.
    if (now - m_lastReportTick >= kHttpReportIntervalMs) {
        m_lastReportTick = now;
        reportRouterStats(now);
    }
}

void RouterStatsMgr::reportRouterStats(uint32_t) {
    ZEL_CHECK_THREAD(m_threadChecker);
    uint64_t peerId = m_sources.peerId ? m_sources.peerId() : 0;
    std::string text;
    getRouterInfo(text);
    FP_LOG(TRANS_LOG_INFO, "%s RouterInfo myId %lu %s", "[stat]",
           static_cast<unsigned long>(peerId), text.c_str());
    resetCounters();
    HttpHeaderMap headers;
    headers["Content-Length"] = std::to_string(text.size());
    // Posted to reportRouterStatsUrl with only a Content-Length field.
    httpReport(HTTP_REQUEST_POST, reportRouterStatsUrl, headers, text);
    FP_LOG(TRANS_LOG_INFO, "%s reportRouterStats report data %s", "[stat]", text.c_str());
}

void RouterStatsMgr::httpReport(HttpRequestType type,
                                const std::string& url,
                                const HttpHeaderMap& headers,
                                const std::string& body) {
    HttpMgr* http = HttpMgr::instance();
    if (http == nullptr) {
        return;
    }
    // A 0 client id or handle means that step failed; each step stops the request there.
    uint32_t clientId = http->createHttpClient(nullptr, type, url, 1, false);
    if (clientId == 0) {
        return;
    }
    uint64_t handle = http->request(clientId, headers, kHttpReportTimeoutMs);
    if (handle == 0) {
        return;
    }
    http->post(handle, body);
}

void RouterStatsMgr::routerStatsInc(uint32_t offset, uint32_t amount) {
    // Both counters under the lock: a caller on another thread would race
    // the report's reset on the second one as much as on the first.
    MutexLock guard(m_counterLock);
    // Offsets are byte positions of the two 64-bit counters: 0 selects the first and 8 the second.
    if (offset == 0) {
        m_counters[0] += amount;
    } else if (offset == 8) {
        m_counters[1] += amount;
    }
}

void RouterStatsMgr::resetCounters() {
    // Taking the lock keeps a reset from interleaving with a concurrent routerStatsInc.
    MutexLock guard(m_counterLock);
    m_counters[0] = 0;
    m_counters[1] = 0;
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
