#pragma once
// The protocol thread "transThread": the one thread on which every link,
// protocol handler, manager and timer of the node runs. Other threads hand
// it work through three queues: socket events (network thread), resolved
// hosts (resolver thread) and posted work (any other thread that must reach
// an object of this thread, e.g. the disk-write thread's results or a sender
// of the dispatcher client). Each pass, when woken or when the earliest timer
// is due, it drains its wake-up pipe, empties the queues in that order,
// delivering each item to its receiver, then drives the timer pool at most
// once per 10 ms. Between passes it sleeps until the timer pool's earliest
// entry is due (and at least 10 ms after the last drive), or until woken: a
// thread with nothing queued and no timer armed does not run at all.
//
// The connection map and everything reached from it belong to this thread:
// links are opened, written and closed here only (a thread that must reach a
// link posts work; the upload workers' sends on the UDP link excepted, see
// link_base.h). The queues are
// guarded by their own locks (see the members). Results queued before the
// thread's first pass (a name resolved before the thread ran, work posted
// before it) are delivered by that pass; connections and
// socket events of an earlier run are dropped when the thread starts, and a
// stop drops connections, events, resolver results and posted work still
// queued (posted work is then destroyed without running).
//
// A link whose protocol handler takes some datagrams on the network thread
// (the node's acknowledgements: a wake-up of this thread for each would cost
// more than handling it) is asked there first, for the datagrams of its
// connection; what it does not take is queued as any other event. The
// routes to such links sit under their own lock, which a removal takes, so
// no such call reaches a link after its connection was deleted.
//
// The program that runs the thread (its transport manager) may hear of the
// thread's start and end, on the thread itself, through ITransThreadOwner.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/inbox.h"
#include "base/mutex.h"
#include "base/net_io_msg.h"
#include "base/thread_checker.h"
#include "base/xthread.h"
#include "net/net_caller_reads.h"
#include "net/net_packet.h"
#include "net/net_services.h"

namespace zel_ru2d {

class DnsManager;

// What the program learns of the protocol thread's life. Both calls run on
// the protocol thread: start before its first pass, stop after its last.
class ITransThreadOwner {
public:
    virtual ~ITransThreadOwner() = default;
    virtual void onTransThreadStart() = 0;
    virtual void onTransThreadStop() = 0;
    // At the end of every pass, after the timers: the owner may arm or
    // disarm timers for what that pass left to do.
    virtual void onTransThreadPass(uint32_t now) {}
};

class TransThread : public zelTrans::XThread,
                    public zelNetMod::INetEventHandler,
                    public IProtocolThread {
public:
    static constexpr unsigned int kPeriodMs = 10;
    // The timer pool is driven when at least this long has passed.
    static constexpr uint32_t kTimerStepMs = 10;
    // Socket events waiting at most: a datagram beyond it is dropped, counted
    // and logged once a second (peers can send faster than the thread
    // handles; a stream's events and connection changes are always kept).
    static constexpr size_t kNetMsgLimit = 1024;
    static constexpr uint32_t kDropLogMs = 1000;

    // The singleton; a second create returns it (and keeps its owner). While
    // it exists it is the links' protocol thread (NetServices::protocolThread).
    // The owner (not owned; null: none) must outlive the thread's run.
    static TransThread* create(ITransThreadOwner* owner = nullptr);
    static TransThread* instance();
    static void release();

    ~TransThread() override;

    // Network thread: queues the event; takes ownership of the packet.
    void OnEvent(zelNetMod::CNetEvent* event, zelNetMod::NetPacket* packet) override;
    // Network thread: whether the connection's link took the datagram.
    bool TakeDatagram(int32_t connId,
                      const char* data,
                      uint32_t len,
                      uint32_t ip,
                      uint16_t port) override EXCLUDES(m_takerLock);
    // Resolver thread: a later result for a host replaces one still pending.
    void notifyDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;
    zelNetMod::NetCallerReads* callerReads() override;
    // Any thread: runs fn on the protocol thread in its next pass, in the
    // order posted, and wakes the thread. Whatever fn touches must still
    // exist then; work still queued at a stop is dropped unrun.
    void post(std::function<void()> fn);

    // Datagrams dropped at a full event queue since start. Any thread.
    uint64_t droppedDatagrams() const { return m_droppedDatagrams.load(); }

    zelNetMod::INetEventHandler* netEventHandler() override { return this; }
    // Protocol thread only (checked in debug builds while the thread runs).
    void addConnection(uint32_t connId, ILinkBase* link) override;
    void deleteConnection(uint32_t connId) override;
    ILinkBase* getConnById(uint32_t connId);

    // Receiver of the resolver's results; results are dropped while none is
    // set. Set before the thread starts or on it.
    void setDnsManager(DnsManager* dnsManager) { m_dnsManager.store(dnsManager); }

    // One pass; public so that a test can drive passes with its own ticks
    // while the thread does not run.
    void onThreadRun(unsigned int now) override;

protected:
    void onCreate() override;
    void onStop() override;
    // Until the timer pool's earliest entry may be driven; -1 with none.
    int waitForTimersMs();

    void handleNetMsg(uint32_t now);
    void onNetMsg(NetIOMsg* msg, uint32_t now);
    void handleDnsReq() EXCLUDES(m_dnsLock);
    void handlePostedWork();
    void clearPostedWork();
    // Drains the wake-up pipe before the queues are taken: whatever is
    // queued after the take has woken the thread again.
    void checkResetWakeupEvent();
    void checkTimer(uint32_t now);
    void reset();
    void clearConnections();
    void clearVideoReqs() EXCLUDES(m_dnsLock);
    void releaseNetMsgQuque();
    void addNetMsg(NetIOMsg* msg);
    void clearTakers() EXCLUDES(m_takerLock);

private:
    explicit TransThread(ITransThreadOwner* owner);
    // Worker thread, when the streams it reads are ready, before the pass.
    void readCallerStreams();
    static NetIOMsg* takeMsg();
    static void giveBackMsg(NetIOMsg* msg);

    static std::atomic<TransThread*> s_instance;

    ITransThreadOwner* const m_owner;
    // Bound to the running protocol thread; unbound before it starts and
    // after it stops, when set-up and tests may act in its place.
    ThreadChecker m_threadChecker;
    // Protocol thread only:
    std::map<uint32_t, ILinkBase*> m_connMap;
    uint32_t m_lastTimerTick;

    // Socket events; the messages come from and go back to the pool.
    Inbox<NetIOMsg*> m_netMsgs;

    // The links that take datagrams on the network thread, by connection id;
    // held while one is asked, so a deleted route is never called after.
    // Changed on the protocol thread, read by the network thread.
    Mutex m_takerLock;
    std::map<uint32_t, ILinkBase*> m_takers GUARDED_BY(m_takerLock);

    // At most one pending result per host: a later one replaces it.
    Mutex m_dnsLock;
    std::map<std::string, std::deque<uint32_t>> m_dnsReqs GUARDED_BY(m_dnsLock);

    Inbox<std::function<void()>> m_posted;

    // Network thread only (the count is read by any):
    std::atomic<uint64_t> m_droppedDatagrams{0};
    uint64_t m_dropsUnlogged = 0;
    uint32_t m_dropLogStamp = 0;
    bool m_dropLogged = false;

    std::atomic<DnsManager*> m_dnsManager;
    // Streams read on this thread (callerReads); worker thread only.
    zelNetMod::NetCallerReads m_callerReads;
    // Whether this thread waits on that set (it has the set and a wake-up
    // pipe): streams are moved here only then.
    bool m_readsStreams = false;
    // Worker thread only: the tick at which the set's reads before the
    // coming pass began, when there were any; the pass's time counts from
    // there.
    uint32_t m_readsStart = 0;
    bool m_readsBeforePass = false;
};

}  // namespace zel_ru2d
