#include "http/http_link.h"

#include <algorithm>
#include <cstring>

#include "base/log_file.h"
#include "base/utils.h"
#include "net/tcp_link_direct.h"

namespace zel_ru2d {

namespace {

bool isEol(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

HttpLink::HttpLink()
    : m_link(nullptr),
      m_tcpConnected(false),
      m_lineProtocol(false),
      m_skipPairEnd(false),
      m_lastEolChar(0),
      m_lineLen(0),
      m_lineCut(false),
      m_overflowed(false),
      m_lineBuf(kLineBufSize, 0) {
    m_link = new TcpLinkDirect(this, this);
    m_link->setLinkName("httpLink");
}

HttpLink::~HttpLink() {
    // Owners delete their clients on the main thread once the protocol
    // thread has stopped (the log collector's poster does); the close below
    // is the link's last use, not a use from a second thread.
    m_threadChecker.detach();
    closeTcpChannel();
    delete m_link;
}

void HttpLink::onChannelClosed(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpConnected = false;
    onDisconnect();
}

void HttpLink::onChannelConnected(ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_tcpConnected = true;
    m_overflowed = false;
    m_streamPos = 0;
    m_expectedEnd = 0;
    if (link == m_link) {
        m_link->onReady();
        // The protocol thread reads the response itself: the next request
        // follows a response without a hand-off between two threads.
        m_link->readOnProtocolThread();
    }
    onConnect();
}

void HttpLink::handle(const char* data,
                      uint32_t len,
                      uint32_t recvTick,
                      ILinkBase* link,
                      uint32_t nowTick) {
    // The engine's packets have a writable byte after the data; the splitter
    // marks the chunk's end there.
    m_streamPos += len;
    onBinData(const_cast<char*>(data), len);
    const uint32_t more = bytesStillExpected();
    if (more != 0 && m_tcpConnected && m_streamPos + more > m_expectedEnd) {
        m_expectedEnd = m_streamPos + more;
        m_link->expectStream(m_expectedEnd);
    }
}

bool HttpLink::openTcpChannel(uint32_t ip, const std::vector<uint16_t>& ports) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (m_link->isLinkReady())
        return true;
    bool ret = m_link->open(ip, ports, false);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "openTcpChannel, ret %u ip %s connId %u",
            static_cast<unsigned>(ret), Utils::ipToString(ip).c_str(), m_link->getConnId());
    return ret;
}

bool HttpLink::closeTcpChannel() {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[httpLink]", "closeTcpChannel, ip %s connId %u",
            Utils::ipToString(m_link->getServerIp()).c_str(), m_link->getConnId());
    m_tcpConnected = false;
    return m_link->close();
}

bool HttpLink::send(const char* data, uint32_t len) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (!m_tcpConnected)
        return false;
    return m_link->send(data, len) == 0;
}

void HttpLink::resetHttpLink() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_lineProtocol = false;
    m_skipPairEnd = false;
    m_lastEolChar = 0;
    m_lineLen = 0;
    m_lineCut = false;
    m_overflowed = false;
}

bool HttpLink::appendPiece(const char* piece, uint32_t len, int where) {
    if (m_lineCut)
        return true;
    const void* nul = std::memchr(piece, 0, len);
    if (nul != nullptr) {
        m_lineCut = true;
        len = static_cast<uint32_t>(static_cast<const char*>(nul) - piece);
    }
    if (len == 0)
        return true;
    size_t sum = m_lineLen + len;
    if (sum > kMaxLineLen) {
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[httpLink]",
                "onBinData maximum tcp_line_size exceeded %zu, connection closed %d", sum, where);
        lineTooLong();
        return false;
    }
    std::memcpy(m_lineBuf.data() + m_lineLen, piece, len);
    m_lineLen = static_cast<uint32_t>(sum);
    return true;
}

void HttpLink::lineTooLong() {
    // Nothing of the line is handed on: a cut line (or an empty one in its
    // place, which would end a head) would let the rest of it be taken for
    // headers or body.
    closeTcpChannel();
    m_lineLen = 0;
    m_lineCut = false;
    m_skipPairEnd = false;
    m_lastEolChar = 0;
    m_overflowed = true;
    OnLineTooLong();
}

void HttpLink::onBinData(char* p, uint32_t n) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (n == 0 || n > kMaxChunk) {
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[httpLink]", "!!!bug onBinData too long data size %u", n);
        return;
    }
    if (m_overflowed)
        return;
    uint32_t x = 0;
    // The second half of a line end split between two chunks. Only the
    // very next byte can be it.
    if (m_skipPairEnd && isEol(p[0]) && p[0] != m_lastEolChar)
        x = 1;
    m_skipPairEnd = false;
    if (!m_lineProtocol) {
        if (x < n)
            OnRawData(p + x, n - x);
        return;
    }
    // The byte after the chunk is the splitter's to mark its end.
    p[n] = 0;
    uint32_t i = x;
    while (m_lineProtocol && i < n) {
        if (!isEol(p[i])) {
            ++i;
            continue;
        }
        const char c = p[i];
        p[i] = 0;
        if (!appendPiece(p + x, i - x, 1))
            return;
        if (m_lineLen > 0) {
            if (!OnLine(std::string(m_lineBuf.data(), m_lineLen)))
                return;
        } else {
            OnLine(std::string());
        }
        // A line end may be the first half of a pair (CR LF, LF CR). When
        // the chunk ends right after it, the next chunk's first byte decides;
        // otherwise the byte after it does, here, so that a line end never
        // swallows a terminator that comes after other bytes.
        m_lastEolChar = c;
        uint32_t j = i + 1;
        m_skipPairEnd = j == n;
        if (j < n && isEol(p[j]) && p[j] != c)
            j = i + 2;
        m_lineLen = 0;
        m_lineCut = false;
        x = i = j;
    }
    if (m_lineProtocol) {
        if (x < n)
            appendPiece(p + x, n - x, 2);
        return;
    }
    if (i < n)
        OnRawData(p + i, n - i);
}

}  // namespace zel_ru2d
