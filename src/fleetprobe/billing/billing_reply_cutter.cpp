/*
 * Implements the reply cutter over one growing string with a read position m_start; bytes in front
 * of it are already taken. append switches connection and compacts, and readHead finds and parses
 * the head of the reply at m_start. next decides the body length and moves m_start past a whole
 * reply. bufferedSeq only peeks at the head and changes nothing.
 */
#include "fleetprobe/billing/billing_reply_cutter.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "fleetprobe/billing/http_msg.h"

namespace zel_ru2d {

void BillingReplyCutter::append(uint32_t connId, const char* data, size_t len, uint32_t tick) {
    if (connId != m_connId) {
        clear();
        m_connId = connId;
    }
    // m_since marks the first byte of a new buffered run; bytes added to an unfinished reply keep
    // the earlier tick, so a stuck reply ages.
    if (buffered() == 0) {
        m_since = tick;
    }
    m_lastTick = tick;
    // Compact once the taken front outweighs what is left.
    if (m_start > 0 && m_start >= m_buf.size() - m_start) {
        m_buf.erase(0, m_start);
        m_start = 0;
    }
    m_buf.append(data, len);
}

void BillingReplyCutter::clear() {
    m_buf.clear();
    m_start = 0;
}

bool BillingReplyCutter::readHead(HttpMsg& reader, size_t& headEnd) const {
    const size_t blank = m_buf.find("\r\n\r\n", m_start);
    if (blank == std::string::npos) {
        return false;
    }
    headEnd = blank + 4;
    std::string startLine;
    std::map<std::string, std::string> fields;
    // Parses from m_start only, so the head of an earlier, taken reply is never read again.
    HttpMsg::parse_http_head(m_buf.substr(m_start, headEnd - m_start), startLine, fields);
    reader.head_params.swap(fields);
    return true;
}

BillingReplyCutter::Head BillingReplyCutter::bufferedSeq(uint32_t& seq) const {
    HttpMsg reader;
    size_t headEnd = 0;
    if (!readHead(reader, headEnd)) {
        return Head::Partial;
    }
    unsigned value = 0;
    if (reader.get_head_param("msg_seq", value) != 0) {
        return Head::NoSeq;
    }
    seq = value;
    return Head::Seq;
}

BillingReplyCutter::Cut BillingReplyCutter::next(std::string& out, std::string& why) {
    HttpMsg reader;
    size_t headEnd = 0;
    if (!readHead(reader, headEnd)) {
        // The limit applies only while no blank line is found; a head longer than 64 KiB that ends
        // in one is still cut.
        if (buffered() > kMaxHeadBytes) {
            why = "no blank line within " + std::to_string(kMaxHeadBytes) + " bytes";
            clear();
            return Cut::Refused;
        }
        return Cut::NeedMore;
    }
    // Without Content-Length the body is the rest of the read the head ended
    // in (the buffer ends where the last read ended).
    size_t bodyLen = m_buf.size() - headEnd;
    std::string lengthText;
    if (reader.get_head_param("Content-Length", lengthText) == 0) {
        errno = 0;
        char* end = nullptr;
        long long value = strtoll(lengthText.c_str(), &end, 10);
        // Refused when there are no digits, on overflow, when negative, or above 1 MiB, as
        // "99999999999" is.
        if (end == lengthText.c_str() || errno == ERANGE || value < 0 ||
            static_cast<unsigned long long>(value) > kMaxBodyBytes) {
            why = "unusable Content-Length \"" + lengthText + "\"";
            clear();
            return Cut::Refused;
        }
        bodyLen = static_cast<size_t>(value);
    }
    if (m_buf.size() - headEnd < bodyLen) {
        return Cut::NeedMore;
    }
    out.assign(m_buf, m_start, headEnd + bodyLen - m_start);
    m_start = headEnd + bodyLen;
    // Emptying resets m_start to 0, so a fully drained buffer never needs compaction.
    if (m_start == m_buf.size()) {
        clear();
    } else {
        // What is left begins in the last read: a reply ending in an
        // earlier read was taken then.
        m_since = m_lastTick;
    }
    return Cut::Reply;
}

}  // namespace zel_ru2d
