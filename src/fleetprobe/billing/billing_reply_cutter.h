#pragma once
// Cuts the log server's replies out of the bytes one connection delivers.
// A socket read may end inside a reply or hold two of them, so the bytes of
// the current connection are kept and each reply is taken whole: its head up
// to the blank line, then as many body bytes as its Content-Length says. A
// reply without Content-Length takes as its body what arrived with it after
// the blank line, up to the end of that read: a server that leaves the field
// out sends each reply in one piece, and its body must never be read as the
// head of the next reply. Bytes of an earlier connection are dropped when
// another connection's bytes arrive.
//
// Billing thread only, as the manager that owns it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fleetprobe/billing/http_msg.h"

namespace zel_ru2d {

class BillingReplyCutter {
public:
    // A head that grows beyond this without its blank line is not a reply of
    // the log server (its replies are a few header fields); nor is a body
    // announced beyond the body limit.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 1024 * 1024;

    enum class Head {
        Partial,  // the buffered reply's head is not whole yet
        Seq,      // it is, and names its msg_seq
        NoSeq,    // it is, and names none it could be matched by
    };

    enum class Cut {
        Reply,     // `out` holds one whole reply
        NeedMore,  // nothing complete yet
        Refused,   // the buffered bytes cannot become a reply; dropped, `why` says why
    };

    // Adds the bytes of one read on connection connId, received at `tick`.
    // The caller then calls next() until it gives NeedMore or Refused, before
    // the next read's bytes come: the end of the buffer is taken as the end
    // of the read.
    void append(uint32_t connId, const char* data, size_t len, uint32_t tick);
    // Takes the next whole reply out of the buffer.
    Cut next(std::string& out, std::string& why);
    // The msg_seq of the buffered reply, read from its head.
    Head bufferedSeq(uint32_t& seq) const;
    // Drops what is buffered: a reply that never completes (a Content-Length
    // beyond what the server sent) is let go of when a request expires (but
    // for one that just began, for a request still waiting), so that it
    // cannot swallow the replies that follow it.
    void clear();
    size_t buffered() const { return m_buf.size() - m_start; }
    // When the first of the buffered bytes was received (meaningful while
    // buffered() is not 0): a reply whose rest follows in the next read is
    // young, one that will never complete grows old.
    uint32_t bufferedSince() const { return m_since; }

private:
    // The buffered reply's head fields into `reader`, and where its head
    // ends; false while the head is not whole.
    bool readHead(HttpMsg& reader, size_t& headEnd) const;

    std::string m_buf;
    size_t m_start = 0;  // bytes before it are taken
    uint32_t m_connId = 0xFFFFFFFFu;
    uint32_t m_since = 0;     // receipt of the first buffered byte
    uint32_t m_lastTick = 0;  // receipt of the last read
};

}  // namespace zel_ru2d
