#pragma once
// The wait loop of the network thread "netmod". It keeps the read and write
// interest of every socket, waits for readiness and hands each ready socket to
// its connection. Interest changes come from any thread under NetAdaptLock;
// the wait and the dispatch run without it. Only the network thread deletes
// connections (between passes), so a connection found in the descriptor map
// stays alive while its handler runs outside the lock.
//
// What the wait holds is registered when interest changes, not rebuilt each
// pass: with epoll the kernel keeps it (a change takes effect at once, even
// in a wait under way); where the kernel has no epoll the loop keeps its own
// select sets, and a change wakes it. Either way a pass serves the same
// sockets in the same order: of each kind at most the kMaxListed lowest
// descriptors, those ready to read by ascending descriptor, then those ready
// to write.
//
// The wait has no time-out: whatever the next pass must see (a deferred
// deletion, a stop, a change a select wait holds) wakes it through a pipe of
// its own, so an idle engine sleeps. Without that pipe (it could not be made)
// a pass waits at most 50 ms and an engine with no socket sleeps in 10 ms
// steps.

#include <stdint.h>
#include <sys/select.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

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
    // Engines made from now on wait with select, as where the kernel has no
    // epoll (for tests of that wait).
    static void waitWithSelect(bool on);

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
    // A descriptor the wait cannot hold (select failed with EBADF, or epoll
    // refused it): every watched descriptor is probed, and each bad one
    // leaves the interest sets and fails its connection.
    void onSelectError();

    // For checks: the interest and owner held for a descriptor.
    bool hasReadInterest(int fd);
    bool hasWriteInterest(int fd);
    IConn* connOf(int fd);
    // For checks: what the wait holds for a descriptor (NET_EV_READ,
    // NET_EV_WRITE), and the epoll descriptor (-1 when it waits with select).
    unsigned short waitsOn(int fd);
    int epollFd() const { return m_epoll; }

private:
    // Both kinds of wait: at most each kind's listed descriptors and the pipe.
    static constexpr int kMaxEvents = 2 * kMaxListed + 1;

    NetIoEngine();
    IConn* lookup(int fd);
    // Loop thread: empties the wake-up pipe.
    void drainWake();

    // Brings what the wait holds for `fd` in line with its interest, then
    // the same for the descriptors at the edge of each set's listed ones,
    // which a change of that set moves in or out. Less to wait on is
    // registered at once, more is left to the loop's next pass: true when
    // the loop must look (for that, or because it waits with select).
    bool syncWaitAround(int fd) REQUIRES(NetAdaptLock::Instance());
    bool syncWait(int fd) REQUIRES(NetAdaptLock::Instance());
    bool syncEdge(const std::set<int>& set) REQUIRES(NetAdaptLock::Instance());
    unsigned short wantedFor(int fd) REQUIRES(NetAdaptLock::Instance());
    void leaveToLoop(int fd) REQUIRES(NetAdaptLock::Instance());
    // Registers `want` for `fd` with the kernel or in the select sets;
    // false when epoll refused it (noted in m_syncFailed, and left to the
    // loop).
    bool applyWait(int fd, unsigned short want) REQUIRES(NetAdaptLock::Instance());
    // Loop thread, at the start of a pass: registers what was left to it.
    void applyPending();
    // Loop thread: waits, then lists the ready descriptors by kind in
    // ascending order (the wake-up pipe drained, not listed). The count of
    // ready descriptors, or -1 with errno.
    int waitEpoll(int timeoutMs, int* nRead, int* nWrite);
    int waitSelect(int timeoutMs, int* nRead, int* nWrite);

    static std::atomic<NetIoEngine*> s_instance;
    static std::atomic<bool> s_waitWithSelect;

    std::atomic<int> m_stopFlag{0};
    // The wake-up pipe (-1 when it could not be made, or its read end cannot
    // be selected). A wake writes a byte only when none is pending.
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_wakePending{false};
    // The epoll instance, or -1: the loop then waits with select.
    int m_epoll = -1;
    std::set<int> m_readFds GUARDED_BY(NetAdaptLock::Instance());
    std::set<int> m_writeFds GUARDED_BY(NetAdaptLock::Instance());
    std::map<int, IConn*> m_fdConns GUARDED_BY(NetAdaptLock::Instance());
    // What the wait holds for each descriptor (NET_EV_READ, NET_EV_WRITE):
    // the lowest kMaxListed of each interest set.
    unsigned char m_waitsOn[FD_SETSIZE] GUARDED_BY(NetAdaptLock::Instance()) = {};
    // Select only: the sets as they are held, and their highest descriptor.
    fd_set m_readSet GUARDED_BY(NetAdaptLock::Instance());
    fd_set m_writeSet GUARDED_BY(NetAdaptLock::Instance());
    int m_maxFd GUARDED_BY(NetAdaptLock::Instance()) = -1;
    // Descriptors whose registration waits for the loop's next pass.
    bool m_pending[FD_SETSIZE] GUARDED_BY(NetAdaptLock::Instance()) = {};
    std::vector<int> m_pendingFds GUARDED_BY(NetAdaptLock::Instance());
    std::atomic<bool> m_hasPending{false};
    uint32_t m_ctlFails GUARDED_BY(NetAdaptLock::Instance()) = 0;
    // Set when epoll refused a registration: the loop probes the watched
    // descriptors and tries again at its next pass, 10 ms on.
    std::atomic<bool> m_syncFailed{false};
    // Network thread only (bound while run() runs; debug builds check it):
    ThreadChecker m_loopThread;
    int m_readyRead[kMaxListed];
    int m_readyWrite[kMaxListed];
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
