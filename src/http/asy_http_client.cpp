/*
 * An asynchronous HTTP client, built as a pool of single-connection clients that each run one
 * request at a time over one TCP link. A request is first queued, then resolved, from a dotted
 * address, a cached DNS answer or a later DNS lookup. It is then connected or sent on a kept-alive
 * link, and its headers, body and end are reported through IHttpRequestCallBack. One timer covers
 * the connect phase and then, if set, the data phase. m_endCount counts ended requests, and
 * m_respOf stamps each incoming response with that count, so callbacks from a response whose
 * request has already ended are dropped. AsyHttpClient hands each new request to its first client
 * that is not busy.
 */
#include "http/asy_http_client.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/log_file.h"
#include "base/utils.h"
#include "http/url.h"
#include "net/tcp_link_direct.h"

namespace zel_ru2d {

// Defaults: method 1, which sendRequest sends as GET; a 90000 ms connect timer; a data timeout of
// 0, which armTimer treats as no data deadline; redirects followed automatically.
HttpRequest::HttpRequest()
    : m_method(1),
      m_autoRelocation(true),
      m_connectTimeout(90000),
      m_dataTimeout(0),
      m_httpTaskId(0),
      m_ip(0),
      m_port(0),
      m_redirects(0) {
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpChannel]", "HttpRequest::create");
}

// ---------------------------------------------------------------- one connection

SingleAsyHttpClient::SingleAsyHttpClient(IHttpRequestCallBack* cb, DnsManager* dns)
    : m_callBack(cb),
      m_dns(dns),
      m_busy(false),
      m_curPort(0),
      m_endCount(0),
      m_respOf(0),
      m_following(false) {
    // When the timer expires it calls onTimeOut on this client; armTimer and stopTimer keep the
    // armed flag in step with TimerPool.
    m_timer.bind(this, &SingleAsyHttpClient::onTimeOut);
}

// Removes this client as a DNS handler and withdraws any armed timer before the object goes away.
SingleAsyHttpClient::~SingleAsyHttpClient() {
    if (m_dns != nullptr)
        m_dns->removeHandler(this);
    stopTimer();
}

void SingleAsyHttpClient::fillIp(HttpRequest& req, bool lookUp) {
    if (req.m_ip != 0 || req.m_host.empty())
        return;
    in_addr addr;
    if (inet_pton(AF_INET, req.m_host.c_str(), &addr) == 1) {
        // A dotted address needs no resolver.
        req.m_ip = Utils::ipFromInAddr(addr);
        return;
    }
    if (m_dns == nullptr)
        return;
    std::deque<uint32_t> ips;
    m_dns->getHostIps(req.m_host, ips);
    if (!ips.empty())
        req.m_ip = ips.front();
    else if (lookUp)
        m_dns->addTaskHosts(req.m_host, this);
}

// Returns 1 once queued and 0 when the URL is refused. The caller's req is rewritten with the
// parsed host and port before it is copied into the queue. The lookup starts here (lookUp true),
// so it can finish while earlier requests still run.
int SingleAsyHttpClient::sendAsyRequest(HttpRequest& req) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A request that could never be connected would only end by its timer:
    // it is refused here, before anything is queued. The split is kept for
    // the request line (sendRequest): one parse a URL, not two a request.
    const UrlSplit& split = splitUrl(req.m_url);
    if (split.error != UrlError::None) {
        // The URL itself may hold credentials or line breaks: only the
        // reason is logged.
        if (!req.m_url.empty())
            ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]", "parseUrl refused: %s",
                    urlErrorText(split.error));
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]",
                "sendAsyRequest refused, httpTaskId %u: no usable url", req.m_httpTaskId);
        return 0;
    }
    req.m_host = split.parts.host;
    req.m_port = split.parts.port;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "sendAsyRequest, httpTaskId %u", req.m_httpTaskId);
    fillIp(req, true);
    m_reqQueue.push_back(req);
    doRequest();
    return 1;
}

// Cancels any previous deadline first, so only one is ever pending. With ms 0 or no pool the timer
// stays unarmed, which is how a zero data timeout means no data deadline.
void SingleAsyHttpClient::armTimer(uint32_t ms) {
    stopTimer();
    TimerPool* pool = TimerPool::getInstance();
    if (pool == nullptr || ms == 0)
        return;
    m_timer.setArmed(true);
    pool->addTimeout(ms, &m_timer);
}

// The flag is cleared before deletion, so repeated calls, as from handleNextRequest and the
// destructor, are no-ops.
void SingleAsyHttpClient::stopTimer() {
    if (!m_timer.isArmed())
        return;
    m_timer.setArmed(false);
    if (TimerPool* pool = TimerPool::getInstance())
        pool->deleteTimeout(&m_timer);
}

// Starts the queue head only when idle. The connect timer armed here covers the DNS wait, the
// connect and the headers, until OnHeaderComplete stops it.
void SingleAsyHttpClient::doRequest() {
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "doRequest, busy %u requestNum %zu", m_busy ? 1u : 0u,
            m_reqQueue.size());
    if (m_busy || m_reqQueue.empty())
        return;
    m_curReq = std::move(m_reqQueue.front());
    m_reqQueue.pop_front();
    if (m_curReq.m_url.empty()) {
        // Never queued by sendAsyRequest; kept for a record put back by hand.
        m_curReq = HttpRequest();
        return;
    }
    armTimer(m_curReq.m_connectTimeout);
    m_busy = true;
    if (httpLogWanted(TRANS_LOG_DEBUG))
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]",
                "start timer, httpTaskId %u busy %u connectTimeout %u dataTimeOut %u ip %s curHost "
                "%s m_curReq.m_host %s",
                m_curReq.m_httpTaskId, 1u, m_curReq.m_connectTimeout, m_curReq.m_dataTimeout,
                Utils::ipToString(m_curReq.m_ip).c_str(), m_curHost.c_str(),
                m_curReq.m_host.c_str());
    // A ready link is reused only for the same host and port; otherwise it is closed, and
    // resetLink(true) clears m_curHost/m_curPort before they take the new values.
    if (link()->isLinkReady()) {
        // A kept-alive connection serves only the host and port it was
        // opened for: another port is another server.
        if (m_curHost == m_curReq.m_host && m_curPort == m_curReq.m_port) {
            sendRequest(m_curReq);
            return;
        }
        resetLink(true);
    }
    m_curHost = m_curReq.m_host;
    m_curPort = m_curReq.m_port;
    // Without lookUp this consults only the cache; the lookup registered by sendAsyRequest will
    // answer through onDnsResolved.
    fillIp(m_curReq, false);
    if (m_curReq.m_ip == 0)
        return;  // waits for the lookup while the timer runs
    connectHost(m_curReq);
}

// Shuffles the addresses (Fisher–Yates): for i from n down to 2, slot i-1 swaps with a random j in
// [0, i). With 3 addresses, i=3 picks j in 0..2 and then i=2 picks j in 0..1. The answer is used
// only if this client is busy with a request for that host. An empty answer leaves ip 0, so the
// timer ends the request with HTTP_ERR_DNS.
void SingleAsyHttpClient::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    ZEL_CHECK_THREAD(m_threadChecker);
    std::vector<uint32_t> shuffled(ips.begin(), ips.end());
    for (size_t i = shuffled.size(); i > 1; --i) {
        size_t j = static_cast<size_t>(rand()) % i;
        std::swap(shuffled[i - 1], shuffled[j]);
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "onDnsResolved, httpTaskId %u host %s ips %zu",
            m_curReq.m_httpTaskId, host.c_str(), ips.size());
    if (m_busy && host == m_curReq.m_host && !shuffled.empty()) {
        m_curReq.m_ip = shuffled.front();
        connectHost(m_curReq);
    }
}

// Does nothing while a link is opening, opened or ready, so a late DNS answer opens no second
// connection.
void SingleAsyHttpClient::connectHost(HttpRequest& req) {
    TcpLinkDirect* l = link();
    if (l->isLinkOpening() || l->isLinkOpened() || l->isLinkReady())
        return;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpChannel]", "connectHost, httpTaskId %u ip %s port %u",
            req.m_httpTaskId, Utils::ipToString(req.m_ip).c_str(),
            static_cast<unsigned>(req.m_port));
    openTcpChannel(req.m_ip, {req.m_port});
}

// Sends the current request once TCP is up; an idle client sends nothing.
void SingleAsyHttpClient::onConnect() {
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "network connect, httpTaskId %u ip %s",
            m_curReq.m_httpTaskId, Utils::ipToString(m_curReq.m_ip).c_str());
    if (m_busy)
        sendRequest(m_curReq);
}

// When Url() fails nothing is sent. Method 1 goes out as GET; any other value goes out as POST
// with m_body.
void SingleAsyHttpClient::sendRequest(HttpRequest& req) {
    if (!Url(req.m_url, req.m_host, req.m_port))
        return;  // logged; the timer ends the request
    if (req.m_method == 1)
        sendGetRequest(req.m_headers);
    else
        sendPostRequest(req.m_headers, req.m_body);
}

// Headers reach the callback only while the response belongs to the live request.
bool SingleAsyHttpClient::OnHeader(const std::string& key, const std::string& value) {
    if (!HttpClientSocket::OnHeader(key, value))
        return false;
    const uint32_t status = static_cast<uint32_t>(strtoul(GetStatus().c_str(), nullptr, 10));
    if (m_respOf != m_endCount)
        return true;  // the rest of a response whose request was cancelled
    if (m_callBack != nullptr)
        m_callBack->onHttpHeader(&m_curReq, status, key, value);
    // Checked again because the callback may itself cancel or reset, which bumps m_endCount.
    if (m_respOf != m_endCount)
        return true;
    // Only a 2xx body is the range: a redirect's or an error's body has a
    // length of its own.
    if (status < 200 || status > 299 || !Utility::isNoCase(key, "content-length"))
        return true;
    // The request header is looked up by the exact key "Range". A form such as "bytes=100-" reads
    // only one number and is skipped.
    auto range = m_curReq.m_headers.find("Range");
    if (range == m_curReq.m_headers.end())
        return true;
    unsigned long long start = 0;
    unsigned long long end = 0;
    if (sscanf(range->second.c_str(), "bytes=%llu-%llu", &start, &end) != 2)
        return true;
    if (end == 0)
        return true;
    // For "bytes=100-199" expected is 199+1-100 = 100. A Content-Length of 50 then fails the check
    // and the header is rejected.
    const uint32_t expected = static_cast<uint32_t>(end + 1 - start);
    if (expected != 0 && GetContentLength() != 0 && GetContentLength() != expected) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]",
                "range check failed, httpTaskId %u expect %u contentLength %u",
                m_curReq.m_httpTaskId, expected, GetContentLength());
        return false;
    }
    return true;
}

// Builds the absolute target of a Location against the request URL. out stays empty unless the
// result parses.
bool SingleAsyHttpClient::resolveLocation(const std::string& base,
                                          const std::string& location,
                                          std::string& out) {
    out.clear();
    HttpUrl b;
    if (parseHttpUrl(base, b) != UrlError::None || location.empty())
        return false;
    std::string candidate;
    const size_t colon = location.find("://");
    if (colon != std::string::npos && location.find('/') > colon) {
        // Absolute, whatever its scheme: one the client does not take is
        // refused below.
        candidate = location;
    } else if (location.compare(0, 2, "//") == 0) {
        // A scheme-relative "//host/x" takes the base scheme.
        candidate = b.scheme + ":" + location;
    } else {
        const bool defaultPort =
            (b.scheme == "http" && b.port == 80) || (b.scheme == "https" && b.port == 443);
        // A reference without a host keeps the request's whole authority, its
        // credentials included: the same server asks for the same login.
        std::string origin =
            b.scheme + "://" + (b.userInfo.empty() ? "" : b.userInfo + "@") + b.host;
        if (!defaultPort)
            origin += ":" + std::to_string(b.port);
        if (location[0] == '/') {
            candidate = origin + location;
        } else {
            std::string dir = b.target.substr(0, b.target.find_first_of("?#"));
            dir = dir.substr(0, dir.rfind('/') + 1);
            candidate = origin + dir + location;
        }
    }
    HttpUrl check;
    if (parseHttpUrl(candidate, check) != UrlError::None)
        return false;
    out = candidate;
    return true;
}

// Stamps the response at its status line with the current end count; any later end makes the rest
// of it stale.
void SingleAsyHttpClient::OnFirst() {
    HttpClientSocket::OnFirst();
    m_respOf = m_endCount;
}

// Only 302 is followed, and only while m_redirects is below kMaxRedirects. The copy clears host,
// ip and port so that sendAsyRequest parses and resolves the new URL afresh. m_following then
// keeps the 302's own body from being reported as the final response.
void SingleAsyHttpClient::OnHeaderComplete() {
    HttpClientSocket::OnHeaderComplete();
    if (m_respOf != m_endCount || !m_busy)
        return;
    const uint32_t status = static_cast<uint32_t>(strtoul(GetStatus().c_str(), nullptr, 10));
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]",
            "OnHeaderComplete, httpTaskId %u statusCode %u AutoRelocation %u",
            m_curReq.m_httpTaskId, status, m_curReq.m_autoRelocation ? 1u : 0u);
    m_following = false;
    if (status == 302 && m_curReq.m_autoRelocation) {
        std::string next;
        if (m_curReq.m_redirects >= kMaxRedirects) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]",
                    "httpTaskId %u 302 not followed: %u redirects already", m_curReq.m_httpTaskId,
                    m_curReq.m_redirects);
        } else if (!resolveLocation(m_curReq.m_url, GetLocation(), next)) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]",
                    "httpTaskId %u 302 not followed: no usable Location", m_curReq.m_httpTaskId);
        } else {
            // The 302 ends as a response of its own when it cannot be
            // followed; otherwise the same request goes on at its Location.
            HttpRequest redirected = m_curReq;
            const std::string from = m_curReq.m_url;
            redirected.m_url = next;
            redirected.m_host.clear();
            redirected.m_ip = 0;
            redirected.m_port = 0;
            redirected.m_redirects = m_curReq.m_redirects + 1;
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "%p httpTaskId %u 302 redirect from %s to %s",
                    static_cast<void*>(this), m_curReq.m_httpTaskId, urlForLog(from).c_str(),
                    urlForLog(next).c_str());
            // The client is still busy, so this only queues the redirect at the back; it starts
            // when the 302's data completes and handleNextRequest calls doRequest.
            m_following = sendAsyRequest(redirected) == 1;
        }
    }
    // From here the data timer, if set, replaces the connect timer.
    stopTimer();
    if (m_curReq.m_dataTimeout != 0)
        armTimer(m_curReq.m_dataTimeout);
}

// Body chunks are forwarded only while busy and only for the live request's response.
void SingleAsyHttpClient::OnData(const char* data, unsigned len) {
    HttpClientSocket::OnData(data, len);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "onData, httpTaskId %u len %zu",
            m_curReq.m_httpTaskId, static_cast<size_t>(len));
    if (m_callBack != nullptr && m_busy && m_respOf == m_endCount)
        m_callBack->onHttpData(&m_curReq, reinterpret_cast<const uint8_t*>(data), len);
}

void SingleAsyHttpClient::OnDataComplete() {
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "OnDataComplete, httpTaskId %u",
            m_curReq.m_httpTaskId);
    // Status and length are captured before the base-class handler runs.
    HttpResponse resp;
    resp.m_statusCode = static_cast<uint32_t>(strtoul(GetStatus().c_str(), nullptr, 10));
    resp.m_contentLength = GetContentLength();
    HttpClientSocket::OnDataComplete();
    if (!m_busy || m_respOf != m_endCount)
        return;  // a response nobody asked for (the request was cancelled)
    const bool following = m_following && resp.m_statusCode == 302;
    m_following = false;
    const uint64_t before = m_endCount;
    // A followed 302 gives no onHttpResponse; the request goes on as its queued redirect.
    if (!following && m_callBack != nullptr)
        m_callBack->onHttpResponse(&m_curReq, &resp, IHttpRequestCallBack::HTTP_ERR_OK);
    // If the callback already ended the request (through cleanAsyRequest or reset), it is not
    // ended twice. Otherwise the keep-alive link is kept.
    if (before == m_endCount)
        handleNextRequest(false);
}

// Same guard as OnDataComplete, but a failed request asks for the TCP link to be reset.
void SingleAsyHttpClient::endWith(const HttpResponse* resp,
                                  IHttpRequestCallBack::HTTP_ERR_CODE code) {
    const uint64_t before = m_endCount;
    if (m_callBack != nullptr)
        m_callBack->onHttpResponse(&m_curReq, resp, code);
    if (before == m_endCount)
        handleNextRequest(true);
}

void SingleAsyHttpClient::onTimeOut() {
    ZEL_CHECK_THREAD(m_threadChecker);
    stopTimer();
    if (!m_busy)
        return;
    // An ip of 0 means the host never resolved. A known ip with TCP connected means the data phase
    // stalled; without TCP it means the connect failed.
    IHttpRequestCallBack::HTTP_ERR_CODE code = IHttpRequestCallBack::HTTP_ERR_DNS;
    if (m_curReq.m_ip != 0)
        code = isTcpConnected() ? IHttpRequestCallBack::HTTP_ERR_DATA_TIMEOUT
                                : IHttpRequestCallBack::HTTP_ERR_CONNECT_TIMEOUT;
    ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]",
            "onTimeOut, errCode %u httpTaskId %u url %s ip %s port %d", static_cast<unsigned>(code),
            m_curReq.m_httpTaskId, urlForLog(m_curReq.m_url).c_str(),
            Utils::ipToString(m_curReq.m_ip).c_str(), static_cast<int>(m_curReq.m_port));
    // The pending queue and the current record must stay as they are during
    // the callback; the address is dropped after it.
    const std::string host = m_curReq.m_host;
    if (code != IHttpRequestCallBack::HTTP_ERR_DNS && m_dns != nullptr && !host.empty())
        m_dns->eraseFrontHostIp(host);
    endWith(nullptr, code);
}

// An idle disconnect just clears the link, starts any queued request and may report idle. A busy
// one ends the request with HTTP_ERR_DISCONNECT after eraseFrontHostIp is called for its host.
void SingleAsyHttpClient::onDisconnect() {
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "%p network disconnect, ip %s httpTaskId %u",
            static_cast<void*>(this), Utils::ipToString(m_curReq.m_ip).c_str(),
            m_curReq.m_httpTaskId);
    if (!m_busy) {
        // A kept-alive connection the server closed while idle.
        handleNextRequest(true);
        return;
    }
    if (m_dns != nullptr && !m_curReq.m_host.empty())
        m_dns->eraseFrontHostIp(m_curReq.m_host);
    endWith(nullptr, IHttpRequestCallBack::HTTP_ERR_DISCONNECT);
}

// m_endCount rises first, so anything still arriving from the old response is ignored. The state
// is cleared before doRequest, and idle is reported only if nothing new started.
void SingleAsyHttpClient::handleNextRequest(bool isResetTcpLink) {
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpChannel]",
            "handleNextRequest, reset curReq,  httpTaskId %u isResetTcpLink %u keepalive %u",
            m_curReq.m_httpTaskId, isResetTcpLink ? 1u : 0u, isKeepAlive() ? 1u : 0u);
    ++m_endCount;
    // Without keep-alive the TCP link is always closed; with keep-alive it stays for a next
    // request to the same host and port unless the caller asks otherwise.
    resetLink(isKeepAlive() ? isResetTcpLink : true);
    stopTimer();
    m_curReq = HttpRequest();
    m_busy = false;
    m_following = false;
    doRequest();
    if (!m_busy && m_callBack != nullptr)
        m_callBack->notifyHttpChannelIdle();
}

// Drops every queued match. The running one ends without an onHttpResponse callback, and its TCP
// link is reset.
void SingleAsyHttpClient::cleanAsyRequest(uint32_t httpTaskId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    for (auto it = m_reqQueue.begin(); it != m_reqQueue.end();) {
        if (it->m_httpTaskId == httpTaskId)
            it = m_reqQueue.erase(it);
        else
            ++it;
    }
    if (m_busy && m_curReq.m_httpTaskId == httpTaskId)
        handleNextRequest(true);
}

// Drops everything with no callbacks; raising m_endCount makes any in-flight response stale.
void SingleAsyHttpClient::reset() {
    ZEL_CHECK_THREAD(m_threadChecker);
    ++m_endCount;
    resetLink(true);
    m_reqQueue.clear();
    m_curReq = HttpRequest();
    m_busy = false;
    m_following = false;
    stopTimer();
    m_curHost.clear();
    m_curPort = 0;
}

// With isResetTcpLink, TCP is closed and host and port are forgotten, so doRequest cannot reuse
// the link. The parser state is reset in every case.
void SingleAsyHttpClient::resetLink(bool isResetTcpLink) {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]",
            "resetLink, httpTaskId %u isResetTcpLink %u curHost %s", m_curReq.m_httpTaskId,
            isResetTcpLink ? 1u : 0u, m_curHost.c_str());
    if (isResetTcpLink) {
        closeTcpChannel();
        m_curHost.clear();
        m_curPort = 0;
    }
    resetHttpLink();
    resetHTTPSocket();
    resetHttpClientSocket();
}

// ---------------------------------------------------------------- the pool

AsyHttpClient::AsyHttpClient(IHttpRequestCallBack* cb, uint32_t count, DnsManager* dns) {
    // The pool size is fixed here; with count 0, sendAsyRequest always returns 0.
    m_clients.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        m_clients.push_back(new SingleAsyHttpClient(cb, dns));
}

// The pool owns its clients and deletes them.
AsyHttpClient::~AsyHttpClient() {
    for (SingleAsyHttpClient* c : m_clients)
        delete c;
}

// The first client that is not busy takes the request. Busy clients are never queued on here, so 0
// means every client is busy.
int AsyHttpClient::sendAsyRequest(HttpRequest& req) {
    ZEL_CHECK_THREAD(m_threadChecker);
    for (SingleAsyHttpClient* c : m_clients) {
        if (!c->isBusy())
            return c->sendAsyRequest(req);
    }
    return 0;
}

// Returns 1 if any client is not busy, else 0.
int AsyHttpClient::isIdle() const {
    ZEL_CHECK_THREAD(m_threadChecker);
    for (const SingleAsyHttpClient* c : m_clients) {
        if (!c->isBusy())
            return 1;
    }
    return 0;
}

// Broadcast to every client, because the pool keeps no record of which client took a task.
void AsyHttpClient::cleanAsyRequest(uint32_t httpTaskId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    for (SingleAsyHttpClient* c : m_clients)
        c->cleanAsyRequest(httpTaskId);
}

// Resets every client, dropping their queues and links.
void AsyHttpClient::resetHttpLink() {
    ZEL_CHECK_THREAD(m_threadChecker);
    for (SingleAsyHttpClient* c : m_clients)
        c->reset();
}

}  // namespace zel_ru2d
