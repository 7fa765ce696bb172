#pragma once
// The select loop of the network thread "netmod". It keeps the read and write
// interest of every socket, waits for readiness (at most 50 ms a pass) and
// hands each ready socket to its connection. Interest changes come from any
// thread under NetAdaptLock; select and the dispatch run without it. Only the
// network thread deletes connections (between passes), so a connection found
// in the descriptor map stays alive while its handler runs outside the lock.

#include <sys/select.h>

#include <atomic>
#include <map>
#include <set>

#include "base/thread_checker.h"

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

    virtual ~NetIoEngine() = default;

    void init() { m_stopFlag.store(0); }
    void stop();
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
    NetIoEngine() = default;
    IConn* lookup(int fd);

    static std::atomic<NetIoEngine*> s_instance;

    std::atomic<int> m_stopFlag{0};
    // Guarded by NetAdaptLock:
    std::set<int> m_readFds;
    std::set<int> m_writeFds;
    std::map<int, IConn*> m_fdConns;
    // Network thread only (bound while run() runs; debug builds check it):
    ThreadChecker m_loopThread;
    int m_readList[kMaxListed];
    int m_writeList[kMaxListed];
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
