#pragma once
// The agent library's thread base class: a subclass writes Run(), whose loop
// polls m_nRunning once per pass and ends when it reads 0. Start records the
// new thread; a thread whose Run returns by itself clears the flag and the
// recorded handle, and may be started again. Threads are joinable and unnamed.
//
// Threads: Start and Stop are called by the owner's thread; m_nRunning is
// written by the owner and by the ending thread and read by Run.

#include <pthread.h>

#include <atomic>

#include "agent/lib/lock.h"

namespace gosk_lib {

class CThread {
public:
    CThread() = default;
    // stackSize in bytes; 0 means the system default.
    explicit CThread(unsigned int stackSize) : m_nStackSize(stackSize) {}
    // Performs this class's own Stop (clear the flag, join), not an override:
    // a subclass with stop steps of its own calls them in its own destructor.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Sets m_nRunning to 1; then 0 at once when a thread is recorded, else
    // starts one: 0, or the POSIX error code of the step that failed (the flag
    // then stays 1 and nothing is recorded). Logs nothing.
    virtual int Start();
    // Clears m_nRunning and joins the thread, if any: 0 or the join's result.
    virtual int Stop();
    // The thread's body.
    virtual int Run() = 0;

    // 0 while no thread is recorded (never started, stopped, or Run returned).
    pthread_t GetThreadID() const { return m_threadId.load(); }

    friend void* gosk_lib_thread(void* object);

protected:
    // 1 from Start until Stop or until Run returns.
    std::atomic<unsigned int> m_nRunning{0};

private:
    int stopBase();
    // Joins a thread that ended by itself and was not joined yet.
    int reap();

    // Guards the hand-over of m_threadId between Start and the ending thread,
    // so that a thread that ends at once cannot clear the handle before Start
    // has recorded it. The handle is also read without it (GetThreadID).
    CLock m_handleLock;
    std::atomic<pthread_t> m_threadId{0};
    unsigned int m_nStackSize = 0;
    // Owner thread only: the last thread created and not joined yet. A thread
    // that ended by itself is joined here at the next Start, Stop or
    // destruction, so that restarting never leaks a finished thread.
    pthread_t m_unjoined{};
    bool m_hasUnjoined = false;
};

// Entry function of every library thread: runs the object's Run, then clears
// its handle and its running flag.
void* gosk_lib_thread(void* object);

}  // namespace gosk_lib
