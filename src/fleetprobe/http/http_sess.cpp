/*
 * Runs one HTTP exchange at a time over an owned TcpLinkDirect that connects as soon as the
 * session is built. The client claims the session with isEnable, which sets m_sid, and writes
 * through post. Received bytes go from handle into HttpRspParser, which calls deliver for each
 * body piece; finishResponse sends the last delivery and frees the session, while failResponse
 * drops the link and reports onError. A 100 ms TimerPool timer and onChannelClosed both call
 * checkReConnect, which rebuilds a failed or silent link for keep-alive sessions. m_sid is the
 * shared state throughout: 0 means free, and resetHttpSess returns it to 0.
 */
#include "fleetprobe/http/http_sess.h"

#include <vector>

#include "base/utils.h"
#include "fleetprobe/core/log_file.h"
#include "net/tcp_link_direct.h"

namespace zel_ru2d {
namespace fleetprobe {

// One stall threshold for every session, read by stallMs() on each check; it starts at kStallMs
// and changes only through setStallMs.
std::atomic<uint32_t> HttpSess::s_stallMs{HttpSess::kStallMs};

namespace {
const char kTag[] = "[httpLink]";
const char* yesNo(bool flag) {
    return flag ? "yes" : "no";
}
}  // namespace

HttpSess::HttpSess(IHttpBase* owner, const AgentHttpRequest& request, bool keepAlive)
    : m_request(request), m_owner(owner), m_link(nullptr), m_keepAlive(keepAlive) {
    FP_LOG(TRANS_LOG_INFO, "%s create httpSess ptr %p ip %s:%u url %s keepAlive %u", kTag,
           static_cast<void*>(this), Utils::ipToStringV2(m_request.m_ip).c_str(), m_request.m_port,
           m_request.m_url.c_str(), m_keepAlive ? 1u : 0u);
    // The session is passed as both link handler and data handler, so connect and close events and
    // received bytes all come back here.
    m_link = new TcpLinkDirect(this, this);
    m_link->setLinkName("httpSess");
    open();
    m_timer.bind(this, &HttpSess::onTimeOut);
    if (TimerPool* pool = TimerPool::getInstance()) {
        // Any earlier registration of m_timer is removed first, so the pool holds it once.
        pool->deleteTimeout(&m_timer);
        pool->addTimeout(kTimerMs, &m_timer);
        m_timer.setArmed(true);
    }
}

HttpSess::~HttpSess() {
    if (TimerPool* pool = TimerPool::getInstance()) {
        // The timer leaves the pool before the link is closed and freed, so the pool keeps no
        // pointer to a dying session.
        pool->deleteTimeout(&m_timer);
    }
    m_timer.setArmed(false);
    // close() clears m_sid first, so the owner gets no onError from the destructor.
    close();
    delete m_link;
    m_link = nullptr;
    FP_LOG(TRANS_LOG_INFO, "%s release HttpSess ptr %p ip %s", kTag, static_cast<void*>(this),
           peer().c_str());
}

std::string HttpSess::peer() const {
    return Utils::ipToStringV2(m_request.m_ip) + ":" + std::to_string(m_request.m_port);
}

void HttpSess::open() {
    // A one-entry port list: only the request's own port is tried.
    std::vector<uint16_t> ports(1, m_request.m_port);
    m_link->open(m_request.m_ip, ports, false);
    FP_LOG(TRANS_LOG_INFO, "%s httpSess open ptr %p ip %s connId %u", kTag,
           static_cast<void*>(this), peer().c_str(), m_link->getConnId());
}

void HttpSess::close() {
    // The sid is cleared before the link closes, so a close event that follows finds the session
    // free and does not report a bound request.
    resetHttpSess();
    m_link->resetLoginStatus();
    m_link->close();
    FP_LOG(TRANS_LOG_INFO, "%s HttpSess close ptr %p ip %s", kTag, static_cast<void*>(this),
           peer().c_str());
}

void HttpSess::reOpen() {
    FP_LOG(TRANS_LOG_INFO, "%s HttpSess reopen ptr %p ip %s", kTag, static_cast<void*>(this),
           peer().c_str());
    close();
    open();
}

void HttpSess::resetHttpSess() {
    // m_activeTick 0 means no traffic since the reset; checkReConnect never counts such a ready
    // link as stalled.
    m_sid = 0;
    m_parser.reset();
    m_activeTick = 0;
    FP_LOG(TRANS_LOG_DEBUG, "%s resetHttpSess ptr %p ip %s", kTag, static_cast<void*>(this),
           peer().c_str());
}

bool HttpSess::isLinkReady() const {
    return m_link->isLinkReady();
}

// Cases with link ready: m_sid 5 asked for sid 7 gives false; m_sid 0 with headSent true gives
// false; m_sid 0 with headSent false binds 7; m_sid 7 asked for 7 gives true again.
bool HttpSess::isEnable(uint32_t sid, bool headSent) {
    if (m_sid != 0 && m_sid != sid) {
        return false;
    }
    if (!m_link->isLinkReady()) {
        return false;
    }
    if (headSent && m_sid != sid) {
        return false;
    }
    if (m_sid == 0) {
        FP_LOG(TRANS_LOG_DEBUG, "%s httpSess ptr %p ip %s sid %u enable", kTag,
               static_cast<void*>(this), peer().c_str(), sid);
    }
    m_sid = sid;
    return true;
}

bool HttpSess::isDownloadable() const {
    return m_sid == 0 && m_link->isLinkReady();
}

bool HttpSess::post(const std::string& data) {
    if (data.empty() || !m_link->isLinkReady()) {
        return false;
    }
    FP_LOG(TRANS_LOG_DEBUG, "%s HttpSess ptr %p ip %s send dataLen %zu data %.*s", kTag,
           static_cast<void*>(this), peer().c_str(), data.size(),
           static_cast<int>(data.size() < 512 ? data.size() : 512), data.c_str());
    m_link->send(data.data(), static_cast<uint32_t>(data.size()));
    // The write starts the stall clock that checkReConnect measures against stallMs().
    m_activeTick = Utils::getTickCount();
    return true;
}

void HttpSess::onChannelConnected(ILinkBase* link) {
    if (link != m_link) {
        return;
    }
    // The link is marked logged in and ready as soon as TCP connects, and the owner is told so it
    // can hand over waiting work.
    m_link->onLogin();
    m_link->onReady();
    FP_LOG(TRANS_LOG_INFO, "%s httpSess onChannelConnected ptr %p ip %s connId %u", kTag,
           static_cast<void*>(this), peer().c_str(), m_link->getConnId());
    m_owner->onLinkReady();
}

void HttpSess::onChannelClosed(ILinkBase* link) {
    if (link != m_link) {
        return;
    }
    FP_LOG(TRANS_LOG_INFO, "%s HttpSess onChannelClosed ptr %p ip %s sid %u", kTag,
           static_cast<void*>(this), peer().c_str(), m_sid);
    // The close ends a body that has neither length nor chunks; it cuts any
    // other response under way, which the client hears of at once.
    HttpRspParser::Status status = m_parser.close();
    // Complete falls through to checkReConnect. Failed returns because failResponse already
    // reconnected a keep-alive link. A keep-alive session with a bound sid and no parsed bytes
    // also falls through, and checkReConnect reports it unless a reconnect happened within
    // kReconnectGapMs.
    if (status == HttpRspParser::Status::Complete) {
        finishResponse();
    } else if (status == HttpRspParser::Status::Failed) {
        failResponse(HTTP_ERROR_CONNECT, 200, m_parser.error().c_str());
        return;
    } else if (m_sid != 0 && !m_keepAlive) {
        // A request went out and the connection ended without a byte of answer.
        failResponse(HTTP_ERROR_CONNECT, 200, "connection closed before the response");
        return;
    }
    checkReConnect(Utils::getTickCount());
}

void HttpSess::handle(const char* data, uint32_t len, uint32_t, ILinkBase* link, uint32_t nowTick) {
    if (link != m_link) {
        return;
    }
    // Every received byte resets the stall clock.
    m_activeTick = nowTick;
    FP_LOG(TRANS_LOG_DEBUG, "%s httpSess handle ptr %p ip %s connId %u recv %u now %u", kTag,
           static_cast<void*>(this), peer().c_str(), m_link->getConnId(), len, nowTick);
    HttpRspParser::Status status =
        m_parser.feed(data, len, m_request.m_substream != 0,
                      [this](const AgentHttpResponse& state, const std::string& bytes) {
                          deliver(state, bytes);
                      });
    if (status == HttpRspParser::Status::Failed) {
        failResponse(m_parser.errorType(),
                     m_parser.response().m_code > 0 ? m_parser.response().m_code : 0,
                     m_parser.error().c_str());
        return;
    }
    if (status == HttpRspParser::Status::Complete) {
        // The leftover count is read before finishResponse, because finishResponse resets the
        // parser.
        size_t extra = m_parser.leftover();
        finishResponse();
        if (extra == 0) {
            // Free again: a task queued behind this one may go now.
            if (m_link->isLinkReady()) {
                m_owner->onLinkReady();
            }
        } else {
            // Nothing is pipelined: bytes past the response mean the server
            // and the session no longer agree where a message starts.
            FP_LOG(TRANS_LOG_WARN,
                   "%s httpSess ptr %p ip %s %zu bytes after a complete response, reconnect", kTag,
                   static_cast<void*>(this), peer().c_str(), extra);
            close();
            if (m_keepAlive) {
                // Stamping m_reconnectTick keeps the timer from reconnecting again within
                // kReconnectGapMs.
                m_reconnectTick = Utils::getTickCount();
                open();
            }
        }
    }
}

void HttpSess::deliver(const AgentHttpResponse& state, const std::string& bytes) {
    // Logs only when the piece is one whole chunk of a chunked body.
    if (state.m_chunked && state.m_chunkSize > 0 &&
        bytes.size() == static_cast<size_t>(state.m_chunkSize)) {
        FP_LOG(TRANS_LOG_DEBUG, "%s httpSess ptr %p connId %u chunk %zu bytes sid %u", kTag,
               static_cast<void*>(this), m_link->getConnId(), bytes.size(), m_sid);
    }
    m_owner->onResponse(m_sid, m_request, state, bytes);
}

void HttpSess::finishResponse() {
    const AgentHttpResponse& rsp = m_parser.response();
    FP_LOG(TRANS_LOG_DEBUG,
           "%s httpSess checkRspComplete ptr %p ip %s url %s code %d contentLen %lld recvLen %lld "
           "chunk %s sid %u",
           kTag, static_cast<void*>(this), peer().c_str(), m_request.m_url.c_str(), rsp.m_code,
           static_cast<long long>(rsp.m_contentLen), static_cast<long long>(rsp.m_recvLen),
           yesNo(rsp.m_chunked != 0), m_sid);
    // An empty byte string marks the final delivery. The reset comes after it, so the owner still
    // sees the sid.
    m_owner->onResponse(m_sid, m_request, rsp, std::string());
    resetHttpSess();
}

void HttpSess::failResponse(HttpErrorType type, int32_t code, const char* why) {
    // Saved because close() sets m_sid to 0.
    uint32_t sid = m_sid;
    FP_LOG(TRANS_LOG_ERROR, "%s httpSess ptr %p ip %s connId %u sid %u url %s response failed: %s",
           kTag, static_cast<void*>(this), peer().c_str(), m_link->getConnId(), sid,
           m_request.m_url.c_str(), why);
    close();
    if (m_keepAlive) {
        m_reconnectTick = Utils::getTickCount();
        open();
    }
    // A free session reconnects silently.
    if (sid != 0) {
        m_owner->onError(sid, type, code);
    }
}

void HttpSess::onTimeOut() {
    checkReConnect(Utils::getTickCount());
}

// Example with stallMs 100: ready, m_activeTick 1000, now 1050 returns (50 < 100). At now 1150 the
// link is stalled, but with m_reconnectTick 1000 the gap is 150 < 200, so it waits. Unsigned
// subtraction keeps these gaps right across a tick wraparound.
void HttpSess::checkReConnect(uint32_t now) {
    if (!m_keepAlive) {
        return;
    }
    if (m_link->isLinkOpening()) {
        return;
    }
    bool ready = m_link->isLinkReady();
    // A ready link with no traffic since the reset (m_activeTick 0) is idle, not stalled.
    if (ready && (m_activeTick == 0 || now - m_activeTick < stallMs())) {
        return;
    }
    if (m_reconnectTick != 0 && now - m_reconnectTick < kReconnectGapMs) {
        return;
    }
    FP_LOG(TRANS_LOG_INFO,
           "%s checkReConnect ptr %p ip %s sid %u interval [%u %u] linkReady %s url %s ", kTag,
           static_cast<void*>(this), peer().c_str(), m_sid, now - m_activeTick,
           now - m_reconnectTick, yesNo(ready), m_request.m_url.c_str());
    m_reconnectTick = now;
    uint32_t sid = m_sid;
    close();
    open();
    if (sid != 0) {
        // A link that was ready but silent is reported as stalled; a link that was down is
        // reported as a connect error. Both carry code 200.
        m_owner->onError(sid, ready ? HTTP_ERROR_STALLED : HTTP_ERROR_CONNECT, 200);
    }
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
