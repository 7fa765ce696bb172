#include "net/net_send_batch.h"

#include <string.h>

#include "net/net_connecion.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {

// The calling thread's batch: made on its first scope, freed with the thread.
struct ThreadBatch {
    std::shared_ptr<NetConnecion> conn;
    uint32_t depth = 0;
    uint32_t count = 0;
    NetConnecion::Datagram datagrams[NetSendBatch::kMaxDatagrams];
    char bytes[NetSendBatch::kMaxDatagrams][NetSendBatch::kMaxBytes];
};

thread_local std::unique_ptr<ThreadBatch> t_batch;

void writeOut(ThreadBatch& b) {
    if (b.count == 0) {
        b.conn.reset();
        return;
    }
    // Emptied before the write: a write that has to queue what the socket
    // cannot take sends through the connection, which flushes first.
    std::shared_ptr<NetConnecion> conn = std::move(b.conn);
    uint32_t n = b.count;
    b.count = 0;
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

bool NetSendBatch::take(const std::shared_ptr<NetConnecion>& conn,
                        const char* data,
                        uint32_t len,
                        const sockaddr_union& dest,
                        socklen_t destLen,
                        const sockaddrv46& to) {
    if (!isOpen() || !conn || len > kMaxBytes)
        return false;
    ThreadBatch& b = *t_batch;
    if (b.count == kMaxDatagrams || (b.count > 0 && b.conn != conn))
        writeOut(b);
    if (!b.conn)
        b.conn = conn;
    NetConnecion::Datagram& d = b.datagrams[b.count];
    memcpy(b.bytes[b.count], data, len);
    d.data = b.bytes[b.count];
    d.len = len;
    memcpy(&d.dest, &dest, destLen);
    d.destLen = destLen;
    d.to = to;
    ++b.count;
    return true;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
