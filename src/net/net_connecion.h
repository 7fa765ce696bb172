#pragma once
// One IPv4 socket of the engine, TCP stream or UDP. It connects (TCP) or binds
// (UDP) its socket, queues and writes outgoing packets, reads into a growing
// buffer, cuts frames (0x02, 32-bit big-endian total, ..., 0x03) or hands raw
// reads on, and reports everything to its INetEventHandler.
//
// Threads: init runs on the creating thread before the connection enters the
// table; connect, send and close on the caller's thread under NetAdaptLock;
// onRecv, onSend and onError on the network thread. The send queue and the
// remote address are guarded by m_sendMutex (taken after NetAdaptLock, never
// before); status and descriptor are atomic. The receive side is the network
// thread's alone. Deleted only by the connection table.

#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "net/link_layer.h"
#include "net/net_block_buf.h"
#include "net/net_io_engine.h"
#include "net/net_packet.h"

namespace zel_ru2d {
namespace zelNetMod {

class NetTlsClient;

enum NetConnStatus {
    CONN_NEW = 0,
    CONN_CONNECTING = 1,
    CONN_CONNECTED = 2,
    CONN_CLOSED = 3,
    CONN_TLS_HANDSHAKE = 4,
};

class NetConnecion : public IConn {
public:
    // More than this many waiting packets makes the queue full.
    static constexpr size_t kMaxQueued = 1024;

    NetConnecion();
    ~NetConnecion() override;

    void onRecv() override;
    void onError() override;
    void onSend() override;
    // Has a socket that may still be watched: not closed, not failed.
    bool isActive() override;

    // Builds the socket; returns the connection id or -1.
    int init(ConnAttr* attr);
    int connect(uint32_t ip, uint16_t port);
    // Takes ownership of the packet.
    void send(NetPacket* packet);
    int close();
    int setNoDelay(bool on);
    int getTcpCwnd();
    int setIfName(const char* name);
    void notifyConnState(int state);

    // The connection's own steps, also the ends of the layer chain.
    int _connect(sockaddrv46& addr, int type);
    void _send(NetPacket* packet);
    int _close();
    void _onConnected();
    int _onData(const sockaddrv46& sender);
    int _onDataDirect(const sockaddrv46& sender);
    void _onSend();
    void _onError();
    int _onMsgOOB(char* bytes, unsigned n);
    int tryPartitionPkt();

    // The frame at the start of `bytes`: its length, 0 when more bytes are
    // needed, -1 when the bytes cannot start a frame (bad marks, or a declared
    // total below 16 or above the receive ceiling).
    static int net_complete_func(const void* bytes, unsigned n);

    int connId() const { return m_connId; }
    int fd() const { return m_fd.load(); }
    int status() const { return m_status.load(); }
    SocketType sockType() const { return m_sockType; }
    size_t queuedPackets();
    NetBlockBuf& recvBuf() { return m_recvBuf; }

private:
    enum SendResult { SEND_DONE, SEND_PENDING, SEND_FAILED };

    void onConnected();
    // After the connected events: status 2, then write what waited.
    void markConnected();
    void post(int type, NetPacket* packet);
    SendResult sendTcp();
    template <class WriteFn>
    SendResult drainStreamQueue(WriteFn write);
    SendResult sendSslTcp();
    SendResult sendUdp();
    // Writes one datagram and releases it; false (the packet still the
    // caller's) when the socket cannot take it yet.
    bool writeDatagram(NetPacket* p, const sockaddr_union& dest, socklen_t destLen, uint64_t* sent);
    void countSent(uint64_t bytes);
    void onRecvError(int result, int err, const sockaddrv46& sender);
    bool isIgnoreSocketErrno(int err, const sockaddrv46& sender);
    void onSSLRecvError(int result, int sslErr);
    // Logs the failed TLS step by its log name and fails the connection.
    void failTlsStep(const char* step);
    bool sslConnect();
    bool sslDoHandshake();
    void setEventSafe(unsigned short flags, bool add);
    // Write interest, changed only when it differs from what the loop holds.
    void setWriteInterest(bool on);
    void setSoRecvBuffer();
    void setSoSendBuffer();
    void setNBlock();
    void setDisableSigPipe();
    ILinkLayer* createLayer(NetExtension* ext);
    sockaddrv46 remoteAddrCopy();
    std::string remoteName();

    std::atomic<int> m_fd{-1};
    int m_connId;
    SocketType m_sockType = SOCKET_TCP;
    std::atomic<int> m_status{CONN_NEW};
    sockaddrv46 m_localAddr;
    NetBlockBuf m_recvBuf;  // network thread only

    // Guarded by m_sendMutex:
    std::deque<NetPacket*> m_sendQueue;
    sockaddrv46 m_remoteAddr;
    uint32_t m_refusedSends = 0;
    std::recursive_mutex m_sendMutex;

    ILinkLayer* m_headLayer = nullptr;
    ILinkLayer* m_tailLayer = nullptr;
    INetEventHandler* m_handler = nullptr;
    NetTlsClient* m_tls = nullptr;
    bool m_useTls = false;
    // Only the first failure is reported: the owner closes on it.
    std::atomic<bool> m_failed{false};
    // Set once the socket left the loop for a failure: nothing adds it back.
    std::atomic<bool> m_removed{false};
    // Mirrors the loop's write interest for this socket; written under
    // NetAdaptLock, read without it to skip needless changes.
    std::atomic<bool> m_writeInterest{false};
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
