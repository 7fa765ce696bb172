#pragma once
// The select loop of the network thread "netmod". It keeps the read and write
// interest of every socket, waits for readiness and hands each ready socket to
// its connection. Interest changes come from any thread under NetAdaptLock;
// select and the dispatch run without it. Only the network thread deletes
// connections (between passes), so a connection found in the descriptor map
// stays alive while its handler runs outside the lock.
//
// The wait has no time-out: whatever the next pass must see (an interest
// change, a deferred deletion, a stop) wakes it through a pipe of its own,
// so an idle engine sleeps. Without that pipe (it could not be made) a pass
// waits at most 50 ms and an engine with no socket sleeps in 10 ms steps.

#include <sys/select.h>

#include <atomic>
#include <map>
#include <set>

#include "base/thread_checker.h"
#include "net/net_adapt_lock.h"

namespace zel_ru2d {
namespace zelNetMod {

// The engine's view of a connection, driven on the network thread.
class IConn {
public:
    virtual ~IConn() = default;
    virtual void onRecv() = 0;
    virtual void onError() = 0;
    virtual void onSend() = 0;
    virtual bool isActive() = 0;
};

enum NetEventFlag : unsigned short {
    NET_EV_READ = 0x1,
    NET_EV_WRITE = 0x10,
    NET_EV_REMOVE = 0x1000,
};

class NetIoEngine {
public:
    static constexpr int kMaxListed = 100;  // descriptors of each kind served a pass

    static NetIoEngine* Instance();
    // The live engine, or null; never creates one.
    static NetIoEngine* Current();
    static void Release();

    virtual ~NetIoEngine();

    void init() { m_stopFlag.store(0); }
    // Raises the stop flag and wakes the loop.
    void stop();
    // Any thread: ends the loop's current or next wait, so that its next pass
    // sees what changed. Nothing on the loop's own thread, which looks again
    // before it waits.
    void wake();
    void run(void* arg);
    bool stopping() const { return m_stopFlag.load() != 0; }

    // Adds or removes interest; NET_EV_REMOVE drops the descriptor entirely.
    // A descriptor outside 0..FD_SETSIZE-1 is refused.
    void setEvent(IConn* conn, int fd, unsigned short flags, bool add);

    void _onRecv(int fd);
    void _onSend(int fd);
    void _onError(int fd);
    bool verifySocket(int fd, bool read);
    void onSelectError();

    // For checks: the interest and owner held for a descriptor.
    bool hasReadInterest(int fd);
    bool hasWriteInterest(int fd);
    IConn* connOf(int fd);

private:
    NetIoEngine();
    IConn* lookup(int fd);
    // Loop thread: empties the wake-up pipe.
    void drainWake();

    static std::atomic<NetIoEngine*> s_instance;

    std::atomic<int> m_stopFlag{0};
    // The wake-up pipe (-1 when it could not be made, or its read end cannot
    // be selected). A wake writes a byte only when none is pending.
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_wakePending{false};
    std::set<int> m_readFds GUARDED_BY(NetAdaptLock::Instance());
    std::set<int> m_writeFds GUARDED_BY(NetAdaptLock::Instance());
    std::map<int, IConn*> m_fdConns GUARDED_BY(NetAdaptLock::Instance());
    // Network thread only (bound while run() runs; debug builds check it):
    ThreadChecker m_loopThread;
    int m_readList[kMaxListed];
    int m_writeList[kMaxListed];
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
