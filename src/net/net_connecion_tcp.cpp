// The TCP path of a connection: connect, the ordered stream writes that never
// drop a partly written packet, and frame cutting on the received stream.
#include "net/net_connecion.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>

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

namespace {

// Whether the kernel acknowledges at once while fewer bytes than the socket's
// low-water mark wait (Linux 5.1 on). Older kernels delay those
// acknowledgements, and a sender waiting on them would slow to a crawl.
bool kernelAcksBelowLowWaterMark() {
    static const bool yes = [] {
        utsname u;
        unsigned major = 0, minor = 0;
        if (uname(&u) != 0 || sscanf(u.release, "%u.%u", &major, &minor) != 2)
            return false;
        return major > 5 || (major == 5 && minor >= 1);
    }();
    return yes;
}

}  // namespace

// A long body read as it arrives costs this thread, and the thread that takes
// the bytes, one wake-up per arriving segment. While the owner has said how
// far the stream is sure to run, the socket is made readable only once about
// kReadBatchWindowUs of bytes at the rate of the last read are waiting (at
// most kReadBatchMax, at most a quarter of the receive buffer so the sender
// is never stalled by a closed window). The last stretch of a body, twice
// the mark, is read as it comes: a sender holding back a small last segment
// until it is acknowledged must not wait on a delayed acknowledgement. An end
// or error makes the socket readable whatever the mark.
void NetConnecion::adjustReadBatch(uint32_t got) {
    m_streamRead += got;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t nowUs = (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
    const uint64_t sinceUs = std::max<uint64_t>(1, nowUs - m_lastReadUs);
    m_lastReadUs = nowUs;
    const uint64_t end = m_expectEnd.load(std::memory_order_relaxed);
    uint32_t want = 1;
    if (end > m_streamRead && m_lowatCap != 1 && kernelAcksBelowLowWaterMark()) {
        // Grows at most twofold a read, so one burst read right after
        // another does not pass for a fast stream.
        uint64_t gather = std::min<uint64_t>((uint64_t)got * kReadBatchWindowUs / sinceUs,
                                             2 * (uint64_t)std::max(got, m_readLowat));
        gather = std::min<uint64_t>(gather, kReadBatchMax);
        if (gather > m_lowatCap && (m_lowatCap == 0 || nowUs - m_lowatCapUs >= 100000)) {
            int rcvbuf = 0;
            socklen_t len = sizeof rcvbuf;
            if (getsockopt(m_fd.load(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) == 0 && rcvbuf > 0)
                m_lowatCap = std::max<uint32_t>(2, (uint32_t)rcvbuf / 4);
            m_lowatCapUs = nowUs;
        }
        gather = std::min<uint64_t>(gather, m_lowatCap);
        // Small marks save nothing; others move in 4 KiB steps, so a steady
        // rate does not change the mark at every read.
        if (gather >= 4096 && end - m_streamRead > 2 * gather)
            want = (uint32_t)(gather & ~(uint64_t)4095);
    }
    if (want == m_readLowat)
        return;
    int v = (int)want;
    if (setsockopt(m_fd.load(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) != 0) {
        // Not to be had here: read as it comes.
        m_lowatCap = 1;
        if (m_readLowat != 1) {
            v = 1;
            setsockopt(m_fd.load(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
        }
        m_readLowat = 1;
        return;
    }
    m_readLowat = want;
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
