#include "agent/lib/lock.h"

#include <stdio.h>
#include <unistd.h>

#include "agent/lib/log.h"

namespace gosk_lib {

void FatalError(const char* where, int code) {
    // A failure of the log's own lock would come back here through Log; the
    // second pass ends the process without a line instead of recursing.
    static thread_local bool s_inFatal = false;
    if (!s_inFatal) {
        s_inFatal = true;
        Log(kLogError, "%s(errno: %d)", where, code);
    }
    // _exit, not exit: static destructors (the log's own lock among them)
    // must not run while another thread may still hold them. The line is
    // already flushed by Log; standard output is flushed once more for a
    // caller that printed on its own.
    fflush(stdout);
    _exit(1);
}

// The pthread calls report their failure as the result, not in errno; the
// Error lines carry that result as the error number.
CLock::CLock() {
    int rc = pthread_mutex_init(&m_mutex, nullptr);
    if (rc != 0)
        FatalError("CLock::CLock", rc);
}

CLock::~CLock() {
    int rc = pthread_mutex_destroy(&m_mutex);
    if (rc != 0)
        FatalError("CLock::~CLock", rc);
}

int CLock::Lock() {
    return pthread_mutex_lock(&m_mutex);
}

int CLock::TryLock() {
    return pthread_mutex_trylock(&m_mutex);
}

int CLock::UnLock() {
    return pthread_mutex_unlock(&m_mutex);
}

CAutoLock::CAutoLock(CLock& lock) : m_lock(lock) {
    int rc = m_lock.Lock();
    if (rc != 0)
        FatalError("CAutoLock::CAutoLock", rc);
}

CAutoLock::~CAutoLock() {
    int rc = m_lock.UnLock();
    if (rc != 0)
        FatalError("CAutoLock::~CAutoLock", rc);
}

}  // namespace gosk_lib
