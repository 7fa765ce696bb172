// The UDP path of a connection: bind, datagrams written by the sending
// thread itself or taken one by one from the queue, the socket drained a
// batch of datagrams a read, and the one-frame check of each.
#include "net/net_connecion.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <new>

#include "net/frame_cutter.h"
#include "net/net_log.h"
#include "net/net_mem_pool.h"
#include "net/net_send_batch.h"
#include "net/net_services.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {
const int kRecvBufSizes[2] = {2097152, 1048576};
const int kSendBufSizes[2] = {2097152, 1048576};
}  // namespace

int NetConnecion::bindUdp() {
    int fd = m_fd.load();
    NET_LOG(TRANS_LOG_INFO, "[net] _connect, bind connId %d ip %s port %u %s", m_connId,
            m_localAddr.getsockaddrname().c_str(), (unsigned)ntohs(m_localAddr.getsockport()),
            m_localAddr.getstackname().c_str());
    int r = ::bind(fd, m_localAddr.getsockaddr(), m_localAddr.getsockaddrlen());
    if (r == 0) {
        setSoRecvBuffer();
        setSoSendBuffer();
        return 0;
    }
    int err = errno;
    NET_LOG(TRANS_LOG_INFO,
            "[net] _connect, bind error, ip %s port %u ret %d errno %d errname %s %s",
            m_localAddr.getsockaddrname().c_str(), (unsigned)ntohs(m_localAddr.getsockport()), r,
            err, strerror(err), m_localAddr.getstackname().c_str());
    // An unbound socket must not go on to look connected.
    setEventSafe(NET_EV_REMOVE, false);
    return -1;
}

void NetConnecion::setSoRecvBuffer() {
    for (int size : kRecvBufSizes) {
        if (setsockopt(m_fd.load(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) {
            NET_LOG(TRANS_LOG_INFO, "[net] setSoRecvBuffer successful bufsize %d", size);
            return;
        }
        NET_LOG(TRANS_LOG_INFO,
                "[net] setSoRecvBuffer failed to setsockopt SO_REVBUF to bufSize %d", size);
    }
}

void NetConnecion::setSoSendBuffer() {
    for (int size : kSendBufSizes) {
        if (setsockopt(m_fd.load(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0) {
            NET_LOG(TRANS_LOG_INFO, "[net] setSoSendBuffer successful bufsize %d", size);
            return;
        }
        NET_LOG(TRANS_LOG_INFO,
                "[net] setSoSendBuffer failed to setsockopt SO_SNDBUF to bufSize %d", size);
    }
}

bool NetConnecion::writeDatagram(NetPacket* p,
                                 const sockaddr_union& dest,
                                 socklen_t destLen,
                                 uint64_t* sent) {
    if (!writeBytes(p->data + p->cursor, p->length - p->cursor, dest, destLen, sent))
        return false;
    PacketRelease(p);
    return true;
}

bool NetConnecion::writeBytes(const char* data,
                              uint32_t len,
                              const sockaddr_union& dest,
                              socklen_t destLen,
                              uint64_t* sent) {
    ssize_t n = ::sendto(m_fd.load(), data, len, 0, &dest.sa, destLen);
    if (n < 0) {
        int err = errno;
        if (transientSendErrno(err))
            return false;
        sockaddrv46 to;
        to.setsockaddrsv46(dest);
        NET_LOG(TRANS_LOG_ERROR,
                "[net] sendUdp errno !(EAGAIN or EINPROGRESS) connId %u errno %u(type %d ip "
                "%s port %u) len:%d %s",
                (unsigned)m_connId, (unsigned)err, (int)m_sockType, to.getsockaddrname().c_str(),
                (unsigned)ntohs(to.getsockport()), (int)len, to.getstackname().c_str());
    } else {
        *sent += (uint64_t)n;
        if ((uint32_t)n != len && oneIn100()) {
            sockaddrv46 to;
            to.setsockaddrsv46(dest);
            NET_LOG(TRANS_LOG_ERROR,
                    "[net] sendUdp exception udp send result.(connid:%d fd:%d %s:%hu)(%d!=%d)",
                    m_connId, m_fd.load(), to.getsockaddrname().c_str(),
                    (unsigned short)ntohs(to.getsockport()), (int)n, (int)len);
        }
    }
    return true;
}

bool NetConnecion::directDest(const sockaddrv46& to, sockaddr_union* dest, socklen_t* destLen) {
    *destLen = 0;
    if (m_headLayer || m_sockType != SOCKET_UDP || m_useTls || m_status.load() != CONN_CONNECTED)
        return false;
    INetSettings* s = NetServices::settings();
    if (s && s->getLinkAsyncSendPkt() != 0)
        return false;
    if (to.getsockaddrv4() != 0) {
        // A peer's own address: the remote address is not needed, and an
        // empty queue can be seen without the lock.
        if (!m_queueEmpty.load(std::memory_order_relaxed))
            return false;
        *destLen = to.getsockaddrlen();
        memcpy(dest, to.getsockaddr(), *destLen);
        return true;
    }
    MutexLock g(m_sendMutex);
    if (!m_sendQueue.empty())
        return false;
    *destLen = m_remoteAddr.getsockaddrlen();
    memcpy(dest, m_remoteAddr.getsockaddr(), *destLen);
    return true;
}

void NetConnecion::sendBytes(const char* data, uint32_t len, const sockaddrv46& to) {
    if (m_status.load() == CONN_CLOSED || m_fd.load() == -1)
        return;
    sockaddr_union dest;
    socklen_t destLen = 0;
    if (data != nullptr && len > 0 && directDest(to, &dest, &destLen)) {
        if (NetSendBatch::isOpen() &&
            NetSendBatch::take(weak_from_this().lock(), data, len, dest, destLen, to))
            return;
        // Whatever this thread batched goes first; what of it the socket
        // could not take waits in the queue, and this one then behind it.
        NetSendBatch::flush();
        if (directDest(to, &dest, &destLen)) {
            uint64_t sent = 0;
            if (writeBytes(data, len, dest, destLen, &sent)) {
                countSent(sent);
                return;
            }
            // The socket cannot take it yet: a copy waits at the front of the
            // queue for the network thread, as a packet written here would.
            NetPacket* p = PacketAlloc(data, len);
            p->addr = to;
            {
                MutexLock g(m_sendMutex);
                m_sendQueue.push_front(p);
                m_queueEmpty.store(m_sendQueue.empty(), std::memory_order_relaxed);
            }
            setWriteInterest(true);
            return;
        }
    }
    NetSendBatch::flush();
    NetPacket* p = PacketAlloc(data, len);
    p->addr = to;
    send(p);
}

namespace {

// Datagrams of one message: the run from `first` to the same destination,
// each as long as the first except a shorter last one, within the kernel's
// segment count and payload limits.
uint32_t segmentRun(const NetConnecion::Datagram* d, uint32_t first, uint32_t end) {
    const uint32_t size = d[first].len;
    uint32_t total = size;
    uint32_t i = first + 1;
    while (i < end && i - first < NetSendBatch::kMaxSegments && d[i].len <= size &&
           total + d[i].len <= NetSendBatch::kMaxSegmentedBytes &&
           d[i].destLen == d[first].destLen &&
           memcmp(&d[i].dest, &d[first].dest, d[first].destLen) == 0) {
        total += d[i].len;
        ++i;
        if (d[i - 1].len < size)
            break;  // only the last segment may be shorter
    }
    return i - first;
}

}  // namespace

void NetConnecion::writeBatch(Datagram* datagrams, uint32_t count) {
    if (m_status.load() == CONN_CLOSED || m_fd.load() == -1)
        return;
    const int fd = m_fd.load();
    mmsghdr msgs[NetSendBatch::kMaxDatagrams];
    iovec iov[NetSendBatch::kMaxDatagrams];
    uint32_t runs[NetSendBatch::kMaxDatagrams];
    alignas(cmsghdr) char control[NetSendBatch::kMaxDatagrams][CMSG_SPACE(sizeof(uint16_t))];
    uint64_t sent = 0;
    uint32_t done = 0;
    while (done < count) {
        uint32_t n = count - done;
        if (n > NetSendBatch::kMaxDatagrams)
            n = NetSendBatch::kMaxDatagrams;
        // A peer's datagrams in a row leave as one segmented message where
        // the kernel segments UDP (the receiver sees the same datagrams).
        const bool segment = NetSendBatch::segmentationOn(fd);
        uint32_t nmsgs = 0;
        for (uint32_t i = 0; i < n; ++i) {
            Datagram& d = datagrams[done + i];
            iov[i].iov_base = const_cast<char*>(d.data);
            iov[i].iov_len = d.len;
        }
        for (uint32_t i = 0; i < n; nmsgs++) {
            Datagram& d = datagrams[done + i];
            const uint32_t run = segment ? segmentRun(datagrams, done + i, done + n) : 1;
            mmsghdr& m = msgs[nmsgs];
            memset(&m, 0, sizeof(m));
            m.msg_hdr.msg_name = &d.dest;
            m.msg_hdr.msg_namelen = d.destLen;
            m.msg_hdr.msg_iov = &iov[i];
            m.msg_hdr.msg_iovlen = run;
            if (run > 1) {
                m.msg_hdr.msg_control = control[nmsgs];
                m.msg_hdr.msg_controllen = sizeof(control[nmsgs]);
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = IPPROTO_UDP;
                c->cmsg_type = NetSendBatch::kUdpSegment;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t size = static_cast<uint16_t>(d.len);
                memcpy(CMSG_DATA(c), &size, sizeof(size));
            }
            runs[nmsgs] = run;
            i += run;
        }
        int r = ::sendmmsg(fd, msgs, nmsgs, 0);
        if (r > 0) {
            for (int k = 0; k < r; ++k) {
                uint32_t expected = 0;
                for (uint32_t j = 0; j < runs[k]; ++j)
                    expected += datagrams[done + j].len;
                sent += msgs[k].msg_len;
                if (msgs[k].msg_len != expected && oneIn100()) {
                    sockaddrv46 to;
                    to.setsockaddrsv46(datagrams[done].dest);
                    NET_LOG(TRANS_LOG_ERROR,
                            "[net] sendUdp exception udp send result.(connid:%d fd:%d "
                            "%s:%hu)(%d!=%d)",
                            m_connId, fd, to.getsockaddrname().c_str(),
                            (unsigned short)ntohs(to.getsockport()), (int)msgs[k].msg_len,
                            (int)expected);
                }
                done += runs[k];
            }
            continue;
        }
        const int err = errno;
        if (runs[0] > 1 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            // The kernel took the option but not the message (a device or
            // path that cannot segment): plain datagrams from now on.
            NetSendBatch::segmentationFailed(err);
            continue;
        }
        // The first datagram of the call failed: as a lone write would, it is
        // either left to wait or logged and dropped.
        Datagram& d = datagrams[done];
        if (!writeBytes(d.data, d.len, d.dest, d.destLen, &sent))
            break;
        ++done;
    }
    if (done < count) {
        {
            MutexLock g(m_sendMutex);
            for (uint32_t i = count; i > done; --i) {
                NetPacket* p = PacketAlloc(datagrams[i - 1].data, datagrams[i - 1].len);
                p->addr = datagrams[i - 1].to;
                m_sendQueue.push_front(p);
            }
            m_queueEmpty.store(m_sendQueue.empty(), std::memory_order_relaxed);
        }
        setWriteInterest(true);
    }
    countSent(sent);
}

NetConnecion::SendResult NetConnecion::sendUdp() {
    // Each datagram is taken from the queue and written under the mutex, one
    // at a time: taken out and written outside it, a later one (a direct
    // write that found the queue empty meanwhile, or another thread's pass)
    // could leave before it, and one thread's datagrams must leave in the
    // order it sent them. The empty flag turns true only once the last is
    // written. A datagram the socket cannot take yet stays at the front.
    uint64_t sent = 0;
    SendResult result = SEND_PENDING;
    bool last = false;
    while (!last) {
        MutexLock g(m_sendMutex);
        if (m_status.load() == CONN_CLOSED || m_fd.load() == -1)
            break;
        if (m_sendQueue.empty()) {
            result = SEND_DONE;
            break;
        }
        NetPacket* p = m_sendQueue.front();
        // Packets queued after this one by other threads are theirs to
        // write: they each pass here after queueing.
        last = m_sendQueue.size() == 1;
        if (p->length > p->cursor) {
            const sockaddrv46& to = p->addr.getsockaddrv4() != 0 ? p->addr : m_remoteAddr;
            sockaddr_union dest;
            const socklen_t destLen = to.getsockaddrlen();
            memcpy(&dest, to.getsockaddr(), destLen);
            if (!writeDatagram(p, dest, destLen, &sent)) {
                last = false;
                break;
            }
        } else {  // nothing to send in it
            PacketRelease(p);
        }
        m_sendQueue.pop_front();
        m_queueEmpty.store(m_sendQueue.empty(), std::memory_order_relaxed);
    }
    if (last)
        result = SEND_DONE;
    countSent(sent);
    return result;
}

namespace {

// The network thread's landing place for a batch of datagrams: each slot
// holds the largest datagram there is, so none is ever cut short. Only the
// pages a datagram writes are ever backed by memory.
struct DatagramSlots {
    static constexpr uint32_t kCount = 8;
    static constexpr uint32_t kSize = 65536;

    DatagramSlots() {
        memset(msgs, 0, sizeof msgs);
        for (uint32_t i = 0; i < kCount; ++i) {
            iov[i].iov_base = bytes[i];
            iov[i].iov_len = kSize;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }

    char bytes[kCount][kSize];
    sockaddr_union from[kCount];
    iovec iov[kCount];
    mmsghdr msgs[kCount];
};
static_assert(DatagramSlots::kSize >= 65535, "a datagram longer than its slot would be cut");

thread_local std::unique_ptr<DatagramSlots> t_slots;

// Kernels before 2.6.33 have no recvmmsg: one datagram a call there.
std::atomic<bool> g_noRecvmmsg{false};

// Fills up to `count` messages; the number filled, or -1 with errno.
int receiveBatch(int fd, mmsghdr* msgs, uint32_t count) {
    if (!g_noRecvmmsg.load(std::memory_order_relaxed)) {
        int n = ::recvmmsg(fd, msgs, count, 0, nullptr);
        if (n >= 0 || errno != ENOSYS)
            return n;
        g_noRecvmmsg.store(true, std::memory_order_relaxed);
        NET_LOG(TRANS_LOG_INFO, "[net] recvmmsg not supported, datagrams read one a call");
    }
    ssize_t r = ::recvmsg(fd, &msgs[0].msg_hdr, 0);
    if (r < 0)
        return -1;
    msgs[0].msg_len = (unsigned)r;
    return 1;
}

}  // namespace

void NetConnecion::readDatagramsSingly(bool on) {
    g_noRecvmmsg.store(on, std::memory_order_relaxed);
}

bool NetConnecion::recvDatagrams() {
    if (!t_slots) {
        t_slots.reset(new (std::nothrow) DatagramSlots);
        if (!t_slots)
            return false;
    }
    DatagramSlots& s = *t_slots;
    // The sender of the last datagram read, or the remote address: what an
    // error that ends the drain is judged against.
    sockaddrv46 sender = remoteAddrCopy();
    const int fd = m_fd.load();
    for (;;) {
        const uint32_t count =
            g_noRecvmmsg.load(std::memory_order_relaxed) ? 1 : DatagramSlots::kCount;
        for (uint32_t i = 0; i < count; ++i)
            s.msgs[i].msg_hdr.msg_namelen = sizeof s.from[i];
        const int n = receiveBatch(fd, s.msgs, count);
        if (n < 0) {
            const int err = errno;
            onRecvError(-1, err, sender);
            return true;
        }
        // Fewer than asked for: the socket had no more. An empty datagram
        // ends the drain too, as it always has (those read with it are
        // still delivered: the socket cannot take them back).
        bool last = (uint32_t)n < count;
        for (int i = 0; i < n; ++i) {
            const uint32_t len = s.msgs[i].msg_len;
            if (len == 0) {
                last = true;
                continue;
            }
            sender.setsockaddrsv46(s.from[i]);
            onDatagram(s.bytes[i], len, DatagramSlots::kSize, sender);
            // Closed or failed meanwhile: the rest would be dropped with the
            // socket anyway.
            if (m_status.load() == CONN_CLOSED || m_failed.load())
                return true;
        }
        if (last)
            return true;
    }
}

int NetConnecion::onDatagram(const char* data,
                             uint32_t len,
                             uint32_t bufSize,
                             const sockaddrv46& sender) {
    if (FrameCutter::isWholeFrame(data, len)) {
        if (m_handler) {
            // Taken where it lies, a datagram costs no packet (acknowledgements,
            // the bulk of what peers send, are handed on this way).
            if (m_handler->TakeDatagram(m_connId, data, len, sender.getsockaddrv4(),
                                        ntohs(sender.getsockportv4())))
                return 0;
            NetPacket* p = PacketAlloc(data, len);
            p->recvTick = Utils::getTickCount();
            p->addr = sender;
            post(NET_EVENT_FRAME, p, kDatagramFrame);
        }
        return 0;
    }
    NET_LOG(TRANS_LOG_INFO, "[net] _onData wrong length of a packet!!!len %u buf_size %d %s", len,
            (int)bufSize, sender.getstackname().c_str());
    return -1;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
