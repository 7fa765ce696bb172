#pragma once
// One TCP connection of an HttpClient to one resolved address and port: it
// connects the moment it is made, carries one request at a time for the
// client (claimed by a sid), writes the bytes the client hands it, parses the
// response (HttpRspParser) and hands body pieces and the finished response
// back through IHttpBase. A 100 ms timer watches it: a session of a
// keep-alive client rebuilds a link that failed, and gives up (error 7) a
// request that stalled for 100 ms.
//
// A response that breaks the protocol, grows past 2 MiB without its line
// ending, or is cut by the peer's close is reported to the client (onError
// with the sid) and the connection dropped; a keep-alive session connects
// again. No TLS: an "https://" URL only changes the port.
//
// Protocol thread only: link events, received bytes, the timer and the
// client's calls all arrive there.

#include <atomic>
#include <cstdint>
#include <string>

#include "fleetprobe/http/http_records.h"
#include "fleetprobe/http/http_rsp_parser.h"
#include "net/link_base.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

class TcpLinkDirect;

namespace fleetprobe {

class HttpSess : public ILinkHandler, public IDataHandler {
public:
    static constexpr uint32_t kTimerMs = 100;
    // Silence on a ready link after which a keep-alive session gives up.
    static constexpr uint32_t kStallMs = 100;
    // The silence in force (kStallMs unless set). Tests against real servers
    // on a loaded machine widen it: a busy server is not a stalled one.
    static uint32_t stallMs() { return s_stallMs.load(std::memory_order_relaxed); }
    static void setStallMs(uint32_t ms) { s_stallMs.store(ms, std::memory_order_relaxed); }
    // The shortest gap between two reconnects.
    static constexpr uint32_t kReconnectGapMs = 200;
    static constexpr size_t kMaxPending = HttpRspParser::kMaxPending;

    // Copies the request and connects at once. owner is not owned and must
    // outlive the session.
    HttpSess(IHttpBase* owner, const AgentHttpRequest& request, bool keepAlive);
    ~HttpSess() override;
    HttpSess(const HttpSess&) = delete;
    HttpSess& operator=(const HttpSess&) = delete;

    void open();
    // Forgets the request and the link's connection; the owner hears nothing.
    void close();
    void reOpen();
    // Forgets the current request and response; the link stays.
    void resetHttpSess();
    // Claims the session for sid: false when it is bound to another sid, its
    // link is not ready, or the head of sid's request went out elsewhere.
    bool isEnable(uint32_t sid, bool headSent);
    // Free and ready.
    bool isDownloadable() const;
    // Writes bytes on a ready link; false for none or a link not ready.
    bool post(const std::string& data);

    // The timer's member: checkReConnect with the current tick.
    void onTimeOut();
    void checkReConnect(uint32_t now);

    bool isLinkReady() const;
    const AgentHttpResponse& response() const { return m_parser.response(); }
    uint32_t activeTick() const { return m_activeTick; }

    // ---- ILinkHandler ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;
    void onChannelPing(ILinkBase*) override {}
    void onOpenTcpChannel(ILinkBase*, uint32_t) override {}
    void onThreeShakeHands(ILinkBase*) override {}
    bool findFailPort(uint16_t) override { return false; }
    void addFailPort(uint16_t) override {}

    // ---- IDataHandler ----
    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

    // The client reads and rewrites these directly.
    uint32_t m_sid = 0;  // the request carried; 0 = free
    AgentHttpRequest m_request;

private:
    static std::atomic<uint32_t> s_stallMs;
    void deliver(const AgentHttpResponse& state, const std::string& bytes);
    // The response is complete: the last delivery, then the session is free.
    void finishResponse();
    // Drops the connection after a broken or cut response and tells the
    // client when a request was bound.
    void failResponse(HttpErrorType type, int32_t code, const char* why);
    std::string peer() const;

    IHttpBase* m_owner;
    TcpLinkDirect* m_link;  // owned
    HttpRspParser m_parser;
    bool m_keepAlive;
    TimerHandler<HttpSess> m_timer;
    uint32_t m_reconnectTick = 0;
    uint32_t m_activeTick = 0;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
