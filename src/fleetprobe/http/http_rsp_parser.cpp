/*
 * Turns a server's byte stream into one parsed response. feed appends bytes to m_buf, and parse
 * walks a state machine (Head, then Data or the chunk states) over the part from m_pos that is not
 * yet consumed. Each body piece goes to the caller's Deliver callback together with a snapshot of
 * m_response. Consumed bytes are erased at the end of every parse, so m_pos is 0 between calls.
 * Failures go through fail, which latches the error type and a readable reason, and every later
 * feed or close returns Failed until reset.
 */
#include "fleetprobe/http/http_rsp_parser.h"

#include <strings.h>

#include <cstdio>

namespace zel_ru2d {
namespace fleetprobe {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A field name is a token: visible characters without separators.
bool isTokenChar(char c) {
    // With a signed char, bytes above 127 are negative and are caught by the first test; the
    // string then rules out the separators.
    if (c <= 32 || c >= 127)
        return false;
    return std::string("()<>@,;:\\\"/[]?={}").find(c) == std::string::npos;
}

// Strips only spaces and tabs from both ends, so "  bytes 0-1/9" becomes "bytes 0-1/9"; an
// all-blank value becomes empty.
std::string trim(const std::string& text) {
    size_t a = 0;
    size_t b = text.size();
    while (a < b && isSpace(text[a]))
        ++a;
    while (b > a && isSpace(text[b - 1]))
        --b;
    return text.substr(a, b - a);
}

// The text of a server's line for a log line: at most 64 characters, the
// unprintable ones as '.'.
std::string shown(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size() && i < 64; ++i)
        out += (line[i] >= 32 && line[i] < 127) ? line[i] : '.';
    return out;
}

// The last coding of a Transfer-Encoding value is "chunked".
bool endsChunked(const std::string& value) {
    // "gzip, chunked" yields "chunked" and is true; "chunked, gzip" yields "gzip" and is false; a
    // value without a comma is taken whole.
    size_t comma = value.rfind(',');
    std::string last = trim(comma == std::string::npos ? value : value.substr(comma + 1));
    return strcasecmp(last.c_str(), "chunked") == 0;
}

}  // namespace

void HttpRspParser::reset() {
    // errorType returns to its default here, so it means something only after a Failed status.
    m_response = AgentHttpResponse();
    m_buf.clear();
    m_pos = 0;
    m_state = Body::Head;
    m_started = false;
    m_complete = false;
    m_failed = false;
    m_errorType = HTTP_ERROR_MALFORMED;
    m_error.clear();
}

HttpRspParser::Status HttpRspParser::fail(HttpErrorType type, const std::string& why) {
    m_failed = true;
    m_errorType = type;
    m_error = why;
    return Status::Failed;
}

HttpRspParser::Status HttpRspParser::feed(const char* data,
                                          size_t len,
                                          bool stream,
                                          const Deliver& deliver) {
    if (m_failed) {
        return Status::Failed;
    }
    // An empty read changes nothing, not even started(); it only reports where the response
    // stands.
    if (len == 0) {
        return m_complete ? Status::Complete : Status::Pending;
    }
    m_started = true;
    m_buf.append(data, len);
    return parse(stream, deliver);
}

HttpRspParser::Status HttpRspParser::parse(bool stream, const Deliver& deliver) {
    Status status = Status::Pending;
    for (;;) {
        // A stream never returns Complete: after its end, later bytes keep going round into the
        // Data or chunk branch.
        if (m_complete && !stream) {
            status = Status::Complete;
            break;
        }
        size_t avail = m_buf.size() - m_pos;
        if (m_state == Body::Head) {
            // The head waits for the blank line, and bare LF line ends are not accepted. For
            // "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nh", end is 34, headLen is 38 and the
            // body starts at 38.
            size_t end = m_buf.find("\r\n\r\n", m_pos);
            if (end == std::string::npos) {
                break;
            }
            if (!parseHead(end + 4 - m_pos)) {
                return Status::Failed;
            }
            m_pos = end + 4;
            // Chunked framing is chosen before the bodiless test and before any Content-Length, so
            // a chunked encoding overrides a declared length.
            if (m_response.m_chunked) {
                m_state = Body::ChunkSize;
                continue;
            }
            m_state = Body::Data;
            // 1xx, 204 and 304 responses complete at the head even with a Content-Length; any
            // bytes after the head stay buffered as leftover.
            if (m_response.bodyless()) {
                m_complete = true;
                continue;
            }
            // Every arrival after the head is handed on, even an empty one.
            avail = m_buf.size() - m_pos;
        }
        if (m_state == Body::Data) {
            if (m_complete) {
                break;  // a stream past its length: what follows waits
            }
            // With "Content-Length: 2" and "okEXTRA" after the head, left is 2, so n is 2 and
            // "EXTRA" stays in m_buf. Without a length, everything available is taken.
            size_t n = avail;
            if (m_response.m_contentLen >= 0) {
                int64_t left = m_response.m_contentLen - m_response.m_recvLen;
                if (static_cast<int64_t>(n) > left)
                    n = static_cast<size_t>(left);
            }
            m_response.m_recvLen += static_cast<int64_t>(n);
            std::string bytes = m_buf.substr(m_pos, n);
            m_pos += n;
            // Completion is settled before the callback, so the delivered state already shows
            // isComplete() on the last piece.
            m_complete = m_response.isComplete();
            deliver(m_response, bytes);
            break;
        }
        // Chunked.
        if (m_response.m_chunkEnd) {
            m_complete = true;
            break;
        }
        // A false return means either more bytes are needed or the response failed; only m_failed
        // tells the two apart.
        if (!chunkStep(deliver)) {
            if (m_failed)
                return Status::Failed;
            break;
        }
    }
    // Keep only what is not consumed.
    if (m_pos > 0) {
        m_buf.erase(0, m_pos);
        m_pos = 0;
    }
    // Covers a response completed inside this pass, by the last Data piece or by the trailer's
    // blank line.
    if (status != Status::Complete && m_complete && !stream) {
        status = Status::Complete;
    }
    if (status == Status::Complete) {
        return status;
    }
    // Only unconsumed bytes count here: an unfinished head, chunk-size or trailer line, or chunk
    // data still under the limit. Exactly 2097152 bytes may wait; one more fails.
    if (m_buf.size() > kMaxPending) {
        char why[96];
        std::snprintf(why, sizeof(why), "%zu bytes wait for the end of a line", m_buf.size());
        return fail(HTTP_ERROR_TOO_LARGE, why);
    }
    return Status::Pending;
}

bool HttpRspParser::chunkStep(const Deliver& deliver) {
    size_t avail = m_buf.size() - m_pos;
    switch (m_state) {
        case Body::ChunkSize: {
            size_t eol = m_buf.find("\r\n", m_pos);
            if (eol == std::string::npos) {
                return false;
            }
            std::string line = m_buf.substr(m_pos, eol - m_pos);
            int64_t size = 0;
            size_t i = 0;
            // Each hex digit shifts the total by 16: "1a" gives 1*16+10 = 26.
            for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
                // The test runs before the 16th digit is added, so at most 15 digits (60 bits)
                // pass and the total always fits in int64_t.
                if (i >= 15) {  // beyond 60 bits: no server sends that in earnest
                    fail(HTTP_ERROR_MALFORMED, "chunk size too long: " + shown(line));
                    return false;
                }
                size = size * 16 + hexValue(line[i]);
            }
            size_t j = i;
            while (j < line.size() && isSpace(line[j]))
                ++j;
            // A chunk extension after ";" is passed over.
            if (i == 0 || (j < line.size() && line[j] != ';')) {
                fail(HTTP_ERROR_MALFORMED, "bad chunk size line: " + shown(line));
                return false;
            }
            m_pos = eol + 2;
            m_response.m_chunkSize = size;
            // A zero size ends the data and begins the trailer section.
            m_state = size == 0 ? Body::Trailer : Body::ChunkData;
            return true;
        }
        case Body::ChunkData: {
            int64_t want = m_response.m_chunkSize;
            size_t n;
            // A chunk is handed on whole once all of it is buffered; a part is handed on only when
            // at least 2 MiB has piled up, so a chunk under 2 MiB is always one delivery.
            if (static_cast<int64_t>(avail) >= want) {
                n = static_cast<size_t>(want);
            } else if (avail >= kMaxPending) {
                n = avail;  // a chunk bigger than the buffer goes on in pieces
            } else {
                return false;
            }
            // The state handed on still counts the chunk as outstanding.
            AgentHttpResponse state = m_response;
            state.m_chunkSize = static_cast<int64_t>(n);
            std::string bytes = m_buf.substr(m_pos, n);
            m_pos += n;
            m_response.m_recvLen += static_cast<int64_t>(n);
            m_response.m_chunkSize -= static_cast<int64_t>(n);
            // After the last byte of a chunk, the CRLF that closes its data must follow before the
            // next size line.
            if (m_response.m_chunkSize == 0) {
                m_state = Body::ChunkCrlf;
            }
            deliver(state, bytes);
            return true;
        }
        case Body::ChunkCrlf: {
            if (avail < 2) {
                return false;
            }
            // Anything but CRLF here means the data ran past its declared size, as with
            // "2\r\nabc".
            if (m_buf.compare(m_pos, 2, "\r\n") != 0) {
                fail(HTTP_ERROR_MALFORMED, "chunk data longer than its size");
                return false;
            }
            m_pos += 2;
            m_state = Body::ChunkSize;
            return true;
        }
        // Trailer lines that are not empty are consumed and dropped (they never reach m_headers);
        // only the blank line ends the body.
        case Body::Trailer: {
            size_t eol = m_buf.find("\r\n", m_pos);
            if (eol == std::string::npos) {
                return false;
            }
            bool empty = eol == m_pos;
            m_pos = eol + 2;
            if (empty) {
                m_response.m_chunkEnd = 1;
                m_response.m_chunkSize = 0;
            }
            return true;
        }
        // Only the chunk states reach chunkStep, because parse handles Head and Data itself.
        default:
            return false;
    }
}

bool HttpRspParser::parseHead(size_t headLen) {
    // The head minus its final CRLFCRLF; lines are split on CRLF, and the last line has no CRLF
    // after it.
    std::string head = m_buf.substr(m_pos, headLen - 4);
    size_t at = 0;
    bool first = true;
    for (;;) {
        size_t eol = head.find("\r\n", at);
        std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        if (first) {
            if (!parseStatusLine(line)) {
                fail(HTTP_ERROR_MALFORMED, "bad status line: " + shown(line));
                return false;
            }
            first = false;
        } else if (!parseField(line)) {
            return false;
        }
        if (eol == std::string::npos) {
            break;
        }
        at = eol + 2;
    }
    return true;
}

// "HTTP/" digit "." digit, one space, three digits, then a space and a reason
// phrase, or nothing: the phrase may be left out.
bool HttpRspParser::parseStatusLine(const std::string& line) {
    // "HTTP/1.1 204" is exactly 12 characters and passes; "HTTP/1.1 20 OK" fails because line[11]
    // is a space. The version digits are not otherwise checked.
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || !isDigit(line[5]) ||
        line[6] != '.' || !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) ||
        !isDigit(line[10]) || !isDigit(line[11])) {
        return false;
    }
    // The reason phrase after the space is not examined.
    if (line.size() > 12 && line[12] != ' ') {
        return false;
    }
    // "404" gives 4*100 + 0*10 + 4 = 404; codes from 000 to 099 are refused.
    int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (code < 100) {
        return false;
    }
    m_response.m_code = code;
    return true;
}

bool HttpRspParser::parseField(const std::string& line) {
    size_t colon = line.find(':');
    // A colon at position 0 means an empty name, which also fails.
    if (colon == std::string::npos || colon == 0) {
        fail(HTTP_ERROR_MALFORMED, "bad header field: " + shown(line));
        return false;
    }
    std::string name = line.substr(0, colon);
    for (char c : name) {
        if (!isTokenChar(c)) {
            fail(HTTP_ERROR_MALFORMED, "bad header name: " + shown(line));
            return false;
        }
    }
    // The value with or without spaces after the colon.
    std::string value = trim(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        // At most 18 digits keeps the total below 10^18, under the int64_t limit, so the loop
        // cannot overflow; a sign such as "-1" fails as a non-digit.
        if (value.empty() || value.size() > 18) {
            fail(HTTP_ERROR_MALFORMED, "bad Content-Length: " + shown(value));
            return false;
        }
        int64_t length = 0;
        for (char c : value) {
            if (!isDigit(c)) {
                fail(HTTP_ERROR_MALFORMED, "bad Content-Length: " + shown(value));
                return false;
            }
            length = length * 10 + (c - '0');
        }
        // A repeated Content-Length with the same value is accepted; a different one fails.
        if (m_response.m_contentLen >= 0 && m_response.m_contentLen != length) {
            fail(HTTP_ERROR_MALFORMED, "two Content-Length values: " + shown(value));
            return false;
        }
        m_response.m_contentLen = length;
    } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        // Each Transfer-Encoding field replaces the flag, so the last such field decides the
        // framing.
        m_response.m_chunked = endsChunked(value) ? 1 : 0;
    }
    m_response.m_headers[name] = value;
    return true;
}

HttpRspParser::Status HttpRspParser::close() {
    if (m_failed) {
        return Status::Failed;
    }
    if (m_complete) {
        return Status::Complete;
    }
    // Nothing was received since the last reset, so the close cuts nothing.
    if (!m_started) {
        return Status::Pending;
    }
    // Only a Data body without a length ends at the close. A short body with a length, any chunk
    // state or an unfinished head fails as a lost connection.
    if (m_state == Body::Data && m_response.m_contentLen < 0) {
        m_response.m_closed = 1;
        m_complete = true;
        return Status::Complete;
    }
    char why[96];
    std::snprintf(why, sizeof(why), "peer closed after %lld body bytes",
                  static_cast<long long>(m_response.m_recvLen));
    return fail(HTTP_ERROR_CONNECT, why);
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
