#pragma once
// One IPv4 socket of the engine, TCP stream or UDP. It connects (TCP) or binds
// (UDP) its socket, queues and writes outgoing packets, reads a stream into a
// growing buffer (datagrams a batch at a time into the network thread's
// slots), cuts frames (FrameCutter) or hands raw reads on, and reports
// everything to its INetEventHandler. The paths of each kind of socket live in
// files of their own: net_connecion_tcp.cpp, net_connecion_udp.cpp and
// net_connecion_tls.cpp; this class's own file holds set-up, the events and
// the queue they share.
//
// Threads: init runs on the creating thread before the connection enters the
// table; connect, send and close on the caller's thread under NetAdaptLock;
// onRecv, onSend and onError on the network thread. The send queue and the
// remote address are guarded by m_sendMutex (taken after NetAdaptLock, never
// before); status and descriptor are atomic. The receive side is the network
// thread's alone (debug builds check it), unless a TCP stream was moved to
// the thread that handles its bytes (moveReadsTo): that thread reads it from
// then on. Deleted only by the connection table.

#include <stdint.h>

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "base/thread_checker.h"
#include "net/link_layer.h"
#include "net/net_block_buf.h"
#include "net/net_io_engine.h"
#include "net/net_packet.h"

namespace zel_ru2d {
namespace zelNetMod {

class NetCallerReads;

class NetTlsClient;

enum NetConnStatus {
    CONN_NEW = 0,
    CONN_CONNECTING = 1,
    CONN_CONNECTED = 2,
    CONN_CLOSED = 3,
    CONN_TLS_HANDSHAKE = 4,
};

class NetConnecion : public IConn, public std::enable_shared_from_this<NetConnecion> {
public:
    // One datagram of a thread's send batch (NetSendBatch): the bytes, where
    // they go, and the address to queue them for when they have to wait.
    struct Datagram {
        const char* data = nullptr;
        uint32_t len = 0;
        sockaddr_union dest;
        socklen_t destLen = 0;
        sockaddrv46 to;
    };

    // More than this many waiting packets makes the queue full: a TCP
    // connection then refuses the new packet, a UDP one drops its oldest.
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
    // The same for bytes the caller keeps: a datagram that can be written at
    // once is written from them, anything else goes on as a pooled copy.
    void sendBytes(const char* data, uint32_t len, const sockaddrv46& to);
    // Writes a batch's datagrams in order with as few system calls as the
    // socket allows; what it cannot take yet is queued as copies, in order,
    // ahead of anything queued since. Nothing leaves a closed connection.
    void writeBatch(Datagram* datagrams, uint32_t count);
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

    int connId() const { return m_connId; }
    int fd() const { return m_fd.load(); }
    int status() const { return m_status.load(); }
    SocketType sockType() const { return m_sockType; }
    size_t queuedPackets();
    // Packets released unsent because the queue was full since the
    // connection was made: refused (TCP, the new packet) and dropped (UDP,
    // the oldest queued one). Every packet handed to send is written (or
    // failed by the socket), still queued, refused or dropped, or released
    // with the closed connection.
    uint64_t refusedPackets();
    uint64_t droppedPackets();
    NetBlockBuf& recvBuf() { return m_recvBuf; }
    // The owner is sure the stream runs to at least byte `end` (counted from
    // the connection's first received byte): until then the network thread
    // may let bytes gather in the socket before it reads them. Any thread.
    void expectStream(uint64_t end) { m_expectEnd.store(end, std::memory_order_relaxed); }
    // Whether this kernel lets reads gather (older ones read as it comes).
    static bool readsCanGather();
    // From now on the stream is read by the thread that owns `reads`, not
    // by the network thread: a connected plain TCP stream read through a
    // layer only (false otherwise, and nothing changes). A read the network
    // thread has begun ends first; the reads after it are the owner's, so
    // the bytes keep their order. Any thread.
    bool moveReadsTo(NetCallerReads* reads);
    // The owner of the set the stream was moved to: one read, handed on as
    // the network thread would hand it (the layer, the events, an end or an
    // error). Nothing for a stream not moved.
    void readOnCaller();
    // UDP reads take one datagram a call from now on, as on kernels without
    // recvmmsg (for tests of that path; such a kernel sets it itself).
    static void readDatagramsSingly(bool on);

private:
    enum SendResult { SEND_DONE, SEND_PENDING, SEND_FAILED };

    // How long a gathered read may keep bytes waiting, at the rate they came
    // lately, and the most it gathers.
    static constexpr uint32_t kReadBatchWindowUs = 10000;
    static constexpr uint32_t kReadBatchMax = 524288;
    // The span over which the rate of a stream is measured.
    static constexpr uint32_t kRateSpanUs = 20000;

    // Writes `len` bytes of a stream: the bytes written, 0 when the socket
    // would block, or -1 after logging a hard failure.
    typedef long (NetConnecion::*StreamWrite)(const char* data, uint32_t len);

    static bool oneIn100();
    static bool transientSendErrno(int err);

    // The connect (or TLS handshake) step is done: status 2, the connected
    // events, then what waited is written.
    void onConnected();
    // Status 2 from connecting or handshaking; false when closed meanwhile.
    bool markConnected();
    // param1: 0, or kDatagramFrame for a UDP datagram's frame (a receiver may
    // drop those under load; a stream's frames it must keep).
    void post(int type, NetPacket* packet, int32_t param1 = 0);
    void countSent(uint64_t bytes);
    void onRecvError(int result, int err, const sockaddrv46& sender);
    bool isIgnoreSocketErrno(int err, const sockaddrv46& sender);

    // TCP (net_connecion_tcp.cpp).
    int connectTcp(sockaddrv46& addr);
    SendResult sendTcp();
    long writeTcp(const char* data, uint32_t len) REQUIRES(m_sendMutex);
    SendResult drainStreamQueue(StreamWrite write);
    int cutStreamFrames(const sockaddrv46& sender);
    // After a read of `got` bytes of a plain TCP stream: how many bytes must
    // wait before the next read (SO_RCVLOWAT), and in a body's last stretch
    // a prompt acknowledgement. Only where reads can gather.
    void adjustReadBatch(uint32_t got);
    // Sets SO_RCVLOWAT; a socket that refuses it reads as it comes from then on.
    void setReadLowat(uint32_t want);

    // UDP (net_connecion_udp.cpp).
    int bindUdp();
    SendResult sendUdp();
    // Writes one datagram and releases it; false (the packet still the
    // caller's) when the socket cannot take it yet.
    bool writeDatagram(NetPacket* p, const sockaddr_union& dest, socklen_t destLen, uint64_t* sent);
    // The write itself, of any bytes; false when the socket cannot take them
    // yet, true when written or failed for good (logged).
    bool writeBytes(const char* data,
                    uint32_t len,
                    const sockaddr_union& dest,
                    socklen_t destLen,
                    uint64_t* sent);

public:
    // Whether a datagram may be written by the sending thread now, and where
    // to: UDP, connected, written by the caller (setting 102 = 0), no layer
    // and nothing queued before it. destLen 0 when not. Any thread.
    bool directDest(const sockaddrv46& to, sockaddr_union* dest, socklen_t* destLen);

private:
    // Reads every datagram the socket holds, a batch of them a call, and
    // hands each on as a frame; ends on a short batch, an empty datagram, an
    // error or the connection's close. Plain UDP (no layer) only; false,
    // having read nothing, when the batch's memory cannot be had.
    bool recvDatagrams();
    // One received datagram, read into a buffer of `bufSize` bytes: posted
    // when it is exactly one frame, else logged and dropped; -1 when dropped.
    int onDatagram(const char* data, uint32_t len, uint32_t bufSize, const sockaddrv46& sender);
    void setSoRecvBuffer();
    void setSoSendBuffer();

    // TLS over TCP (net_connecion_tls.cpp).
    bool initTls(uint32_t peerIp);
    SendResult sendSslTcp();
    long writeTls(const char* data, uint32_t len) REQUIRES(m_sendMutex);
    void onSSLRecvError(int result, int sslErr);
    // Logs the failed TLS step by its log name and fails the connection.
    void failTlsStep(const char* step);
    bool sslConnect();
    bool sslDoHandshake();
    void setEventSafe(unsigned short flags, bool add);
    // Write interest, changed only when it differs from what the loop holds.
    void setWriteInterest(bool on);
    void setNBlock();
    void setDisableSigPipe();
    ILinkLayer* createLayer(NetExtension* ext);
    sockaddrv46 remoteAddrCopy();
    std::string remoteName();

    std::atomic<int> m_fd{-1};
    int m_connId;
    SocketType m_sockType = SOCKET_TCP;
    std::atomic<int> m_status{CONN_NEW};
    // The read of a TCP stream (readStream and all it calls), by the network
    // thread or, once moved (m_callerSet), by the owner of a
    // NetCallerReads set: one reader at a time, the move between two reads.
    void readStream();

    sockaddrv46 m_localAddr;
    // A TCP stream's reads are made under m_recvMutex (taken before
    // NetAdaptLock and m_sendMutex, never after them); m_callerSet says
    // whose they are.
    Mutex m_recvMutex;
    NetCallerReads* m_callerSet GUARDED_BY(m_recvMutex) = nullptr;
    // The receive side (buffer, reads, frame cutting) belongs to the thread
    // that reads: the network thread, or the owner the stream was moved to.
    NetBlockBuf m_recvBuf;
    ThreadChecker m_recvThread{ThreadChecker::Binding::OnFirstUse};
    // Gathered reads (adjustReadBatch): network thread only, but the end.
    std::atomic<uint64_t> m_expectEnd{0};
    uint64_t m_streamRead = 0;       // bytes received so far
    uint64_t m_rateSpanStartUs = 0;  // when the current rate span began
    uint64_t m_rateSpanBytes = 0;    // bytes received in it so far
    uint64_t m_rateGather = 0;       // kReadBatchWindowUs of bytes at the last span's rate
    uint32_t m_readLowat = 1;        // what the socket has now
    bool m_gatheredBody = false;     // the expected stream gathered since it was set
    uint32_t m_lowatCap = 0;         // a quarter of the receive buffer, 0 unread
    bool m_lowatRefused = false;     // the socket took no SO_RCVLOWAT
    uint64_t m_lowatCapUs = 0;       // when the receive buffer was read

    Mutex m_sendMutex;
    std::deque<NetPacket*> m_sendQueue GUARDED_BY(m_sendMutex);
    // Mirrors m_sendQueue.empty(), stored under m_sendMutex after every
    // change and read without it: a sending thread that finds it true may
    // write at once (its own earlier queueing it always sees).
    std::atomic<bool> m_queueEmpty{true};
    sockaddrv46 m_remoteAddr GUARDED_BY(m_sendMutex);
    uint32_t m_refusedSends GUARDED_BY(m_sendMutex) = 0;
    uint64_t m_droppedSends GUARDED_BY(m_sendMutex) = 0;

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
