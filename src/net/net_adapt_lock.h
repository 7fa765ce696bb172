#pragma once
// The engine's one global recursive lock. It guards the connection table and
// the select loop's interest sets and descriptor map. Lock order: this lock
// first, then a connection's send-queue mutex, never the reverse.

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace zel_ru2d {
namespace zelNetMod {

// A mutex whose waiter spins briefly before sleeping. The engine's hot locks
// (the packet pool, the connection table) are held for a few pointer moves but
// taken per packet by every sending thread and the network thread; a plain
// mutex turns each collision into a futex sleep and wake-up, costlier than
// the work it guards.
class CAPABILITY("mutex") AdaptiveMutex {
public:
    AdaptiveMutex();
    ~AdaptiveMutex() { pthread_mutex_destroy(&m_mutex); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
    void lock() ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    void unlock() RELEASE() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// Holds an AdaptiveMutex for its scope.
class SCOPED_CAPABILITY AdaptiveMutexLock {
public:
    explicit AdaptiveMutexLock(AdaptiveMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) {
        m_mutex.lock();
    }
    ~AdaptiveMutexLock() RELEASE() { m_mutex.unlock(); }
    AdaptiveMutexLock(const AdaptiveMutexLock&) = delete;
    AdaptiveMutexLock& operator=(const AdaptiveMutexLock&) = delete;

private:
    AdaptiveMutex& m_mutex;
};

// AdaptiveMutex that its holder may take again (and must unlock as often).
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
