#pragma once
// The statistics store's periodic reports: every 60 s the five-line run-log
// summary, the statistics message to the tracker, the charge-log line and the
// 32-figure post to the log collector; every 15 s the post of the queued
// transfer lines. The store sits below the managers these reports read, so
// the reports live here and reach every outside figure through a source the
// node's slot table sets (an unset source gives 0, or nothing sent).
//
// The minute's figures are taken out of the store in one step under its lock
// and the reports are built from that copy: threads that count never wait
// while a report is being built.
//
// Protocol thread only (the HTTP clients and the tracker client live there).

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/thread_checker.h"
#include "protocol/node/tracker_stat_msgs.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {

class AsyHttpClient;
class DnsManager;
struct HttpRequest;

// The node's identity as the reports print it.
struct ReportIdentity {
    uint32_t appId = 0;
    uint64_t peerId = 0;
    uint32_t sdkVersion = 0;
    uint8_t devType = 0;
    uint8_t netType = 0;
    uint8_t isp = 0;
    uint8_t province = 0;
    std::string mac;
};

// Cache disk figures in bytes.
struct DiskFigures {
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t dispatched = 0;
};

// System load figures: percent, percent, percent, KiB/s, KiB/s.
struct SysFigures {
    uint32_t cpuRate = 0;
    uint32_t ioUtil = 0;
    uint32_t memRate = 0;
    uint32_t ioReadSpeed = 0;
    uint32_t ioWriteSpeed = 0;
};

struct OverloadFlags {
    bool sys = false;
    bool cpu = false;
    bool io = false;
};

// Where the outside figures come from. Each is called on the protocol thread
// once per minute; an unset one gives the empty default.
struct StatsSources {
    std::function<ReportIdentity()> identity;  // unset: SdkInfo, when it exists
    std::function<uint32_t()> natType;         // the NAT detection's result
    std::function<uint32_t()> upnpResult;      // 1: the UPnP mapping's NAT type counts
    std::function<uint32_t()> upnpNatType;
    std::function<DiskFigures()> disk;
    std::function<SysFigures()> sys;
    std::function<uint32_t()> sysRtt;       // ms, the command thread's ping
    std::function<uint32_t()> sysLossRate;  // hundredths of a percent
    std::function<OverloadFlags()> overload;
    std::function<uint32_t()> maxServicePeerNum;  // unset: the server configuration
    // Sets the tracker client's sequence and sends; unset: the report is
    // built and logged but goes nowhere.
    std::function<void(QorKeyStatReq&)> sendToTracker;
};

// The figures of one minute's reports, gathered once from the sources.
struct ReportFigures {
    ReportIdentity identity;
    uint32_t natType = 0;
    bool upnpNat = false;  // the UPnP result was 1
    DiskFigures disk;
    SysFigures sys;
    uint32_t sysRtt = 0;
    uint32_t sysLossRate = 0;
    OverloadFlags overload;
    uint32_t maxServicePeerNum = 0;
};

// The two connections to the log collector.
class IReportPoster {
public:
    enum Channel {
        kTransferLog = 0,  // the 15-second post and httpReport
        kInfo = 1,         // the 60-second post
    };
    virtual ~IReportPoster() = default;
    // 1 when the channel took the request, 0 when it refused it (its one
    // connection still busy, or the URL refused).
    virtual int post(Channel channel, HttpRequest& req) = 0;
};

// The poster of the node: two HTTP clients of one connection each, with no
// callback (answers are not read). Protocol thread; the resolver must
// outlive it.
class CollectorPoster : public IReportPoster {
public:
    explicit CollectorPoster(DnsManager* dns);
    ~CollectorPoster() override;
    int post(Channel channel, HttpRequest& req) override;
    // True when the channel's connection would take a post now.
    bool isIdle(Channel channel) const;

private:
    AsyHttpClient* client(Channel channel) const;

    std::unique_ptr<AsyHttpClient> m_phttpClient;
    std::unique_ptr<AsyHttpClient> m_pInfoHttpClient;
};

class StatsReport {
public:
    static const uint16_t kCollectorPort = 8885;
    static const uint32_t kPeerStatsPeriod = 60;
    static const uint32_t kUniLogPeriod = 15;

    // store and poster are not owned; poster may be null (nothing posted).
    StatsReport(StatsMgr* store,
                StatsSources sources,
                IReportPoster* poster,
                std::string collectorHost = ZEL_LOG_COLLECTOR_HOST,
                uint16_t collectorPort = kCollectorPort);

    // The once-a-second entry: seconds counts the 1000 ms timer's firings
    // (1 for the first). At multiples of 60 the minute's reports run, at
    // multiples of 15 the transfer-log post, in that order.
    void onTimeout(uint32_t seconds, uint32_t tickMs);
    void checkPeerStats(uint32_t seconds, uint32_t tickMs, uint32_t unused);
    void checkUniLog(uint32_t seconds, uint32_t tickMs);

    // The outputs of one taken minute. trackerReport may add the error code
    // of a disk that reads 0 to the minute's histogram.
    void reportPeerStats(StatsMinute& minute, const ReportFigures& figures);
    void trackerReport(StatsMinute& minute, const ReportFigures& figures);
    void qorInfoReport(StatsMinute& minute, const ReportFigures& figures);
    // Posts the lines; counts the post and its lines into the store.
    void uniLogReport(const std::list<std::string>& lines);
    // A plain post through the transfer-log channel; nothing in the node calls it.
    void httpReport(const std::string& url, const std::string& body);

    ReportFigures gatherFigures();

    // The tracker message's key map of a minute (error entries included).
    static std::map<int32_t, uint32_t> trackerKeys(StatsMinute& minute,
                                                   const ReportFigures& figures);
    // The 32 comma-separated figures of the 60-second post.
    static std::string qorInfoBody(const StatsMinute& minute, const ReportFigures& figures);
    // The charge-log record, without the time the charge log puts before it.
    static std::string chargeLine(const StatsMinute& minute, const ReportFigures& figures);
    // At stop: the bytes of the minute under way (those since the last
    // report, or since start) as a charge line of their own, so that what
    // was served before a stop is billed. Takes the minute out of the store.
    // Any thread, while the log writer still runs.
    static void chargeAtStop(StatsMgr* store);

    // Posts the collector refused (its connection still busy) since start.
    uint64_t refusedPosts() const { return m_refusedPosts; }
    const std::string& collectorUrl() const { return m_url; }

private:
    void makeRequest(HttpRequest& req, const std::string& body, const char* accessId);
    void post(IReportPoster::Channel channel, HttpRequest& req, const char* what);
    // Hands the message to the tracker, split into as many messages as the
    // codec needs so that no entry is cut.
    void sendTracker(QorKeyStatReq& msg);

    ThreadChecker m_thread{ThreadChecker::Binding::OnFirstUse};
    StatsMgr* m_store;
    StatsSources m_sources;
    IReportPoster* m_poster;
    std::string m_url;
    uint64_t m_refusedPosts = 0;
};

}  // namespace zel_ru2d
