/*
 * Starts and stops the socket engine's loop thread and forwards the connection calls to the
 * current connection manager. Start and stop share one mutex. Start builds the singletons, sets up
 * TLS and the IO engine, then spawns the thread that runs the engine's loop. Stop cleans up TLS,
 * stops the engine, joins the thread and then releases the manager, packet pool, engine and lock.
 * Each forwarding call returns -1, null or false when no manager is current, and a send without
 * one releases the packet so the caller's ownership still ends.
 */
#include "net/net_mod.h"

#include <sys/prctl.h>

#include "base/mutex.h"
#include "net/net_adapt_lock.h"
#include "net/net_conn_mgr.h"
#include "net/net_io_engine.h"
#include "net/net_log.h"
#include "net/net_send_batch.h"
#include "net/net_tls.h"

namespace zel_ru2d {

void* mediaNetLoop(void* arg) {
    NET_LOG(TRANS_LOG_DEBUG, "[netio] mediaNetLoop, start.");
    prctl(PR_SET_NAME, "netmod", 0, 0, 0);
    // The stop flag was cleared by NetModStart before this thread existed:
    // clearing it here would lose a stop that came before the loop started.
    zelNetMod::NetIoEngine::Instance()->run(arg);
    NET_LOG(TRANS_LOG_DEBUG, "[netio] mediaNetLoop, exit.");
    return nullptr;
}

namespace zelNetMod {

pthread_t s_hThread = 0;

namespace {
Mutex g_startStop;
}

int NetModStart() {
    MutexLock g(g_startStop);
    NET_LOG(TRANS_LOG_DEBUG, "[netio] NetModStart");
    // A start while the thread exists does nothing and reports success.
    if (s_hThread != 0)
        return 0;
    NetAdaptLock::Instance();
    NetConnMgr::Instance();
    NetIoEngine::Instance();
    NetMemPool::Instance();
    NetTlsClient::globalInit();
    NetIoEngine::Instance()->init();
    pthread_t t;
    int r = pthread_create(&t, nullptr, mediaNetLoop, nullptr);
    // On a failed create s_hThread stays 0, so a later stop returns early; r is the pthread error
    // code.
    if (r == 0)
        s_hThread = t;
    return r;
}

int NetModStop() {
    MutexLock g(g_startStop);
    NET_LOG(TRANS_LOG_DEBUG, "[netio] NetModStop");
    if (s_hThread == 0) {
        NET_LOG(TRANS_LOG_DEBUG, "[netio] NetModStop, s_hThread == 0");
        return 0;
    }
    NetTlsClient::globalCleanup();
    NetIoEngine::Instance()->stop();
    // The join comes before the releases, so the loop has ended before the manager, pool and
    // engine are freed.
    pthread_join(s_hThread, nullptr);
    s_hThread = 0;
    NetConnMgr::Release();
    // From here on, a packet still held elsewhere is deleted at its release instead of going back
    // to a pool.
    NetMemPool::Release();
    NetIoEngine::Release();
    NetAdaptLock::Release();
    NET_LOG(TRANS_LOG_DEBUG, "[netio] NetModStop successfully");
    return 0;
}

int NetConnCreate(ConnAttr* attr) {
    NetConnMgr* m = NetConnMgr::Current();
    return m ? m->newConn(attr) : -1;
}

int NetConnConnect(int connId, unsigned ip, unsigned short port) {
    NetConnMgr* m = NetConnMgr::Current();
    return m ? m->connect(connId, ip, port) : -1;
}

int NetConnSetNodelay(int connId, bool on) {
    NetConnMgr* m = NetConnMgr::Current();
    return m ? m->setNodelay(connId, on) : -1;
}

void NetConnSend(int connId, NetPacket* packet) {
    NetConnMgr* m = NetConnMgr::Current();
    if (m) {
        m->send(connId, packet);
    } else {
        PacketRelease(packet);
    }
}

void NetConnSendBytes(int connId, const char* data, uint32_t len, const sockaddrv46& to) {
    if (NetConnMgr* m = NetConnMgr::Current())
        m->sendBytes(connId, data, len, to);
}

static_assert(kNetSlotBytes == NetSendBatch::kMaxBytes, "a slot is a batch's datagram");

char* NetConnSendSlot(int connId) {
    NetConnMgr* m = NetConnMgr::Current();
    return m ? m->sendSlot(connId) : nullptr;
}

bool NetConnCommitSlot(int connId, uint32_t len, const sockaddrv46& to) {
    NetConnMgr* m = NetConnMgr::Current();
    return m ? m->commitSlot(connId, len, to) : false;
}

int NetConnClose(int connId) {
    // Id 0 is refused with -1, while a missing manager still returns 0.
    if (connId == 0)
        return -1;
    NetConnMgr* m = NetConnMgr::Current();
    if (!m)
        return 0;
    m->close(connId);
    m->delayRemove(connId);
    return 0;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
