/*
 * Builds the node's periodic statistics reports from one minute taken out of the statistics store
 * and sends them out: a run-log summary, the tracker's key map, a charge-log line and two HTTP
 * posts to the log collector. onTimeout drives both periods; the peer-stats path takes the minute,
 * gathers the outside figures once through the StatsSources callbacks and hands the same copy to
 * the three minute reports in a fixed order. trackerKeys writes into that copy (the UPnP flag, a
 * disk error code), so later reports see its changes. CollectorPoster sends each post on one of
 * two HTTP clients and reports refusals, which StatsReport counts.
 */
#include "stats/stats_report.h"

#include <cinttypes>
#include <utility>

#include "base/log_file.h"
#include "base/mem_object_pool.h"
#include "base/pooled_text.h"
#include "base/str_stream.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "http/asy_http_client.h"
#include "stats/brel_stat_key_define.h"

namespace zel_ru2d {

namespace {

// Sent as the access_id header of the 60-second info post; kUniLogAccessId goes with the
// transfer-log post.
const char* const kInfoAccessId = "7b3e0d52-c6f4-4a17-9e58-2d1f6c83b09e";
const char* const kUniLogAccessId = "e2c87b14-3d9a-4f60-b7c5-58e0a1d92f3b";
// Written into the minute's error histogram when the disk reads 0 in total and free; the other two
// codes are only read out of the histogram, for the info body.
const int32_t kErrDiskZero = -20020;
const int32_t kErrStreamLimit = -20200;
const int32_t kErrSubscribeCode = -20203;

// name=value items joined by ",".
class Items {
public:
    // Holds a reference only, so the stream must outlive every add on it.
    explicit Items(StrStream& text) : m_text(text) {}
    // Writes a comma before every item but the first, so a, b give "a=1,b=2"; returns itself so
    // that calls chain.
    template <class T>
    Items& add(const char* name, T value) {
        if (!m_first)
            m_text << ",";
        m_first = false;
        m_text << name << "=" << value;
        return *this;
    }

private:
    StrStream& m_text;
    // Cleared by the first add; one Items per line, or the separator logic breaks.
    bool m_first = true;
};

// Keeps the low 32 bits; a counter past 4294967295 wraps rather than saturating.
uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Bytes to MiB, rounded down: 1.5 MiB gives 1, anything under 1 MiB gives 0.
uint32_t mib(uint64_t bytes) {
    return static_cast<uint32_t>(bytes >> 20);
}

// An unset source gives T's value-initialised default: 0 for numbers, all-zero or all-false
// figures for the structs.
template <class T>
T call(const std::function<T()>& source) {
    return source ? source() : T();
}

// The minute's average substream speed; 0 without a measured substream.
uint64_t rangeSpeed(const PeerStats& s) {
    // Example: total 3000 over 4 measured substreams gives 750; a zero count gives 0 instead of
    // dividing by zero.
    const uint64_t cnt = s.counter(PS_RANGE_SPEED_CNT);
    return cnt == 0 ? 0 : s.counter(PS_RANGE_SPEED_TOTAL) / cnt;
}

// A closing POST of the body to the URL.
void fillPost(HttpRequest& req,
              const std::string& url,
              const std::string& body,
              uint32_t timeoutMs) {
    req.m_method = 2;
    req.m_autoRelocation = true;
    req.m_dataTimeout = timeoutMs;
    req.m_url = url;
    req.m_body = body;
    // Set from the body actually sent, so an empty body gives "0".
    req.m_headers["Content-Length"] = std::to_string(body.size());
    // Asks the collector to close after the answer, so each post uses a fresh connection.
    req.m_headers["Connection"] = "Close";
}

}  // namespace

// ---------------------------------------------------------------- poster

CollectorPoster::CollectorPoster(DnsManager* dns)
    : m_phttpClient(new AsyHttpClient(nullptr, 1, dns)),
      m_pInfoHttpClient(new AsyHttpClient(nullptr, 1, dns)) {}

CollectorPoster::~CollectorPoster() = default;

// kInfo picks the info client; any other channel value falls to the transfer-log client.
AsyHttpClient* CollectorPoster::client(Channel channel) const {
    return channel == kInfo ? m_pInfoHttpClient.get() : m_phttpClient.get();
}

int CollectorPoster::post(Channel channel, HttpRequest& req) {
    return client(channel)->sendAsyRequest(req);
}

// True only when the client answers exactly 1.
bool CollectorPoster::isIdle(Channel channel) const {
    return client(channel)->isIdle() == 1;
}

// ---------------------------------------------------------------- reports

StatsReport::StatsReport(StatsMgr* store,
                         StatsSources sources,
                         IReportPoster* poster,
                         std::string collectorHost,
                         uint16_t collectorPort)
    : m_store(store), m_sources(std::move(sources)), m_poster(poster) {
    m_url = "http://" + collectorHost + ":" + std::to_string(collectorPort);
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[stat]",
            "m_phttpClient addr %p m_sysStatMonitor addr %p report url %s",
            static_cast<void*>(m_poster), static_cast<void*>(nullptr), m_url.c_str());
}

void StatsReport::onTimeout(uint32_t seconds, uint32_t tickMs) {
    // Binds the checker to the first calling thread; later calls from another thread trip it.
    ZEL_CHECK_THREAD(m_thread);
    // At multiples of 60 both checks pass, since 60 is a multiple of 15; the minute is taken
    // before the transfer lines, so the report counts uniLogReport adds then land in the next
    // minute.
    checkPeerStats(seconds, tickMs, 0);
    checkUniLog(seconds, tickMs);
}

void StatsReport::checkPeerStats(uint32_t seconds, uint32_t, uint32_t) {
    // Runs only when seconds is a multiple of the period, and never without a store.
    if (seconds % kPeerStatsPeriod != 0 || m_store == nullptr)
        return;
    // Taking the minute also starts the next one (the reset).
    StatsMinute minute = m_store->takeMinute();
    // Sources are called once here; all three reports share these figures, so they agree with each
    // other.
    ReportFigures figures = gatherFigures();
    // Order matters: the run-log summary runs before trackerKeys adds the disk error code, so its
    // errorInfo line never shows that code, while qorInfoReport runs after and sees the changed
    // minute.
    reportPeerStats(minute, figures);
    trackerReport(minute, figures);
    qorInfoReport(minute, figures);
}

void StatsReport::checkUniLog(uint32_t seconds, uint32_t) {
    if (seconds % kUniLogPeriod != 0 || m_store == nullptr)
        return;
    // Takes the queued lines out of the store even when there are none; uniLogReport then returns
    // without posting or counting.
    uniLogReport(m_store->takeUniLogs());
}

namespace {

ReportIdentity sdkIdentity() {
    ReportIdentity id;
    // Without an SdkInfo instance every field keeps its default: zeros and an empty MAC.
    if (SdkInfo* sdk = SdkInfo::instance()) {
        id.appId = sdk->getAppid();
        id.peerId = sdk->getPeerid();
        id.sdkVersion = sdk->getSdkVersion();
        id.devType = sdk->getDevType();
        id.netType = sdk->getNetType();
        id.isp = sdk->getIsp();
        id.province = sdk->getProvince();
        id.mac = sdk->getMacAddr();
    }
    return id;
}

}  // namespace

void StatsReport::chargeAtStop(StatsMgr* store) {
    if (store == nullptr)
        return;
    // The minute leaves the store here, so its bytes cannot also appear in a later periodic
    // report; only the identity is filled, because chargeLine reads nothing else.
    StatsMinute minute = store->takeMinute();
    ReportFigures f;
    f.identity = sdkIdentity();
    const std::string charge = chargeLine(minute, f);
    mediaLog(1, TRANS_LOG_INFO, "%s", charge.c_str());
}

ReportFigures StatsReport::gatherFigures() {
    ReportFigures f;
    // A set identity source replaces SdkInfo entirely.
    if (m_sources.identity) {
        f.identity = m_sources.identity();
    } else {
        f.identity = sdkIdentity();
    }
    // Only an exact 1 from the UPnP result counts; an unset source gives 0 and so false.
    f.upnpNat = call(m_sources.upnpResult) == 1;
    // With UPnP the UPnP mapping's NAT type is reported, otherwise the detection's.
    f.natType = f.upnpNat ? call(m_sources.upnpNatType) : call(m_sources.natType);
    f.disk = call(m_sources.disk);
    f.sys = call(m_sources.sys);
    f.sysRtt = call(m_sources.sysRtt);
    f.sysLossRate = call(m_sources.sysLossRate);
    f.overload = call(m_sources.overload);
    // Stays 0 when neither the source nor a server configuration exists.
    if (m_sources.maxServicePeerNum) {
        f.maxServicePeerNum = m_sources.maxServicePeerNum();
    } else if (ConfigMgr* config = ConfigMgr::instance()) {
        if (ServerConfig* server = config->getServerConfig())
            f.maxServicePeerNum = server->getMaxServicePeerNum();
    }
    return f;
}

void StatsReport::reportPeerStats(StatsMinute& minute, const ReportFigures& f) {
    PeerStats& s = minute.stats;
    // The flag is written into the minute's copy, so the count printed below and trackerKeys' copy
    // of it show this minute's UPnP result, not an accumulated count.
    s.counter(PS_UPNP_TERN_FULL_CONE) = f.upnpNat ? 1 : 0;
    PooledText text;

    // Five log lines share one pooled buffer; each starts with reset so no text carries over.
    Items(*text)
        .add("appid", f.identity.appId)
        .add("peerid", static_cast<unsigned long long>(f.identity.peerId))
        .add("sdkVer", f.identity.sdkVersion)
        .add("devType", f.identity.devType)
        .add("netType", f.identity.netType)
        .add("natType", f.natType)
        .add("isp", f.identity.isp)
        .add("province", f.identity.province);
    ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "statReportData Sysinfo %s ", text->str());

    // Widened to unsigned long long so the stream prints the full 64-bit counter.
    auto c = [&s](uint32_t id) { return static_cast<unsigned long long>(s.counter(id)); };
    text->reset();
    Items peer(*text);
    const struct {
        const char* prefix;
        uint32_t id;
    } threads[] = {{"mainThread", PS_WIN_MAIN_THREAD_TIME},
                   {"uploadThread", PS_WIN_UPLOAD_THREAD_TIME},
                   {"netThread", PS_WIN_NET_THREAD_TIME},
                   {"diskThread", PS_WIN_DISK_THREAD_TIME}};
    // Each thread gives three items with its prefix, e.g. mainThreadAvgTime, mainThreadMinTime,
    // mainThreadMaxTime; the name is built in a temporary that lives until add has written it.
    for (const auto& t : threads) {
        const std::string p = t.prefix;
        peer.add((p + "AvgTime").c_str(), s.avg(t.id))
            .add((p + "MinTime").c_str(), s.min(t.id))
            .add((p + "MaxTime").c_str(), s.max(t.id));
    }
    // punchSumCnt is the sum of success, failure and reject counts, not a counter of its own.
    peer.add("punchSucCnt", c(PS_PUNCH_SUC_CNT))
        .add("punchFailCnt", c(PS_PUNCH_FAIL_CNT))
        .add("punchRejectCnt", c(PS_PUNCH_REJECT_CNT))
        .add("punchForceKickCnt", c(PS_PUNCH_FORCE_KICK_CNT))
        .add("punchTime", c(PS_PUNCH_TIME))
        .add("punchTimeCnt", c(PS_PUNCH_TIME_CNT))
        .add("punchNatIPChangeCnt", c(PS_PUNCH_NAT_IP_CHANGE_CNT))
        .add("punchSumCnt", c(PS_PUNCH_SUC_CNT) + c(PS_PUNCH_FAIL_CNT) + c(PS_PUNCH_REJECT_CNT))
        .add("upnpSupportCnt", c(PS_UPNP_SUPPORT_CNT))
        .add("upnpNotSupportCnt", c(PS_UPNP_NOT_SUPPORT_CNT))
        .add("upnpSuccCnt", c(PS_UPNP_SUCC_CNT))
        .add("upnpFailedCnt", c(PS_UPNP_FAILED_CNT))
        .add("upnpTernFullCone", c(PS_UPNP_TERN_FULL_CONE))
        .add("upnpResetCnt", c(PS_UPNP_RESET_CNT))
        .add("upnpRenewCnt", c(PS_UPNP_RENEW_CNT))
        .add("upnpOkCnt", c(PS_UPNP_OK_CNT))
        .add("upnpStunRetryCnt", c(PS_UPNP_STUN_RETRY_CNT))
        .add("rangeReqCnt", c(PS_RANGE_REQ_CNT))
        .add("rangeSucCnt", c(PS_RANGE_SUC_CNT))
        .add("rangeFailCnt", c(PS_RANGE_FAIL_CNT));
    const struct {
        const char* avg;
        const char* min;
        const char* max;
        uint32_t id;
    } windows[] = {
        {"streamUsedAvgCnt", "streamUsedMinCnt", "streamUsedMaxCnt", PS_WIN_STREAM_USED},
        {"streamFreeAvgCnt", "streamFreeMinCnt", "streamFreeMaxCnt", PS_WIN_STREAM_FREE},
        {"streamTotalAvgCnt", "streamTotalMinCnt", "streamTotalMaxCnt", PS_WIN_STREAM_TOTAL},
        {"peerRttAvg", "peerRttMin", "peerRttMax", PS_WIN_PEER_RTT},
        {"peerLostRateAvg", "peerLostRateMin", "peerLostRateMax", PS_WIN_PEER_LOSS_RATE},
    };
    // Windowed figures print as average, minimum and maximum, in the table's order.
    for (const auto& w : windows)
        peer.add(w.avg, s.avg(w.id)).add(w.min, s.min(w.id)).add(w.max, s.max(w.id));
    ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "statReportData PeerInfo %s ", text->str());

    text->reset();
    Items(*text)
        .add("upUdpPacketDataSize", c(PS_UP_UDP_PACKET_DATA_SIZE))
        .add("upUdpPacketTotalSend", c(PS_UP_UDP_PACKET_TOTAL_SEND))
        .add("upUdpPacketNomalSend", c(PS_UP_UDP_PACKET_NOMAL_SEND))
        .add("upUdpPacketReSend", c(PS_UP_UDP_PACKET_RESEND))
        .add("upUdpPacketFailSend", c(PS_UP_UDP_PACKET_FAIL_SEND))
        .add("upUdpPacketSendTotalTime", c(PS_UP_UDP_PACKET_SEND_TOTAL_TIME))
        .add("downTaskTotalSize", c(PS_DOWN_TASK_TOTAL_SIZE))
        .add("downTaskTotalCnt", c(PS_DOWN_TASK_TOTAL_CNT))
        .add("downTaskSuccessCnt", c(PS_DOWN_TASK_SUCCESS_CNT))
        .add("downTaskFailedCnt", c(PS_DOWN_TASK_FAILED_CNT))
        .add("downTaskFileSize", c(PS_DOWN_TASK_FILE_SIZE))
        .add("downTaskCostTime", c(PS_DOWN_TASK_COST_TIME));
    ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "statReportData upDownInfo %s ", text->str());

    text->reset();
    Items(*text)
        .add("diskTotalSize", static_cast<unsigned long long>(f.disk.total))
        .add("diskFreeSize", static_cast<unsigned long long>(f.disk.free))
        .add("fileReadCount", c(PS_FILE_READ_COUNT))
        .add("fileReadTime", c(PS_FILE_READ_TIME))
        .add("fileDiskReadCount", c(PS_FILE_DISK_READ_COUNT))
        .add("fileDiskReadSize", c(PS_FILE_DISK_READ_SIZE))
        .add("fileDiskReadTime", c(PS_FILE_DISK_READ_TIME))
        .add("fileDiskOpenOnlyTime", c(PS_FILE_DISK_OPEN_ONLY_TIME))
        .add("fileDiskReadOnlyTime", c(PS_FILE_DISK_READ_ONLY_TIME))
        .add("fileDiskCloseOnlyTime", c(PS_FILE_DISK_CLOSE_ONLY_TIME))
        .add("fileCacheReadCount", c(PS_FILE_CACHE_READ_COUNT))
        .add("fileCacheReadSize", c(PS_FILE_CACHE_READ_SIZE))
        .add("fileCacheReadTime", c(PS_FILE_CACHE_READ_TIME))
        .add("fileWriteCount", c(PS_FILE_WRITE_COUNT))
        .add("fileWriteSize", c(PS_FILE_WRITE_SIZE))
        .add("fileWriteTime", c(PS_FILE_WRITE_TIME));
    ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "statReportData cacheInfo %s ", text->str());

    // Skipped when the histogram is empty, which also keeps the +1 below inside the string.
    if (!minute.errorCodes.empty()) {
        text->reset();
        for (const auto& kv : minute.errorCodes)
            *text << "," << kv.first << "=" << kv.second;
        // Each entry is written with a leading comma; skipping the first character drops the one
        // before the first entry.
        ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "statReportData errorInfo %s ", text->str() + 1);
    }
}

std::string StatsReport::chargeLine(const StatsMinute& minute, const ReportFigures& f) {
    // The record is cut to fit 511 characters if the MAC string is very long, since snprintf
    // truncates.
    char line[512];
    // Seven tab-separated fields: appId, 0, MAC, 0, bytes sent, bytes received, 0.
    snprintf(line, sizeof(line), "%u\t0\t%s\t0\t%llu\t%llu\t0", f.identity.appId,
             f.identity.mac.c_str(),
             static_cast<unsigned long long>(minute.stats.counter(PS_BYTES_SENT)),
             static_cast<unsigned long long>(minute.stats.counter(PS_BYTES_RECEIVED)));
    return line;
}

std::map<int32_t, uint32_t> StatsReport::trackerKeys(StatsMinute& minute, const ReportFigures& f) {
    using namespace QOR;
    PeerStats& s = minute.stats;
    // Written as in reportPeerStats, so the key matches the flag whichever report runs first.
    s.counter(PS_UPNP_TERN_FULL_CONE) = f.upnpNat ? 1 : 0;
    std::map<int32_t, uint32_t> k;
    // Counters go into the 32-bit map through low32, so large ones wrap.
    auto c = [&s](uint32_t id) { return low32(s.counter(id)); };

    // Always 1, so every message carries at least this entry.
    k[K_ROUTE_CNT] = 1;
    k[K_REPORT_CNT] = c(PS_REPORT_CNT);
    k[K_REPORT_ITEM_CNT] = c(PS_REPORT_ITEM_CNT);
    k[K_MAIN_THREAD_AVG_TIME] = s.avg(PS_WIN_MAIN_THREAD_TIME);
    k[K_MAIN_THREAD_MAX_TIME] = s.max(PS_WIN_MAIN_THREAD_TIME);
    k[K_UPLOAD_THREAD_AVG_TIME] = s.avg(PS_WIN_UPLOAD_THREAD_TIME);
    k[K_UPLOAD_THREAD_MAX_TIME] = s.max(PS_WIN_UPLOAD_THREAD_TIME);
    k[K_NET_THREAD_AVG_TIME] = s.avg(PS_WIN_NET_THREAD_TIME);
    k[K_NET_THREAD_MAX_TIME] = s.max(PS_WIN_NET_THREAD_TIME);
    k[K_DISK_THREAD_AVG_TIME] = s.avg(PS_WIN_DISK_THREAD_TIME);
    k[K_DISK_THREAD_MAX_TIME] = s.max(PS_WIN_DISK_THREAD_TIME);
    k[K_PUNCH_SUC_CNT] = c(PS_PUNCH_SUC_CNT);
    k[K_PUNCH_FAIL_CNT] = c(PS_PUNCH_FAIL_CNT);
    k[K_PUNCH_REJECT_CNT] = c(PS_PUNCH_REJECT_CNT);
    k[K_PUNCH_FORCE_KICK_CNT] = c(PS_PUNCH_FORCE_KICK_CNT);
    k[K_PUNCH_TIME] = c(PS_PUNCH_TIME);
    k[K_PUNCH_TIME_CNT] = c(PS_PUNCH_TIME_CNT);
    k[K_PUNCH_SUM_CNT] = c(PS_PUNCH_SUC_CNT) + c(PS_PUNCH_FAIL_CNT) + c(PS_PUNCH_REJECT_CNT);
    // A 0 or 1 flag, unlike the other punch entries, which are counts.
    k[K_PUNCH_NATIP_CHANGE_CNT] = s.counter(PS_PUNCH_NAT_IP_CHANGE_CNT) != 0 ? 1 : 0;
    k[K_UPNP_SUPPORT_CNT] = c(PS_UPNP_SUPPORT_CNT);
    k[K_UPNP_NOTSUPPORT_CNT] = c(PS_UPNP_NOT_SUPPORT_CNT);
    k[K_UPNP_SUC_CNT] = c(PS_UPNP_SUCC_CNT);
    k[K_UPNP_FAIL_CNT] = c(PS_UPNP_FAILED_CNT);
    k[K_UPNP_TERN_FULL_CONE] = c(PS_UPNP_TERN_FULL_CONE);
    k[K_UPNP_RESET_CNT] = c(PS_UPNP_RESET_CNT);
    k[K_UPNP_RENEW_CNT] = c(PS_UPNP_RENEW_CNT);
    k[K_UPNP_OK_CNT] = c(PS_UPNP_OK_CNT);
    k[K_UPNP_STUN_RETRY_CNT] = c(PS_UPNP_STUN_RETRY_CNT);
    k[K_RANGE_REQ_CNT] = c(PS_RANGE_REQ_CNT);
    k[K_RANGE_SUC_CNT] = c(PS_RANGE_SUC_CNT);
    k[K_RANGE_FAIL_CNT] = c(PS_RANGE_FAIL_CNT);
    k[K_RANGE_REQ_SIZE] = c(PS_RANGE_REQ_SIZE);
    k[K_STREAM_USED_AVG_CNT] = s.avg(PS_WIN_STREAM_USED);
    k[K_STREAM_FREE_AVG_CNT] = s.avg(PS_WIN_STREAM_FREE);
    k[K_STREAM_TOTAL_AVG_CNT] = s.avg(PS_WIN_STREAM_TOTAL);
    k[K_RANGE_DOWN_CNT] = c(PS_RANGE_SPEED_CNT);
    k[K_RANGE_DOWN_SPEED_LE_50] = c(PS_RANGE_SPEED_LE_50);
    k[K_RANGE_DOWN_SPEED_LE_70] = c(PS_RANGE_SPEED_LE_70);
    k[K_RANGE_DOWN_SPEED_LE_90] = c(PS_RANGE_SPEED_LE_90);
    k[K_RANGE_DOWN_SPEED_GT_90] = c(PS_RANGE_SPEED_GT_90);
    k[K_RANGE_DOWN_SPEED_TOTAL] = c(PS_RANGE_SPEED_TOTAL);
    k[K_UP_FIRST_PACKET_TIME_LE_5] = c(PS_FIRST_PACKET_LT_6);
    k[K_UP_FIRST_PACKET_TIME_LE_10] = c(PS_FIRST_PACKET_LE_10);
    k[K_UP_FIRST_PACKET_TIME_LE_20] = c(PS_FIRST_PACKET_LE_20);
    k[K_UP_FIRST_PACKET_TIME_LE_50] = c(PS_FIRST_PACKET_LE_50);
    k[K_UP_FIRST_PACKET_TIME_LE_100] = c(PS_FIRST_PACKET_LE_100);
    k[K_UP_FIRST_PACKET_TIME_GT_100] = c(PS_FIRST_PACKET_GT_100);

    // The stream-use helper picks which key to set from the minute's maximum; it is set to 1 as a
    // flag.
    k[StatsMgr::checkStreamUsedMaxCnt(s.max(PS_WIN_STREAM_USED))] = 1;
    if (s.counter(PS_STREAM_LIMIT_REJECT_CNT) != 0)
        k[K_STREAM_USED_MAX_CNT_LIMIT] = 1;

    k[K_UP_TOTAL_DATA_SIZE] = c(PS_UP_UDP_PACKET_DATA_SIZE);
    k[K_UP_TOTAL_PKT_CNT] = c(PS_UP_UDP_PACKET_TOTAL_SEND);
    k[K_UP_NOMAL_PKT_CNT] = c(PS_UP_UDP_PACKET_NOMAL_SEND);
    k[K_UP_FAIL_PKT_CNT] = c(PS_UP_UDP_PACKET_FAIL_SEND);
    k[K_UP_RESEND_PKT_CNT] = c(PS_UP_UDP_PACKET_RESEND);
    k[K_UP_TOTAL_PKT_SEND_TIME] = c(PS_UP_UDP_PACKET_SEND_TOTAL_TIME);
    // Bytes over the minute to bits per second: 7,500,000 bytes give 7,500,000 × 8 / 60 =
    // 1,000,000, which picks the bandwidth key set to 1.
    const uint32_t bandwidth = low32(s.counter(PS_UP_UDP_PACKET_DATA_SIZE) * 8 / 60);
    k[StatsMgr::checkUpBandWidth(bandwidth)] = 1;

    k[K_DOWN_TASK_CNT] = c(PS_DOWN_TASK_TOTAL_CNT);
    k[K_DOWN_TASK_SUC_CNT] = c(PS_DOWN_TASK_SUCCESS_CNT);
    k[K_DOWN_TASK_FAIL_CNT] = c(PS_DOWN_TASK_FAILED_CNT);
    // Size in MiB; cost time goes from the counter's unit to thousandths of it.
    k[K_DOWN_TASK_FILE_SIZE] = mib(s.counter(PS_DOWN_TASK_FILE_SIZE));
    k[K_DOWN_TASK_COST_TIME] = low32(s.counter(PS_DOWN_TASK_COST_TIME) / 1000);

    // Disk figures in MiB, rounded down; the thresholds below compare against these.
    const uint32_t T = mib(f.disk.total);
    const uint32_t F = mib(f.disk.free);
    const uint32_t D = mib(f.disk.dispatched);
    // Disk free; a disk that reads 0 in total and free has not been measured
    // (or measured nonsense): the tracker learns it as an error.
    if (T == 0 && F == 0) {
        // The code also lands in the tracker map, because the error loop at the end copies the
        // histogram.
        minute.errorCodes[kErrDiskZero] = 1;
        k[K_DISK_SPACE_NOT_ENOUGH] = 1;
        k[K_DISK_SPACE_LE_50G] = 1;
    } else if (F < 2048) {
        k[K_DISK_SPACE_NOT_ENOUGH] = 1;
        k[K_DISK_SPACE_LE_50G] = 1;
    } else if (F < 51201) {
        // Example: 5 GiB free is 5120 MiB, which passes 2048 and stops below 51201, so only the 50
        // GiB key is set.
        k[K_DISK_SPACE_LE_50G] = 1;
    } else if (F < 102401) {
        k[K_DISK_SPACE_LE_100G] = 1;
    } else if (F < 512001) {
        k[K_DISK_SPACE_LE_500G] = 1;
    } else {
        k[K_DISK_SPACE_GT_500G] = 1;
    }
    // Disk total.
    if (T < 20480) {
        // Under 20480 MiB both the 20 GiB and 50 GiB keys are set, like the low free-space case
        // above.
        k[K_DISK_TOTAL_LE_20G] = 1;
        k[K_DISK_TOTAL_LE_50G] = 1;
    } else if (T <= 51200) {
        k[K_DISK_TOTAL_LE_50G] = 1;
    } else if (T <= 102400) {
        k[K_DISK_TOTAL_LE_100G] = 1;
    } else if (T <= 512000) {
        k[K_DISK_TOTAL_LE_500G] = 1;
    } else {
        k[K_DISK_TOTAL_GT_500G] = 1;
    }
    // Dispatch share, for disks above 20 GiB; the sums wrap in 32 bits as the
    // tracker expects them to.
    if (T > 20480) {
        // Example: D = 30000 and F = 20000 give sum 50000; 2,500,000 < 3,000,000, so dispatch
        // counts as normal, i.e. more than half of D + F is dispatched.
        const uint32_t sum = D + F;
        if (sum < 10240)
            k[K_ROUTER_DISK_SPACE_NOT_AVAIL] = 1;
        else if (sum * 50u < D * 100u)
            k[K_ROUTER_DISK_SPACE_DISPATCH_NORMAL] = 1;
        else
            k[K_ROUTER_DISK_SPACE_DISPATCH_ERR] = 1;
    }
    // Dispatched size.
    if (D == 0)
        k[K_DISK_DISPATCH_EQ_0] = 1;
    else if (D <= 1024)
        k[K_DISK_DISPATCH_LE_1G] = 1;
    else if (D <= 10240)
        k[K_DISK_DISPATCH_LE_10G] = 1;
    else if (D <= 51200)
        k[K_DISK_DISPATCH_LE_50G] = 1;
    else if (D <= 102400)
        k[K_DISK_DISPATCH_LE_100G] = 1;
    else if (D <= 512000)
        k[K_DISK_DISPATCH_LE_500G] = 1;
    else
        k[K_DISK_DISPATCH_GT_500G] = 1;

    k[K_READ_CNT] = c(PS_FILE_READ_COUNT);
    k[K_READ_TIME] = c(PS_FILE_READ_TIME);
    k[K_DISK_TOTAL_SIZE] = T;
    k[K_DISK_FREE_SIZE] = F;
    k[K_DISK_READ_CNT] = c(PS_FILE_DISK_READ_COUNT);
    k[K_DISK_READ_TIME] = c(PS_FILE_DISK_READ_TIME);
    k[K_CACHE_READ_CNT] = c(PS_FILE_CACHE_READ_COUNT);
    k[K_CACHE_READ_TIME] = c(PS_FILE_CACHE_READ_TIME);
    k[K_DISK_WRITE_CNT] = c(PS_FILE_WRITE_COUNT);
    k[K_DISK_WRITE_TIME] = c(PS_FILE_WRITE_TIME);
    k[K_DISK_READ_TIME_LE_100] = c(PS_DISK_READ_LE_100);
    k[K_DISK_READ_TIME_GT_100] = c(PS_DISK_READ_GT_100);
    k[K_DISK_WRITE_TIME_LE_100] = c(PS_WRITE_LE_100);
    k[K_DISK_WRITE_TIME_GT_100] = c(PS_WRITE_GT_100);
    k[K_DISK_OPEN_ONLY_TIME] = c(PS_FILE_DISK_OPEN_ONLY_TIME);
    k[K_DISK_READ_ONLY_TIME] = c(PS_FILE_DISK_READ_ONLY_TIME);
    k[K_DISK_CLOSE_ONLY_TIME] = c(PS_FILE_DISK_CLOSE_ONLY_TIME);

    // Punched peers.
    const uint32_t W = s.max(PS_WIN_PUNCHED_PEERS);
    // A maximum of 0 sets only the zero key, and the limit check below is skipped.
    if (W == 0) {
        k[K_CONNECTION_PEER_CNT_0] = 1;
    } else {
        if (W < 10)
            k[K_CONNECTION_PEER_CNT_10] = 1;
        else if (W < 50)
            k[K_CONNECTION_PEER_CNT_50] = 1;
        else if (W < 100)
            k[K_CONNECTION_PEER_CNT_100] = 1;
        else if (W < 200)
            k[K_CONNECTION_PEER_CNT_200] = 1;
        else
            k[K_CONNECTION_PEER_CNT_200UP] = 1;
        // Widened so that adding 10 cannot wrap: with a limit of 100, a maximum of 111 sets the
        // key and 110 does not.
        if (static_cast<uint64_t>(W) > static_cast<uint64_t>(f.maxServicePeerNum) + 10)
            k[K_CONNECTION_PEER_CNT_MAX] = 1;
    }
    // Peer round-trip time.
    const uint32_t A = s.avg(PS_WIN_PEER_RTT);
    // Bounds are inclusive by value: an average of 50 gives LE_50, 51 gives LE_100.
    if (A < 51)
        k[K_LINK_RTT_LE_50] = 1;
    else if (A < 101)
        k[K_LINK_RTT_LE_100] = 1;
    else if (A < 201)
        k[K_LINK_RTT_LE_200] = 1;
    else if (A < 501)
        k[K_LINK_RTT_LE_500] = 1;
    else if (A < 1001)
        k[K_LINK_RTT_LE_1000] = 1;
    else
        k[K_LINK_RTT_GT_1000] = 1;

    k[K_LINK_LOSS_RATE_LE_2] = c(PS_LOSS_LE_2);
    k[K_LINK_LOSS_RATE_LE_5] = c(PS_LOSS_LE_5);
    k[K_LINK_LOSS_RATE_LE_10] = c(PS_LOSS_LE_10);
    k[K_LINK_LOSS_RATE_LE_20] = c(PS_LOSS_LE_20);
    k[K_LINK_LOSS_RATE_GT_20] = c(PS_LOSS_GT_20);
    // Each overload flag becomes 0 or 1 for this minute.
    k[K_SYS_OVERLOAD_CNT] = f.overload.sys ? 1 : 0;
    k[K_SYS_CPU_OVERLOAD_CNT] = f.overload.cpu ? 1 : 0;
    k[K_SYS_IO_OVERLOAD_CNT] = f.overload.io ? 1 : 0;

    // Copied last, so an error code equal to any key above replaces its value.
    for (const auto& kv : minute.errorCodes)
        k[kv.first] = kv.second;
    return k;
}

void StatsReport::trackerReport(StatsMinute& minute, const ReportFigures& f) {
    // The tracker message's header fields come from the gathered identity; only the key map is
    // built per minute.
    QorKeyStatReq msg;
    msg.peerId = f.identity.peerId;
    msg.bizId = "VOD_QOR";
    msg.appId = f.identity.appId;
    msg.sdkVersion = f.identity.sdkVersion;
    msg.devType = f.identity.devType;
    msg.isp = f.identity.isp;
    msg.province = f.identity.province;
    // The NAT type is cut to 8 bits for the message.
    msg.natType = static_cast<uint8_t>(f.natType);

    // The minute's bytes on all links go to the charge log on the way.
    const std::string charge = chargeLine(minute, f);
    // Written before the key map is built, with the same byte counters chargeAtStop reads.
    mediaLog(1, TRANS_LOG_INFO, "%s", charge.c_str());

    // Builds the map from the minute, which may add the disk error code to the minute's histogram.
    msg.stats = trackerKeys(minute, f);
    for (const auto& kv : msg.stats) {
        // The map is ordered by key, so the negative error codes come first; the first
        // non-negative key ends the log loop.
        if (kv.first >= 0)
            break;
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[stat]", "trackerReport to tracker errcode %d count %u",
                kv.first, kv.second);
    }
    {
        // The whole map on one line as key:value pairs, each followed by a comma.
        PooledText text;
        for (const auto& kv : msg.stats)
            *text << kv.first << ":" << kv.second << ",";
        ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "trackerReport %s", text->str());
    }
    // Called whether or not the tracker source is set; sendTracker returns at once when it is not.
    sendTracker(msg);
}

void StatsReport::sendTracker(QorKeyStatReq& msg) {
    // Without a sender nothing is encoded, and the map is left in the message.
    if (!m_sources.sendToTracker)
        return;
    // One frame holds about a thousand entries; a minute with more error
    // codes than that goes out in several messages rather than losing the
    // entries past the frame's end.
    std::map<int32_t, uint32_t> rest;
    // The message's map is moved out, so after the loop msg holds only the last part sent.
    rest.swap(msg.stats);
    int part = 0;
    while (!rest.empty()) {
        // Tries every remaining entry first; encode reports through truncated() and statsWritten()
        // how many fit.
        msg.stats = rest;
        msg.encode();
        // Everything fit: this pass sends the last part and the loop ends.
        if (!msg.truncated()) {
            rest.clear();
        } else {
            // Example: 2500 remaining and 1000 fit send the 1000 lowest keys and keep 1500 for the
            // next pass.
            const size_t fit = msg.statsWritten();
            if (fit == 0) {
                ZEL_LOG(0, TRANS_LOG_ERROR, "[stat]",
                        "trackerReport no entry fits a message, %u dropped",
                        static_cast<unsigned>(rest.size()));
                // No entry fits, so the loop would never shrink the map; the rest is dropped and
                // logged.
                return;
            }
            auto end = rest.begin();
            std::advance(end, static_cast<long>(fit));
            // Keeps the map's key order, so the error entries always go out in the first parts.
            msg.stats = std::map<int32_t, uint32_t>(rest.begin(), end);
            rest.erase(rest.begin(), end);
            ZEL_LOG(0, TRANS_LOG_WARN, "[stat]",
                    "trackerReport part %d carries %u entries, %u follow", part + 1,
                    static_cast<unsigned>(fit), static_cast<unsigned>(rest.size()));
        }
        // Each part is a full message with the same header fields; part counts from 0, and the log
        // shows it from 1.
        m_sources.sendToTracker(msg);
        ++part;
    }
}

std::string StatsReport::qorInfoBody(const StatsMinute& minute, const ReportFigures& f) {
    const PeerStats& s = minute.stats;
    // An error code absent from the minute gives 0.
    auto err = [&minute](int32_t code) -> uint32_t {
        auto it = minute.errorCodes.find(code);
        return it == minute.errorCodes.end() ? 0 : it->second;
    };
    // A zero divisor gives 0 rather than a fault; e.g. send time 900 over 300 packets gives 3.
    auto div = [](uint64_t a, uint64_t b) -> uint64_t { return b == 0 ? 0 : a / b; };
    const uint64_t avgSend =
        div(s.counter(PS_UP_UDP_PACKET_SEND_TOTAL_TIME), s.counter(PS_UP_UDP_PACKET_TOTAL_SEND));
    const uint32_t avgFirst =
        low32(div(s.counter(PS_FIRST_PACKET_TIME), s.counter(PS_FIRST_PACKET_CNT)));
    // Bytes per second over the minute, times eight; the division happens before the cut to 32
    // bits.
    const uint32_t upRate = low32(s.counter(PS_UP_UDP_PACKET_DATA_SIZE) / 60) * 8;

    // The fields are in a fixed order, with nothing naming them, so inserting or reordering one
    // shifts every later column for the collector.
    StrStream body(2048);
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    body << f.identity.mac << "," << f.identity.appId << ","
         << static_cast<uint32_t>(f.identity.devType) << "," << f.natType << ","
         << static_cast<uint32_t>(f.identity.isp) << "," << mib(f.disk.total) << ","
         << mib(f.disk.free) << "," << mib(f.disk.dispatched) << "," << upRate << ","
         << err(kErrStreamLimit) << "," << err(kErrSubscribeCode) << ","
         << u(s.counter(PS_PUNCH_FAIL_CNT)) << "," << u(s.counter(PS_PUNCH_SUC_CNT)) << ","
         << s.max(PS_WIN_PUNCHED_PEERS) << "," << u(rangeSpeed(s)) << "," << u(avgSend) << ","
         << s.avg(PS_WIN_STREAM_USED) << "," << u(s.counter(PS_FILE_DISK_READ_COUNT)) << ","
         << u(s.counter(PS_FILE_DISK_READ_TIME)) << "," << s.avg(PS_WIN_PEER_RTT) << ","
         << s.avg(PS_WIN_PEER_LOSS_RATE) << "," << f.sys.cpuRate << "," << f.sys.ioUtil << ","
         << f.sys.memRate << "," << avgFirst << "," << f.sys.ioReadSpeed << ","
         << f.sys.ioWriteSpeed << "," << f.sysRtt << "," << f.sysLossRate << ","
         << u(s.counter(PS_RANGE_REQ_CNT)) << "," << u(s.counter(PS_RANGE_SUC_CNT)) << ","
         << u(s.counter(PS_PUNCH_NAT_IP_CHANGE_CNT));
    return body.str();
}

void StatsReport::qorInfoReport(StatsMinute& minute, const ReportFigures& f) {
    // Stores the minute's average substream speed in the store before posting, so the store holds
    // it even when the post is refused.
    if (m_store != nullptr)
        m_store->setRangeSpeed(low32(rangeSpeed(minute.stats)));
    const std::string body = qorInfoBody(minute, f);
    HttpRequest req;
    // The 60-second post carries the info access id and goes on the info channel, apart from the
    // transfer lines.
    makeRequest(req, body, kInfoAccessId);
    // The body is logged after the post whether or not the collector took it.
    post(IReportPoster::kInfo, req, "qorInfoReport");
    ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "qorInfoReport %s", body.c_str());
}

void StatsReport::uniLogReport(const std::list<std::string>& lines) {
    // An empty queue posts nothing and counts nothing.
    if (lines.empty())
        return;
    // With an identity source every field comes from it; otherwise only peerId and appId are
    // filled, from SdkInfo if it exists, else both stay 0.
    ReportIdentity id = m_sources.identity ? m_sources.identity() : ReportIdentity();
    if (!m_sources.identity) {
        if (SdkInfo* sdk = SdkInfo::instance()) {
            id.peerId = sdk->getPeerid();
            id.appId = sdk->getAppid();
        }
    }
    StrStream prefix(1024);
    // Example: peer 42 and app 7 give "42,7,"; each line is then sent as "42,7,<line>\n".
    prefix << static_cast<unsigned long long>(id.peerId) << "," << id.appId << ",";
    std::string body;
    for (const std::string& line : lines) {
        body += prefix.str();
        body += line;
        body += "\n";
    }
    // Counted before posting, so refused posts and a null poster still add their one post and
    // lines to the store.
    if (m_store != nullptr) {
        m_store->peerStatsInc(PS_REPORT_CNT, 1);
        m_store->peerStatsInc(PS_REPORT_ITEM_CNT, lines.size());
    }
    HttpRequest req;
    makeRequest(req, body, kUniLogAccessId);
    post(IReportPoster::kTransferLog, req, "uniLogReport");
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[stat]", "uniLogReport items %d", static_cast<int>(lines.size()));
}

void StatsReport::httpReport(const std::string& url, const std::string& body) {
    HttpRequest req;
    // No access headers and a 5 s data timeout, unlike the 3 s collector posts.
    fillPost(req, url, body, 5000);
    post(IReportPoster::kTransferLog, req, "httpReport");
}

void StatsReport::makeRequest(HttpRequest& req, const std::string& body, const char* accessId) {
    // Always the collector URL built at construction.
    fillPost(req, m_url, body, 3000);
    req.m_headers["access_id"] = accessId;
    req.m_headers["need_response"] = "true";
    req.m_headers["X-Seq"] = "0";
}

void StatsReport::post(IReportPoster::Channel channel, HttpRequest& req, const char* what) {
    // A null poster sends nothing and does not count a refusal.
    if (m_poster == nullptr)
        return;
    // Any answer other than 1 counts as refused.
    if (m_poster->post(channel, req) == 1)
        return;
    // The collector's one connection is still busy with the previous post
    // (or the URL is refused): this report is lost, so say so.
    ++m_refusedPosts;
    // The count is cumulative since construction and is read through refusedPosts().
    ZEL_LOG(0, TRANS_LOG_WARN, "[stat]",
            "%s refused by the collector's connection, %u bytes dropped, %llu refused so far", what,
            static_cast<unsigned>(req.m_body.size()),
            static_cast<unsigned long long>(m_refusedPosts));
}

}  // namespace zel_ru2d
