#include "http/http_socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/log_file.h"
#include "http/parse.h"
#include "http/url.h"

namespace zel_ru2d {

namespace {

enum ChunkState {
    kChunkSize = 0,    // gathering a chunk-size line
    kChunkData = 1,    // inside a chunk's data
    kChunkCr = 2,      // the CR after the data
    kChunkLf = 3,      // the LF after the data
    kChunkTrailer = 4  // after the last chunk: trailer lines up to an empty one
};

bool isSecret(const std::string& name) {
    return Utility::compareNoCase(name, "Authorization") == 0 ||
           Utility::compareNoCase(name, "Proxy-Authorization") == 0;
}

bool hasLineBreak(const std::string& text) {
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    }
    return false;
}

}  // namespace

HTTPSocket::HTTPSocket() : m_carryCap(0), m_carryLen(0), m_feeding(false) {
    initFields();
    setLineProtocol(true);
}

HTTPSocket::~HTTPSocket() = default;

void HTTPSocket::initFields() {
    m_firstLine = true;
    m_inHead = true;
    m_method.clear();
    m_requestUrl.clear();
    m_httpVersion = "HTTP/1.0";
    m_status.clear();
    m_statusText.clear();
    m_outHeaders.clear();
    m_bodyRemaining = 0;
    m_contentLengthSet = false;
    m_keepAlive = false;
    m_chunked = false;
    m_chunkRemaining = 0;
    m_chunkState = kChunkSize;
    m_chunkLine.clear();
    m_failed = false;
}

void HTTPSocket::resetHTTPSocket() {
    ZEL_CHECK_THREAD(m_threadChecker);
    initFields();
    setLineProtocol(true);
}

std::string HTTPSocket::MyUseragent() {
    return "DizuSeedNode/";
}

// ---------------------------------------------------------------- incoming

bool HTTPSocket::OnLine(const std::string& line) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (m_failed)
        return false;
    if (m_firstLine)
        return onStatusLine(line);
    if (line.empty()) {
        onHeadEnd();
        return true;
    }
    return onHeaderLine(line);
}

bool HTTPSocket::onStatusLine(const std::string& line) {
    m_firstLine = false;
    size_t pos = line.find("HTTP/");
    if (pos == std::string::npos)
        pos = line.find("http/");
    if (pos == std::string::npos) {
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[HttpLink]", "HTTPSocket::OnLine first line pos -1");
        m_httpVersion = "1.1";
        m_status = "500";
        m_statusText = "No Http Found";
        // Whatever follows is not a response we can frame: none of it may
        // pass as headers or body.
        m_failed = true;
        OnFirst();
        OnHeaderComplete();
        return false;
    }
    Parse pa(line.substr(pos));
    m_httpVersion = pa.getword();
    m_status = pa.getword();
    m_statusText = pa.getrest();
    OnFirst();
    return true;
}

void HTTPSocket::onHeadEnd() {
    const bool bodyFollows = m_bodyRemaining != 0 || m_chunked;
    const bool keepAlive = m_keepAlive;
    if (bodyFollows || !m_keepAlive) {
        setLineProtocol(false);
        m_inHead = false;
    }
    OnHeaderComplete();
    if (bodyFollows)
        return;
    // No body: complete at the end of the head. On a connection that is not
    // kept alive anything after this is dropped (nothing expected, not in
    // the head), never delivered as body; on a kept-alive one the next line
    // is the next status line.
    OnDataComplete();
    if (keepAlive) {
        m_firstLine = true;
        m_inHead = true;
        m_bodyRemaining = 0;
        m_contentLengthSet = false;
    }
}

bool HTTPSocket::onHeaderLine(const std::string& line) {
    Parse pa(line, ":");
    const std::string name = pa.getword();
    const std::string value = pa.getrest();
    if (!OnHeader(name, value)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]", "content length error, contentLength %zu url %s",
                static_cast<size_t>(m_bodyRemaining), m_requestUrl.c_str());
        failResponse("599", nullptr, false);
        return false;
    }
    if (Utility::isNoCase(name, "content-length")) {
        uint32_t length = 0;
        if (!Utility::parseDecimal(value, length)) {
            failResponse("599", "Content-Length is not a count", true);
            return false;
        }
        if (m_contentLengthSet && length != m_bodyRemaining) {
            failResponse("599", "two different Content-Length values", true);
            return false;
        }
        m_bodyRemaining = length;
        m_contentLengthSet = true;
    } else if (Utility::isNoCase(name, "connection")) {
        m_keepAlive = !Utility::isNoCase(value, "close");
    } else if (Utility::isNoCase(name, "transfer-encoding") &&
               Utility::isNoCase(value, "chunked")) {
        m_chunked = true;
    }
    return true;
}

void HTTPSocket::OnLineTooLong() {
    // The splitter has closed the connection already. A response that
    // failed before has been ended once; the lines after it are nobody's.
    if (m_failed)
        return;
    failResponse("599", "head line too long", false);
}

void HTTPSocket::OnRawData(const char* src, unsigned len) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (m_inHead || m_failed)
        return;
    if (m_chunked)
        onChunkedData(src, len);
    else
        onLengthData(src, len);
}

uint32_t HTTPSocket::bytesStillExpected() const {
    if (m_inHead || m_failed || m_chunked || !m_contentLengthSet)
        return 0;
    return m_bodyRemaining;
}

void HTTPSocket::onLengthData(const char* src, unsigned len) {
    if (m_bodyRemaining == 0) {
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[httpLink]", "%u bytes after the response dropped, url %s",
                len, m_requestUrl.c_str());
        return;
    }
    const unsigned n = std::min<uint32_t>(m_bodyRemaining, len);
    OnData(src, n);
    if (m_inHead || m_failed)
        return;  // the callback reset the codec
    m_bodyRemaining -= n;
    if (m_bodyRemaining == 0)
        completeBody(src + n, len - n);
}

bool HTTPSocket::gatherChunkLine(const char* src, unsigned len, unsigned& p) {
    while (p < len) {
        m_chunkLine.push_back(src[p++]);
        const size_t size = m_chunkLine.size();
        if (size >= 2 && m_chunkLine[size - 2] == '\r' && m_chunkLine[size - 1] == '\n') {
            m_chunkLine.resize(size - 2);
            return true;
        }
        if (size > kMaxChunkLine + 1) {
            failResponse("599", "chunk-size line too long", true);
            return false;
        }
    }
    return false;
}

void HTTPSocket::onChunkedData(const char* src, unsigned len) {
    unsigned p = 0;
    // A callback may reset the codec or fail the response: stop then.
    while (p < len && m_chunked && !m_inHead && !m_failed) {
        switch (m_chunkState) {
            case kChunkSize: {
                if (!gatherChunkLine(src, len, p))
                    break;
                // Chunk extensions after ";" are ignored.
                Parse pa(m_chunkLine, ";");
                uint32_t size = 0;
                if (!Utility::parseHex(pa.getword(), size)) {
                    failResponse("599", "chunk size is not hexadecimal", true);
                    return;
                }
                m_chunkRemaining = size;
                m_chunkState = size != 0 ? kChunkData : kChunkTrailer;
                m_chunkLine.clear();
                break;
            }
            case kChunkData: {
                const unsigned n = std::min<uint32_t>(m_chunkRemaining, len - p);
                OnData(src + p, n);
                p += n;
                m_chunkRemaining -= n;
                if (m_chunkRemaining == 0)
                    m_chunkState = kChunkCr;
                break;
            }
            case kChunkCr:
            case kChunkLf: {
                const char expected = m_chunkState == kChunkCr ? '\r' : '\n';
                if (src[p++] != expected) {
                    failResponse("599", "chunk data not followed by CR LF", true);
                    return;
                }
                m_chunkState = m_chunkState == kChunkCr ? kChunkLf : kChunkSize;
                break;
            }
            case kChunkTrailer: {
                if (!gatherChunkLine(src, len, p))
                    break;
                if (!m_chunkLine.empty()) {
                    m_chunkLine.clear();  // a trailer field: not used
                    break;
                }
                m_chunked = false;
                completeBody(src + p, len - p);
                return;
            }
            default:
                return;
        }
    }
}

void HTTPSocket::completeBody(const char* rest, unsigned restLen) {
    // The callback may reset the whole codec; what it leaves is the state
    // after construction, which the assignments below keep.
    const bool keepAlive = m_keepAlive;
    OnDataComplete();
    m_chunked = false;
    m_bodyRemaining = 0;
    m_contentLengthSet = false;
    if (!keepAlive) {
        // The connection ends with this response: nothing after it is body.
        if (restLen > 0)
            ZEL_LOG(0, TRANS_LOG_NOTICE, "[httpLink]",
                    "%u bytes after the response dropped, url %s", restLen, m_requestUrl.c_str());
        return;
    }
    setLineProtocol(true);
    m_firstLine = true;
    m_inHead = true;
    if (restLen > 0)
        feedBack(rest, restLen);
}

void HTTPSocket::failResponse(const char* status, const char* why, bool closeConnection) {
    if (why != nullptr)
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[httpLink]", "response refused: %s, url %s", why,
                m_requestUrl.c_str());
    m_status = status;
    m_keepAlive = false;
    m_failed = true;
    if (closeConnection)
        closeTcpChannel();
    OnDataComplete();
}

void HTTPSocket::feedBack(const char* src, unsigned len) {
    if (len >= kCarryBufSize)
        return;  // cannot happen: a chunk is at most 1 MiB and a byte of it was body
    // Grown on demand to what has to be carried (plus the splitter's byte
    // after it): most connections never carry anything and hold no buffer.
    // `src` may lie inside the buffer, but then it is a suffix of what the
    // buffer holds, so no growth is needed for it.
    if (len + 1 > m_carryCap) {
        const uint32_t cap = std::max<uint32_t>(len + 1, 4096);
        m_carryBuf.reset(new char[cap]);
        m_carryCap = cap;
    }
    std::memmove(m_carryBuf.get(), src, len);
    m_carryLen = len;
    if (m_feeding)
        return;  // the loop below, further up the stack, takes it
    m_feeding = true;
    while (m_carryLen > 0) {
        const uint32_t n = m_carryLen;
        m_carryLen = 0;
        onBinData(m_carryBuf.get(), n);
    }
    m_feeding = false;
}

// ---------------------------------------------------------------- outgoing

void HTTPSocket::AddResponseHeader(const std::string& name, const std::string& value) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]", "header %s refused: empty or with a line break",
                hasLineBreak(name) ? "(name)" : name.c_str());
        return;
    }
    auto it = m_outHeaders.lower_bound(name);
    if (it != m_outHeaders.end() && !m_outHeaders.key_comp()(name, it->first))
        it->second = value;
    else
        m_outHeaders.emplace_hint(it, name, value);
}

void HTTPSocket::AddResponseHeader(const std::string& name, const char* format, ...) {
    char buf[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    AddResponseHeader(name, std::string(buf));
}

std::string HTTPSocket::formatHead() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Sized once and appended piece by piece: a range request forms its head
    // between one response and the next request.
    size_t size = m_method.size() + m_requestUrl.size() + m_httpVersion.size() + 4 + 2;
    for (const auto& h : m_outHeaders)
        size += h.first.size() + h.second.size() + 4;
    std::string head;
    head.reserve(size);
    head.append(m_method).append(" ").append(m_requestUrl).append(" ").append(m_httpVersion);
    head.append("\r\n");
    for (const auto& h : m_outHeaders)
        head.append(h.first).append(": ").append(h.second).append("\r\n");
    head.append("\r\n");
    if (httpLogWanted(TRANS_LOG_DEBUG))
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "http head %s", headForLog(true).c_str());
    return head;
}

std::string HTTPSocket::headForLog(bool oneLine) const {
    // Credentials never reach a log file.
    const char* end = oneLine ? "," : "\r\n";
    std::string text = m_method + " " + m_requestUrl + " " + m_httpVersion + end;
    for (const auto& h : m_outHeaders)
        text += h.first + ": " + (isSecret(h.first) ? std::string("(hidden)") : h.second) + end;
    return text;
}

void HTTPSocket::SendGetRequest() {
    std::string head = formatHead();
    if (httpLogWanted(TRANS_LOG_DEBUG))
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "send %s", headForLog(false).c_str());
    send(head.data(), static_cast<uint32_t>(head.size()));
}

void HTTPSocket::SendPostRequest(const std::string& body) {
    std::string message = formatHead();
    message += body;
    send(message.data(), static_cast<uint32_t>(message.size()));
}

bool HTTPSocket::url_this(const std::string& url,
                          std::string& protocol,
                          std::string& host,
                          unsigned short& port,
                          std::string& requestUrl,
                          std::string& file) {
    const UrlSplit& split = splitUrl(url);
    if (split.error != UrlError::None) {
        // The URL itself may hold credentials: only the reason is logged.
        ZEL_LOG(0, TRANS_LOG_ERROR, "[httpLink]", "url refused: %s", urlErrorText(split.error));
        return false;
    }
    if (!split.authorization.empty())
        AddResponseHeader("Authorization", split.authorization);
    protocol = split.parts.scheme + ":";
    host = split.parts.host;
    port = split.parts.port;
    requestUrl = split.parts.target;
    file = split.file;
    return true;
}

const HTTPSocket::UrlSplit& HTTPSocket::splitUrl(const std::string& url) {
    if (m_urlSplit.valid && m_urlSplit.url == url)
        return m_urlSplit;
    UrlSplit& s = m_urlSplit;
    s.url = url;
    s.parts = HttpUrl();
    s.error = parseHttpUrl(url, s.parts);
    s.authorization.clear();
    s.file.clear();
    if (s.error == UrlError::None) {
        const std::string credentials = s.parts.basicCredentials();
        if (!credentials.empty())
            s.authorization = "Basic " + Utility::base64(credentials);
        Parse pa(s.parts.target, "/");
        for (std::string word = pa.getword(); !word.empty(); word = pa.getword())
            s.file = word;
    }
    s.valid = true;
    return s;
}

}  // namespace zel_ru2d
