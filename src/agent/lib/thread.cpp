/*
 * Runs a subclass's Run on a pthread and keeps three things in step across Start, Stop and a Run
 * that returns by itself: the recorded handle, the running flag and the not-yet-joined handle.
 * gosk_lib_thread is the entry point of each created thread, and it takes m_handleLock before
 * clearing the handle. Start holds that lock from pthread_create until the handle is stored, so
 * the thread's clear always lands after Start's store.
 */
#include "agent/lib/thread.h"

namespace gosk_lib {

void* gosk_lib_thread(void* object) {
    CThread* self = static_cast<CThread*>(object);
    self->Run();
    CAutoLock guard(self->m_handleLock);
    self->m_threadId.store(0);
    self->m_nRunning.store(0);
    return nullptr;
}

CThread::~CThread() {
    stopBase();
}

int CThread::reap() {
    if (!m_hasUnjoined)
        return 0;
    m_hasUnjoined = false;
    // The flag is reset before joining, so a join that fails is not tried again.
    return pthread_join(m_unjoined, nullptr);
}

int CThread::Start() {
    m_nRunning.store(1);
    {
        CAutoLock guard(m_handleLock);
        if (m_threadId.load() != 0)
            return 0;
    }
    // A thread that ended by itself is joined before the next one begins.
    reap();
    CAutoLock guard(m_handleLock);

    pthread_t thread{};
    int rc = 0;
    if (m_nStackSize == 0) {
        rc = pthread_create(&thread, nullptr, gosk_lib_thread, this);
    } else {
        pthread_attr_t attr;
        rc = pthread_attr_init(&attr);
        if (rc != 0)
            return rc;
        rc = pthread_attr_setstacksize(&attr, m_nStackSize);
        if (rc == 0)
            rc = pthread_create(&thread, &attr, gosk_lib_thread, this);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0)
        return rc;
    m_threadId.store(thread);
    m_unjoined = thread;
    m_hasUnjoined = true;
    return 0;
}

int CThread::Stop() {
    return stopBase();
}

int CThread::stopBase() {
    m_nRunning.store(0);
    int rc = reap();
    CAutoLock guard(m_handleLock);
    m_threadId.store(0);
    return rc;
}

}  // namespace gosk_lib
