#pragma once
// fleetprobe's periodic node report: every tick lets the box statistics
// collector sample; at least 300 s after the previous report it builds the
// JSON text of the figures the statistics server asked for and sends it
// (10001) over the statistics link. The server's reply (10002) names the
// figures to send next and, by its mark, moves the router status (0, 1, 2);
// the reply is acknowledged at once (a second 10001) and the connection
// closed. The same tick schedules NAT re-detection: a detection after each
// of the first five reports while the type is unknown or blocked, and a
// periodic one every 2 h, 24 h or 72 h by router status.
//
// Protocol thread only, except routerStatsInc and counter (any thread;
// the two counters are guarded by m_counterLock).

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_checker.h"
#include "fleetprobe/http/http_records.h"
#include "fleetprobe/routerstat/router_stat_link.h"
#include "fleetprobe/routerstat/router_sys_stat_monitor.h"

namespace zel_ru2d {

class BaseMsg;
class NatMgr;

inline namespace fleetprobe_catalog {
class CNodeReportRsp;
}

namespace fleetprobe {

class RouterStatProtocolHandler;

// What the manager is given by the program that runs it.
struct RouterStatsSources {
    // The collector's sources (files under a root, identity, addresses).
    BoxSources box;
    // The upload speed test; not owned, may be null (no result: -1).
    ISpeedtestSource* speedtest = nullptr;
    // The identity's peer id for the report line. Unset: 0.
    std::function<uint64_t()> peerId;
    // The name resolver (see RouterStatLink).
    RouterStatLink::Resolve resolve;
    RouterStatLink::Forget forget;
    // The statistics server; tests name their own.
    std::string host = SVR_DOMAIN;
    std::vector<uint16_t> ports{SVR_PORTS_ARR, SVR_PORTS_ARR + 3};
    // Monotonic milliseconds for the running time. Unset: CLOCK_MONOTONIC.
    std::function<uint64_t()> monotonicMs;
};

class RouterStatsMgr {
public:
    static constexpr uint32_t kReportIntervalMs = 300000;
    static constexpr uint32_t kNatCheckBlockedStatus1Ms = 7200000;   // 2 h
    static constexpr uint32_t kNatCheckBlockedStatus2Ms = 86400000;  // 24 h
    static constexpr uint32_t kNatCheckMs = 259200000;               // 72 h
    // Detections started after reports since the last periodic one: 0 to 4.
    static constexpr uint32_t kMaxReportNatTries = 4;
    static constexpr uint32_t kVersion = 10008;
    static constexpr int kGetterSlots = 45;
    static const char* const reportRouterStatsUrl;  // "127.0.0.1"

    // The process's instance, made on the protocol thread.
    static RouterStatsMgr* create(RouterStatsSources sources);
    static RouterStatsMgr* instance();
    static void release();

    explicit RouterStatsMgr(RouterStatsSources sources);
    virtual ~RouterStatsMgr();
    RouterStatsMgr(const RouterStatsMgr&) = delete;
    RouterStatsMgr& operator=(const RouterStatsMgr&) = delete;

    // Passed on to the collector; not owned, may be null.
    void setNatMgr(NatMgr* natMgr);
    RouterStatLink* getLink() const { return m_link.get(); }
    RouterSysStatMonitor* getMonitor() const { return m_monitor.get(); }

    // The 1000 ms tick with the tick count.
    void onTimeout(uint32_t now);
    // Builds and sends one report; 1.
    int sendRouterStatsReq();
    // Applies a decoded reply and sends its acknowledgement; 1.
    int sendRouterStatsAck(const CNodeReportRsp& rsp);
    // The report text into out; 1.
    int getRouterInfo(std::string& out);
    // Numbers msg and sends it now on a ready link, or leaves it waiting in
    // the link (replacing a waiting one), which opens.
    int send(BaseMsg& msg);
    // Adds amount to the counter at byte offset 0 or 8; other offsets are
    // ignored.
    void routerStatsInc(uint32_t offset, uint32_t amount) EXCLUDES(m_counterLock);

    // The report's HTTP form, which nothing in fleetprobe calls: at least 3 s
    // apart (checkRouterStats, sharing the last report's tick) the report
    // text is posted through the HTTP client manager to reportRouterStatsUrl.
    // That address has no scheme, so the client is refused at creation and
    // the form ends there with the client's error line.
    static constexpr uint32_t kHttpReportIntervalMs = 3000;
    static constexpr uint32_t kHttpReportTimeoutMs = 5000;
    void checkRouterStats(uint32_t now);
    void reportRouterStats(uint32_t now);
    // One request through the HTTP client manager: a client for url with one
    // connection and no keep-alive, the fields, a 5000 ms time-out, then the
    // body. The answer is not looked at; nothing happens without a manager.
    void httpReport(HttpRequestType type,
                    const std::string& url,
                    const HttpHeaderMap& headers,
                    const std::string& body);

    const std::set<uint8_t>& reportSet() const { return m_reportSet; }
    uint8_t routerStatus() const { return m_routerStatus; }
    uint32_t lastEchoValue() const { return m_lastEchoValue; }
    uint32_t natDetectTries() const { return m_natDetectTries; }
    uint32_t nextSeq() const { return m_seq; }
    // The counters routerStatsInc adds to (0 or 1).
    uint64_t counter(int i) EXCLUDES(m_counterLock) {
        MutexLock guard(m_counterLock);
        return m_counters[i];
    }

    // Written by the transport manager right after creation; all bits set
    // until then (the report then says -1).
    uint32_t m_agentId = 0xFFFFFFFFu;

private:
    using Getter = std::string (RouterSysStatMonitor::*)() const;

    void fillGetters();
    // Both counters to 0, as every report does.
    void resetCounters() EXCLUDES(m_counterLock);
    uint64_t monotonicMs() const;
    uint32_t natType() const;

    // Bound to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    RouterStatsSources m_sources;
    uint32_t m_seq = 0;
    NatMgr* m_natMgr = nullptr;
    Mutex m_counterLock;
    uint64_t m_counters[2] GUARDED_BY(m_counterLock) = {0, 0};
    uint32_t m_lastEchoValue = 0;
    uint32_t m_lastReportTick = 0;
    uint32_t m_lastNatCheckTick = 0;
    uint64_t m_startTimeMs = 0;
    uint32_t m_natDetectTries = 0;
    std::set<uint8_t> m_reportSet;
    Getter m_getters[kGetterSlots];
    uint8_t m_routerStatus = 0;
    // Destroyed in this order: link (closes its connection), handler, collector.
    std::unique_ptr<RouterSysStatMonitor> m_monitor;
    std::unique_ptr<RouterStatProtocolHandler> m_handler;
    std::unique_ptr<RouterStatLink> m_link;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
