#pragma once
// The asynchronous HTTP client of the protocol thread: SingleAsyHttpClient is
// one pooled connection over the socket engine that works through a queue of
// requests one at a time (resolve, connect or reuse, write, hand the
// response on piece by piece, follow a 302); AsyHttpClient is a fixed pool of
// them sharing one callback. Nothing here blocks: names resolve on the
// resolver's thread and every wait is a timer.
//
// Every started request ends with exactly one onHttpResponse, unless its
// owner cancels it (cleanAsyRequest, reset). A request that cannot start (no
// free connection, a URL the client refuses) is refused by sendAsyRequest
// with 0, at once.
//
// Protocol thread only (debug builds check it on the public operations).

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/thread_checker.h"
#include "http/http_client_socket.h"
#include "net/dns_manager.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

// A request as its owner fills it; copied by the client.
struct HttpRequest {
    HttpRequest();

    int32_t m_method;           // 1 GET, anything else POST
    bool m_autoRelocation;      // follow a 302 to its Location
    uint32_t m_connectTimeout;  // ms, from becoming current to a complete head
    uint32_t m_dataTimeout;     // ms, from the head to the body's end; 0 none
    std::string m_url;
    std::map<std::string, std::string> m_headers;
    std::string m_body;
    uint32_t m_httpTaskId;  // the owner's id; 0 none
    std::string m_host;     // from m_url
    uint32_t m_ip;          // engine form; 0 none yet (a caller may preset it)
    uint16_t m_port;        // from m_url
    uint32_t m_redirects;   // 302s followed so far for this request
};

// The end of a response; valid only during the callback.
struct HttpResponse {
    uint32_t m_statusCode = 0;
    uint32_t m_contentLength = 0;  // 0 when none was declared
};

// The owner of requests. `req` is the connection's current request; it may
// be read during the call, never kept.
class IHttpRequestCallBack {
public:
    enum HTTP_ERR_CODE {
        HTTP_ERR_OK = 0,               // a response was received to its end
        HTTP_ERR_DNS = 1,              // timer expired with no address for the host
        HTTP_ERR_DISCONNECT = 2,       // connection refused, failed or closed
        HTTP_ERR_CONNECT_TIMEOUT = 3,  // timer expired with an address but no connection
        HTTP_ERR_DATA_TIMEOUT = 4,     // timer expired on an open connection
    };

    virtual void onHttpHeader(HttpRequest* req,
                              uint32_t statusCode,
                              const std::string& name,
                              const std::string& value) {}
    virtual void onHttpData(HttpRequest* req, const uint8_t* data, uint32_t len) {}
    // The end of the request; `resp` is null unless `code` is HTTP_ERR_OK.
    virtual void onHttpResponse(HttpRequest* req, const HttpResponse* resp, HTTP_ERR_CODE code) {}
    // The connection finished a request and has nothing more to do.
    virtual void notifyHttpChannelIdle() {}

protected:
    ~IHttpRequestCallBack() = default;
};

class SingleAsyHttpClient : public HttpClientSocket, public IDnsResolveCallBack {
public:
    // Redirects followed for one request; the next 302 ends it as it is.
    static constexpr uint32_t kMaxRedirects = 5;

    // `cb` and `dns` are not owned and may be null (no callbacks; only
    // dotted addresses or preset m_ip can be connected to). The resolver
    // must outlive the connection: the destructor unregisters from it.
    SingleAsyHttpClient(IHttpRequestCallBack* cb, DnsManager* dns);
    ~SingleAsyHttpClient() override;

    // Queues a copy of `req` (after filling its m_host, m_port and maybe
    // m_ip) and starts it when idle. 0, with nothing queued, for a URL the
    // client refuses; else 1. Makes no callback for this request.
    int sendAsyRequest(HttpRequest& req);
    bool isBusy() const { return m_busy; }
    // Drops queued requests of the id; ends the current one of the id
    // without onHttpResponse (connection closed, next one started).
    void cleanAsyRequest(uint32_t httpTaskId);
    // Closes the connection and drops every request, without callbacks.
    void reset();
    void resetLink(bool isResetTcpLink);

    // For checks.
    size_t queued() const { return m_reqQueue.size(); }
    const HttpRequest& current() const { return m_curReq; }

    // ---- HttpLink ----
    void onConnect() override;
    void onDisconnect() override;
    // ---- HTTPSocket ----
    void OnFirst() override;
    bool OnHeader(const std::string& key, const std::string& value) override;
    void OnHeaderComplete() override;
    void OnData(const char* data, unsigned len) override;
    void OnDataComplete() override;
    // ---- IDnsResolveCallBack ----
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;

    // The Location of a redirect as an absolute URL: absolute ones as they
    // are, "//host/..." with the base's scheme, "/path" on the base's host
    // and port (and user information), other relative ones beside the base's
    // last path segment.
    // False when the result is no URL the client takes. Uses no state.
    static bool resolveLocation(const std::string& base,
                                const std::string& location,
                                std::string& out);

private:
    void doRequest();
    void connectHost(HttpRequest& req);
    void sendRequest(HttpRequest& req);
    void handleNextRequest(bool isResetTcpLink);
    void onTimeOut();
    void armTimer(uint32_t ms);
    void stopTimer();
    // Fills the request's address from the resolver's cache, or registers
    // for the host's lookup when `lookUp` is set.
    void fillIp(HttpRequest& req, bool lookUp);
    void endWith(const HttpResponse* resp, IHttpRequestCallBack::HTTP_ERR_CODE code);

    IHttpRequestCallBack* m_callBack;  // not owned
    DnsManager* m_dns;                 // not owned
    TimerHandler<SingleAsyHttpClient> m_timer;
    std::deque<HttpRequest> m_reqQueue;
    HttpRequest m_curReq;
    bool m_busy;
    // The host and port the open connection was opened for; empty while
    // none stays open. Reuse needs both to match.
    std::string m_curHost;
    uint16_t m_curPort;
    // Grows whenever a request ends: a callback that ended or cancelled the
    // request itself is noticed by the code that called it.
    uint64_t m_endCount;
    // m_endCount when the response being read began: a response that
    // outlived its request reaches nobody.
    uint64_t m_respOf;
    // The 302 being read is followed: its end is no end of the request.
    bool m_following;
};

class AsyHttpClient {
public:
    // `count` connections sharing `cb` (may be null) and the resolver.
    AsyHttpClient(IHttpRequestCallBack* cb, uint32_t count, DnsManager* dns);
    ~AsyHttpClient();
    AsyHttpClient(const AsyHttpClient&) = delete;
    AsyHttpClient& operator=(const AsyHttpClient&) = delete;

    // 1 when the first idle connection took `req`; 0 when every connection
    // is busy or the URL is refused. The caller's record may go at once.
    int sendAsyRequest(HttpRequest& req);
    // 1 when some connection is not busy.
    int isIdle() const;
    void cleanAsyRequest(uint32_t httpTaskId);
    void resetHttpLink();

    size_t size() const { return m_clients.size(); }
    SingleAsyHttpClient* client(size_t i) { return m_clients[i]; }

private:
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    std::vector<SingleAsyHttpClient*> m_clients;  // owned
};

}  // namespace zel_ru2d
