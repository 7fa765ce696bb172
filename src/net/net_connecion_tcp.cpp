// The TCP path of a connection: connect, the ordered stream writes that never
// drop a partly written packet, and frame cutting on the received stream.
#include "net/net_connecion.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include "net/frame_cutter.h"
#include "net/net_log.h"
#include "net/net_mem_pool.h"

namespace zel_ru2d {
namespace zelNetMod {

int NetConnecion::connectTcp(sockaddrv46& addr) {
    int fd = m_fd.load();
    NET_LOG(TRANS_LOG_INFO, "[net] _connect, connId %d ip %s port %u %s", m_connId,
            addr.getsockaddrname().c_str(), (unsigned)ntohs(addr.getsockport()),
            addr.getstackname().c_str());
    if (::connect(fd, addr.getsockaddr(), addr.getsockaddrlen()) == 0)
        return 0;
    int err = errno;
    if (err == EINPROGRESS) {
        NET_LOG(TRANS_LOG_INFO, "[net] _connect, EINPROGRESS, m_connId %d %s", m_connId,
                addr.getstackname().c_str());
        return 0;
    }
    NET_LOG(TRANS_LOG_INFO, "[net] _connect, Error: connect failed, lastError %u %s", (unsigned)err,
            addr.getstackname().c_str());
    onError();
    return err;
}

int NetConnecion::getTcpCwnd() {
    if (m_sockType != SOCKET_TCP || m_status.load() != CONN_CONNECTED)
        return -1;
    tcp_info info;
    socklen_t len = sizeof info;
    if (getsockopt(m_fd.load(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return -1;
    return (int)info.tcpi_snd_cwnd;
}

// Writes the stream queue in order until it is empty, the socket would block
// or a write fails. A packet leaves the queue only when all of it is written,
// so a partly sent packet is never dropped, and only written bytes are counted.
NetConnecion::SendResult NetConnecion::drainStreamQueue(StreamWrite write) {
    uint64_t sent = 0;
    SendResult result = SEND_PENDING;
    {
        MutexLock g(m_sendMutex);
        while (m_status.load() != CONN_CLOSED && m_fd.load() != -1) {
            if (m_sendQueue.empty()) {
                result = SEND_DONE;
                break;
            }
            NetPacket* p = m_sendQueue.front();
            if (p->cursor >= p->length) {
                PacketRelease(p);
                m_sendQueue.pop_front();
                m_queueEmpty.store(m_sendQueue.empty(), std::memory_order_relaxed);
                continue;
            }
            long n = (this->*write)(p->data + p->cursor, p->length - p->cursor);
            if (n < 0) {
                result = SEND_FAILED;
                break;
            }
            if (n == 0)
                break;
            p->cursor += (uint32_t)n;
            sent += (uint64_t)n;
            if (p->cursor < p->length)
                break;
            PacketRelease(p);
            m_sendQueue.pop_front();
            m_queueEmpty.store(m_sendQueue.empty(), std::memory_order_relaxed);
        }
        if (result == SEND_PENDING && m_sendQueue.empty())
            result = SEND_DONE;
    }
    countSent(sent);
    return result;
}

NetConnecion::SendResult NetConnecion::sendTcp() {
    return drainStreamQueue(&NetConnecion::writeTcp);
}

long NetConnecion::writeTcp(const char* data, uint32_t len) {
    ssize_t n = ::send(m_fd.load(), data, len, MSG_NOSIGNAL);
    if (n >= 0)
        return (long)n;
    int err = errno;
    if (transientSendErrno(err))
        return 0;
    NET_LOG(TRANS_LOG_INFO,
            "[net] sendTcp errno !(EAGAIN or EINPROGRESS), link maybe broken! connId %u "
            "errno %u(type %d ip %s port %u) %s",
            (unsigned)m_connId, (unsigned)err, (int)m_sockType,
            m_remoteAddr.getsockaddrname().c_str(), (unsigned)ntohs(m_remoteAddr.getsockport()),
            m_remoteAddr.getstackname().c_str());
    return -1;
}

// Cuts every complete frame, then moves the rest down once.
int NetConnecion::cutStreamFrames(const sockaddrv46& sender) {
    uint32_t used = m_recvBuf.used();
    uint32_t now = Utils::getTickCount();
    FrameCutter::Cut cut =
        FrameCutter::cut(m_recvBuf.data(), used, [&](const char* frame, uint32_t len) {
            if (m_handler) {
                NetPacket* p = PacketAlloc(frame, len);
                p->recvTick = now;
                p->addr = sender;
                post(NET_EVENT_FRAME, p);
            }
        });
    if (cut.bad) {
        NET_LOG(TRANS_LOG_INFO, "[net] _onData wrong length of a packet!!! buf_size %d %s",
                (int)(used - cut.consumed), sender.getstackname().c_str());
        m_recvBuf.consume(cut.consumed);
        onError();
        return -1;
    }
    m_recvBuf.consume(cut.consumed);
    return 0;
}

int NetConnecion::_onMsgOOB(char* bytes, unsigned n) {
    if (m_sockType != SOCKET_TCP || n < FrameCutter::kMinFrame || !bytes)
        return -1;
    int r = FrameCutter::frameLength(bytes, n);
    if (r <= 0 || (unsigned)r > n) {
        NET_LOG(TRANS_LOG_INFO,
                "[net] _onMsgOOB wrong length of a MSG_OOB packet!!!len %u buf_size %d", n,
                (int)(m_recvBuf.blocks() * NetBlockBuf::kBlockSize));
        return -1;
    }
    if (m_handler) {
        NetPacket* p = PacketAlloc(bytes, (unsigned)r);
        p->recvTick = Utils::getTickCount();
        p->addr = remoteAddrCopy();
        post(NET_EVENT_FRAME, p);
    }
    return 0;
}

int NetConnecion::tryPartitionPkt() {
    if (m_sockType != SOCKET_TCP)
        return -1;
    uint32_t used = m_recvBuf.used();
    if (used <= 3)
        return 0;
    int r = FrameCutter::frameLength(m_recvBuf.data(), used);
    int bufSize = (int)(m_recvBuf.blocks() * NetBlockBuf::kBlockSize);
    if (r == 0) {
        NET_LOG(TRANS_LOG_INFO, "[net] tryPartitionPkt, data is not enough, len %u buf_size %d",
                used, bufSize);
        return 0;
    }
    if (r < 0) {
        NET_LOG(TRANS_LOG_INFO,
                "[net] tryPartitionPkt: wrong length of a packet!!!len %u buf_size %d", used,
                bufSize);
        return -1;
    }
    return r;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
