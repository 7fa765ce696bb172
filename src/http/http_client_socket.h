#pragma once
// The HTTP client on top of the message codec: writes GET and POST requests
// with the client's fixed header set from a URL and the caller's headers,
// and collects from a response what the pooled client connection above
// needs (Content-Length, the body count against it, a redirect's Location).
// Plain TCP only, also for https URLs, and no content decoding: the body
// goes to the caller as it comes, so the client announces no compressed
// coding.
//
// Protocol thread only (debug builds check it on the public operations).

#include <cstdint>
#include <map>
#include <string>

#include "http/http_socket.h"
#include "http/url.h"

namespace zel_ru2d {

class HttpClientSocket : public HTTPSocket {
public:
    // The caller's extra header lines, by name.
    using Headers = std::map<std::string, std::string>;

    // The fixed header lines of every request.
    static const char kAccept[];
    static const char kAcceptLanguage[];
    static const char kAcceptEncoding[];
    static const char kAcceptCharset[];

    HttpClientSocket();
    ~HttpClientSocket() override;

    // Splits a URL before connecting: the host to resolve, the port to
    // connect to, the request target. False, with a log line and the outputs
    // emptied, for a URL the client refuses (see url.h). Uses no state.
    static bool parseUrl(const std::string& url,
                         std::string& host,
                         uint16_t& port,
                         std::string& path);

    // Splits the URL of the request about to be written, with the same
    // splitter as parseUrl: keeps its host and port for the Host line, sets
    // the request target, puts the URL's "user:password" (if any) into the
    // Authorization line and returns host and port. False, with a log line,
    // for a refused URL; nothing is kept then, and no request can be sent.
    bool Url(const std::string& url, std::string& host, uint16_t& port);

    // Builds and sends a request for the URL given to Url: the fixed header
    // lines, Host, then `headers` (a caller header replaces a fixed one of
    // the same name, ignoring case). Nothing is sent without a URL from Url
    // or while the link is not connected. POST: the caller puts
    // Content-Length among `headers`.
    void sendGetRequest(const Headers& headers);
    void sendPostRequest(const Headers& headers, const std::string& body);

    uint32_t GetContentLength() const { return m_contentLength; }
    bool HasContentLength() const { return m_contentLengthSet; }
    uint32_t GetBodyReceived() const { return m_bodyReceived; }
    const std::string& GetUrlHost() const { return m_urlHost; }
    uint16_t GetUrlPort() const { return m_urlPort; }
    const std::string& GetLocation() const { return m_location; }

    // Forgets the URL and what was collected of the response.
    void resetHttpClientSocket();

    // ---- HTTPSocket ----
    void OnFirst() override;
    // Keeps Content-Length and Location. Refuses (false) a Content-Length
    // that is not a plain decimal number of at most 32 bits, or a second one
    // that differs from the first: the body's end would be a guess.
    bool OnHeader(const std::string& key, const std::string& value) override;
    void OnHeaderComplete() override;
    // Counts body bytes against Content-Length, never past it.
    void OnData(const char* data, unsigned len) override;
    // The response is over: resetHttpClientSocket.
    void OnDataComplete() override;

    // The body has reached Content-Length (also at once for 0). No effect here.
    virtual void OnContent() {}

private:
    // Writes the fixed header set and Host; false when no URL is kept.
    bool prepareRequest(const char* method, const Headers& headers);

    uint32_t m_contentLength;
    bool m_contentLengthSet;
    uint32_t m_bodyReceived;  // never above m_contentLength
    std::string m_urlHost;
    uint16_t m_urlPort;
    std::string m_location;
};

}  // namespace zel_ru2d
