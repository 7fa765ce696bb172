/*
 * Implements the dispatcher client declared in the header. Each sender fills a message with the
 * constant sequence computed by init() and, for most messages, the node's session. It then passes
 * the message to sendMsg(), which writes it to the ready link or queues it for onLinkReady(). List
 * senders go through sendSplit, which halves any list whose message does not fit. onTimeout drives
 * two periodic jobs by second count: the hello, and the silence check that reopens the link and
 * resets the short-link state. Inventory replies carry a hold from holdForInventory, checked
 * against m_linkGeneration so that a reset voids older holds.
 */
#include "cache/distribution/distribution_mgr.h"

#include "base/log_file.h"
#include "base/md5.h"
#include "base/utils.h"
#include "cache/distribution/distribution_link.h"
#include "cache/distribution/distribution_protocol_handler.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "core/short_link_send.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "protocol/easy_package.h"
#include "protocol/node/distribution_protocol.h"

namespace zel_ru2d {

namespace {

// Setting 104 as stored (0 included); the default when no settings exist.
uint32_t trackerPingSetting() {
    // Without a config manager or its server config, the default period is returned in place of
    // the stored setting.
    ConfigMgr* config = ConfigMgr::instance();
    if (config == nullptr || config->getServerConfig() == nullptr) {
        return DistributionMgr::kDefaultHelloPeriod;
    }
    return config->getServerConfig()->getTrackerPingInterval();
}

// Returns a default-constructed session when SdkInfo has no instance, so messages can still be
// built without it.
PeerSession nodeSession() {
    SdkInfo* info = SdkInfo::instance();
    return info != nullptr ? info->getSession() : PeerSession();
}

// Only 0 counts as a completed download. Any other code, negative or positive (for example -20054
// or 1), is reported as failed.
int32_t downloadStatus(int ret) {
    return ret == 0 ? SingleDownUpdateReq::kComplete : SingleDownUpdateReq::kFailed;
}

}  // namespace

// Members are initialized in declaration order, so m_handler already exists when m_link receives
// its raw pointer. Both keep a pointer back to this manager, and the header's member order
// destroys the link before the handler it points to.
DistributionMgr::DistributionMgr()
    : m_shortLinkHelper(new ShortLinkHelper()),
      m_handler(new DistributionProtocolHandler(this)),
      m_link(new DistributionLink(this, m_handler.get())) {}

DistributionMgr::~DistributionMgr() = default;

void DistributionMgr::setAddrListRequest(std::function<void()> request) {
    m_link->setAddrListRequest(std::move(request));
}

void DistributionMgr::setDnsManager(DnsManager* dns) {
    m_link->setDnsManager(dns);
}

void DistributionMgr::init() {
    // The dispatcher tells nodes apart by this value; it never changes.
    SdkInfo* info = SdkInfo::instance();
    uint64_t peerId = info != nullptr ? info->getPeerid() : 0;
    // The peer id is laid out least significant byte first, so the hash does not depend on the
    // host's byte order.
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(peerId >> (8 * i));
    }
    unsigned char digest[16];
    md5bin(bytes, sizeof bytes, digest);
    // The first four digest bytes are read back little-endian; the tests pin the result for their
    // peer id as kSeq.
    m_seq = static_cast<uint32_t>(digest[0]) | (static_cast<uint32_t>(digest[1]) << 8) |
            (static_cast<uint32_t>(digest[2]) << 16) | (static_cast<uint32_t>(digest[3]) << 24);
}

void DistributionMgr::onTaskTimer(uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
}

// The hello goes first, then the silence check. Both use the same second count, so each fires only
// on seconds that are multiples of its own period.
void DistributionMgr::onTimeout(uint32_t seconds, uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    sendHelloReq(seconds, nowTick);
    checkDistribution(seconds, nowTick);
}

void DistributionMgr::checkDistribution(uint32_t seconds, uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // With kSilenceCheckEvery at 5, seconds 5, 10 and 15 run the check and second 7 does not.
    if (seconds % kSilenceCheckEvery != 0) {
        return;
    }
    // A zero stamp means no frame has been handled and no check has run yet. This first check only
    // starts the clock, so the limit runs from here.
    if (m_lastStamp == 0) {
        m_lastStamp = nowTick;
        return;
    }
    // The limit is the tracker-ping setting in milliseconds plus kSilenceSlackMs. Setting 5 gives
    // 20000 ms, setting 0 gives 15000 ms and setting 10 gives 25000 ms.
    const uint32_t limit = ServerConfig::secondsAsMs(ServerConfig::KEY_TRACKER_PING_INTERVAL,
                                                     trackerPingSetting(), kSilenceSlackMs);
    // Unsigned addition wraps: a stamp of 0xFFFFF000 plus 20000 gives a deadline of 15904.
    const uint32_t deadline = m_lastStamp + limit;
    // At or past the deadline on the wrapping 32-bit tick.
    if (nowTick != deadline && static_cast<uint32_t>(deadline - nowTick) < 0x7FFFFFFFu) {
        // The deadline is still ahead by less than half the tick range. With stamp 5000, limit
        // 20000 and now 4000, deadline minus now is 21000, so there is no reopen. A now of 25000
        // or later makes the difference zero or wrap above 0x7FFFFFFF, so the link reopens.
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[distribution]",
            "onTimeout reopen, lastStamp %u interval %u now %u", m_lastStamp, limit, nowTick);
    // The close passes true, and the open that follows goes on to the link's next address. When no
    // address is left, the link's address-list request runs, as the tests count.
    m_link->closeChannel(true);
    m_link->openChannel();
    // The stamp moves to now, so the next reopen needs another full limit of silence.
    m_lastStamp = nowTick;
    // Queued frames and the outstanding count of the abandoned connection are discarded, and every
    // inventory hold taken on it becomes void.
    resetShortLink();
}

// Bumping m_linkGeneration is what voids holds handed out earlier. Clearing m_inventoryHolds keeps
// doSendInventory from decrementing a count the helper no longer has.
void DistributionMgr::resetShortLink() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_shortLinkHelper->reset();
    m_inventoryHolds = 0;
    ++m_linkGeneration;
}

// Adds one outstanding count to the helper so the connection stays open while the inventory walk
// runs. The returned generation lets doSendInventory tell whether that count still exists.
uint32_t DistributionMgr::holdForInventory() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_shortLinkHelper->onIncrease();
    ++m_inventoryHolds;
    return m_linkGeneration;
}

void DistributionMgr::onDistributionRecv(uint32_t tick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_lastStamp = tick;
}

bool DistributionMgr::sendMsg(BaseMsg& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A message that left out a field is dropped like a failed encode.
    // (List senders split before it comes to that.)
    return sendOnShortLink(msg, *m_link, *m_shortLinkHelper, "[distribution]");
}

// Writes each queued frame in the order getMessage yields it until the queue is empty. The frames
// were encoded when queued, so nothing is encoded here.
void DistributionMgr::onLinkReady() {
    ZEL_CHECK_THREAD(m_threadChecker);
    TcpLink* tcp = m_link->getTcpLink();
    std::string bytes;
    while (m_shortLinkHelper->getMessage(bytes)) {
        tcp->send(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
}

// An unset source reads as address 0, which the tests show printed as 0.0.0.0.
std::string DistributionMgr::wanIpText() const {
    return Utils::ipToStringV2(m_nodeInfo.publicIp ? m_nodeInfo.publicIp() : 0);
}

// The UPnP-measured type is used only when the mapping result is exactly 1; results 0 and 2 fall
// back to the detected type. For example, result 1 with detected 3 and measured 6 reports 6, and
// result 2 with detected 5 reports 5.
uint8_t DistributionMgr::reportedNatType() const {
    if (m_nodeInfo.upnpResult && m_nodeInfo.upnpResult() == 1) {
        return m_nodeInfo.upnpNatType ? m_nodeInfo.upnpNatType() : 0;
    }
    return m_nodeInfo.natType ? m_nodeInfo.natType() : 0;
}

template <class Msg, class T, class Fill, class LogSent>
int DistributionMgr::sendSplit(const std::vector<T>& items,
                               std::vector<T> Msg::*list,
                               Fill fill,
                               LogSent logSent) {
    // Builds and sends one message for the slice [first, last): sequence first, then the caller's
    // fields, then the slice. The caller's log line runs only on success. The generic parameters
    // let the same lambda take the vector's const iterators.
    auto send = [&](auto first, auto last) {
        Msg msg;
        msg.seq = m_seq;
        fill(msg);
        (msg.*list).assign(first, last);
        if (!sendMsg(msg)) {
            return false;
        }
        logSent(msg);
        return true;
    };
    // An empty list still goes out as one message with an empty list, counted as 1 only if it was
    // sent.
    if (items.empty()) {
        return send(items.begin(), items.end()) ? 1 : 0;
    }
    // Ranges still to send, the next one last.
    std::vector<std::pair<size_t, size_t>> todo{{0, items.size()}};
    int sent = 0;
    while (!todo.empty()) {
        auto range = todo.back();
        todo.pop_back();
        auto first = items.begin() + static_cast<std::ptrdiff_t>(range.first);
        auto last = items.begin() + static_cast<std::ptrdiff_t>(range.second);
        if (send(first, last)) {
            ++sent;
            continue;
        }
        const size_t n = range.second - range.first;
        // A single element has nothing left to split, so it is dropped rather than retried
        // forever.
        if (n == 1) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[distribution]",
                    "one entry does not fit a message, dropped, seq:%u", m_seq);
            continue;
        }
        const size_t mid = range.first + n / 2;
        // The stack is last-in first-out, so the right half is pushed before the left and the left
        // is sent first, keeping the original order. Example: 40 results that fail whole become
        // [0,20) then [20,40). If [0,20) also fails, it splits into [0,10) and [10,20), and both
        // are sent before [20,40).
        todo.emplace_back(mid, range.second);
        todo.emplace_back(range.first, mid);
    }
    // Counts messages sent, not elements. The senders here ignore it and return kSent.
    return sent;
}

int DistributionMgr::sendHelloReq(uint32_t seconds, uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Unlike the silence limit, a setting of 0 means the default period here. Setting 0 sends at
    // seconds 5, 10 and 15; setting 3 sends at 3, 6 and 9.
    uint32_t period = trackerPingSetting();
    if (period == 0) {
        period = kDefaultHelloPeriod;
    }
    // Off-period seconds also return kSent, so a caller cannot tell a skipped hello from a sent
    // one.
    if (seconds % period != 0) {
        return kSent;
    }
    // Each SdkInfo field falls back to an empty string or 0 when there is no instance.
    SdkInfo* info = SdkInfo::instance();
    HelloDispatcherReq req;
    req.seq = m_seq;
    req.session = nodeSession();
    req.wanIp = wanIpText();
    req.token = info != nullptr ? info->getAccessToken() : std::string();
    req.natType = reportedNatType();
    req.devType = info != nullptr ? info->getDevType() : 0;
    req.province = info != nullptr ? info->getProvince() : 0;
    req.isp = info != nullptr ? info->getIsp() : 0;
    sendMsg(req);
    // The access token is a credential: only its length goes to the log.
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]",
            "send HelloDispatcherReq, seq %u peerid %llu wanIp %s token len %u devType %u "
            "natType %u isp %u province %u",
            m_seq, static_cast<unsigned long long>(req.session.peerId), req.wanIp.c_str(),
            static_cast<unsigned>(req.token.size()), static_cast<unsigned>(req.devType),
            static_cast<unsigned>(req.natType), static_cast<unsigned>(req.isp),
            static_cast<unsigned>(req.province));
    return kSent;
}

// Sends a DownloadUpdateReq with one file entry, whose status comes from downloadStatus.
int DistributionMgr::sendDownloadUpdateReq(const std::string& resId,
                                           int ret,
                                           const std::string& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    DownloadUpdateReq req;
    req.seq = m_seq;
    req.session = nodeSession();
    SingleDownUpdateReq file;
    file.resId = resId;
    file.retCode = downloadStatus(ret);
    file.msg = msg;
    req.files.push_back(file);
    sendMsg(req);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]",
            "send DownloadUpdateReq, update Files seq:%u, resId:%s, retCode:%d, msg:%s", m_seq,
            resId.c_str(), file.retCode, msg.c_str());
    return kSent;
}

// Works like the single-file DownloadUpdateReq but also carries the task id, the WAN address and
// the same NAT type, device type, province and ISP values as the hello.
int DistributionMgr::sendDownloadUpdateReqV2(uint64_t taskId,
                                             const std::string& resId,
                                             int ret,
                                             const std::string& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    SdkInfo* info = SdkInfo::instance();
    DownloadUpdateReqV2 req;
    req.seq = m_seq;
    req.session = nodeSession();
    req.taskId = taskId;
    req.wanIp = wanIpText();
    SingleDownUpdateReq file;
    file.resId = resId;
    file.retCode = downloadStatus(ret);
    file.msg = msg;
    req.files.push_back(file);
    req.natType = reportedNatType();
    req.devType = info != nullptr ? info->getDevType() : 0;
    req.province = info != nullptr ? info->getProvince() : 0;
    req.isp = info != nullptr ? info->getIsp() : 0;
    sendMsg(req);
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]",
            "send DownloadUpdateReqV2, update Files seq:%u, resId:%s, taskId %llu retCode:%d, "
            "msg:%s",
            m_seq, resId.c_str(), static_cast<unsigned long long>(taskId), file.retCode,
            msg.c_str());
    return kSent;
}

int DistributionMgr::sendDownloadUpdateReq(const std::vector<SingleDownUpdateReq>& files) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The session is read once, so every message of a split carries the same session.
    const PeerSession session = nodeSession();
    sendSplit(
        files, &DownloadUpdateReq::files, [&](DownloadUpdateReq& req) { req.session = session; },
        [&](const DownloadUpdateReq& req) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]",
                    "send DownloadUpdateReq, seq: %u update Files:%d", m_seq,
                    static_cast<int>(req.files.size()));
        });
    return kSent;
}

// doSendInventory calls this once per inventory batch, so one batch can itself become several
// messages when it does not fit.
int DistributionMgr::sendReportFileInfoReq(const std::vector<SingleReportFileInfoReq>& files) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const PeerSession session = nodeSession();
    sendSplit(
        files, &ReportFileInfoReq::files, [&](ReportFileInfoReq& req) { req.session = session; },
        [&](const ReportFileInfoReq& req) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]",
                    "send ReportFileInfoReq , seq: %u, File Info nums: %d", m_seq,
                    static_cast<int>(req.files.size()));
        });
    return kSent;
}

int DistributionMgr::sendFileSyncReqV2(const std::string& resId, int reason) {
    // Posts a copy of resId to the protocol thread, since the caller's string may be gone by the
    // time the task runs. Without a poster it sends on the calling thread.
    if (m_poster) {
        m_poster([this, resId, reason] { doSendFileSyncReqV2(resId, reason); });
    } else {
        doSendFileSyncReqV2(resId, reason);
    }
    return kSent;
}

void DistributionMgr::doSendFileSyncReqV2(const std::string& resId, int reason) {
    ZEL_CHECK_THREAD(m_threadChecker);
    FileSyncReqV2 req;
    req.seq = m_seq;
    req.session = nodeSession();
    req.wanIp = wanIpText();
    req.reason = static_cast<uint32_t>(reason);
    req.resIds.push_back(resId);
    sendMsg(req);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "send FileSyncReqV2, seq:%u resId:%s reason:%d",
            m_seq, resId.c_str(), reason);
}

int DistributionMgr::sendFileSyncReq(const std::string& resId, int reason) {
    ZEL_CHECK_THREAD(m_threadChecker);
    FileSyncReq req;
    req.seq = m_seq;
    req.session = nodeSession();
    req.reason = static_cast<uint32_t>(reason);
    req.resIds.push_back(resId);
    sendMsg(req);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "send FileSyncReq, seq:%u resId:%s reason:%d",
            m_seq, resId.c_str(), reason);
    return kSent;
}

int DistributionMgr::sendFileSyncReq(const std::vector<std::string>& resIds, int reason) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const PeerSession session = nodeSession();
    sendSplit(
        resIds, &FileSyncReq::resIds,
        [&](FileSyncReq& req) {
            req.session = session;
            // The reason is set by the fill, so every message of the split carries it, not just
            // the first.
            req.reason = static_cast<uint32_t>(reason);
        },
        [&](const FileSyncReq& req) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]",
                    "send FileSyncReq, seq: %u nums:%d reason:%d", m_seq,
                    static_cast<int>(req.resIds.size()), reason);
        });
    return kSent;
}

int DistributionMgr::sendDeleteFileRsp(const std::vector<SingleDeleteFileRsp>& results) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The fill sets nothing, so these messages carry only the sequence and their slice of results,
    // with no session.
    sendSplit(
        results, &DeleteFileRsp::results, [](DeleteFileRsp&) {},
        [&](const DeleteFileRsp& rsp) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]",
                    "send DeleteFileRsp , seq: %u, delete File nums:%d", m_seq,
                    static_cast<int>(rsp.results.size()));
        });
    return kSent;
}

int DistributionMgr::sendInventory(std::vector<std::vector<SingleReportFileInfoReq>> batches,
                                   uint32_t hold) {
    if (m_poster) {
        // std::function needs a copyable callable, so the batches move once into a shared_ptr and
        // the posted lambda copies only the pointer.
        auto shared =
            std::make_shared<std::vector<std::vector<SingleReportFileInfoReq>>>(std::move(batches));
        m_poster([this, shared, hold] { doSendInventory(*shared, hold); });
    } else {
        doSendInventory(batches, hold);
    }
    return kSent;
}

void DistributionMgr::doSendInventory(
    const std::vector<std::vector<SingleReportFileInfoReq>>& batches,
    uint32_t hold) {
    ZEL_CHECK_THREAD(m_threadChecker);
    int sendCount = 0;
    int fileCount = 0;
    // Batches go out in order. sendCount counts batches, not messages, since a batch can split
    // further.
    for (const auto& batch : batches) {
        sendReportFileInfoReq(batch);
        ++sendCount;
        fileCount += static_cast<int>(batch.size());
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]",
            "success to send all ReportFileInfoReq msg, send count: %d, total file num: %d",
            sendCount, fileCount);
    // The batches are queued behind the answers owed on the connection that
    // carried the order: the order lets go of it and counts itself down, as
    // if it had been answered at once. After a reset that connection is gone
    // and the batches went out on a new one, where nothing is owed to it
    // (an order of the new connection holds it for itself).
    if (hold != m_linkGeneration || m_inventoryHolds == 0) {
        return;
    }
    // The count is released only after every batch is queued. When countAnswer reports true for
    // the helper, the channel closes with false, unlike the true passed by the silence reopen.
    --m_inventoryHolds;
    m_shortLinkHelper->onDecrease();
    if (countAnswer(*m_shortLinkHelper)) {
        m_link->closeChannel(false);
    }
}

int DistributionMgr::sendDeleteFileUpdateReq(uint64_t taskId,
                                             const std::vector<SingleDeleteFileRsp>& results) {
    if (m_poster) {
        // results is captured by value, so the posted task owns its own copy independent of the
        // caller's vector.
        m_poster([this, taskId, results] { doSendDeleteFileUpdateReq(taskId, results); });
    } else {
        doSendDeleteFileUpdateReq(taskId, results);
    }
    return kSent;
}

void DistributionMgr::doSendDeleteFileUpdateReq(uint64_t taskId,
                                                const std::vector<SingleDeleteFileRsp>& results) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const PeerSession session = nodeSession();
    // The 512-byte message holds about eight results: a longer answer goes
    // out as several messages of the same task, none of them incomplete.
    sendSplit(
        results, &DeleteFileUpdateReq::results,
        [&](DeleteFileUpdateReq& req) {
            req.session = session;
            req.taskId = taskId;
        },
        [&](const DeleteFileUpdateReq& req) {
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]",
                    "send sendDeleteFileUpdateReq , seq: %u, delete File nums:%d", m_seq,
                    static_cast<int>(req.results.size()));
        });
}

int DistributionMgr::sendDownloadFileRsp(uint8_t reqId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    DownloadFileRsp rsp;
    rsp.seq = m_seq;
    rsp.reqId = reqId;
    sendMsg(rsp);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "send DownloadFileRsp, seq:%u reqId:%u", m_seq,
            static_cast<unsigned>(reqId));
    return kSent;
}

int DistributionMgr::sendDownloadFileRspV2(uint64_t taskId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    DownloadFileRspV2 rsp;
    rsp.seq = m_seq;
    rsp.taskId = taskId;  // the session block stays empty
    sendMsg(rsp);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "send DownloadFileRspV2, seq:%u taskId:%llu",
            m_seq, static_cast<unsigned long long>(taskId));
    return kSent;
}

}  // namespace zel_ru2d
