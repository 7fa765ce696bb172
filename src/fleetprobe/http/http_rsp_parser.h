#pragma once
// The response side of an HTTP/1.1 session: cuts the received byte stream
// into status line, header fields and body (by Content-Length, by chunks, or
// until the connection closes) and hands each piece of body on as it is
// ready, together with the parse state at that moment. Input is a server's
// and is checked: a malformed status line, header field, length or chunk
// size, or a line that passes 2 MiB without ending, fails the response with
// a reason for the log; the caller then drops the connection.
//
// The stream may be cut anywhere: how the bytes are split into feed() calls
// changes only how a body is split into deliveries (a chunk is handed on
// whole once it is in, or in pieces past 2 MiB).
//
// Protocol thread only (the session's).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "fleetprobe/http/http_records.h"

namespace zel_ru2d {
namespace fleetprobe {

class HttpRspParser {
public:
    // Received bytes that may wait for their end of line (a head, a chunk-size
    // line, a trailer), and the largest chunk piece handed on at once.
    static constexpr size_t kMaxPending = 2097152;

    enum class Status {
        Pending,   // more bytes are needed
        Complete,  // the whole response is in
        Failed,    // the response broke the protocol (see errorType, error)
    };

    // One delivery: the parse state as it stood before the bytes were counted
    // for a chunk, after them otherwise, and the body bytes (possibly none).
    using Deliver = std::function<void(const AgentHttpResponse& state, const std::string& bytes)>;

    HttpRspParser() { reset(); }

    // Takes received bytes. A stream (a "substream=" request) is never
    // complete: its body is handed on as it comes for as long as it lasts.
    Status feed(const char* data, size_t len, bool stream, const Deliver& deliver);
    // The peer closed the connection: a body without length or chunks ends
    // here (Complete); a response under way is cut (Failed); with nothing
    // received since the last reset, Pending.
    Status close();

    // Forgets the response and every buffered byte.
    void reset();

    const AgentHttpResponse& response() const { return m_response; }
    // Bytes of a response were received since the last reset.
    bool started() const { return m_started; }
    // Bytes received after the response was complete.
    size_t leftover() const { return m_complete ? m_buf.size() : 0; }
    size_t buffered() const { return m_buf.size(); }
    HttpErrorType errorType() const { return m_errorType; }
    const std::string& error() const { return m_error; }

private:
    enum class Body { Head, Data, ChunkSize, ChunkData, ChunkCrlf, Trailer };

    Status parse(bool stream, const Deliver& deliver);
    bool parseHead(size_t headLen);
    bool parseStatusLine(const std::string& line);
    bool parseField(const std::string& line);
    // One step of the chunked body; false when more bytes are needed or the
    // response failed.
    bool chunkStep(const Deliver& deliver);
    Status fail(HttpErrorType type, const std::string& why);

    AgentHttpResponse m_response;
    std::string m_buf;  // received, not consumed
    size_t m_pos = 0;   // consumed bytes at the front of m_buf
    Body m_state = Body::Head;
    bool m_started = false;
    bool m_complete = false;
    bool m_failed = false;
    HttpErrorType m_errorType = HTTP_ERROR_MALFORMED;
    std::string m_error;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
