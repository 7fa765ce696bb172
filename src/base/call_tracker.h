#pragma once
// Calls a registry makes with its lock released, and removals that wait for
// them. A registry (resolver callbacks, configuration listeners) calls each
// target without its lock, so that a target may register, remove or take
// locks of its own; a removal on another thread must not return while a call
// of the removed target is still running, or the target's owner could free
// it under the call.
//
// Guarded by the registry's lock: the owner declares the member GUARDED_BY
// that lock and passes the lock to every call, which needs it held.

#include <algorithm>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zel_ru2d {

template <class Target>
class CallTracker {
public:
    // Runs fn() for target with `lock` released, the call recorded as in
    // progress; the lock is held again on return.
    template <class Fn>
    void callUnlocked(Mutex& lock, Target* target, Fn&& fn) REQUIRES(lock) {
        m_calling.push_back(target);
        m_callingThread = std::this_thread::get_id();
        lock.unlock();
        fn();
        lock.lock();
        m_calling.pop_back();
        if (m_calling.empty())
            m_callingThread = std::thread::id();
        m_callDone.notifyAll();
    }

    // Waits until no call of target is in progress, unless this thread is
    // the calling one (the target itself, or another target of the same
    // pass): that call returns to the registry, which calls a removed target
    // no more. More than one call is in progress when a target hands
    // something on that comes back to the registry.
    void waitForCallsOf(Mutex& lock, Target* target) REQUIRES(lock) {
        const std::thread::id self = std::this_thread::get_id();
        m_callDone.wait(lock, [&] {
            return m_callingThread == self ||
                   std::find(m_calling.begin(), m_calling.end(), target) == m_calling.end();
        });
    }

private:
    std::vector<Target*> m_calling;
    std::thread::id m_callingThread;
    CondVar m_callDone;
};

}  // namespace zel_ru2d
