#pragma once
// The HTTP/1.x message codec of the node's client, on top of the line link:
// reads a response (status line, header lines, then a body framed by
// Content-Length or chunked coding) and reports it through the On* hooks
// that the client classes implement; writes request heads from a method, a
// target, a version and a header set kept in case-insensitive name order.
// Bytes that follow a complete response on a kept-alive connection are fed
// back into the line splitter as the start of the next one.
//
// Framing errors (a bad Content-Length or chunk size, chunk data without its
// CR LF, an over-long head or chunk-size line) end the response with status
// "599" and close the connection: nothing after them is delivered.
//
// Protocol thread only (debug builds check it).

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "http/http_link.h"
#include "http/url.h"
#include "http/utility.h"

namespace zel_ru2d {

class HTTPSocket : public HttpLink {
public:
    static constexpr uint32_t kCarryBufSize = 1048576;
    // The longest chunk-size or trailer line, without its CR LF.
    static constexpr uint32_t kMaxChunkLine = HttpLink::kMaxLineLen;

    using HeaderMap = std::map<std::string, std::string, Utility::ncmap_compare>;

    // Line mode on, every field in its initial state.
    HTTPSocket();
    ~HTTPSocket() override;

    // ---- the incoming side (called by the line splitter) ----
    bool OnLine(const std::string& line) override;
    void OnRawData(const char* data, unsigned len) override;
    void OnLineTooLong() override;
    uint32_t bytesStillExpected() const override;

    // ---- hooks of the classes above ----
    // The status line was read (GetHttpVersion, GetStatus, GetStatusText).
    virtual void OnFirst() = 0;
    // One header line; false rejects the response.
    virtual bool OnHeader(const std::string& key, const std::string& value) = 0;
    // The head is complete.
    virtual void OnHeaderComplete() = 0;
    // Body bytes, de-chunked; never a header byte, never past the framing.
    virtual void OnData(const char* data, unsigned len) = 0;
    // The body is complete, or the response ended with an error status.
    virtual void OnDataComplete() {}
    // The User-agent value.
    virtual std::string MyUseragent();

    // ---- the outgoing side ----
    void SetMethod(const std::string& method) { m_method = method; }
    void SetUrl(const std::string& url) { m_requestUrl = url; }
    void SetHttpVersion(const std::string& version) { m_httpVersion = version; }
    const std::string& GetHttpVersion() const { return m_httpVersion; }
    const std::string& GetStatus() const { return m_status; }
    const std::string& GetStatusText() const { return m_statusText; }
    const HeaderMap& outHeaders() const { return m_outHeaders; }
    // Bytes this connection holds for carrying (0 until bytes followed a
    // complete response in one read).
    uint32_t carryBytesHeld() const { return m_carryCap; }
    // The response being read announced a Connection other than "close".
    bool isKeepAlive() const { return m_keepAlive; }

    // Sets a header of the next request; a name equal ignoring case replaces
    // the value and keeps the first spelling. A name or value holding CR, LF
    // or NUL (which would start lines of their own) is refused with a log line.
    void AddResponseHeader(const std::string& name, const std::string& value);
    // The same with a printf-formatted value, cut to 8191 characters.
    void AddResponseHeader(const std::string& name, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // The request line, the header lines in name order and the empty line.
    std::string formatHead();
    // Writes and sends the head (nothing when not connected).
    void SendGetRequest();
    // Writes the head, appends the body and sends both in one packet.
    void SendPostRequest(const std::string& body);

    // Splits an absolute http or https URL: `protocol` is the scheme with
    // its colon, `host` the host after any user information, `requestUrl` the
    // path and query, `file` the last path word. User information of the form
    // "user:password" becomes the header set's Authorization line ("Basic "
    // and its Base64 form); without a colon it is dropped. False, with a log
    // line that shows no credentials, for a URL the client does not take.
    bool url_this(const std::string& url,
                  std::string& protocol,
                  std::string& host,
                  unsigned short& port,
                  std::string& requestUrl,
                  std::string& file);

    // Back to the state after construction, line mode on; the carry buffer
    // (if one was needed) stays.
    void resetHTTPSocket();

    // `url` split by parseHttpUrl, with what url_this derives from it. The
    // last URL's split is kept: a range channel asks for the same URL range
    // after range, and the split then costs a comparison. Valid until the
    // next call.
    struct UrlSplit {
        std::string url;
        bool valid = false;
        UrlError error = UrlError::Empty;
        HttpUrl parts;
        std::string authorization;  // the Authorization value; empty for none
        std::string file;           // the target's last path word
    };
    const UrlSplit& splitUrl(const std::string& url);

private:
    bool onStatusLine(const std::string& line);
    void onHeadEnd();
    bool onHeaderLine(const std::string& line);
    void onChunkedData(const char* src, unsigned len);
    void onLengthData(const char* src, unsigned len);
    // Gathers a CR LF-terminated line into m_chunkLine from src[p]; true
    // when it is complete (CR LF cut off). Fails the response when too long.
    bool gatherChunkLine(const char* src, unsigned len, unsigned& p);
    // The body is complete: OnDataComplete, then the next message starts
    // with `rest` on a kept-alive connection; otherwise `rest` is dropped.
    void completeBody(const char* rest, unsigned restLen);
    // Ends the response as an error: status, keep-alive off, OnDataComplete;
    // everything after it is ignored until the next reset.
    void failResponse(const char* status, const char* why, bool closeConnection);
    // Feeds bytes back into the splitter from the carry buffer, in a loop
    // rather than by recursion, so many small responses in one chunk cannot
    // exhaust the stack.
    void feedBack(const char* src, unsigned len);
    std::string headForLog(bool oneLine) const;
    void initFields();

    bool m_firstLine;
    bool m_inHead;
    std::string m_method;
    std::string m_requestUrl;
    std::string m_httpVersion;
    std::string m_status;
    std::string m_statusText;
    HeaderMap m_outHeaders;
    uint32_t m_bodyRemaining;
    bool m_contentLengthSet;
    bool m_keepAlive;
    bool m_chunked;
    uint32_t m_chunkRemaining;
    int m_chunkState;
    std::string m_chunkLine;
    // The response ended with an error: ignore the rest of it.
    bool m_failed;
    // Bytes after a complete response, fed back as the next one's start;
    // allocated on first use, never more than kCarryBufSize.
    std::unique_ptr<char[]> m_carryBuf;
    uint32_t m_carryCap;  // bytes allocated
    uint32_t m_carryLen;  // bytes waiting to be fed back
    bool m_feeding;       // a feed-back loop is on the stack
    UrlSplit m_urlSplit;  // the last URL split
};

}  // namespace zel_ru2d
