#pragma once
// The records of fleetprobe's HTTP client: the request template of one URL
// (and a session's copy of it), the parse state of one response, the queued
// task of a client, and the two callback interfaces: IHttpBase, through which
// a session reports to its client, and IHttpDataHandler, through which a
// client reports bodies and errors to its owner.
//
// Plain data; whoever holds a record owns it. Protocol thread only.

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace zel_ru2d {
namespace fleetprobe {

// The method of a client.
enum HttpRequestType : int32_t {
    HTTP_REQUEST_GET = 0,
    HTTP_REQUEST_POST = 1,
};

// What went wrong, as IHttpDataHandler::onRspError and IHttpBase::onError
// hear it.
enum HttpErrorType : int32_t {
    // The URL (at creation or in a redirect) is not "http://" or "https://".
    HTTP_ERROR_URL = 0,
    // The host resolved to no address.
    HTTP_ERROR_DNS = 1,
    // A complete response carried a status outside 200 to 399.
    HTTP_ERROR_STATUS = 2,
    // The connection failed or was lost before the response was complete.
    HTTP_ERROR_CONNECT = 3,
    // The response broke the protocol: status line, header field, length or
    // chunk size.
    HTTP_ERROR_MALFORMED = 4,
    // More than 2 MiB of a response waited for its end of line (a head, a
    // chunk-size line or a trailer that never ends).
    HTTP_ERROR_TOO_LARGE = 5,
    // The link stayed ready but the response stalled.
    HTTP_ERROR_STALLED = 7,
};

// Byte-order map of request fields: they go out in that order.
using HttpHeaderMap = std::map<std::string, std::string>;

// Orders names without regard to ASCII case: a server's "content-length" is
// its "Content-Length".
struct HttpNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
// Response fields by name, whatever case the server wrote them in; a repeated
// name keeps its last value under the first spelling.
using HttpRspHeaderMap = std::map<std::string, std::string, HttpNameLess>;

// The request template of one URL, and a session's copy of it.
struct AgentHttpRequest {
    HttpRequestType m_type = HTTP_REQUEST_GET;
    std::string m_url;
    std::string m_host;  // without port
    uint32_t m_ip = 0;   // the resolved address this copy is bound to, as the resolver gives it
    uint16_t m_port = 0;
    uint8_t m_https = 0;      // the URL began "https://" (port 443; no TLS)
    uint8_t m_substream = 0;  // the URL contains "substream=": a never-ending stream
    std::string m_relative;   // path and query, always beginning "/"
    HttpHeaderMap m_headers;
};

// One response as the session parses it.
struct AgentHttpResponse {
    uint8_t m_chunked = 0;   // "Transfer-Encoding: chunked"
    uint8_t m_chunkEnd = 0;  // the last chunk and its trailer were received
    // The connection's close ended a body that had neither length nor chunks.
    uint8_t m_closed = 0;
    int32_t m_code = 0;         // 0 until the status line is parsed
    int64_t m_chunkSize = 0;    // bytes of the current chunk still to come
    int64_t m_recvLen = 0;      // body bytes received so far
    int64_t m_contentLen = -1;  // -1: no Content-Length
    HttpRspHeaderMap m_headers;

    // A status that never carries a body (1xx, 204, 304).
    bool bodyless() const;
    // Whether the whole response is in: the last chunk, the declared length,
    // a bodiless status, or the close that ends a body without length.
    bool isComplete() const;
    // The value of a field, or null.
    const std::string* header(const std::string& name) const;
};

// One queued request of a client.
struct AgentHttpTask {
    uint8_t m_headSent = 0;
    uint32_t m_createTick = 0;
    uint32_t m_sendTick = 0;
    uint32_t m_activeTick = 0;  // base of the time-out
    uint32_t m_timeout = 0;     // ms
    uint32_t m_userData = 0;
    std::string m_buff;  // body bytes collected so far
    std::string m_body;  // request body not written yet
    std::list<std::string> m_sentBody;
    HttpHeaderMap m_headers;
    uint8_t m_range = 0;
    uint64_t m_rangeStart = 0;
    uint64_t m_rangeEnd = 0;  // inclusive
    std::string m_relative;   // a range request's target; empty for a plain request
    std::string m_url;        // a range request's URL; empty for a plain request
    uint8_t m_substream = 0;
};

// A session's reports to its client. Protocol thread.
class IHttpBase {
public:
    virtual ~IHttpBase() = default;
    // A session's link became ready.
    virtual void onLinkReady() = 0;
    // One delivery of body bytes (possibly none) of the response to sid, with
    // copies of the session's request and response state.
    virtual void onResponse(uint32_t sid,
                            AgentHttpRequest request,
                            AgentHttpResponse response,
                            const std::string& data) = 0;
    // The session gave up the request of sid; code is the status received
    // (200 when the connection itself failed or stalled).
    virtual void onError(uint32_t sid, HttpErrorType type, int32_t code) = 0;
};

// What a client reports to its owner. Protocol thread.
class IHttpDataHandler {
public:
    virtual ~IHttpDataHandler() = default;
    // A body: total is the resource size of a Content-Range, or -1; offset
    // the range's first byte. data holds len bytes.
    virtual void onRspData(const std::string& relative,
                           int64_t total,
                           uint64_t offset,
                           const std::string& data,
                           size_t len,
                           uint32_t userData) = 0;
    // A failure: target is the request's target, the URL or empty; code the
    // status (0 where there is none).
    virtual void onRspError(const std::string& target, HttpErrorType type, int32_t code) = 0;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
