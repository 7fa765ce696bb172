#include "net/net_send_batch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "net/net_connecion.h"
#include "net/net_log.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {

// The calling thread's batch: made on its first scope, freed with the thread.
struct ThreadBatch {
    std::shared_ptr<NetConnecion> conn;
    uint32_t depth = 0;
    uint32_t count = 0;
    // The room slotForHeld gave, until a commit takes it or anything else
    // is taken or written: a commit is refused once its room was reused.
    char* slot = nullptr;
    NetConnecion::Datagram datagrams[NetSendBatch::kMaxDatagrams];
    char bytes[NetSendBatch::kMaxDatagrams][NetSendBatch::kMaxBytes];
};

thread_local std::unique_ptr<ThreadBatch> t_batch;

void writeOut(ThreadBatch& b) {
    if (b.count == 0) {
        b.conn.reset();
        b.slot = nullptr;
        return;
    }
    // Emptied before the write: a write that has to queue what the socket
    // cannot take sends through the connection, which flushes first.
    std::shared_ptr<NetConnecion> conn = std::move(b.conn);
    uint32_t n = b.count;
    b.count = 0;
    b.slot = nullptr;
    conn->writeBatch(b.datagrams, n);
}

}  // namespace

NetSendBatch::NetSendBatch() {
    if (!t_batch)
        t_batch.reset(new ThreadBatch());
    ++t_batch->depth;
}

NetSendBatch::~NetSendBatch() {
    if (--t_batch->depth == 0)
        writeOut(*t_batch);
}

bool NetSendBatch::isOpen() {
    return t_batch && t_batch->depth > 0;
}

uint32_t NetSendBatch::waiting() {
    return t_batch ? t_batch->count : 0;
}

void NetSendBatch::flush() {
    if (t_batch && t_batch->count > 0)
        writeOut(*t_batch);
}

namespace {

// Takes the len bytes in the next datagram's room as that datagram.
void push(ThreadBatch& b,
          uint32_t len,
          const sockaddr_union& dest,
          socklen_t destLen,
          const sockaddrv46& to) {
    NetConnecion::Datagram& d = b.datagrams[b.count];
    d.data = b.bytes[b.count];
    d.len = len;
    b.slot = nullptr;
    memcpy(&d.dest, &dest, destLen);
    d.destLen = destLen;
    d.to = to;
    ++b.count;
}

void append(ThreadBatch& b,
            const char* data,
            uint32_t len,
            const sockaddr_union& dest,
            socklen_t destLen,
            const sockaddrv46& to) {
    memcpy(b.bytes[b.count], data, len);
    push(b, len, dest, destLen, to);
}

// The batch of this thread when it is open and holds connection connId.
ThreadBatch* heldBatch(int connId) {
    if (!NetSendBatch::isOpen())
        return nullptr;
    ThreadBatch* b = t_batch.get();
    return b->conn && b->conn->connId() == connId ? b : nullptr;
}

// The same when, besides, that connection writes a datagram of len bytes
// to `to` at once (not closed, nothing waiting in its queue): where to in
// dest.
ThreadBatch* heldFor(int connId,
                     uint32_t len,
                     const sockaddrv46& to,
                     sockaddr_union* dest,
                     socklen_t* destLen) {
    if (len == 0 || len > NetSendBatch::kMaxBytes)
        return nullptr;
    ThreadBatch* b = heldBatch(connId);
    if (b == nullptr || b->conn->status() != CONN_CONNECTED ||
        !b->conn->directDest(to, dest, destLen))
        return nullptr;
    return b;
}

}  // namespace

bool NetSendBatch::takeForHeld(int connId, const char* data, uint32_t len, const sockaddrv46& to) {
    sockaddr_union dest;
    socklen_t destLen = 0;
    ThreadBatch* held = data != nullptr ? heldFor(connId, len, to, &dest, &destLen) : nullptr;
    if (held == nullptr)
        return false;
    ThreadBatch& b = *held;
    if (b.count == kMaxDatagrams) {
        std::shared_ptr<NetConnecion> keep = b.conn;
        writeOut(b);
        // What the socket could not take now waits in the queue: this one
        // goes behind it, not ahead in the next batch.
        if (!keep->directDest(to, &dest, &destLen))
            return false;
        b.conn = std::move(keep);
    }
    append(b, data, len, dest, destLen, to);
    return true;
}

char* NetSendBatch::slotForHeld(int connId) {
    ThreadBatch* held = heldBatch(connId);
    if (held == nullptr)
        return nullptr;
    ThreadBatch& b = *held;
    if (b.count == kMaxDatagrams) {
        std::shared_ptr<NetConnecion> keep = b.conn;
        writeOut(b);
        b.conn = std::move(keep);
    }
    b.slot = b.bytes[b.count];
    return b.slot;
}

bool NetSendBatch::commitSlot(int connId, uint32_t len, const sockaddrv46& to) {
    sockaddr_union dest;
    socklen_t destLen = 0;
    // After a full batch's write the socket may have queued some of it:
    // this datagram then goes behind, the ordinary way (heldFor refuses).
    ThreadBatch* held = heldFor(connId, len, to, &dest, &destLen);
    if (held == nullptr || held->slot != held->bytes[held->count])
        return false;
    push(*held, len, dest, destLen, to);
    return true;
}

bool NetSendBatch::take(const std::shared_ptr<NetConnecion>& conn,
                        const char* data,
                        uint32_t len,
                        const sockaddr_union& dest,
                        socklen_t destLen,
                        const sockaddrv46& to) {
    if (!isOpen() || !conn || len > kMaxBytes)
        return false;
    ThreadBatch& b = *t_batch;
    if (b.count == kMaxDatagrams || (b.count > 0 && b.conn != conn)) {
        const bool same = b.conn == conn;
        writeOut(b);
        // What the socket could not take now waits in the queue: this one
        // goes behind it (the caller looks again), not ahead in the batch.
        sockaddr_union again;
        socklen_t againLen = 0;
        if (same && !conn->directDest(to, &again, &againLen))
            return false;
    }
    // An empty batch may still name the connection of a slot not committed.
    if (b.count == 0)
        b.conn = conn;
    append(b, data, len, dest, destLen, to);
    return true;
}

namespace {

// -1 not asked yet, 0 off, 1 on; 2 off by allowSegmentation(false).
std::atomic<int> g_segmentation{-1};

}  // namespace

// Sends 6 bytes as segments of 4 between two loopback sockets of our own
// and checks that a datagram of 4 and one of 2 arrive: a kernel, emulator or
// system call layer that takes the option but not its meaning (one datagram
// of 6, say) must not reach a peer.
bool NetSendBatch::segmentsArriveApart() {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addrLen = sizeof(addr);
    if (rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &addrLen) == 0) {
        char payload[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
        iovec iov{payload, sizeof(payload)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_name = &addr;
        m.msg_namelen = sizeof(addr);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = kUdpSegment;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = 4;
        memcpy(CMSG_DATA(c), &size, sizeof(size));
        if (sendmsg(tx, &m, 0) == static_cast<ssize_t>(sizeof(payload))) {
            char got[16];
            pollfd p{rx, POLLIN, 0};
            poll(&p, 1, 200);
            ssize_t first = recv(rx, got, sizeof(got), MSG_DONTWAIT);
            bool firstOk = first == 4 && memcmp(got, "abcd", 4) == 0;
            ssize_t second = recv(rx, got, sizeof(got), MSG_DONTWAIT);
            ok = firstOk && second == 2 && memcmp(got, "ef", 2) == 0;
        }
    }
    if (rx >= 0)
        close(rx);
    if (tx >= 0)
        close(tx);
    return ok;
}

bool NetSendBatch::segmentationOn(int fd) {
    int state = g_segmentation.load(std::memory_order_relaxed);
    if (state >= 0)
        return state == 1;
    int value = 0;
    socklen_t len = sizeof(value);
    bool on = getsockopt(fd, IPPROTO_UDP, kUdpSegment, &value, &len) == 0;
    int err = on ? 0 : errno;
    if (on && !segmentsArriveApart()) {
        on = false;
        err = EPROTO;
    }
    int expected = -1;
    if (g_segmentation.compare_exchange_strong(expected, on ? 1 : 0)) {
        if (on)
            NET_LOG(TRANS_LOG_NOTICE,
                    "[net] UDP segmentation offload on: a peer's datagrams of "
                    "one send pass leave as one message");
        else if (err == EPROTO)
            NET_LOG(TRANS_LOG_NOTICE,
                    "[net] UDP segmentation offload off (taken but its segments "
                    "did not arrive apart): datagrams leave one by one in the "
                    "batch");
        else
            NET_LOG(TRANS_LOG_NOTICE,
                    "[net] UDP segmentation offload off (kernel: errno %d): "
                    "datagrams leave one by one in the batch",
                    err);
        return on;
    }
    return expected == 1;
}

void NetSendBatch::segmentationFailed(int err) {
    int on = 1;
    if (g_segmentation.compare_exchange_strong(on, 0))
        NET_LOG(TRANS_LOG_NOTICE,
                "[net] UDP segmentation offload off (a segmented write failed: "
                "errno %d): datagrams leave one by one in the batch",
                err);
}

void NetSendBatch::allowSegmentation(bool allow) {
    g_segmentation.store(allow ? -1 : 2);
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
