#pragma once
// The engine's one global recursive lock. It guards the connection table and
// the select loop's interest sets and descriptor map. Lock order: this lock
// first, then a connection's send-queue mutex, never the reverse.
//
// Why it re-enters: a connection takes it to change its descriptor's
// interest (NetConnecion::setEventSafe, from its close, its set-up, its
// write-interest changes and its destructor), and those run both inside the
// table's own operations that hold it (NetConnMgr::close, connect, newConn,
// and removeConn, whose erase may run the connection's destructor) and on
// their own on the network thread and the sending threads. Holding it across
// a whole close is what keeps a sender's write-interest change from landing
// between the interest's removal and the descriptor's close, where it would
// mark a descriptor number the system may hand out again; and the destructor
// runs wherever the last shared_ptr to the connection goes, inside the
// table's erase with the lock held or on a sender that looked the connection
// up before the removal without it, so whether the lock is held there is not
// known where the code is written. The table's own clean-up re-enters too
// (removeAll -> checkDelayRemove -> removeConn).

#include <atomic>
#include <thread>

#include "base/mutex.h"

namespace zel_ru2d {
namespace zelNetMod {

// AdaptiveMutex that its holder may take again (and must unlock as often).
// Its lock and unlock are the capability's own implementation: the inner
// mutex is taken on the first entry only and released on the last, which the
// analysis cannot follow through the depth count, so they are not analysed;
// the owner and depth fields below say why they are safe.
class CAPABILITY("recursive mutex") RecursiveAdaptiveMutex {
public:
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        std::thread::id me = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_depth;
            return;
        }
        m_mutex.lock();
        m_owner.store(me, std::memory_order_relaxed);
        m_depth = 1;
    }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            m_mutex.unlock();
        }
    }

private:
    AdaptiveMutex m_mutex;
    // The holder, or no thread. Only a thread itself stores its own id here
    // and clears it before unlocking, so a thread reads its own id only while
    // it holds the mutex. The depth is touched by the holder alone.
    std::atomic<std::thread::id> m_owner{std::thread::id()};
    unsigned m_depth = 0;
};

// The lock's process-wide instance; lock and unlock forward to the recursive
// mutex, which is the capability held (not analysed: the analysis would count
// the inner mutex as a second lock left held).
class CAPABILITY("recursive mutex") NetAdaptLock {
public:
    static NetAdaptLock* Instance();
    static void Release();
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }

private:
    NetAdaptLock() = default;
    static std::atomic<NetAdaptLock*> s_instance;
    RecursiveAdaptiveMutex m_mutex;
};

// Holds NetAdaptLock for a scope.
class SCOPED_CAPABILITY NetAdaptGuard {
public:
    NetAdaptGuard() ACQUIRE(NetAdaptLock::Instance()) : m_lock(NetAdaptLock::Instance()) {
        m_lock->lock();
    }
    ~NetAdaptGuard() RELEASE() { m_lock->unlock(); }
    NetAdaptGuard(const NetAdaptGuard&) = delete;
    NetAdaptGuard& operator=(const NetAdaptGuard&) = delete;

private:
    NetAdaptLock* m_lock;
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
