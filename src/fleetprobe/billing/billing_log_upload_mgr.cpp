/*
 * Runs the billing-log upload on its own periodic thread. The thread watches the log directory
 * with inotify and keeps one file task per log file, in a normal map and a redo map. Each task
 * steps every cycle and sends HTTP requests over the upload link, with a callback registered under
 * its msg_seq. The link lives on the protocol thread: opening, sending and closing are posted
 * there, and replies and refusals come back through two inboxes that wake this thread. Nothing
 * past the heartbeat runs until the heartbeat succeeds, and the directory is scanned and watched
 * only after that.
 */
#include "fleetprobe/billing/billing_log_upload_mgr.h"

#include <dirent.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/utils.h"
#include "fleetprobe/billing/billing_protocol.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"

namespace zel_ru2d {

namespace {

// Set by create, cleared by release; instance() returns null outside that span.
std::atomic<BillingLogUploadMgr*> s_instance{nullptr};

const char* const kPrefix = "dizu_charging_";
const size_t kPrefixLen = 14;
// Prefix, eight digits and ".log": 14 + 8 + 4 = 26 characters.
const size_t kNameLen = 26;

// Seconds of local midnight of a YYYYMMDD date; false when it does not parse.
bool localMidnight(const std::string& date, time_t& seconds) {
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    const char* end = strptime(date.c_str(), "%Y%m%d", &parts);
    if (end == nullptr) {
        return false;
    }
    // Parsed as standard time, so mktime gives the local midnight without a daylight shift being
    // assumed from the zeroed field.
    parts.tm_isdst = 0;
    seconds = mktime(&parts);
    return true;
}

// YYYYMMDD of a local time; empty when the time cannot be broken down or formatted.
std::string localDate(time_t seconds) {
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    if (localtime_r(&seconds, &parts) == nullptr) {
        return std::string();
    }
    char text[32];
    if (strftime(text, sizeof(text), "%Y%m%d", &parts) == 0) {
        return std::string();
    }
    return std::string(text);
}

// Label of one inotify event type for the run log. Only a single type matches a case; a combined
// mask falls to the default.
const char* eventLabel(uint32_t type) {
    switch (type) {
        case IN_ACCESS:
            return "ACCESS";
        case IN_MODIFY:
            return "MODIFY";
        case IN_ATTRIB:
            return "ATTRIB";
        case IN_CLOSE_WRITE:
            return "CLOSE_WRITE";
        case IN_CLOSE_NOWRITE:
            return "CLOSE_NOWRITE";
        case IN_OPEN:
            return "OPEN";
        case IN_MOVED_FROM:
            return "MOVED_FROM";
        case IN_MOVED_TO:
            return "MOVED_TO";
        case IN_CREATE:
            return "CREATE";
        case IN_DELETE:
            return "DELETE";
        case IN_DELETE_SELF:
            return "DELETE_SELF";
        case IN_MOVE_SELF:
            return "MOVE_SELF";
        case IN_UNMOUNT:
            return "UNMOUNT";
        case IN_Q_OVERFLOW:
            return "Q_OVERFLOW";
        case IN_IGNORED:
            return "IGNORE";
        default:
            return "UNKNOWN EVENT";
    }
}

}  // namespace

// Only the first call builds the manager; later calls ignore their setup and return the same one.
BillingLogUploadMgr* BillingLogUploadMgr::create(Setup setup) {
    if (s_instance.load() == nullptr) {
        s_instance.store(new BillingLogUploadMgr(std::move(setup)));
    }
    return s_instance.load();
}

BillingLogUploadMgr* BillingLogUploadMgr::instance() {
    return s_instance.load();
}

void BillingLogUploadMgr::release() {
    FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr release");
    // Taken out first so instance() sees null while the manager is being destroyed.
    BillingLogUploadMgr* mgr = s_instance.exchange(nullptr);
    delete mgr;
}

BillingLogUploadMgr::BillingLogUploadMgr(Setup setup)
    : XThread("BillingLogUploadMgrThread", kPeriodMs, false),
      m_setup(std::move(setup)),
      m_sendBuf(new char[kSendBufSize]),
      m_replyInbox([this] { wakeUp(); }),
      m_refusedInbox([this] { wakeUp(); }) {
    // The thread sleeps only until the next cycle is due, so a wake-up between cycles does not
    // push the cycle back.
    setNextWait([this] { return nextCycleWaitMs(); });
    m_billingLogPath = m_setup.billingLogPath;
    refreshMac();
    // The handler is made before the link because the link keeps its pointer.
    m_rspHandler = std::make_unique<BillingLogUploadRspHandler>(this);
    m_link = std::make_unique<BillingLogUploadLink>(this, m_rspHandler.get(), m_setup.host,
                                                    m_setup.port, m_setup.resolver);
    // Non-blocking, so the one read per cycle after poll can never stall the thread. A failed init
    // leaves a negative fd, and watching and reading are then skipped.
    m_inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_startTick = Utils::getTickCount();
    FP_LOG(TRANS_LOG_INFO, "billing log path:%s, m_mac:%s, m_inotifyFd:%d",
           m_billingLogPath.c_str(), m_mac.c_str(), m_inotifyFd);
    m_heartbeatTask = std::make_unique<BillingLogHeartbeatTask>(this);
    if (m_setup.startPauseMs != 0) {
        // The whole pause, as at every start: a stop signal that lands on
        // this thread is acted on after it.
        fleetprobe::Utils::sleepWhole(m_setup.startPauseMs);
    }
}

BillingLogUploadMgr::~BillingLogUploadMgr() {
    FP_LOG(TRANS_LOG_NOTICE, "BillingLogUploadMgr destruction begin");
    // First, so that neither the thread nor the protocol thread can touch the members cleared
    // below.
    takeDownLink();
    // The thread has stopped: this thread stands in for it.
    m_heartbeatTask.reset();
    m_normalFileTaskMap.clear();
    m_redoFileTaskMap.clear();
    m_httpReqQue.clear();
    m_cookieMap.clear();
    m_rspHandler.reset();
    // Closing the inotify fd also drops its watch.
    if (m_inotifyFd >= 0) {
        close(m_inotifyFd);
        m_inotifyFd = -1;
    }
    FP_LOG(TRANS_LOG_NOTICE, "BillingLogUploadMgr destruction end");
}

void BillingLogUploadMgr::takeDownLink() {
    // No cycle may run while the link goes.
    stopThread();
    if (m_link == nullptr) {
        return;
    }
    // The link's events and the resolver's answers arrive on the protocol
    // thread: the link is withdrawn and destroyed there, so none of them can
    // be under way or come later; and after the work the billing thread
    // posted to it, which names the link.
    std::function<void()> destroy = [this] { m_link.reset(); };
    // When the protocol thread runs destroy, the reset happens there, after the work already
    // posted to it.
    if (m_setup.runOnLinkThread) {
        m_setup.runOnLinkThread(destroy);
    }
    // Without runOnLinkThread, or when it did not run destroy, the link is destroyed on this
    // thread, where its thread has already stopped.
    if (m_link != nullptr) {
        destroy();
    }
}

// With no protocol-thread poster configured, the work runs at once on the caller's thread.
void BillingLogUploadMgr::postToLink(std::function<void()> fn) {
    if (m_setup.postToLinkThread) {
        m_setup.postToLinkThread(std::move(fn));
    } else {
        fn();
    }
}

void BillingLogUploadMgr::setAgentId(int32_t agentId) {
    m_agentId.store(agentId);
}

int32_t BillingLogUploadMgr::getAgentId() const {
    return m_agentId.load();
}

void BillingLogUploadMgr::onCreate() {
    XThread::onCreate();
    m_threadChecker.bind();
    // The first cycle runs a whole period after start, not at once.
    m_cycleDue = Utils::getTickCount() + kPeriodMs;
}

void BillingLogUploadMgr::onStop() {
    m_threadChecker.detach();
    XThread::onStop();
}

int BillingLogUploadMgr::nextCycleWaitMs() const {
    // Signed difference of unsigned ticks, so a due time just past a tick wrap still counts as
    // ahead. An overdue cycle gives 0, not a negative wait.
    const int32_t left = static_cast<int32_t>(m_cycleDue - Utils::getTickCount());
    return left > 0 ? left : 0;
}

void BillingLogUploadMgr::onThreadRun(unsigned int nowMs) {
    // Drained before the inbox is taken: a read posted after the take has
    // left a wake-up behind.
    resetWakeUpEvent();
    // A wake-up that comes before the cycle is due only drains the inboxes; the files, heartbeat
    // and timeouts wait for the cycle.
    if (static_cast<int32_t>(nowMs - m_cycleDue) < 0) {
        handleReplies();  // woken by a reply between cycles
        return;
    }
    runCycle(nowMs);
    // The next cycle a period after this one ended, as a plain periodic thread.
    m_cycleDue = Utils::getTickCount() + kPeriodMs;
}

void BillingLogUploadMgr::runCycle(uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // With no directory configured the cycle does nothing, not even the heartbeat.
    if (m_billingLogPath.empty()) {
        return;
    }
    handleReplies();
    refreshMac();
    // Status line at most once per kStatusLineMs of ticks.
    if (now - m_lastStatusTick > kStatusLineMs) {
        writeStatusLine(now);
        m_lastStatusTick = now;
    }
    m_heartbeatTask->doStep();
    checkHttpReqTimeout(now);
    // Until the heartbeat task reports success, no directory is watched and no file task steps.
    if (!m_heartbeatOk) {
        return;
    }
    if (!m_watching) {
        // A failed watch is retried at most once per kWatchRetryMs. A successful one starts with a
        // full scan that replaces the normal tasks.
        if (now - m_lastWatchTick < kWatchRetryMs) {
            return;
        }
        FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr onThreadRun tryWatchBillingLogPath....");
        m_lastWatchTick = now;
        tryWatchBillingLogPath();
        if (!m_watching) {
            return;
        }
        initBillingLogFileTask(true);
    }
    tryReadInotifyEvent(now);
    checkBillingLogFileTask();
    checkInotifyCookieTimeout(now);
    // The link is closed once it is idle: it is ready, no request waits for a reply, and nothing
    // was sent or received for kIdleCloseMs. Closing marks its address used, so the next opening
    // picks another. The m_lastActiveTick < now test skips a tick that has wrapped past it.
    if (m_link->ready() && m_httpReqQue.empty() && m_lastActiveTick < now &&
        now - m_lastActiveTick > kIdleCloseMs) {
        FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr onThreadRun close tcp link");
        BillingLogUploadLink* link = m_link.get();
        postToLink([link] { link->closeChannel(); });
    }
}

// Asks the setup's mac source each cycle until it returns a non-empty text.
void BillingLogUploadMgr::refreshMac() {
    // A box whose interface had no hardware address at start gets one later:
    // the requests of every cycle after that carry it. Once read it does not
    // change, so a filled text is not asked for again.
    if (m_mac.empty() && m_setup.mac) {
        m_mac = m_setup.mac();
    }
}

void BillingLogUploadMgr::writeStatusLine(uint32_t now) {
    FP_LOG(TRANS_LOG_DEBUG,
           "agent_id:%d, timeOffset:%lld, runningTime:%um, cookieMap size:%u, normalTask size:%u, "
           "redoTaskSize:%u, reqQueSize:%u",
           m_agentId.load(), m_svrTimeOffset, (now - m_startTick) / 60000,
           static_cast<unsigned>(m_cookieMap.size()),
           static_cast<unsigned>(m_normalFileTaskMap.size()),
           static_cast<unsigned>(m_redoFileTaskMap.size()),
           static_cast<unsigned>(m_httpReqQue.size()));
}

// Counts 1 to kMaxMsgSeq and then starts again at 1; 0 is never handed out.
uint32_t BillingLogUploadMgr::getMsgSeq() {
    m_msgSeq = m_msgSeq < kMaxMsgSeq ? m_msgSeq + 1 : 1;
    return m_msgSeq;
}

int BillingLogUploadMgr::send(HttpMsg& msg) {
    return send(msg, nullptr, 0);
}

// Returns -1 without sending when the link is not ready, after posting an open. The caller is
// expected to try again later. The activity tick is set so the idle close does not race the
// opening.
int BillingLogUploadMgr::send(HttpMsg& msg, const char* body, uint32_t bodyLen) {
    ZEL_CHECK_THREAD(m_threadChecker);
    BillingLogUploadLink* link = m_link.get();
    if (!link->ready()) {
        FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr::send tcp link is not ready");
        postToLink([link] { link->openChannel(); });
        m_lastActiveTick = Utils::getTickCount();
        return -1;
    }
    uint32_t len = 0;
    // One byte stays for the terminating NUL.
    if (body == nullptr) {
        // Whole message into the send buffer; len comes back as the bytes written.
        if (msg.dump_http_data(m_sendBuf.get(), m_sendBufSize - 1, len, true) != 0) {
            FP_LOG(TRANS_LOG_ERROR, "BillingLogUploadMgr::send dump_http_data error");
            return -1;
        }
    } else {
        uint32_t headLen = 0;
        // The head announces the body, which is copied behind it straight
        // from where it is kept.
        if (bodyLen >= m_sendBufSize - 1 ||
            msg.dump_http_data_without_body(m_sendBuf.get(), m_sendBufSize - 1 - bodyLen, headLen,
                                            bodyLen, true) != 0) {
            FP_LOG(TRANS_LOG_ERROR, "BillingLogUploadMgr::send dump_http_data error");
            return -1;
        }
        memcpy(m_sendBuf.get() + headLen, body, bodyLen);
        len = headLen + bodyLen;
    }
    m_sendBuf[len] = '\0';
    // The whole request, head and body; the run log cuts a line that is
    // longer than its bound.
    FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr send data_len %u: \n%s", len, m_sendBuf.get());
    m_lastActiveTick = Utils::getTickCount();
    unsigned seq = 0;
    // The seq is read from the message's own head, so a refusal names the entry the task
    // registered.
    msg.get_head_param("msg_seq", seq);
    // The bytes travel with the work: the send buffer is the next request's
    // as soon as this returns. A refusal comes back to this thread, so the
    // task sends again in its next step instead of waiting for the expiry.
    postToLink([this, link, seq, bytes = std::string(m_sendBuf.get(), len)] {
        if (!link->sendRequest(bytes)) {
            m_refusedInbox.post(seq);
        }
    });
    return 0;
}

// One entry per msg_seq: registering a seq again replaces the earlier callback. The clock for the
// timeout starts here, not at send.
void BillingLogUploadMgr::registerHttpCallback(
    uint32_t msgSeq,
    uint32_t timeoutMs,
    const my_shared_ptr<BillingLogHttpCallback>& callback) {
    callback->m_reqTime = Utils::getTickCount();
    callback->m_timeout = timeoutMs;
    m_httpReqQue[msgSeq] = callback;
}

void BillingLogUploadMgr::unRegisterHttpCallback(uint32_t msgSeq) {
    m_httpReqQue.erase(msgSeq);
}

// Expired seqs are gathered first and handled after the walk, because a timeout callback may
// register or withdraw entries.
void BillingLogUploadMgr::checkHttpReqTimeout(uint32_t now) {
    std::vector<uint32_t> expired;
    for (const auto& entry : m_httpReqQue) {
        const BillingLogHttpCallback& cb = *entry.second;
        // Unsigned difference: a request sent just before the tick wrapped
        // expires after it like any other.
        if (now - cb.m_reqTime < cb.m_timeout || now - cb.m_reqTime > 0x80000000u) {
            continue;
        }
        expired.push_back(entry.first);
    }
    if (!expired.empty() && m_replyCutter.buffered() > 0 && !awaitsRest(expired, now)) {
        // A reply still incomplete at an expiry, unless its first bytes came
        // moments ago and, as far as its head tells, it answers a request
        // still waiting, will not complete (its Content-Length says more than the server sent): it
        // would swallow every later reply of the connection.
        FP_LOG(TRANS_LOG_ERROR, "%s incomplete reply of %u bytes dropped", __FUNCTION__,
               static_cast<unsigned>(m_replyCutter.buffered()));
        m_replyCutter.clear();
    }
    for (uint32_t seq : expired) {
        auto it = m_httpReqQue.find(seq);
        if (it == m_httpReqQue.end()) {
            continue;  // withdrawn by an earlier callback
        }
        my_shared_ptr<BillingLogHttpCallback> callback = it->second;
        FP_LOG(TRANS_LOG_DEBUG, "%s delete msg_seq:%u, tick_now:%u, reqTime:%u, timeout:%u",
               __FUNCTION__, seq, now, callback->m_reqTime, callback->m_timeout);
        callback->onHttpRspTimeout(seq);
        // Erased by seq after the callback, which may have removed it already; erasing a missing
        // key does nothing.
        m_httpReqQue.erase(seq);
    }
}

// True when a partly buffered reply should be kept through an expiry. That needs its first bytes
// to be younger than kStalledReplyMs, and either its head is still incomplete or it names a
// request that is registered and not among those expiring now.
bool BillingLogUploadMgr::awaitsRest(const std::vector<uint32_t>& expired, uint32_t now) const {
    // Only a reply whose first bytes came moments ago, for all its head says
    // to a request still waiting: its rest is in the next read.
    const uint32_t waited = now - m_replyCutter.bufferedSince();
    // A start time just after now (difference near 2^32) counts as fresh, not stalled.
    if (waited < 0x80000000u && waited >= kStalledReplyMs) {
        return false;
    }
    uint32_t seq = 0;
    switch (m_replyCutter.bufferedSeq(seq)) {
        case BillingReplyCutter::Head::Partial:
            return true;
        case BillingReplyCutter::Head::NoSeq:
            return false;
        case BillingReplyCutter::Head::Seq:
            break;
    }
    // A reply for a request that expires in this same pass cannot save itself.
    return m_httpReqQue.count(seq) != 0 &&
           std::find(expired.begin(), expired.end(), seq) == expired.end();
}

void BillingLogUploadMgr::onHeartbeatSuccess() {
    m_heartbeatOk = true;
}

void BillingLogUploadMgr::setSvrTimeOffset(long long offset) {
    // Stored as billing::keptTimeOffset returns it, and used by both logtime revisions.
    m_svrTimeOffset = billing::keptTimeOffset(offset);
}

// Removes tasks of both maps that finished at least kFinishedKeepMs ago. Unfinished tasks and
// recently finished ones stay.
void BillingLogUploadMgr::clearFinishFileTask() {
    uint32_t now = Utils::getTickCount();
    for (auto* map : {&m_normalFileTaskMap, &m_redoFileTaskMap}) {
        const char* kind = map == &m_normalFileTaskMap ? "Normal" : "Redo";
        for (auto it = map->begin(); it != map->end();) {
            BillingLogFileTask& task = *it->second;
            if (task.isFinish() && now - task.m_finishTick >= kFinishedKeepMs) {
                FP_LOG(TRANS_LOG_DEBUG, "%s %s Task: %s", __FUNCTION__, kind,
                       task.m_fileName.c_str());
                it = map->erase(it);
            } else {
                ++it;
            }
        }
    }
}

void BillingLogUploadMgr::addRedoFileTask(const std::string& fileName, int32_t type) {
    FP_LOG(TRANS_LOG_DEBUG, "%s %s", __FUNCTION__, fileName.c_str());
    // The name comes from the server: it passed the name rule before it is
    // joined to the directory.
    if (!checkBillingLogFileName(fileName)) {
        return;
    }
    std::string localName = fileName;
    struct stat st;
    std::string path = m_billingLogPath + "/" + fileName;
    // When the server's name has no local file, the task uses the local name of the same day, with
    // the date moved back by the server offset. The server name is kept as the revise name.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        localName =
            makeBillingLogFileName(reviseServerLogtime(getBillingLogtimeFromFileName(fileName)));
        FP_LOG(TRANS_LOG_DEBUG, "%s revise server_filename:%s, local_filename:%s", __FUNCTION__,
               fileName.c_str(), localName.c_str());
    }
    // Duplicates are checked by local name, so two server names that revise to the same day make
    // one task.
    if (m_redoFileTaskMap.count(localName) != 0) {
        FP_LOG(TRANS_LOG_DEBUG, "%s task %s is duplicate, ignore", __FUNCTION__, localName.c_str());
        return;
    }
    my_shared_ptr<BillingLogFileTask> task(
        new BillingLogFileTask(this, localName, -1, BILLING_LOG_TASK_REDO, 0, type));
    task->m_reviseFileName = fileName;
    m_redoFileTaskMap[localName] = task;
}

// One task as a JSON object whose values are all strings, numbers included. The caller owns the
// object.
json_object* BillingLogUploadMgr::getFileTaskStatObject(BillingLogFileTask& task) {
    json_object* object = json_object_new_object();
    if (object == nullptr) {
        FP_LOG(TRANS_LOG_DEBUG, "new json object failed");
        return nullptr;
    }
    auto add = [object](const char* key, const std::string& value) {
        json_object_object_add(object, key, json_object_new_string(value.c_str()));
    };
    add("filename", task.m_fileName);
    add("revise_filename", task.m_reviseFileName);
    add("type", std::to_string(task.m_type));
    add("inode", std::to_string(task.m_inode));
    add("logtime", getBillingLogtimeFromFileName(task.m_fileName));
    add("revise_logtime", getBillingLogtimeFromFileName(task.m_reviseFileName));
    add("file_size", std::to_string(task.m_fileSize));
    add("range_end", std::to_string(task.m_offset));
    add("state", std::to_string(task.getTaskState()));
    return object;
}

// On any allocation failure text is left as it was. The array, with every object added so far, is
// freed by json_object_put.
void BillingLogUploadMgr::getFileTaskStat(std::string& text) {
    json_object* array = json_object_new_array();
    if (array == nullptr) {
        FP_LOG(TRANS_LOG_DEBUG, "new json array failed");
        return;
    }
    for (auto* map : {&m_normalFileTaskMap, &m_redoFileTaskMap}) {
        for (auto& entry : *map) {
            json_object* object = getFileTaskStatObject(*entry.second);
            if (object == nullptr) {
                FP_LOG(TRANS_LOG_ERROR, "%s getFileTaskStatObject failed",
                       map == &m_normalFileTaskMap ? "m_normalFileTaskMap" : "m_redoFileTaskMap");
                json_object_put(array);
                return;
            }
            json_object_array_add(array, object);
        }
    }
    // Copied into text before the put, because json-c's string belongs to the array and is freed
    // with it.
    text = json_object_to_json_string_ext(array, JSON_C_TO_STRING_PLAIN);
    json_object_put(array);
}

// Accepts exactly the prefix, eight ASCII digits and ".log". The digits are not checked to be a
// real date.
bool BillingLogUploadMgr::checkBillingLogFileName(const std::string& name) {
    if (name.size() != kNameLen || name.compare(0, kPrefixLen, kPrefix) != 0) {
        return false;
    }
    // With the length fixed at 26, ".log" found last at index 22 means the name ends with it.
    if (name.rfind(".log") != 22) {
        return false;
    }
    for (size_t i = kPrefixLen; i < kPrefixLen + 8; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

std::string BillingLogUploadMgr::getBillingLogtimeFromFileName(const std::string& name) {
    return billing::logtimeOf(name);
}

std::string BillingLogUploadMgr::makeBillingLogFileName(const std::string& date) {
    return std::string(kPrefix) + date + ".log";
}

// Moves a local date forward by the server offset, in seconds. A date that does not parse comes
// back unchanged.
std::string BillingLogUploadMgr::reviseLocalLogtime(const std::string& date) {
    time_t t = 0;
    if (!localMidnight(date, t)) {
        return date;
    }
    return localDate(t + static_cast<time_t>(m_svrTimeOffset));
}

// Turns a server date into the local one. A date that does not parse comes back unchanged.
std::string BillingLogUploadMgr::reviseServerLogtime(const std::string& date) {
    time_t t = 0;
    if (!localMidnight(date, t)) {
        return date;
    }
    // Back by whole days: the offset's days rounded toward minus infinity.
    long long offset = m_svrTimeOffset;
    long long days = offset / 86400;
    // Integer division truncates toward zero, so a negative remainder needs one day less. An
    // offset of -3600 gives days = -1, and the date moves one day forward; 90000 gives days = 1,
    // and it moves one day back.
    if (offset % 86400 < 0) {
        --days;
    }
    return localDate(t - static_cast<time_t>(days * 86400));
}

// Called by the response handler on the protocol thread. The bytes are copied, so the caller's
// buffer can be reused at once.
void BillingLogUploadMgr::onResponse(uint32_t connId, const char* data, uint32_t len) {
    const auto start = std::chrono::steady_clock::now();
    m_replyInbox.post(ReplyRead{connId, std::string(data, len), Utils::getTickCount()});
    const uint64_t took =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    // Keeps the longest handover seen. compare_exchange_weak reloads longest on failure, and the
    // loop stops once another thread has stored a larger value.
    uint64_t longest = m_longestHandOverNs.load();
    while (took > longest && !m_longestHandOverNs.compare_exchange_weak(longest, took)) {
    }
}

// Runs only on the billing thread. It drains refusals first, then replies, each inbox taken whole.
void BillingLogUploadMgr::handleReplies() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Requests the link refused: their tasks are told, as of a failed send.
    for (uint32_t seq : m_refusedInbox.takeAll()) {
        // A refused request whose entry is gone was answered, timed out or withdrawn meanwhile,
        // and is skipped.
        auto it = m_httpReqQue.find(seq);
        if (it == m_httpReqQue.end()) {
            continue;  // withdrawn meanwhile
        }
        my_shared_ptr<BillingLogHttpCallback> callback = it->second;
        FP_LOG(TRANS_LOG_DEBUG, "%s msg_seq:%u refused by the link", __FUNCTION__, seq);
        callback->onHttpReqRefused(seq);
        m_httpReqQue.erase(seq);
    }
    for (ReplyRead& read : m_replyInbox.takeAll()) {
        // When it came; a send of the last cycle may be later still.
        if (read.tick - m_lastActiveTick < 0x80000000u) {
            m_lastActiveTick = read.tick;
        }
        // Each read is cut before the next one is added: a reply without
        // Content-Length ends with the read it came in.
        m_replyCutter.append(read.connId, read.bytes.data(), read.bytes.size(), read.tick);
        for (;;) {
            std::string reply;
            std::string why;
            BillingReplyCutter::Cut cut = m_replyCutter.next(reply, why);
            if (cut == BillingReplyCutter::Cut::NeedMore) {
                break;
            }
            // On a refused cut the remaining bytes of this read are not cut further.
            if (cut == BillingReplyCutter::Cut::Refused) {
                FP_LOG(TRANS_LOG_ERROR, "onResponse install data error: %s, bytes dropped",
                       why.c_str());
                break;
            }
            // Each complete reply is handed over before the next is cut out of the buffer.
            handleReply(reply);
        }
    }
}

// A reply is delivered only when it parses and names a msg_seq that is still registered; otherwise
// it is logged and dropped.
void BillingLogUploadMgr::handleReply(const std::string& text) {
    HttpMsg reply;
    reply.set_http_type(HTTP_TYPE_RSP);
    if (reply.install_data(text.data(), static_cast<uint32_t>(text.size())) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "onResponse install data error");
        return;
    }
    unsigned msgSeq = 0;
    if (reply.get_head_param("msg_seq", msgSeq) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "can't get_head_param msg_seq");
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr onResponse:\n%s%s", reply.head.c_str(),
           reply.body.c_str());
    auto it = m_httpReqQue.find(msgSeq);
    if (it == m_httpReqQue.end()) {
        FP_LOG(TRANS_LOG_ERROR, "onResponse m_httpReqQue msg_seq %u not found.", msgSeq);
        return;
    }
    // The holder keeps the callback alive while the task handles the reply,
    // even when the task withdraws it meanwhile.
    my_shared_ptr<BillingLogHttpCallback> callback = it->second;
    callback->onHttpRsp(msgSeq, reply);
    // Erased after the call, which may already have withdrawn the entry.
    m_httpReqQue.erase(msgSeq);
}

void BillingLogUploadMgr::tryWatchBillingLogPath() {
    // One watch at a time; with no inotify fd nothing can be watched.
    if (m_inotifyFd < 0 || m_watching) {
        return;
    }
    int wd = inotify_add_watch(m_inotifyFd, m_billingLogPath.c_str(), kWatchMask);
    if (wd < 0) {
        FP_LOG(TRANS_LOG_ERROR, "inotify_add_watch [%s]: %s", m_billingLogPath.c_str(),
               strerror(errno));
        return;
    }
    m_watching = true;
    FP_LOG(TRANS_LOG_INFO, "inotify_add_watch [%s] WD=%d", m_billingLogPath.c_str(), wd);
}

// With replace, each valid regular file gets a fresh task carrying its inode, replacing any task
// of that name. Without it, existing tasks are kept and marked modified, and missing ones are
// added with inode -1.
void BillingLogUploadMgr::initBillingLogFileTask(bool replace) {
    // A directory given as a symbolic link is followed like the watch does.
    struct stat st;
    if (stat(m_billingLogPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        FP_LOG(TRANS_LOG_ERROR, "[%s] is not dir", m_billingLogPath.c_str());
        return;
    }
    DIR* dir = opendir(m_billingLogPath.c_str());
    if (dir == nullptr) {
        FP_LOG(TRANS_LOG_ERROR, "opendir [%s]: %s", m_billingLogPath.c_str(), strerror(errno));
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Only names that pass the name rule become tasks; other files in the directory are
        // ignored.
        if (name == "." || name == ".." || !checkBillingLogFileName(name)) {
            continue;
        }
        int64_t inode = static_cast<int64_t>(entry->d_ino);
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems give no type in the listing.
            struct stat entrySt;
            std::string path = m_billingLogPath + "/" + name;
            // lstat here, so a symbolic link inside the directory is not taken as a log file.
            if (lstat(path.c_str(), &entrySt) != 0 || !S_ISREG(entrySt.st_mode)) {
                continue;
            }
            inode = static_cast<int64_t>(entrySt.st_ino);
        } else if (entry->d_type != DT_REG) {
            continue;
        }
        if (!replace) {
            my_shared_ptr<BillingLogFileTask>& task = getNormalFileTask(name);
            task->m_modified = 1;
            continue;
        }
        m_normalFileTaskMap[name] = my_shared_ptr<BillingLogFileTask>(
            new BillingLogFileTask(this, name, inode, BILLING_LOG_TASK_NORMAL, 0, 1));
    }
    closedir(dir);
}

void BillingLogUploadMgr::tryReadInotifyEvent(uint32_t now) {
    if (m_inotifyFd < 0) {
        return;
    }
    struct pollfd pfd;
    pfd.fd = m_inotifyFd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    // Zero timeout: a cycle never waits for events. One read per cycle takes what fits in
    // kInotifyReadBytes, and the rest waits for the next cycle.
    int ready = poll(&pfd, 1, 0);
    if (ready < 0) {
        FP_LOG(TRANS_LOG_DEBUG, "%s select return:%d, error: %s", __FUNCTION__, ready,
               strerror(errno));
        return;
    }
    if (ready == 0) {
        return;
    }
    alignas(struct inotify_event) char buf[kInotifyReadBytes];
    ssize_t got = read(m_inotifyFd, buf, sizeof(buf));
    if (got <= 0) {
        FP_LOG(TRANS_LOG_DEBUG, "%s read fd return:%d, error:%s", __FUNCTION__,
               static_cast<int>(got), got < 0 ? strerror(errno) : "");
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr tryReadInotifyEvent read bytes: %d",
           static_cast<int>(got));
    size_t pos = 0;
    // Walks whole records: the fixed header plus len name bytes. A record cut off at the end of
    // the read stops the walk.
    while (pos + sizeof(struct inotify_event) <= static_cast<size_t>(got)) {
        const struct inotify_event* event =
            reinterpret_cast<const struct inotify_event*>(buf + pos);
        size_t size = sizeof(struct inotify_event) + event->len;
        if (pos + size > static_cast<size_t>(got)) {
            break;
        }
        FP_LOG(TRANS_LOG_DEBUG, "BillingLogUploadMgr one inotify_event bytes: %u",
               static_cast<unsigned>(size));
        handleInotifyEvent(now, event);
        if (!m_watching) {
            // The directory went: what follows belongs to the dropped watch.
            break;
        }
        pos += size;
    }
}

// Used when the directory itself is deleted or moved. All tasks go, and the cycle's retry watches
// the path again later and rescans it with replace.
void BillingLogUploadMgr::dropWatch(const struct inotify_event* event, const char* what) {
    if (inotify_rm_watch(m_inotifyFd, event->wd) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s inotify_rm_watch error:%s", what, strerror(errno));
    }
    m_normalFileTaskMap.clear();
    m_redoFileTaskMap.clear();
    m_watching = false;
}

void BillingLogUploadMgr::handleInotifyEvent(uint32_t tick, const struct inotify_event* event) {
    std::string name;
    if (event->len > 0) {
        // The name field is padded with NULs up to len, and strnlen trims them.
        name.assign(event->name, strnlen(event->name, event->len));
    }
    const bool isDir = (event->mask & IN_ISDIR) != 0;
    const char* kind = isDir ? "Dir" : "File";
    // Keeps the low 16 bits except 0x1000, so a flag in the high bits does not hide the event
    // type.
    const uint32_t type = event->mask & 0xEFFF & 0xFFFF;
    const bool validFile = !isDir && checkBillingLogFileName(name);
    if (type == IN_MOVED_FROM || type == IN_MOVED_TO) {
        FP_LOG(TRANS_LOG_DEBUG, "%s: %s \"%s\" on WD #%i. Cookie=%d", eventLabel(type), kind,
               name.c_str(), event->wd, static_cast<int>(event->cookie));
    } else if (type == IN_OPEN) {
        FP_LOG(TRANS_LOG_DEBUG, "%s: %s \"%s\" on WD #%i\n", eventLabel(type), kind, name.c_str(),
               event->wd);
    } else {
        FP_LOG(TRANS_LOG_DEBUG, "%s: %s \"%s\" on WD #%i", eventLabel(type), kind, name.c_str(),
               event->wd);
    }
    switch (type) {
        case IN_MODIFY:
            // A modified file gets a task if it had none and is marked modified for its next step.
            if (validFile) {
                getNormalFileTask(name)->m_modified = 1;
            }
            break;
        case IN_CREATE:
            if (validFile) {
                getNormalFileTask(name);
            }
            break;
        case IN_MOVED_FROM:
            // Only a tracked file's move-out is remembered by its cookie, so a matching move-in
            // can rename the task.
            if (m_normalFileTaskMap.count(name) != 0) {
                InotifyEventCookie cookie;
                cookie.m_fileName = name;
                cookie.m_tick = tick;
                m_cookieMap[static_cast<int32_t>(event->cookie)] = cookie;
            }
            break;
        case IN_MOVED_TO: {
            auto cookie = m_cookieMap.find(static_cast<int32_t>(event->cookie));
            if (cookie == m_cookieMap.end()) {
                // A move-in with no known cookie is treated as a new file.
                if (validFile) {
                    getNormalFileTask(name);
                }
                break;
            }
            const std::string oldName = cookie->second.m_fileName;
            auto old = m_normalFileTaskMap.find(oldName);
            // The task keeps its progress under the new name. When the new name fails the rule,
            // the task stays under the old name. The cookie is dropped in every case.
            if (validFile && old != m_normalFileTaskMap.end() && oldName != name) {
                my_shared_ptr<BillingLogFileTask> task = old->second;
                m_normalFileTaskMap.erase(old);
                task->m_fileName = name;
                m_normalFileTaskMap[name] = task;
            }
            m_cookieMap.erase(cookie);
            break;
        }
        case IN_DELETE_SELF:
            dropWatch(event, "IN_DELETE_SELF");
            break;
        case IN_MOVE_SELF:
            dropWatch(event, "IN_MOVE_SELF");
            break;
        case IN_Q_OVERFLOW:
            // Events were lost: look at the directory again, keeping the
            // tasks that run.
            FP_LOG(TRANS_LOG_ERROR, "inotify queue overflow on [%s], rescanning",
                   m_billingLogPath.c_str());
            // Without replace, so tasks in progress keep their state.
            initBillingLogFileTask(false);
            break;
        default:
            break;
    }
    // Logs any flag that is not a plain event type: the 0x1000 bit, or a high bit other than
    // IN_ISDIR.
    if ((event->mask & 0x1000) != 0 ||
        (event->mask & 0xFFFF0000u & ~static_cast<uint32_t>(IN_ISDIR)) != 0) {
        FP_LOG(TRANS_LOG_DEBUG, "other Flags=%lX\n", static_cast<unsigned long>(event->mask));
    }
}

// Returns the task of that name, creating it with inode -1 when it is missing. The reference
// points into the map entry.
my_shared_ptr<BillingLogFileTask>& BillingLogUploadMgr::getNormalFileTask(
    const std::string& fileName) {
    auto it = m_normalFileTaskMap.find(fileName);
    if (it == m_normalFileTaskMap.end()) {
        it = m_normalFileTaskMap
                 .emplace(fileName, my_shared_ptr<BillingLogFileTask>(new BillingLogFileTask(
                                        this, fileName, -1, BILLING_LOG_TASK_NORMAL, 0, 1)))
                 .first;
    }
    return it->second;
}

void BillingLogUploadMgr::checkBillingLogFileTask() {
    // A step may add or remove entries (never its own): walk copies.
    for (auto* map : {&m_normalFileTaskMap, &m_redoFileTaskMap}) {
        // The copies hold shared pointers, so a task erased from its map during another task's
        // step stays alive until the loop is done.
        std::vector<my_shared_ptr<BillingLogFileTask>> tasks;
        tasks.reserve(map->size());
        for (auto& entry : *map) {
            tasks.push_back(entry.second);
        }
        for (auto& task : tasks) {
            task->doStep();
        }
    }
}

// Drops move-out cookies whose move-in never came within kCookieTimeoutMs. A cookie stamped at or
// after now is kept.
void BillingLogUploadMgr::checkInotifyCookieTimeout(uint32_t now) {
    for (auto it = m_cookieMap.begin(); it != m_cookieMap.end();) {
        if (it->second.m_tick < now && now - it->second.m_tick > kCookieTimeoutMs) {
            FP_LOG(TRANS_LOG_DEBUG, "%s delete timeout cookie", __FUNCTION__);
            it = m_cookieMap.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace zel_ru2d
