// The TCP path of a connection: connect, the ordered stream writes that never
// drop a partly written packet, and frame cutting on the received stream.
#include "net/net_connecion.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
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

// Whether the kernel acknowledges at once while fewer bytes than the socket's
// low-water mark wait (Linux 5.1 on). Older kernels can delay those
// acknowledgements, and a sender waiting on them would slow to a crawl.
bool NetConnecion::readsCanGather() {
    static const bool yes = [] {
        utsname u;
        unsigned major = 0, minor = 0;
        if (uname(&u) != 0 || sscanf(u.release, "%u.%u", &major, &minor) != 2)
            return false;
        return major > 5 || (major == 5 && minor >= 1);
    }();
    return yes;
}

// A long body read as it arrives costs this thread, and the thread that takes
// the bytes, one wake-up per arriving segment. While the owner has said how
// far the stream is sure to run, the socket is made readable only once about
// kReadBatchWindowUs of bytes at the stream's recent rate are waiting (at
// most kReadBatchMax, at most a quarter of the receive buffer so the sender
// is never stalled by a closed window). The first span of a stream is read
// as it comes, while its rate is measured; a stream that slows sharply is
// read once the mark is reached (the end, as below, never waits). The last
// stretch of a body, twice the mark, is read as it comes, with prompt
// acknowledgements: a sender holding back a small last segment until the one
// before is acknowledged must not wait on a delayed acknowledgement. An end
// or error makes the socket readable whatever the mark.
void NetConnecion::adjustReadBatch(uint32_t got) {
    m_streamRead += got;
    const uint64_t end = m_expectEnd.load(std::memory_order_relaxed);
    if (end <= m_streamRead) {
        // Between bodies, or a stream nobody said anything of: read as it
        // comes; the next body measures its own rate.
        m_gatheredBody = false;
        m_rateGather = 0;
        m_rateSpanStartUs = 0;
        m_rateSpanBytes = 0;
        if (m_readLowat != 1)
            setReadLowat(1);
        return;
    }
    // A socket that took no mark reads as it comes: no rate to measure, and
    // no gathered stretch that needs prompt acknowledgements.
    if (m_lowatRefused && !m_gatheredBody)
        return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t nowUs = (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
    // The rate is taken over spans of kRateSpanUs or more, not read by read:
    // a sender writing in bursts would otherwise pass for fast and slow by
    // turns, and the mark would change at every read.
    if (m_rateSpanStartUs == 0) {
        m_rateSpanStartUs = nowUs;
    } else {
        m_rateSpanBytes += got;
        const uint64_t spanUs = nowUs - m_rateSpanStartUs;
        if (spanUs >= kRateSpanUs) {
            m_rateGather =
                std::min<uint64_t>(m_rateSpanBytes * kReadBatchWindowUs / spanUs, kReadBatchMax);
            m_rateSpanStartUs = nowUs;
            m_rateSpanBytes = 0;
        }
    }
    uint32_t want = 1;
    if (!m_lowatRefused) {
        uint64_t gather = m_rateGather;
        if (gather > m_lowatCap && (m_lowatCap == 0 || nowUs - m_lowatCapUs >= 100000)) {
            int rcvbuf = 0;
            socklen_t len = sizeof rcvbuf;
            if (getsockopt(m_fd.load(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) == 0 && rcvbuf > 0)
                m_lowatCap = (uint32_t)rcvbuf / 4;
            m_lowatCapUs = nowUs;
        }
        gather = std::min<uint64_t>(gather, m_lowatCap);
        // Small marks save nothing; others move in 4 KiB steps.
        if (gather >= 4096 && end - m_streamRead > 2 * gather)
            want = (uint32_t)(gather & ~(uint64_t)4095);
    }
    if (want == 1 && m_gatheredBody && end - m_streamRead <= 2 * kReadBatchMax) {
        // While bytes gathered below the mark the kernel acknowledged each
        // arrival at once; in the last stretch, read as it comes, it may
        // delay its acknowledgements instead, and a sender that holds its
        // last small segment back until the one before is acknowledged
        // would stall for the delay (40 ms a body on loopback). Ask for
        // prompt acknowledgements at each read of that stretch.
        int on = 1;
        setsockopt(m_fd.load(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    if (want != m_readLowat)
        setReadLowat(want);
}

void NetConnecion::setReadLowat(uint32_t want) {
    int v = (int)want;
    if (setsockopt(m_fd.load(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) != 0) {
        // Not to be had here: read as it comes.
        m_lowatRefused = true;
        if (m_readLowat != 1) {
            v = 1;
            setsockopt(m_fd.load(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
        }
        m_readLowat = 1;
        return;
    }
    m_readLowat = want;
    if (want > 1)
        m_gatheredBody = true;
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
