/*
 * Keeps one HttpTask per accepted range, keyed by its own http task id, sends the range as a GET
 * through the pooled client and routes the client's callbacks back. Headers record the status and
 * a 2xx Content-Length, 2xx body pieces go to the sink at consecutive offsets, and the response's
 * end removes the record and reports failure unless every declared byte was taken. Refused starts
 * are queued and reported from a 1 ms timer; cleanHttpTask and resetLink forget records without
 * reporting.
 */
#include "http/http_channel.h"

#include "base/log_file.h"
#include "base/utils.h"
#include "core/server_config.h"
#include "http/url.h"
#include "http/utility.h"

namespace zel_ru2d {

HttpChannel::HttpChannel(IHttpChannelTaskSink* sink, DnsManager* dns, uint32_t linkCount)
    : m_sink(sink), m_httpClient(new AsyHttpClient(this, linkCount, dns)), m_nextHttpTaskId(1) {
    // The refusal timer calls onRefusals; it is armed only when a start is refused.
    m_refusalTimer.bind(this, &HttpChannel::onRefusals);
}

HttpChannel::HttpChannel(IHttpChannelTaskSink* sink, DnsManager* dns, ServerConfig& config)
    : HttpChannel(sink, dns, config.getHttpChannelMaxLinkNum()) {}

HttpChannel::~HttpChannel() {
    // An armed refusal timer is withdrawn so the pool does not call into a destroyed channel;
    // refusals still queued go unreported.
    if (m_refusalTimer.isArmed()) {
        m_refusalTimer.setArmed(false);
        if (TimerPool* pool = TimerPool::getInstance())
            pool->deleteTimeout(&m_refusalTimer);
    }
    // Closes the links and clears the records before the client itself is destroyed.
    resetLink();
    m_httpClient.reset();
}

HttpTask* HttpChannel::getHttpTask(uint32_t httpTaskId) {
    auto it = m_httpTasks.find(httpTaskId);
    return it == m_httpTasks.end() ? nullptr : it->second.get();
}

int HttpChannel::startRangeDownload(uint32_t taskId,
                                    uint64_t rangeStart,
                                    uint64_t rangeEnd,
                                    const std::string& url,
                                    const std::string& resId,
                                    uint32_t timeoutMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Ids start at 1 and grow on every call, refused or not, so 0 (the request's "none") is not
    // handed out until the counter wraps.
    const uint32_t httpTaskId = m_nextHttpTaskId++;
    HttpRequest req;
    // 1 is GET; redirects are followed; m_dataTimeout bounds only the body, the connect time-out
    // keeps the request's default.
    req.m_method = 1;
    req.m_autoRelocation = true;
    req.m_dataTimeout = timeoutMs;
    req.m_url = url;
    req.m_httpTaskId = httpTaskId;
    // Inclusive bounds: rangeStart 0 and rangeEnd 1023 ask for 1024 bytes as "bytes=0-1023"; 64
    // characters hold two 20-digit numbers.
    char range[64];
    snprintf(range, sizeof(range), "bytes=%llu-%llu", static_cast<unsigned long long>(rangeStart),
             static_cast<unsigned long long>(rangeEnd));
    req.m_headers["Range"] = range;
    const int result = m_httpClient->sendAsyRequest(req);
    // The record is made only after the client accepted, so a refused range leaves no task behind.
    if (result == 1) {
        std::unique_ptr<HttpTask> task(new HttpTask);
        task->m_httpTaskId = httpTaskId;
        task->m_taskId = taskId;
        task->m_rangeStart = rangeStart;
        task->m_rangeEnd = rangeEnd;
        task->m_url = url;
        task->m_resId = resId;
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[http]", "addTask httpTaskId %u  resId:%s  range:[%llu-%llu]",
                httpTaskId, resId.c_str(), static_cast<unsigned long long>(rangeStart),
                static_cast<unsigned long long>(rangeEnd));
        m_httpTasks[httpTaskId] = std::move(task);
        ZEL_LOG(0, TRANS_LOG_INFO, "[http]",
                "startRangeDownload httpTaskId %u taskId %u resId %s range:[%llu-%llu] timeout %u",
                httpTaskId, taskId, resId.c_str(), static_cast<unsigned long long>(rangeStart),
                static_cast<unsigned long long>(rangeEnd), timeoutMs);
    } else {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[http]",
                "startRangeDownload failed. httpTaskId %u, taskId %u range:[%llu-%llu] timeout %u",
                httpTaskId, taskId, static_cast<unsigned long long>(rangeStart),
                static_cast<unsigned long long>(rangeEnd), timeoutMs);
        // Told at once, otherwise the task would wait out its own long
        // time-out for a request that never started; but not from inside
        // this call, which the task manager makes while starting the task.
        TimerPool* pool = TimerPool::getInstance();
        // Without a sink or a timer pool the refusal is only logged, and the caller learns of it
        // just from the 0.
        if (m_sink != nullptr && pool != nullptr) {
            m_refusedTasks.push_back(taskId);
            // One timer serves every refusal queued before it fires.
            if (!m_refusalTimer.isArmed()) {
                m_refusalTimer.setArmed(true);
                pool->addTimeout(1, &m_refusalTimer);
            }
        }
    }
    return result;
}

void HttpChannel::onRefusals() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Disarmed and withdrawn first: an onError may start another range that is refused, and that
    // must be able to arm the timer again.
    m_refusalTimer.setArmed(false);
    if (TimerPool* pool = TimerPool::getInstance())
        pool->deleteTimeout(&m_refusalTimer);
    std::vector<uint32_t> refused;
    // Swapped out so refusals queued from inside an onError wait for the next pass instead of
    // joining this loop.
    refused.swap(m_refusedTasks);
    for (uint32_t taskId : refused)
        m_sink->onError(taskId, kDownloadFailed);
}

void HttpChannel::onHttpHeader(HttpRequest* req,
                               uint32_t statusCode,
                               const std::string& name,
                               const std::string& value) {
    // Callbacks for a task already forgotten (cancelled or reset) are ignored.
    HttpTask* task = getHttpTask(req->m_httpTaskId);
    if (task == nullptr) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[http]",
                "onHttpHeader, task release but still recv data, httpTaskId %u", req->m_httpTaskId);
        return;
    }
    if (httpLogWanted(TRANS_LOG_DEBUG))
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[http]",
                "onHttpHeader, httpTaskId %u taskId %u url %s statusCode %u %s: %s",
                req->m_httpTaskId, task->m_taskId, urlForLog(req->m_url).c_str(), statusCode,
                name.c_str(), value.c_str());
    // Stored on every header, so it is the status of the latest response read, e.g. the final one
    // after a followed 302.
    task->m_statusCode = statusCode;
    // Only the first nonzero Content-Length of a 2xx counts; a declared 0 leaves the length
    // unknown.
    if (statusCode >= 200 && statusCode <= 299 && task->m_contentLength == 0 &&
        Utility::isNoCase(name, "content-length"))
        task->m_contentLength = Utils::strToUint64(value);
}

void HttpChannel::onHttpData(HttpRequest* req, const uint8_t* data, uint32_t len) {
    HttpTask* task = getHttpTask(req->m_httpTaskId);
    if (task == nullptr) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[http]",
                "onHttpData, task release but still recv data, httpTaskId %u", req->m_httpTaskId);
        return;
    }
    // Bodies of non-2xx responses, such as a 302 being followed, are dropped.
    if (task->m_statusCode < 200 || task->m_statusCode > 299)
        return;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[http]", "onHttpData, httpTaskId %u taskId %u resId %s dataLen %u",
            req->m_httpTaskId, task->m_taskId, task->m_resId.c_str(), len);
    const uint32_t httpTaskId = task->m_httpTaskId;
    // The offset is rangeStart plus the bytes already taken: for range 1000-1999 after 300 bytes
    // the piece goes at 1300. Without a sink every byte counts as taken.
    const int64_t taken = m_sink != nullptr ? m_sink->onData(task->m_taskId, data, len,
                                                             task->m_rangeStart + task->m_recvLen)
                                            : len;
    // The sink may have cancelled the task meanwhile.
    task = getHttpTask(httpTaskId);
    if (task == nullptr)
        return;
    // A refused piece is not counted, so m_complete does not become true and the response's end
    // reports failure.
    if (taken != static_cast<int64_t>(len)) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[http]",
                "send data to task error. httpTaskId %u taskId %u retcode %lld", httpTaskId,
                task->m_taskId, static_cast<long long>(taken));
        return;
    }
    task->m_recvLen += len;
    // Recomputed on each piece, so bytes past the declared length make it false again.
    task->m_complete = task->m_recvLen == task->m_contentLength;
}

void HttpChannel::onHttpResponse(HttpRequest* req, const HttpResponse* resp, HTTP_ERR_CODE code) {
    auto it = m_httpTasks.find(req->m_httpTaskId);
    if (it == m_httpTasks.end()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpChannel]", "onHttpResponse, BUG, httpTaskId %u",
                req->m_httpTaskId);
        return;
    }
    // Forgotten before the task hears of it: the task may start or cancel
    // ranges from inside onError.
    std::unique_ptr<HttpTask> task = std::move(it->second);
    m_httpTasks.erase(it);
    // Any transport error fails the task; resp is not read.
    if (code != HTTP_ERR_OK) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpChannel]",
                "onHttpResponse, httpTaskId %u taskId %u errcode %u", task->m_httpTaskId,
                task->m_taskId, static_cast<unsigned>(code));
        if (m_sink != nullptr)
            m_sink->onError(task->m_taskId, kDownloadFailed);
    } else if (task->m_complete) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[http]",
                "onHttpResponse httptask success, httpTaskId %u taskId %u resId %s  rangeStart "
                "%llu  rangeEnd %llu",
                task->m_httpTaskId, task->m_taskId, task->m_resId.c_str(),
                static_cast<unsigned long long>(task->m_rangeStart),
                static_cast<unsigned long long>(task->m_rangeEnd));
    } else {
        // An end short of the declared length, after a refused piece, with a non-2xx status or
        // with no declared length fails the task.
        ZEL_LOG(0, TRANS_LOG_ERROR, "[http]",
                "onHttpResponse httptask failed, httpTaskId %u taskId %u resId %s errcode %u",
                task->m_httpTaskId, task->m_taskId, task->m_resId.c_str(), 0u);
        if (m_sink != nullptr)
            m_sink->onError(task->m_taskId, kDownloadFailed);
    }
}

void HttpChannel::cleanHttpTask(uint32_t taskId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Erased before the request is cancelled, so any later callback for that id finds no task.
    for (auto it = m_httpTasks.begin(); it != m_httpTasks.end();) {
        if (it->second->m_taskId == taskId) {
            const uint32_t httpTaskId = it->first;
            it = m_httpTasks.erase(it);
            m_httpClient->cleanAsyRequest(httpTaskId);
        } else {
            ++it;
        }
    }
}

void HttpChannel::resetLink() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The connections close first, then the records go; no task is told.
    m_httpClient->resetHttpLink();
    m_httpTasks.clear();
}

}  // namespace zel_ru2d
