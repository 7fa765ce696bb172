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
#include <iterator>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zel_ru2d {

template <class Target>
class CallTracker {
public:
    // Runs fn() for target with `lock` released, the call recorded as in
    // progress on this thread; the lock is held again on return.
    template <class Fn>
    void callUnlocked(Mutex& lock, Target* target, Fn&& fn) REQUIRES(lock) {
        const std::thread::id self = std::this_thread::get_id();
        m_calls.push_back(Call{target, self});
        lock.unlock();
        fn();
        lock.lock();
        // Calls on several threads end in any order: this thread's own
        // record goes, its latest one for the target (calls on one thread
        // nest).
        for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
            if (it->target == target && it->thread == self) {
                m_calls.erase(std::next(it).base());
                break;
            }
        }
        m_callDone.notifyAll();
    }

    // Waits until no other thread is calling target. A call of it on this
    // thread (the remover is the target itself, or another target the same
    // pass calls) is not waited for: it returns to the registry, which calls
    // a removed target no more.
    void waitForCallsOf(Mutex& lock, Target* target) REQUIRES(lock) {
        const std::thread::id self = std::this_thread::get_id();
        m_callDone.wait(lock, [&] {
            return std::none_of(m_calls.begin(), m_calls.end(), [&](const Call& c) {
                return c.target == target && c.thread != self;
            });
        });
    }

private:
    struct Call {
        Target* target;
        std::thread::id thread;
    };
    std::vector<Call> m_calls;
    CondVar m_callDone;
};

}  // namespace zel_ru2d
