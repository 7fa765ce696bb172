#pragma once
// Mutexes the compiler can reason about: std::mutex, std::shared_mutex and an
// adaptive POSIX mutex wrapped with clang's capability attributes, and their
// scoped locks. A member
// guarded by one says so with GUARDED_BY(m_lock); see thread_annotations.h.
// A Mutex does not re-enter: a thread that takes one it holds deadlocks.
// RecursiveMutex is for the few locks held across a call-out that may come
// back (a callback that registers again); each says why it needs one.

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace zel_ru2d {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    // Tells the analysis that the caller holds the lock (it cannot follow a
    // lock taken through a callback).
    void assertHeld() const ASSERT_CAPABILITY(this) {}

    std::mutex& native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

class CAPABILITY("recursive mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Holds a lock exclusively for its scope, no more.
template <class Lockable>
class SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Lockable& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~ScopedLock() RELEASE() { m_mutex.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable& m_mutex;
};

using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

// Holds a Mutex for its scope; may release it early and take it again.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex), m_held(true) {
        m_mutex.lock();
    }
    ~MutexLock() RELEASE() {
        if (m_held)
            m_mutex.unlock();
    }
    void unlock() RELEASE() {
        m_mutex.unlock();
        m_held = false;
    }
    void lock() ACQUIRE() {
        m_mutex.lock();
        m_held = true;
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
    bool m_held;
};

// A read-write lock: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    void lock_shared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return m_mutex.try_lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_mutex.unlock_shared(); }
    void assertHeld() const ASSERT_CAPABILITY(this) {}

private:
    std::shared_mutex m_mutex;
};

using WriterLock = ScopedLock<SharedMutex>;

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) {
        m_mutex.lock_shared();
    }
    ~ReaderLock() RELEASE() { m_mutex.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_mutex;
};

// A mutex whose waiter spins briefly before sleeping. Hot locks held for a
// few pointer moves but taken per packet by several threads (the packet pool,
// the socket engine's connection table) use it: with a plain mutex each
// collision becomes a futex sleep and wake-up, costlier than the work guarded.
class CAPABILITY("mutex") AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&m_mutex); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
    void lock() ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    void unlock() RELEASE() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

using AdaptiveMutexLock = ScopedLock<AdaptiveMutex>;

// A condition variable that waits on a held Mutex.
class CondVar {
public:
    // Releases the lock while it waits and holds it again on return.
    template <typename Pred>
    void wait(Mutex& mutex, Pred pred) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
        m_cv.wait(lock, pred);
        lock.release();
    }
    template <typename Rep, typename Period, typename Pred>
    bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& d, Pred pred)
        REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
        bool ok = m_cv.wait_for(lock, d, pred);
        lock.release();
        return ok;
    }
    void notifyOne() { m_cv.notify_one(); }
    void notifyAll() { m_cv.notify_all(); }

private:
    std::condition_variable m_cv;
};

}  // namespace zel_ru2d
