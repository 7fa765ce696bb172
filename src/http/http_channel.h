#pragma once
// The byte-range download channel: turns a download task's byte range into
// a GET with a Range header on the pooled HTTP client, and the answer back
// into file data at consecutive offsets or one failure of the task. The
// download tasks are reached through IHttpChannelTaskSink, which the task
// manager implements.
//
// Every accepted range ends in exactly one way for its task: the whole body
// accepted (success then comes from the disk writer, not from here), or one
// onError. A range that cannot start is reported at once as well.
//
// Protocol thread only (debug builds check it on the public operations).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <vector>
#include "base/thread_checker.h"

#include "http/asy_http_client.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

class DnsManager;
class ServerConfig;

// The receiver of a range's outcome (the download task manager).
class IHttpChannelTaskSink {
public:
    // A body piece at its file offset; returns the bytes taken (anything
    // other than `len` refuses the piece).
    virtual int64_t onData(uint32_t taskId, const uint8_t* data, uint32_t len, uint64_t offset) = 0;
    // The range failed with `error` (always kDownloadFailed here).
    virtual int onError(uint32_t taskId, int error) = 0;

protected:
    ~IHttpChannelTaskSink() = default;
};

// One accepted range request.
struct HttpTask {
    uint32_t m_httpTaskId = 0;
    uint32_t m_taskId = 0;
    uint64_t m_rangeStart = 0;
    uint64_t m_rangeEnd = 0;  // inclusive
    std::string m_url;
    std::string m_resId;
    uint64_t m_contentLength = 0;  // of the 2xx response; 0 until known
    uint64_t m_recvLen = 0;        // body bytes the task accepted
    bool m_complete = false;       // m_recvLen == m_contentLength
    uint32_t m_statusCode = 200;   // of the response being read
};

class HttpChannel : public IHttpRequestCallBack {
public:
    // What a task hears of any failed range.
    static constexpr int kDownloadFailed = -20054;

    // A pool of `linkCount` connections. `sink` and `dns` are not owned.
    HttpChannel(IHttpChannelTaskSink* sink, DnsManager* dns, uint32_t linkCount);
    // The pool sized by the server setting of the channel's connections,
    // read only here: later changes do not resize it.
    HttpChannel(IHttpChannelTaskSink* sink, DnsManager* dns, ServerConfig& config);
    virtual ~HttpChannel();
    HttpChannel(const HttpChannel&) = delete;
    HttpChannel& operator=(const HttpChannel&) = delete;

    AsyHttpClient* getHttpClient() { return m_httpClient.get(); }

    // 1 when a connection took the range; 0 when none was free or the URL
    // is refused: the task's onError follows in the protocol thread's next
    // timer pass (never from inside this call, so the caller may be in the
    // middle of starting the task). `timeoutMs` bounds the body.
    int startRangeDownload(uint32_t taskId,
                           uint64_t rangeStart,
                           uint64_t rangeEnd,
                           const std::string& url,
                           const std::string& resId,
                           uint32_t timeoutMs);
    // Cancels and forgets every range of the task, without onError.
    void cleanHttpTask(uint32_t taskId);
    // Closes every connection and forgets every range, without onError.
    void resetLink();
    void onTimeout(uint32_t, uint32_t) {}

    // For checks.
    size_t taskCount() const { return m_httpTasks.size(); }
    uint32_t nextHttpTaskId() const { return m_nextHttpTaskId; }

    // ---- IHttpRequestCallBack ----
    void onHttpHeader(HttpRequest* req,
                      uint32_t statusCode,
                      const std::string& name,
                      const std::string& value) override;
    void onHttpData(HttpRequest* req, const uint8_t* data, uint32_t len) override;
    void onHttpResponse(HttpRequest* req, const HttpResponse* resp, HTTP_ERR_CODE code) override;

private:
    HttpTask* getHttpTask(uint32_t httpTaskId);
    // Tells the tasks whose start was refused.
    void onRefusals();

    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    IHttpChannelTaskSink* m_sink;  // not owned
    std::unique_ptr<AsyHttpClient> m_httpClient;
    uint32_t m_nextHttpTaskId;
    std::map<uint32_t, std::unique_ptr<HttpTask>> m_httpTasks;
    std::vector<uint32_t> m_refusedTasks;  // task ids waiting for onRefusals
    TimerHandler<HttpChannel> m_refusalTimer;
};

}  // namespace zel_ru2d
