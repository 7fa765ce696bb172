#pragma once
// The table of live connections by connection id. The facade's operations
// find connections here; closed connections wait in the deferred-delete set
// until the network thread deletes them between two loop passes. Any thread;
// guarded by NetAdaptLock (the deferred-delete flag is atomic so the network
// thread can test it every pass without taking the lock).

#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "net/net_adapt_lock.h"
#include "net/net_packet.h"

namespace zel_ru2d {
namespace zelNetMod {

class NetCallerReads;
class NetConnecion;

class NetConnMgr {
public:
    static NetConnMgr* Instance();
    // The live table, or null; never creates one.
    static NetConnMgr* Current();
    static void Release();

    int newConn(ConnAttr* attr);
    int connect(int id, uint32_t ip, uint16_t port);
    int setNodelay(int id, bool on);
    // Takes ownership of the packet.
    void send(int id, NetPacket* packet);
    // The caller keeps the bytes (NetConnSendBytes).
    void sendBytes(int id, const char* data, uint32_t len, const sockaddrv46& to);
    // A datagram written in place in this thread's send batch
    // (NetSendBatch::slotForHeld and commitSlot, NetConnSendSlot).
    char* sendSlot(int id);
    bool commitSlot(int id, uint32_t len, const sockaddrv46& to);
    int getTcpCwnd(int id);
    // NetConnecion::expectStream of the connection, when it is still there.
    void expectStream(int id, uint64_t end);
    // From now on the connection's stream is read on the thread that owns
    // `reads` (NetConnecion::moveReadsTo): false when the connection is gone
    // or cannot be moved (not a plain connected TCP stream), and it is then
    // read by the network thread as before. That thread only.
    bool moveReadsToCaller(int id, NetCallerReads* reads);
    // The owner of a NetCallerReads set: reads the connection's stream once
    // (NetConnecion::readOnCaller), when it is still there.
    void readOnCaller(int id);
    int close(int id);
    void delayRemove(int id);
    void checkDelayRemove();
    void removeConn(int id);
    void removeAll();

    size_t size();
    // The connection of an id, or null. Valid until the network thread
    // deletes it; for checks and diagnostics.
    NetConnecion* lookup(int id);

private:
    NetConnMgr() = default;
    ~NetConnMgr();
    std::shared_ptr<NetConnecion> find(int id) REQUIRES(NetAdaptLock::Instance());

    static std::atomic<NetConnMgr*> s_instance;

    std::map<int, std::shared_ptr<NetConnecion>> m_conns GUARDED_BY(NetAdaptLock::Instance());
    std::set<int> m_delayRemoveIds GUARDED_BY(NetAdaptLock::Instance());
    // Set under NetAdaptLock whenever m_delayRemoveIds is non-empty.
    std::atomic<bool> m_hasDelayRemove{false};
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
