/*
 * Forwards each facade operation to the connection its id names, found in the process-wide table
 * under NetAdaptLock. The send and read paths copy the shared pointer out and let the lock go
 * before working, so the connection lives for the whole call even if another thread erases its
 * entry meanwhile. Removal is either at once through removeConn, or deferred: delayRemove records
 * the id and wakes the network thread, whose checkDelayRemove erases it later.
 */
#include "net/net_conn_mgr.h"

#include "base/mutex.h"
#include "net/net_adapt_lock.h"
#include "net/net_connecion.h"
#include "net/net_io_engine.h"
#include "net/net_log.h"
#include "net/net_mem_pool.h"
#include "net/net_send_batch.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {
Mutex g_lifeMutex;
}

std::atomic<NetConnMgr*> NetConnMgr::s_instance{nullptr};

NetConnMgr* NetConnMgr::Instance() {
    // The lock-free load serves every call after the first; the second load under the lifetime
    // mutex makes two racing first callers build only one table.
    NetConnMgr* m = s_instance.load();
    if (m)
        return m;
    MutexLock g(g_lifeMutex);
    m = s_instance.load();
    if (!m) {
        m = new NetConnMgr();
        s_instance.store(m);
    }
    return m;
}

NetConnMgr* NetConnMgr::Current() {
    return s_instance.load();
}

void NetConnMgr::Release() {
    NetConnMgr* m;
    {
        MutexLock g(g_lifeMutex);
        // Clearing the pointer under the mutex makes a later Instance build a fresh table instead
        // of returning this one; the delete runs after the mutex is let go.
        m = s_instance.exchange(nullptr);
    }
    delete m;
}

NetConnMgr::~NetConnMgr() {
    removeAll();
}

std::shared_ptr<NetConnecion> NetConnMgr::find(int id) {
    auto it = m_conns.find(id);
    return it == m_conns.end() ? nullptr : it->second;
}

int NetConnMgr::newConn(ConnAttr* attr) {
    NetAdaptGuard g;
    std::shared_ptr<NetConnecion> c = std::make_shared<NetConnecion>();
    // init gives the connection's id or -1, and a null attr counts as -1; a refused connection is
    // never stored and is freed when c leaves scope.
    int id = attr ? c->init(attr) : -1;
    if (id == -1)
        return -1;
    m_conns[id] = c;
    return id;
}

int NetConnMgr::connect(int id, uint32_t ip, uint16_t port) {
    NetAdaptGuard g;
    std::shared_ptr<NetConnecion> c = find(id);
    return c ? c->connect(ip, port) : -1;
}

int NetConnMgr::setNodelay(int id, bool on) {
    NetAdaptGuard g;
    std::shared_ptr<NetConnecion> c = find(id);
    return c ? c->setNoDelay(on) : -1;
}

void NetConnMgr::send(int id, NetPacket* packet) {
    std::shared_ptr<NetConnecion> c;
    {
        NetAdaptGuard g;
        c = find(id);
    }
    // An unknown id still consumes the packet, since the caller handed over its ownership.
    if (c) {
        c->send(packet);
    } else {
        PacketRelease(packet);
    }
}

void NetConnMgr::sendBytes(int id, const char* data, uint32_t len, const sockaddrv46& to) {
    // A burst on the connection the thread's batch holds needs no table look-up.
    if (NetSendBatch::takeForHeld(id, data, len, to))
        return;
    std::shared_ptr<NetConnecion> c;
    {
        NetAdaptGuard g;
        c = find(id);
    }
    if (c)
        c->sendBytes(data, len, to);
}

char* NetConnMgr::sendSlot(int id) {
    return NetSendBatch::slotForHeld(id);
}

bool NetConnMgr::commitSlot(int id, uint32_t len, const sockaddrv46& to) {
    return NetSendBatch::commitSlot(id, len, to);
}

int NetConnMgr::getTcpCwnd(int id) {
    NetAdaptGuard g;
    std::shared_ptr<NetConnecion> c = find(id);
    return c ? c->getTcpCwnd() : -1;
}

void NetConnMgr::expectStream(int id, uint64_t end) {
    NetAdaptGuard g;
    if (std::shared_ptr<NetConnecion> c = find(id))
        c->expectStream(end);
}

bool NetConnMgr::moveReadsToCaller(int id, NetCallerReads* reads) {
    std::shared_ptr<NetConnecion> c;
    {
        NetAdaptGuard g;
        c = find(id);
    }
    // With no connection, false is returned without asking it.
    return c && c->moveReadsTo(reads);
}

void NetConnMgr::readOnCaller(int id) {
    std::shared_ptr<NetConnecion> c;
    {
        NetAdaptGuard g;
        c = find(id);
    }
    // The reference keeps the connection, and so its descriptor, while it
    // is read; the table's lock is not held meanwhile.
    if (c)
        c->readOnCaller();
}

int NetConnMgr::close(int id) {
    NetAdaptGuard g;
    std::shared_ptr<NetConnecion> c = find(id);
    return c ? c->close() : -1;
}

void NetConnMgr::delayRemove(int id) {
    {
        NetAdaptGuard g;
        m_delayRemoveIds.insert(id);
        m_hasDelayRemove.store(true);
    }
    // The deletion follows the network thread's current pass.
    if (NetIoEngine* e = NetIoEngine::Current())
        e->wake();
}

void NetConnMgr::checkDelayRemove() {
    if (!m_hasDelayRemove.load())
        return;
    NetAdaptGuard g;
    // Swapping the set out leaves it empty, so a delayRemove arriving after the flag is cleared
    // records its id and sets the flag again for the next pass; with ids {3, 7} queued, both are
    // erased here.
    std::set<int> ids;
    ids.swap(m_delayRemoveIds);
    m_hasDelayRemove.store(false);
    for (int id : ids) {
        NET_LOG(TRANS_LOG_DEBUG, "[netio] CConnMgr::checkDelayRemove, connId %d", id);
        removeConn(id);
    }
}

void NetConnMgr::removeConn(int id) {
    NetAdaptGuard g;
    auto it = m_conns.find(id);
    if (it == m_conns.end()) {
        NET_LOG(TRANS_LOG_DEBUG, "[netio] CConnMgr::removeConn, conn not found, connId %d", id);
        return;
    }
    NET_LOG(TRANS_LOG_DEBUG, "[netio] CConnMgr::removeConn, connId %d", id);
    m_conns.erase(it);
}

void NetConnMgr::removeAll() {
    NetAdaptGuard g;
    NET_LOG(TRANS_LOG_DEBUG, "[netio] CConnMgr::removeAll");
    // Ids still pending after the clear find no entry, so removeConn only logs them.
    m_conns.clear();
    checkDelayRemove();
}

NetConnecion* NetConnMgr::lookup(int id) {
    NetAdaptGuard g;
    // The temporary shared pointer is dropped on return, so only the table's own entry keeps the
    // returned connection alive.
    return find(id).get();
}

size_t NetConnMgr::size() {
    NetAdaptGuard g;
    return m_conns.size();
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
