#include "net/net_connecion.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/peer_stats_id.h"
#include "net/frame_cutter.h"
#include "net/link_layer_proxy.h"
#include "net/net_adapt_lock.h"
#include "net/net_caller_reads.h"
#include "net/net_log.h"
#include "net/net_mem_pool.h"
#include "net/net_send_batch.h"
#include "net/net_services.h"
#include "net/net_tls.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {
std::atomic<int> g_nextConnId{1};

// BSD's per-socket no-SIGPIPE option. Linux has none and refuses the request;
// every TCP write passes MSG_NOSIGNAL instead.
#ifdef SO_NOSIGPIPE
const int kNoSigPipeOpt = SO_NOSIGPIPE;
#else
const int kNoSigPipeOpt = 0x1022;
#endif
}  // namespace

bool NetConnecion::oneIn100() {
    return rand() % 100 == 0;
}

bool NetConnecion::transientSendErrno(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS;
}

NetConnecion::NetConnecion() : m_connId(g_nextConnId.fetch_add(1)) {
    NET_LOG(TRANS_LOG_INFO, "[net] create conn, connId %d", m_connId);
}

NetConnecion::~NetConnecion() {
    for (ILinkLayer* l = m_headLayer; l;) {
        ILinkLayer* n = l->next;
        delete l;
        l = n;
    }
    m_headLayer = m_tailLayer = nullptr;
    m_recvBuf.clear();
    {
        MutexLock g(m_sendMutex);
        for (NetPacket* p : m_sendQueue)
            PacketRelease(p);
        m_sendQueue.clear();
    }
    NET_LOG(TRANS_LOG_INFO, "[net] delete conn, connId %d socket %d", m_connId, m_fd.load());
    if (m_tls) {
        delete m_tls;
        m_tls = nullptr;
        NET_LOG(TRANS_LOG_INFO, "[net] uninitSSL success!!!");
    }
    int fd = m_fd.load();
    if (fd != -1) {
        setEventSafe(NET_EV_REMOVE, false);
        ::close(fd);
        m_fd.store(-1);
    }
    m_recvBuf.reset();
}

void NetConnecion::setEventSafe(unsigned short flags, bool add) {
    NetIoEngine* e = NetIoEngine::Current();
    if (!e)
        return;
    NetAdaptGuard g;
    int fd = m_fd.load();
    e->setEvent(this, fd, flags, add);
    m_writeInterest.store(e->hasWriteInterest(fd));
}

void NetConnecion::setWriteInterest(bool on) {
    if (m_writeInterest.load() == on)
        return;
    NetAdaptGuard g;
    setEventSafe(NET_EV_WRITE, on);
    if (on)
        return;
    // A sender that queued a packet and still found the interest set returned
    // without asking for it (the check at the top): now that it is cleared,
    // look at the queue, or that packet waits for the next send. Either it is
    // in the queue by now, or the sender's look at the interest comes after
    // the clearing and it asks itself.
    bool again;
    {
        MutexLock q(m_sendMutex);
        again = !m_sendQueue.empty() && m_status.load() == CONN_CONNECTED;
    }
    if (again)
        setEventSafe(NET_EV_WRITE, true);
}

bool NetConnecion::isActive() {
    return m_fd.load() != -1 && m_status.load() != CONN_CLOSED && !m_removed.load();
}

sockaddrv46 NetConnecion::remoteAddrCopy() {
    MutexLock g(m_sendMutex);
    return m_remoteAddr;
}

std::string NetConnecion::remoteName() {
    return remoteAddrCopy().getsockaddrname();
}

size_t NetConnecion::queuedPackets() {
    MutexLock g(m_sendMutex);
    return m_sendQueue.size();
}

uint64_t NetConnecion::refusedPackets() {
    MutexLock g(m_sendMutex);
    return m_refusedSends;
}

uint64_t NetConnecion::droppedPackets() {
    MutexLock g(m_sendMutex);
    return m_droppedSends;
}

// ---- set-up ----

int NetConnecion::init(ConnAttr* attr) {
    if (attr->sockType == SOCKET_TCP && attr->tls && !initTls(attr->remoteIp))
        return -1;
    if (attr->sockType != SOCKET_TCP && attr->sockType != SOCKET_UDP) {
        NET_LOG(TRANS_LOG_INFO, "[net] init invalid socket type %d", (int)attr->sockType);
        return -1;
    }
    m_sockType = attr->sockType;
    // Close-on-exec: a tool the node starts (ping, tar, curl) must not hold
    // its sockets open, or a closed TCP link sends no FIN while it runs.
    int fd =
        ::socket(AF_INET, (m_sockType == SOCKET_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        NET_LOG(TRANS_LOG_INFO, "[net] init failed to create socket, errno %d", errno);
        return -1;
    }
    if (fd >= FD_SETSIZE) {
        // select() cannot watch it; FD_SET on it would write out of bounds.
        NET_LOG(TRANS_LOG_ERROR,
                "[net] init socket %d beyond the select limit %d, connId %d refused", fd,
                FD_SETSIZE, m_connId);
        ::close(fd);
        return -1;
    }
    m_fd.store(fd);
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    setNBlock();
    if (m_sockType == SOCKET_TCP)
        setNoDelay(true);
    setDisableSigPipe();
    m_localAddr.setsockaddrsv46(0, attr->localPort);
    {
        MutexLock g(m_sendMutex);
        m_remoteAddr.setsockaddrsv46(attr->remoteIp, attr->remotePort);
    }
    if (attr->handler)
        m_handler = attr->handler;
    for (int i = 0; i < ConnAttr::kMaxExt && attr->ext[i]; ++i) {
        ILinkLayer* l = createLayer(attr->ext[i]);
        if (!l)
            continue;
        l->owner = this;
        if (l->init(attr->ext[i]) != 0) {
            delete l;
            return -1;
        }
        if (!m_tailLayer) {
            m_headLayer = m_tailLayer = l;
        } else {
            m_tailLayer->next = l;
            l->prev = m_tailLayer;
            m_tailLayer = l;
        }
    }
    return m_connId;
}

ILinkLayer* NetConnecion::createLayer(NetExtension* ext) {
    switch (ext->kind) {
        case NetExtension::kRawStream:
            return new LinkLayerDirect();
        case NetExtension::kProxy:
            return new LinkLayerProxy();
    }
    return nullptr;
}

void NetConnecion::setNBlock() {
    int fd = m_fd.load();
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        NET_LOG(TRANS_LOG_INFO, "[net] setNBlock, failed, connId %d", m_connId);
        return;
    }
    unsigned r = (unsigned)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    NET_LOG(TRANS_LOG_INFO, "[net] setNBlock status %u", r);
}

void NetConnecion::setDisableSigPipe() {
    int on = 1;
    int r = setsockopt(m_fd.load(), SOL_SOCKET, kNoSigPipeOpt, &on, sizeof on);
    NET_LOG(TRANS_LOG_INFO, "[net] setDisableSigPipe status %d", r);
}

int NetConnecion::setNoDelay(bool on) {
    int v = on ? 1 : 0;
    if (setsockopt(m_fd.load(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
        NET_LOG(TRANS_LOG_INFO, "[net] setNoDelay failed, errcode %d", errno);
        return -1;
    }
    return 0;
}

int NetConnecion::setIfName(const char* name) {
    char ifname[32];
    memset(ifname, 0, sizeof ifname);
    strncpy(ifname, name ? name : "", sizeof ifname - 1);
    if (setsockopt(m_fd.load(), SOL_SOCKET, SO_BINDTODEVICE, ifname, sizeof ifname) != 0) {
        int err = errno;
        NET_LOG(TRANS_LOG_ERROR, "setIfName %s failed, error: %d %s, connId %d", ifname, err,
                strerror(err), m_connId);
        return -1;
    }
    NET_LOG(TRANS_LOG_INFO, "[net] setIfName %s success", ifname);
    return 0;
}

// ---- events ----

void NetConnecion::post(int type, NetPacket* packet, int32_t param1) {
    if (!m_handler) {
        PacketRelease(packet);
        return;
    }
    CNetEvent ev;
    ev.connId = m_connId;
    ev.type = type;
    ev.param1 = param1;
    ev.param2 = 0;
    m_handler->OnEvent(&ev, packet);
}

void NetConnecion::notifyConnState(int state) {
    NET_LOG(TRANS_LOG_INFO, "[net] notifyConnState connId %d state %d %s", m_connId, state,
            m_localAddr.getstackname().c_str());
    if (!m_handler)
        return;
    CNetStateEvent ev;
    ev.connId = m_connId;
    ev.type = state == 4 ? NET_EVENT_STATE4 : NET_EVENT_STATE;
    ev.param1 = 0;
    ev.param2 = 0;
    ev.state = state;
    ev.tick = Utils::getTickCount();
    m_handler->OnEvent(&ev, nullptr);
}

// ---- connect and close ----

int NetConnecion::connect(uint32_t ip, uint16_t port) {
    m_status.store(CONN_CONNECTING);
    sockaddrv46 target;
    {
        MutexLock g(m_sendMutex);
        if (ip != 0 || port != 0)
            m_remoteAddr.setsockaddrsv46(ip, port);
        target = m_remoteAddr;
    }
    if (m_headLayer)
        return m_headLayer->connect(target, m_sockType);
    return _connect(target, m_sockType);
}

int NetConnecion::_connect(sockaddrv46& addr, int type) {
    setEventSafe(NET_EV_READ | NET_EV_WRITE, true);
    notifyConnState(0);
    if (type == SOCKET_TCP)
        return connectTcp(addr);
    if (type == SOCKET_UDP)
        return bindUdp();
    NET_LOG(TRANS_LOG_INFO, "[net] _connect, invalid socket type %d", type);
    return -1;
}

int NetConnecion::close() {
    if (m_fd.load() != -1)
        NET_LOG(TRANS_LOG_INFO, "[net] close, m_connId %d socket %d", m_connId, m_fd.load());
    if (m_headLayer)
        return m_headLayer->close();
    return _close();
}

int NetConnecion::_close() {
    m_status.store(CONN_CLOSED);
    if (m_fd.load() != -1) {
        setEventSafe(NET_EV_REMOVE, false);
        NET_LOG(TRANS_LOG_INFO, "[net] ~_close request to close connId %d socket %d %s", m_connId,
                m_fd.load(), m_localAddr.getstackname().c_str());
    }
    return 0;
}

void NetConnecion::onConnected() {
    NET_LOG(TRANS_LOG_INFO, "[net] onConnected, m_connId %d socket %d status %u %s", m_connId,
            m_fd.load(), (unsigned)m_status.load(), m_localAddr.getstackname().c_str());
    setEventSafe(NET_EV_WRITE, false);
    // Connected before anyone hears of it: an owner told so may send at once
    // from its own thread and must find the connection writable, not still
    // connecting (its datagram would wait in the queue behind nothing).
    bool connected = markConnected();
    notifyConnState(1);
    if (m_tailLayer) {
        m_tailLayer->onConnected();
    } else {
        _onConnected();
    }
    // Packets queued while connecting (a layer's handshake request among
    // them) go out now.
    if (connected)
        _onSend();
}

void NetConnecion::_onConnected() {
    if (!m_handler)
        return;
    post(NET_EVENT_CONNECTED, nullptr);
    notifyConnState(10);
}

bool NetConnecion::markConnected() {
    int expected = CONN_CONNECTING;
    if (m_status.compare_exchange_strong(expected, CONN_CONNECTED))
        return true;
    expected = CONN_TLS_HANDSHAKE;
    return m_status.compare_exchange_strong(expected, CONN_CONNECTED);  // false: closed meanwhile
}

// ---- sending ----

void NetConnecion::send(NetPacket* packet) {
    if (m_status.load() == CONN_CLOSED || m_fd.load() == -1) {
        PacketRelease(packet);
        return;
    }
    // What this thread batched goes before the packet.
    NetSendBatch::flush();
    if (m_headLayer) {
        m_headLayer->send(packet);
    } else {
        _send(packet);
    }
}

void NetConnecion::_send(NetPacket* packet) {
    if (!packet)
        return;
    if (m_status.load() == CONN_CLOSED || m_fd.load() == -1) {
        PacketRelease(packet);
        return;
    }
    INetSettings* s = NetServices::settings();
    uint32_t async = s ? s->getLinkAsyncSendPkt() : 0;
    // A datagram written at once by the caller, with nothing waiting before
    // it, need not pass through the queue.
    bool direct = async == 0 && m_sockType == SOCKET_UDP && !m_useTls &&
                  m_status.load() == CONN_CONNECTED && packet->length > packet->cursor;
    sockaddr_union dest;
    socklen_t destLen = 0;
    {
        MutexLock g(m_sendMutex);
        if (direct && m_sendQueue.empty()) {
            const sockaddrv46& to = packet->addr.getsockaddrv4() != 0 ? packet->addr : m_remoteAddr;
            destLen = to.getsockaddrlen();
            memcpy(&dest, to.getsockaddr(), destLen);
        } else if (m_sendQueue.size() > kMaxQueued) {
            if (m_sockType == SOCKET_TCP) {
                // Dropping a queued packet would cut a frame out of the
                // stream (the oldest may be half written): refuse the new one.
                if (m_refusedSends++ % 1000 == 0)
                    NET_LOG(
                        TRANS_LOG_INFO,
                        "[net] _send queue full, packet refused, connId %d queued %u refused %u",
                        m_connId, (unsigned)m_sendQueue.size(), m_refusedSends);
                PacketRelease(packet);
                packet = nullptr;
            } else {
                PacketRelease(m_sendQueue.front());
                m_sendQueue.pop_front();
                ++m_droppedSends;
            }
        }
        if (packet && destLen == 0)
            m_sendQueue.push_back(packet);
        m_queueEmpty.store(m_sendQueue.empty(), std::memory_order_relaxed);
    }
    if (destLen != 0) {
        uint64_t sent = 0;
        if (!writeDatagram(packet, dest, destLen, &sent)) {
            {
                MutexLock g(m_sendMutex);
                m_sendQueue.push_front(packet);
                m_queueEmpty.store(m_sendQueue.empty(), std::memory_order_relaxed);
            }
            setWriteInterest(true);
        }
        countSent(sent);
        return;
    }
    if (async == 0) {
        _onSend();
    } else if (m_status.load() == CONN_CONNECTED) {
        setWriteInterest(true);
    }
}

void NetConnecion::_onSend() {
    int st = m_status.load();
    if (st == CONN_CLOSED || m_fd.load() == -1) {
        setEventSafe(NET_EV_WRITE, false);
        return;
    }
    // Until connected (or while TLS shakes hands) packets wait in the queue;
    // the connect step writes them.
    if (st != CONN_CONNECTED)
        return;
    SendResult r;
    if (m_useTls) {
        r = sendSslTcp();
    } else if (m_sockType == SOCKET_TCP) {
        r = sendTcp();
    } else if (m_sockType == SOCKET_UDP) {
        r = sendUdp();
    } else {
        if (oneIn100())
            NET_LOG(TRANS_LOG_ERROR, "[net] _onSend socket type not support.(connid:%d fd:%d)",
                    m_connId, m_fd.load());
        setEventSafe(NET_EV_WRITE, false);
        return;
    }
    if (r == SEND_FAILED) {
        onError();
        return;
    }
    bool open = m_status.load() != CONN_CLOSED && m_fd.load() != -1;
    setWriteInterest(open && r == SEND_PENDING);
}

void NetConnecion::countSent(uint64_t bytes) {
    if (bytes == 0)
        return;
    if (IStatsCounters* c = NetServices::counters())
        c->peerStatsInc(PS_BYTES_SENT, bytes);
}

// ---- readiness ----

void NetConnecion::onSend() {
    int st = m_status.load();
    if (st == CONN_CLOSED || m_fd.load() == -1)
        return;
    if (st == CONN_CONNECTING) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        getsockopt(m_fd.load(), SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
            // A refused connect reports writable too: it must not look connected.
            onRecvError(-1, soErr, remoteAddrCopy());
            return;
        }
        if (m_useTls) {
            if (!sslConnect()) {
                failTlsStep("sslConnect falied");
            }
            return;
        }
        onConnected();
        return;
    }
    if (st == CONN_TLS_HANDSHAKE) {
        if (!sslDoHandshake()) {
            failTlsStep("sslDoHandshake falied");
            return;
        }
        if (m_status.load() != CONN_CONNECTED)
            return;
        // The last handshake step may have read application bytes along with
        // it; no readiness will come for those.
        if (m_tls->hasPending()) {
            onRecv();
            if (m_failed.load() || m_status.load() != CONN_CONNECTED)
                return;
        }
    }
    if (m_tailLayer) {
        m_tailLayer->onSend();
    } else {
        _onSend();
    }
}

void NetConnecion::onRecv() {
    if (m_sockType == SOCKET_TCP) {
        MutexLock g(m_recvMutex);
        // A stream moved to another reader after the network thread saw it
        // readable: that reader takes the bytes.
        if (m_callerSet != nullptr)
            return;
        readStream();
        return;
    }
    readStream();
}

bool NetConnecion::moveReadsTo(NetCallerReads* reads) {
    if (reads == nullptr || reads->waitFd() < 0 || m_sockType != SOCKET_TCP || m_useTls ||
        !m_tailLayer)
        return false;
    MutexLock g(m_recvMutex);
    if (m_callerSet != nullptr)
        return true;
    const int fd = m_fd.load();
    if (m_status.load() != CONN_CONNECTED || fd == -1 || !reads->add(m_connId, fd))
        return false;
    m_callerSet = reads;
    // The receive side changes hands here, between two reads.
    m_recvThread.detach();
    setEventSafe(NET_EV_READ, false);
    return true;
}

void NetConnecion::readOnCaller() {
    MutexLock g(m_recvMutex);
    if (m_callerSet == nullptr)
        return;
    // Closed, ended or failed: its end or error would keep the set ready at
    // every wait, as the network thread stops watching such a socket. The
    // caller holds the connection, so its descriptor is still its own.
    if (m_status.load() != CONN_CONNECTED || m_fd.load() == -1 || m_removed.load() ||
        m_failed.load()) {
        m_callerSet->remove(m_fd.load());
        return;
    }
    readStream();
}

void NetConnecion::readStream() {
    ZEL_CHECK_THREAD(m_recvThread);
    int st = m_status.load();
    if (st == CONN_CLOSED || m_fd.load() == -1)
        return;
    if (st == CONN_TLS_HANDSHAKE) {
        if (!sslDoHandshake()) {
            failTlsStep("sslDoHandshake failed");
            return;
        }
        if (m_status.load() != CONN_CONNECTED)
            return;
    } else if (st == CONN_CONNECTING) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        getsockopt(m_fd.load(), SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
            onRecvError(-1, soErr, remoteAddrCopy());
        } else if (m_sockType == SOCKET_UDP) {
            onConnected();
        }
        return;
    }
    if (m_sockType == SOCKET_UDP && !m_tailLayer && recvDatagrams())
        return;
    sockaddrv46 sender = remoteAddrCopy();
    int result = 0;
    int err = 0;
    int sslErr = 0;
    for (;;) {
        // A gathered read takes all the mark let wait in one go: one hand-over
        // to the reading thread per mark, not one per block.
        m_recvBuf.makeRoom(m_readLowat);
        uint32_t room = m_recvBuf.freeSpace();
        if (room == 0) {
            // The ceiling holds no complete frame: the stream cannot go on.
            NET_LOG(TRANS_LOG_INFO, "[net] onRecv receive buffer full, connId %d used %u", m_connId,
                    m_recvBuf.used());
            onError();
            return;
        }
        if (m_useTls) {
            result = m_tls->read(m_recvBuf.freeStart(), (int)room, &sslErr);
        } else if (m_sockType == SOCKET_TCP) {
            result = (int)::recv(m_fd.load(), m_recvBuf.freeStart(), room, 0);
            err = errno;
        } else {
            sockaddr_union from;
            socklen_t fromLen = sizeof from;
            memset(&from, 0, sizeof from);
            result =
                (int)::recvfrom(m_fd.load(), m_recvBuf.freeStart(), room, 0, &from.sa, &fromLen);
            err = errno;
            if (result >= 1)
                sender.setsockaddrsv46(from);
        }
        if (result < 1)
            break;
        m_recvBuf.commit((uint32_t)result);
        // Only a stream read through a layer can be told where its body
        // ends; framed links and older kernels read as it comes.
        if (m_sockType == SOCKET_TCP && !m_useTls && m_tailLayer && readsCanGather())
            adjustReadBatch((uint32_t)result);
        if (m_tailLayer) {
            m_tailLayer->onData(m_recvBuf, (unsigned)result, sender);
        } else {
            _onData(sender);
        }
        if (m_sockType == SOCKET_TCP && !m_useTls)
            return;
        if (m_status.load() == CONN_CLOSED || m_failed.load())
            return;
        // A TLS session may hold decrypted bytes it took from the socket
        // with an earlier record; select() will never report them.
        if (m_useTls && !m_tls->hasPending())
            return;
    }
    if (m_useTls) {
        onSSLRecvError(result, sslErr);
    } else {
        onRecvError(result, err, sender);
    }
}

bool NetConnecion::isIgnoreSocketErrno(int err, const sockaddrv46& sender) {
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)
        return true;
    sockaddrv46 remote = remoteAddrCopy();
    if (m_sockType == SOCKET_UDP &&
        (err == ENETUNREACH || err == ECONNRESET || err == EHOSTUNREACH) && sender != remote)
        return true;
    NET_LOG(TRANS_LOG_INFO,
            "[net] isIgnoreSocketErrno socket receive fatal error.(errno %d sockType %d ip %s port "
            "%d) %s",
            err, (int)m_sockType, sender.getsockaddrname().c_str(),
            (int)ntohs(sender.getsockport()), sender.getstackname().c_str());
    return false;
}

void NetConnecion::onRecvError(int result, int err, const sockaddrv46& sender) {
    if (result < 0 && isIgnoreSocketErrno(err, sender))
        return;
    if (result == 0 && m_sockType == SOCKET_UDP)
        return;
    sockaddrv46 remote = remoteAddrCopy();
    if (result == 0) {
        NET_LOG(
            TRANS_LOG_INFO,
            "[net] onRecvError tcp peer orderly shutdown the connect.(connId %d ip %s port %d) %s",
            m_connId, remote.getsockaddrname().c_str(), (int)ntohs(remote.getsockport()),
            remote.getstackname().c_str());
    }
    NET_LOG(
        TRANS_LOG_INFO,
        "[net] onRecvError Failed to read from socket.(connId %d nrecv %d errno %d socktype %d ip "
        "%s) %s",
        m_connId, result, err, (int)m_sockType, remote.getsockaddrname().c_str(),
        remote.getstackname().c_str());
    onError();
}

void NetConnecion::onError() {
    NET_LOG(TRANS_LOG_INFO, "[net] onError, m_connId %d socket %d status %u %s", m_connId,
            m_fd.load(), (unsigned)m_status.load(), m_localAddr.getstackname().c_str());
    m_removed.store(true);
    setEventSafe(NET_EV_REMOVE, false);
    if (m_tailLayer) {
        m_tailLayer->onError();
    } else {
        _onError();
    }
}

void NetConnecion::_onError() {
    // Several threads can meet the same broken socket; the owner needs to
    // hear it once.
    if (m_failed.exchange(true))
        return;
    post(NET_EVENT_FAILED, nullptr);
}

// ---- frames ----

int NetConnecion::_onData(const sockaddrv46& sender) {
    ZEL_CHECK_THREAD(m_recvThread);
    if (m_sockType != SOCKET_UDP)
        return cutStreamFrames(sender);
    const int r = onDatagram(m_recvBuf.data(), m_recvBuf.used(),
                             m_recvBuf.blocks() * NetBlockBuf::kBlockSize, sender);
    if (r == 0)
        m_recvBuf.clear();
    else
        m_recvBuf.reset();
    return r;
}

int NetConnecion::_onDataDirect(const sockaddrv46& sender) {
    ZEL_CHECK_THREAD(m_recvThread);
    uint32_t used = m_recvBuf.used();
    if (m_sockType == SOCKET_UDP && used < FrameCutter::kMinFrame) {
        NET_LOG(TRANS_LOG_INFO,
                "[net] _onDataDirect UDP Error: udp packet size < 14, drop it. size %d %s",
                (int)used, sender.getstackname().c_str());
        m_recvBuf.reset();
        return -1;
    }
    if (used == 0)
        return 0;
    if (m_handler) {
        NetPacket* p = nullptr;
        static_assert(NetMemPool::kLargestPooled < NetBlockBuf::kBlockSize / 4,
                      "a read worth adopting is beyond the pool's sizes");
        // Two gathered reads' storage fit the spares: the one read now and
        // the one the protocol thread gives back meanwhile.
        static_assert(2 * ((size_t)kReadBatchMax + 1) <= NetMemPool::kSpareBytes,
                      "the spares hold a gathered read's storage and the one before it");
        if (used >= NetBlockBuf::kBlockSize / 4) {
            // A large read: the buffer itself goes (its byte past the data
            // included) instead of a copy, and the next read takes a spare
            // storage that an earlier one gave back when its packet was
            // released. A smaller one is copied, so a packet never holds a
            // whole buffer for a few bytes.
            uint32_t capacity = 0;
            char* storage = m_recvBuf.release(&capacity);
            p = PacketAdopt(storage, used, capacity);
        } else {
            p = PacketAlloc(m_recvBuf.data(), used);
        }
        p->recvTick = Utils::getTickCount();
        p->addr = sender;
        post(NET_EVENT_RAW, p);
    }
    // Storage grown for a gathered read is not kept for the small reads
    // after it (an idle kept connection would hold it): it goes to the
    // spares, and the next read takes what it needs.
    if (m_recvBuf.blocks() > 1)
        m_recvBuf.reset();
    else
        m_recvBuf.clear();
    return 0;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
