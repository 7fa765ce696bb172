/*
 * Builds GET and POST requests from a URL and collects what a response carries: its
 * Content-Length, how many body bytes came against it, and any Location. Url must succeed before a
 * send call, because prepareRequest refuses while no host is kept. During a response, OnHeader
 * records the length and Location, OnData counts body bytes and calls OnContent once the count
 * reaches the length, and OnDataComplete clears all of it so the next request on the same
 * connection starts empty.
 */
#include "http/http_client_socket.h"

#include "base/log_file.h"
#include "http/utility.h"

namespace zel_ru2d {

const char HttpClientSocket::kAccept[] =
    "text/xml,application/xml,application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,video/x-mng,"
    "image/png,image/jpeg,image/gif;q=0.2,*/*;q=0.1";
const char HttpClientSocket::kAcceptLanguage[] = "en-us,en;q=0.5";
// The body is handed on as it comes: a compressed coding would reach the
// caller still compressed, so none is offered.
const char HttpClientSocket::kAcceptEncoding[] = "identity";
const char HttpClientSocket::kAcceptCharset[] = "ISO-8859-1,utf-8;q=0.7,*;q=0.7";

HttpClientSocket::HttpClientSocket()
    : m_contentLength(0), m_contentLengthSet(false), m_bodyReceived(0), m_urlPort(0) {}

HttpClientSocket::~HttpClientSocket() = default;

bool HttpClientSocket::parseUrl(const std::string& url,
                                std::string& host,
                                uint16_t& port,
                                std::string& path) {
    HttpUrl u;
    UrlError error = parseHttpUrl(url, u);
    // The outputs are assigned before the error check, so on a refusal they hold whatever
    // parseHttpUrl left in u.
    host = u.host;
    port = u.port;
    path = u.target;
    if (error != UrlError::None) {
        // The URL itself may hold credentials or line breaks: only the reason is logged.
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]", "parseUrl refused: %s", urlErrorText(error));
        return false;
    }
    return true;
}

bool HttpClientSocket::Url(const std::string& url, std::string& host, uint16_t& port) {
    ZEL_CHECK_THREAD(m_threadChecker);
    std::string protocol;
    std::string target;
    std::string file;
    // Cleared first so that a refused URL cannot leave the previous request's host behind;
    // prepareRequest would otherwise accept that host and send.
    m_urlHost.clear();
    m_urlPort = 0;
    // The same splitter as parseUrl: the host named in the request is the
    // host connected to, whatever the user information holds. url_this logs
    // a refusal and writes the credentials.
    bool ok = url_this(url, protocol, m_urlHost, m_urlPort, target, file);
    if (!ok) {
        m_urlHost.clear();
        m_urlPort = 0;
    } else {
        SetUrl(target);
    }
    host = m_urlHost;
    port = m_urlPort;
    return ok;
}

bool HttpClientSocket::prepareRequest(const char* method, const Headers& headers) {
    if (m_urlHost.empty()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]", "%s request without a url, nothing sent", method);
        return false;
    }
    std::string m(method);
    SetMethod(m);
    AddResponseHeader("Accept", std::string(kAccept));
    AddResponseHeader("Accept-Language", std::string(kAcceptLanguage));
    AddResponseHeader("Accept-Encoding", std::string(kAcceptEncoding));
    AddResponseHeader("Accept-Charset", std::string(kAcceptCharset));
    AddResponseHeader("User-agent", MyUseragent());
    std::string version("HTTP/1.1");
    SetHttpVersion(version);
    if (m_urlPort == 80 || m_urlPort == 443)
        AddResponseHeader("Host", m_urlHost);
    else
        AddResponseHeader("Host", m_urlHost + ":" + Utility::l2string(m_urlPort));
    for (const auto& h : headers)
        AddResponseHeader(h.first, h.second);
    return true;
}

void HttpClientSocket::sendGetRequest(const Headers& headers) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (prepareRequest("GET", headers))
        SendGetRequest();
}

void HttpClientSocket::sendPostRequest(const Headers& headers, const std::string& body) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (prepareRequest("POST", headers))
        SendPostRequest(body);
}

void HttpClientSocket::resetHttpClientSocket() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_urlHost.clear();
    m_location.clear();
    m_contentLength = 0;
    m_bodyReceived = 0;
    m_urlPort = 0;
    m_contentLengthSet = false;
}

void HttpClientSocket::OnFirst() {}

bool HttpClientSocket::OnHeader(const std::string& key, const std::string& value) {
    if (Utility::isNoCase(key, "content-length")) {
        uint32_t length = 0;
        if (!Utility::parseDecimal(value, length)) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]", "OnHeader refused, Content-Length \"%s\"",
                    value.c_str());
            return false;
        }
        // A repeated Content-Length with the same value is accepted. "100" then "100" passes, but
        // "100" then "200" refuses the response.
        if (m_contentLengthSet && length != m_contentLength) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]",
                    "OnHeader refused, Content-Length %u after %u", length, m_contentLength);
            return false;
        }
        m_contentLength = length;
        m_contentLengthSet = true;
    } else if (Utility::isNoCase(key, "location")) {
        m_location = value;
    }
    return true;
}

void HttpClientSocket::OnHeaderComplete() {
    // With a zero length, OnData returns at once and never counts, so this is the only place
    // OnContent runs for an empty body.
    if (m_contentLengthSet && m_contentLength == 0)
        OnContent();
}

void HttpClientSocket::OnData(const char* data, unsigned len) {
    if (m_contentLength == 0)
        return;
    // Taken before counting, so that data arriving after the body is already complete cannot call
    // OnContent a second time.
    const bool wasComplete = m_bodyReceived == m_contentLength;
    // The subtraction cannot wrap, because m_bodyReceived is never above m_contentLength. For
    // example, with length 100, 90 bytes received and 30 more arriving, the count is clamped to
    // 100 and OnContent runs once.
    if (len > m_contentLength - m_bodyReceived) {
        m_bodyReceived = m_contentLength;
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[httpLink]", "OnData content buffer overflow");
    } else {
        m_bodyReceived += len;
    }
    if (!wasComplete && m_bodyReceived == m_contentLength)
        OnContent();
}

void HttpClientSocket::OnDataComplete() {
    // Clears the URL as well, so every request on a reused connection needs its own Url call
    // before it can be sent.
    resetHttpClientSocket();
}

}  // namespace zel_ru2d
