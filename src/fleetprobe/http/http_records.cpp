/*
 * Orders HTTP field names without regard to ASCII case, and decides from a parsed response's
 * fields whether the whole response has arrived.
 */
#include "fleetprobe/http/http_records.h"

#include <strings.h>

namespace zel_ru2d {
namespace fleetprobe {

bool HttpNameLess::operator()(const std::string& a, const std::string& b) const {
    // Compares the shared prefix without case, then puts the shorter name first, so
    // "Content-Length" and "content-length" are equivalent and share one map key.
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = strncasecmp(a.data(), b.data(), n);
    if (c != 0) {
        return c < 0;
    }
    return a.size() < b.size();
}

bool AgentHttpResponse::bodyless() const {
    return (m_code >= 100 && m_code < 200) || m_code == 204 || m_code == 304;
}

bool AgentHttpResponse::isComplete() const {
    if (m_code <= 0) {
        return false;
    }
    // Chunked framing is tested before a bodiless status or a declared length.
    if (m_chunked) {
        return m_chunkEnd != 0;
    }
    if (bodyless()) {
        return true;
    }
    if (m_contentLen >= 0) {
        return m_recvLen >= m_contentLen;
    }
    return m_closed != 0;
}

const std::string* AgentHttpResponse::header(const std::string& name) const {
    auto it = m_headers.find(name);
    return it == m_headers.end() ? nullptr : &it->second;
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
