#pragma once
// The process-wide table of repeating timers. Each entry has a due time, an
// interval and a handler; a pass fires the due entries in due order and
// schedules each one interval later, so a timer repeats until its owner
// deletes it. Nothing runs by itself: the protocol thread calls onTimeout(now)
// from its loop, so every callback runs there.
//
// Threads: how is chosen when the pool is made.
// - Unlocked (seednode): protocol thread only, without a lock, once that thread
//   has bound itself with setOwnerThread (debug builds check it); any thread
//   may use it while no thread is bound (before the protocol thread starts,
//   after it stops). Other threads arm timers through postAddTimeout, which
//   hands the entry to the next pass under m_postLock.
// - Locked (fleetprobe, whose billing-log thread arms and deletes timers of
//   its own links): any thread; the table is guarded by m_lock. A pass
//   collects the due handlers under the lock and calls them after releasing
//   it, so a handler may take its own locks and arm timers freely.
//
// Due times are kept as 64-bit milliseconds, extended from the wrapping 32-bit
// tick, so the order stays chronological across the 49.7-day wrap.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_checker.h"

namespace zel_ru2d {

class ITimerHandler {
public:
    virtual ~ITimerHandler() = default;
    virtual void onTimeout() = 0;
};

struct TimerNode {
    uint64_t due;  // extended tick
    uint32_t interval;
    ITimerHandler* handler;  // not owned

    bool operator<(const TimerNode& other) const {
        if (due != other.due) {
            return due < other.due;
        }
        return handler < other.handler;
    }
};

class TimerPool {
public:
    // An entry found later than this past its due time is re-based on the
    // current tick instead of catching up period by period.
    static const uint32_t kMaxCatchUpMs = 30000;

    enum class Locking { Unlocked, Locked };

    // Makes the process-wide pool (a second call keeps the first pool).
    static void createInstance(Locking locking = Locking::Unlocked);
    // Null before createInstance and after releaseInstance.
    static TimerPool* getInstance();
    static void releaseInstance();

    virtual ~TimerPool();

    // Adds {due = now + interval} for the handler (interval at least 1 ms); an
    // entry with the same due time and handler is kept only once.
    void addTimeout(uint32_t interval, ITimerHandler* handler) EXCLUDES(m_lock);
    // Removes every entry of the handler, including ones posted but not yet
    // applied. Once it returns the handler is not called again, unless armed
    // anew. Locked form: a handler collected by a running pass and not yet
    // called is skipped; one whose call has begun on another thread is waited
    // for, so the caller may destroy it afterwards (a handler must therefore
    // never wait for a thread that deletes it). Deleting a handler from its
    // own call, or from another handler of the same pass, does not wait.
    void deleteTimeout(ITimerHandler* handler) EXCLUDES(m_lock, m_postLock);
    // Fires every entry that is due at now, earliest first; each is scheduled
    // again before its handler runs, so a handler may delete or re-arm timers.
    // Passes do not overlap: the protocol thread (or, locked, one thread at a
    // time) runs them.
    void onTimeout(uint32_t now) EXCLUDES(m_lock, m_postLock);

    // Any thread: the entry is added by the next pass, due one interval after
    // that pass's tick.
    void postAddTimeout(uint32_t interval, ITimerHandler* handler) EXCLUDES(m_postLock);

    // The protocol thread binds itself when it starts and unbinds when it
    // stops; while bound, only it may add, delete or run timers of the
    // unlocked pool. The locked pool takes any thread and ignores the binding.
    void setOwnerThread();
    void clearOwnerThread();

    Locking locking() const { return m_locking; }
    // For the checks of the protocol thread's objects in net (links, the
    // resolver's protocol side, the short-link helper): true on the thread
    // bound to the unlocked pool, and whenever none is bound, the pool is the
    // locked form or there is no pool.
    static bool calledOnProtocolThread();
    size_t size() const EXCLUDES(m_lock);
    // The 32-bit tick of the earliest entry; false when there is none.
    bool getFirstDue(uint32_t& due) const EXCLUDES(m_lock);
    // Whether arming posted by other threads waits for the next pass.
    bool hasPosted() const { return m_hasPosted.load(); }

    // The running passes' thread sleeps until its earliest entry is due; it
    // sets how it is woken (empty: not at all) when an entry is posted, or
    // added to the locked pool, and may now be due before that. The waker
    // runs on the arming thread under the pool's locks and must take none
    // of them; it is called on the passes' own thread too, where it may do
    // nothing (that thread looks at the pool again after its pass).
    void setWaker(std::function<void()> wake) EXCLUDES(m_postLock);

private:
    explicit TimerPool(Locking locking) : m_locking(locking) {}
    // The 64-bit form of a 32-bit tick, taken as the nearest one (within
    // 2^31 ms) to the latest tick seen.
    // Holds m_lock in the locked form and nothing in the unlocked one, where
    // the owning thread stands in for the lock: to the compiler's analysis
    // the table is locked either way.
    class SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(const TimerPool& pool) ACQUIRE(pool.m_lock)
            : m_lock(pool.m_lock), m_held(pool.m_locking == Locking::Locked) {
            if (m_held)
                m_lock.lock();
        }
        ~Guard() RELEASE() {
            if (m_held)
                m_lock.unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Mutex& m_lock;
        const bool m_held;
    };

    uint64_t extend(uint32_t tick) REQUIRES(m_lock);
    void applyPosted(uint64_t now) REQUIRES(m_lock) EXCLUDES(m_postLock);
    void checkOwner() const;
    // Takes the earliest entry when it is due at now, schedules it again and
    // gives its handler; false when none is due.
    bool takeDue(uint64_t now, ITimerHandler** handler) REQUIRES(m_lock);
    void onTimeoutUnlocked(uint32_t nowTick) EXCLUDES(m_lock);
    void onTimeoutLocked(uint32_t nowTick) EXCLUDES(m_lock);

    const Locking m_locking;
    // Unlocked form: the protocol thread, once bound.
    ThreadChecker m_owner;

    // Locked form: guarded by m_lock (held only around the table's own
    // operations, never across a handler's call). Unlocked form: the
    // owner's, no lock taken (see Guard).
    mutable Mutex m_lock;
    std::set<TimerNode> m_nodes GUARDED_BY(m_lock);
    // Latest extended tick seen; 0 before the first.
    uint64_t m_latest GUARDED_BY(m_lock) = 0;
    // Locked form: the pass under way. m_passDeleted holds the handlers
    // deleted since it collected its handlers; m_calling the handler it is
    // calling, waited for by deleteTimeout on other threads.
    std::thread::id m_passThread GUARDED_BY(m_lock);
    std::set<ITimerHandler*> m_passDeleted GUARDED_BY(m_lock);
    ITimerHandler* m_calling GUARDED_BY(m_lock) = nullptr;
    CondVar m_callDone;

    Mutex m_postLock;
    std::vector<std::pair<uint32_t, ITimerHandler*>> m_posted GUARDED_BY(m_postLock);
    std::function<void()> m_waker GUARDED_BY(m_postLock);
    std::atomic<bool> m_hasPosted{false};

    static TimerPool* m_instance;
};

// Calls a member function of its owner when the timer fires. The owner keeps
// the armed flag: set before adding the handler to the pool, cleared before
// deleting it. Destroying an armed handler takes its entries out of the pool.
template <typename T>
class TimerHandler : public ITimerHandler {
public:
    typedef void (T::*Member)();

    TimerHandler() = default;
    TimerHandler(T* owner, Member member) : m_owner(owner), m_member(member) {}
    TimerHandler(const TimerHandler&) = delete;
    TimerHandler& operator=(const TimerHandler&) = delete;

    ~TimerHandler() override {
        if (m_armed) {
            m_armed = false;
            if (TimerPool* pool = TimerPool::getInstance()) {
                pool->deleteTimeout(this);
            }
            m_armed = false;
        }
    }

    void bind(T* owner, Member member) {
        m_owner = owner;
        m_member = member;
    }
    bool isArmed() const { return m_armed; }
    void setArmed(bool armed) { m_armed = armed; }

    void onTimeout() override {
        if (m_owner && m_member) {
            (m_owner->*m_member)();
        }
    }

private:
    bool m_armed = false;
    T* m_owner = nullptr;
    Member m_member = nullptr;
};

}  // namespace zel_ru2d

// Debug builds: asserts that the caller is the protocol thread (see
// TimerPool::calledOnProtocolThread); nothing in Release builds.
#ifdef NDEBUG
#define ZEL_CHECK_PROTOCOL_THREAD() ((void)0)
#else
#define ZEL_CHECK_PROTOCOL_THREAD() assert(::zel_ru2d::TimerPool::calledOnProtocolThread())
#endif
