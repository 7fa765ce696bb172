#pragma once
// A link is the node's handle on one conversation with a server (or, for the
// node's UDP socket, with every peer): it opens one engine connection per
// attempt on the next port of the server's list, registers itself with the
// protocol thread so the connection's events reach it, and runs the status
// machine closed -> opening -> opened -> ready with a connect (login) timer
// and a 3 s ping timer. The owner (ILinkHandler) hears of the status; the
// protocol handler (IDataHandler) receives every frame. A link re-opens by
// itself on the next port after an error or a connect time-out; its owner is
// told onChannelClosed only when no further attempt can start.
//
// Protocol thread only, except the send operations: upload workers send on
// the node's UDP link, so the fields they read (connection id, server and
// remote address) are atomics. Every other operation and every event, the
// status queries included, runs on the protocol thread; debug builds check it
// against the protocol thread's binding of the timer pool
// (ZEL_CHECK_PROTOCOL_THREAD), which holds while that thread runs (before it
// starts and after it stops, the one thread setting up or tearing down is
// let through). No lock is held while the link calls the engine or a handler.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "net/timer_pool.h"

namespace zel_ru2d {

namespace zelNetMod {
struct ConnAttr;
}

enum LinkStatus : uint32_t {
    LINK_STATUS_CLOSED = 0,
    LINK_STATUS_OPENING = 1,
    LINK_STATUS_OPENED = 2,
    LINK_STATUS_READY = 3,
};

// The link as the protocol thread and the protocol handlers see it.
class ILinkBase {
public:
    virtual ~ILinkBase() = default;
    virtual void onConnected() = 0;
    virtual void onError() = 0;
    // One received frame (UDP: one datagram; raw TCP: one chunk).
    virtual void onData(const char* data, uint32_t len, uint32_t recvTick, uint32_t nowTick) = 0;
    // Whether the protocol handler takes some datagrams on the network
    // thread itself; asked when the connection is routed.
    virtual bool takesFramesOnNetworkThread() const { return false; }
    // Network thread: one datagram from ip:port. True when the handler took
    // it there (counted as received); false leaves it to onData on the
    // protocol thread, as every other frame.
    virtual bool takeFrameOnNetworkThread(const char* data,
                                          uint32_t len,
                                          uint32_t ip,
                                          uint16_t port) {
        return false;
    }
    virtual void addRecvNum() = 0;
    virtual void onConnState() = 0;
    virtual void setWanIp(uint32_t ip) = 0;
    virtual void setWanIsp(uint32_t isp) = 0;
    virtual void setWanPort(uint16_t port) = 0;
    virtual void setRemoteIp(uint32_t ip) = 0;
    virtual void setRemotePort(uint16_t port) = 0;
    virtual bool isTcpLink() const = 0;
    virtual uint32_t getRemoteIp() const = 0;
    virtual uint16_t getRemotePort() const = 0;
    virtual uint32_t getWanIp() const = 0;
    virtual uint32_t getWanIsp() const = 0;
    virtual uint16_t getWanPort() const = 0;
    virtual uint32_t getLocalIp() const = 0;
    virtual uint16_t getLocalPort() const = 0;
    virtual uint32_t getConnId() const = 0;
    virtual uint32_t getServerIp() const = 0;
    virtual uint16_t getServerPort() const = 0;
};

// The owner of a link: a manager's link object. Called on the protocol thread.
class ILinkHandler {
public:
    virtual ~ILinkHandler() = default;
    // The link is gone and no further attempt could start.
    virtual void onChannelClosed(ILinkBase* link) = 0;
    // The connection is up (status opened); the owner normally calls onReady.
    virtual void onChannelConnected(ILinkBase* link) = 0;
    // At onReady, then every 3 s while the link stays ready (once only when
    // the program's links run no ping timer, LinkChoices).
    virtual void onChannelPing(ILinkBase* link) = 0;
    // TCP only: the result of the engine's connect call of an attempt.
    virtual void onOpenTcpChannel(ILinkBase* link, uint32_t result) = 0;
    virtual void onThreeShakeHands(ILinkBase* link) = 0;
    // Failed-port bookkeeping of TcpLink.
    virtual bool findFailPort(uint16_t port) = 0;
    virtual void addFailPort(uint16_t port) = 0;
};

// A protocol handler: receives every frame of the links it serves.
class IDataHandler {
public:
    virtual ~IDataHandler() = default;
    virtual void handle(const char* data,
                        uint32_t len,
                        uint32_t recvTick,
                        ILinkBase* link,
                        uint32_t nowTick) = 0;
    // A handler that hands some datagrams on without the protocol thread
    // says so here (constant for the handler's life) and takes them in
    // takeOnNetworkThread, which runs on the network thread and must not
    // touch what the protocol thread owns.
    virtual bool takesOnNetworkThread() const { return false; }
    // ip and port are the datagram's source.
    virtual bool takeOnNetworkThread(const char* data, uint32_t len, uint32_t ip, uint16_t port) {
        return false;
    }
};

class LinkBase : public ILinkBase {
public:
    static constexpr uint32_t kInvalidConnId = 0xFFFFFFFFu;
    static constexpr uint32_t kPingIntervalMs = 3000;
    static constexpr uint32_t kLinkNameSize = 256;

    // Neither handler is owned; the link handler must outlive the link.
    LinkBase(ILinkHandler* linkHandler, IDataHandler* dataHandler);
    ~LinkBase() override;

    LinkBase(const LinkBase&) = delete;
    LinkBase& operator=(const LinkBase&) = delete;

    // ---- ILinkBase ----
    void onConnected() override;
    void onError() override;
    void onData(const char* data, uint32_t len, uint32_t recvTick, uint32_t nowTick) override;
    bool takesFramesOnNetworkThread() const override;
    bool takeFrameOnNetworkThread(const char* data,
                                  uint32_t len,
                                  uint32_t ip,
                                  uint16_t port) override;
    void addRecvNum() override {}
    void onConnState() override;
    void setWanIp(uint32_t ip) override { m_wanIp = ip; }
    void setWanIsp(uint32_t isp) override { m_wanIsp = isp; }
    void setWanPort(uint16_t port) override { m_wanPort = port; }
    void setRemoteIp(uint32_t ip) override { m_remoteIp.store(ip); }
    void setRemotePort(uint16_t port) override { m_remotePort.store(port); }
    bool isTcpLink() const override { return !m_udpLink; }
    uint32_t getRemoteIp() const override { return m_remoteIp.load(); }
    uint16_t getRemotePort() const override { return m_remotePort.load(); }
    uint32_t getWanIp() const override { return m_wanIp; }
    uint32_t getWanIsp() const override { return m_wanIsp; }
    uint16_t getWanPort() const override { return m_wanPort; }
    uint32_t getLocalIp() const override { return m_localIp; }
    uint16_t getLocalPort() const override { return m_localPort; }
    uint32_t getConnId() const override { return m_connId.load(); }
    uint32_t getServerIp() const override { return m_serverIp.load(); }
    uint16_t getServerPort() const override { return m_serverPort.load(); }

    // ---- operations the concrete links refine ----
    // Called by the owner once it accepts the connection: stops the connect
    // timer, starts the ping timer (unless the links run none), status ready,
    // one onChannelPing at once.
    // Nothing happens on a link without a connection.
    virtual void onReady();
    // Records the server, shuffles a copy of the ports and starts the first
    // attempt. False when no attempt could start (no port, no connection).
    virtual bool open(uint32_t ip, const std::vector<uint16_t>& ports, bool randomLocalPort);
    // Fills m_connAttr for the next attempt.
    virtual void createConnAtrr();
    // Starts an attempt on the next port; false when none can start.
    virtual bool connect();

    // ---- set-up and queries ----
    // Keeps at most 255 bytes of the name, always terminated.
    void setLinkName(const char* name);
    const char* getLinkName() const { return m_linkName; }
    void setLocalIp(uint32_t ip) { m_localIp = ip; }
    void setLocalPort(uint16_t port) { m_localPort = port; }
    bool isValidLink() const { return m_connId.load() != kInvalidConnId; }
    bool isLinkOpening() const { return getLinkStatus() == LINK_STATUS_OPENING; }
    bool isLinkOpened() const { return getLinkStatus() == LINK_STATUS_OPENED; }
    bool isLinkReady() const { return getLinkStatus() == LINK_STATUS_READY; }
    uint32_t getLinkStatus() const {
        ZEL_CHECK_PROTOCOL_THREAD();
        return m_linkStatus;
    }
    void onLogin() { m_loggedIn = true; }
    void resetLoginStatus() { m_loggedIn = false; }
    bool isLoggedIn() const { return m_loggedIn; }
    // The ports not tried yet since the last open.
    const std::vector<uint16_t>& getPorts() const { return m_ports; }
    uint32_t getConnectTimeoutMs() const { return m_connectTimeoutMs; }

    // ---- opening and closing ----
    // One connect attempt on the server address and m_serverPort.
    bool innerConnect();
    void clearConnAttr();
    // Unregisters and closes the connection, stops both timers and clears the
    // logged-in flag. The owner is not told. Always true.
    bool close();
    // After an error: close, then the next attempt, or onChannelClosed.
    void onClosed();
    void setLinkStatus(uint32_t status);
    void onPingTimeOut();
    void onLoginTimeout();
    // From ready back to opened with the connect timer running again.
    void tryLoginRoutine();
    // Puts the current port back at the end of the list when it is not there.
    void reusePort();

    // ---- sending (any thread) ----
    // Copies the bytes into one packet for the engine. A link without a
    // connection sends and counts nothing; -1 then, else 0.
    int send(const char* data, uint32_t len);
    // Encodes the message (anything with encode(), frame(), frameLength() and
    // command(), such as a BaseMsg) and sends its frame to the server, or to
    // the given address (a peer, on the UDP link).
    template <class Msg>
    void send(Msg& msg) {
        send(msg, m_serverIp.load(), m_serverPort.load());
    }
    template <class Msg>
    void send(Msg& msg, uint32_t ip, uint16_t port) {
        int result = msg.encode();
        sendEncoded(result, reinterpret_cast<const char*>(msg.frame()),
                    static_cast<uint32_t>(msg.frameLength()), ip, port);
    }
    int doSend(const char* data, uint32_t len, uint32_t ip, uint16_t port);
    // A datagram written in place in the calling thread's send batch, when
    // the batch already holds this link's connection (NetConnSendSlot): the
    // room (room bytes) to write it into, or null. commitSlot sends the
    // first len bytes written there to ip:port as doSend would; false when
    // it sent nothing, and the caller then sends them the ordinary way.
    char* sendSlot(uint32_t& room);
    bool commitSlot(uint32_t len, uint32_t ip, uint16_t port);

protected:
    // The shuffle of open and of UdpLink::connect: for each position i from 1
    // to the last, swap it with rand() mod (i + 1).
    static void shufflePorts(std::vector<uint16_t>& ports);
    // Takes the last port out of the list as the port of the next attempt.
    void takeLastPort();
    void armTimer(TimerHandler<LinkBase>& timer, uint32_t intervalMs);
    void disarmTimer(TimerHandler<LinkBase>& timer);
    // The DEBUG line of a frame received or sent, when the links trace them
    // (LinkChoices::traceFrames).
    static void traceFrame(const char* function, uint32_t len, uint32_t ip, uint16_t port);
    // A received frame's trace line and byte count, on whichever thread
    // handles it.
    static void countReceived(uint32_t len, uint32_t ip, uint16_t port);
    void sendEncoded(int encodeResult, const char* frame, uint32_t len, uint32_t ip, uint16_t port);
    std::string serverText() const;

    zelNetMod::ConnAttr* m_connAttr;  // owned; only while innerConnect creates the connection
    IDataHandler* m_dataHandler;
    ILinkHandler* m_linkHandler;
    TimerHandler<LinkBase> m_pingTimer;
    TimerHandler<LinkBase> m_loginTimer;
    std::vector<uint16_t> m_ports;
    char m_linkName[kLinkNameSize];
    // Read by sending threads:
    std::atomic<uint32_t> m_connId;
    std::atomic<uint32_t> m_serverIp;
    std::atomic<uint16_t> m_serverPort;
    std::atomic<uint32_t> m_remoteIp;
    std::atomic<uint16_t> m_remotePort;
    // Protocol thread only:
    uint32_t m_localIp;
    uint16_t m_localPort;
    uint32_t m_wanIp;
    uint32_t m_wanIsp;
    uint16_t m_wanPort;
    bool m_udpLink;
    uint32_t m_linkStatus;
    uint32_t m_connectTimeoutMs;
    bool m_loggedIn;
    bool m_randomLocalPort;
};

}  // namespace zel_ru2d
