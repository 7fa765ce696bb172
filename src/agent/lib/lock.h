#pragma once
// The agent library's mutex and its scoped guard. The lock is a plain POSIX
// mutex with default attributes: not recursive, so a thread that takes it
// twice blocks itself. The library treats a refused lock operation as a broken
// process: the constructor, the destructor and the guard write an Error line
// to the library log and end the process with exit status 1.
//
// Threads: any thread; the library log takes its own lock, so it may be called
// while any CLock is held.

#include <pthread.h>

#include "agent/lib/thread_annotations.h"

namespace gosk_lib {

// A capability for the compiler's lock check: members it guards say
// GUARDED_BY, and CAutoLock holds it for a scope.
class GOSK_CAPABILITY("mutex") CLock {
public:
    // Ends the process (status 1) when the mutex cannot be made.
    CLock();
    // Ends the process (status 1) when the mutex cannot be destroyed, for
    // example while it is held.
    ~CLock();
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    // The mutex call's result unchanged: 0, or its error code (TryLock gives
    // EBUSY without waiting while another thread holds the lock).
    int Lock() GOSK_ACQUIRE();
    int TryLock() GOSK_TRY_ACQUIRE(0);
    int UnLock() GOSK_RELEASE();
    pthread_mutex_t* GetMutex() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Holds `lock` for its own lifetime; a refused lock or unlock ends the
// process (status 1) after an Error line.
class GOSK_SCOPED_CAPABILITY CAutoLock {
public:
    explicit CAutoLock(CLock& lock) GOSK_ACQUIRE(lock);
    ~CAutoLock() GOSK_RELEASE();
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CLock& m_lock;
};

// Writes the Error line "<where>(errno: <code>)" and ends the process with
// status 1. For the library's own classes whose failures the process cannot
// go on from.
[[noreturn]] void FatalError(const char* where, int code);

}  // namespace gosk_lib
