#pragma once
// The process-wide table of repeating timers. Each entry has a due time, an
// interval and a handler; a pass fires the due entries in due order and
// schedules each one interval later, so a timer repeats until its owner
// deletes it. Nothing runs by itself: the protocol thread calls onTimeout(now)
// from its loop, so every callback runs there.
//
// Threads: protocol thread only, without a lock, once that thread has bound
// itself with setOwnerThread (debug builds check it); any thread may use it
// while no thread is bound (before the protocol thread starts, after it
// stops). Other threads arm timers through postAddTimeout, which hands the
// entry to the next pass under m_postLock.
//
// Due times are kept as 64-bit milliseconds, extended from the wrapping 32-bit
// tick, so the order stays chronological across the 49.7-day wrap.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <set>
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

    // Makes the process-wide pool (a second call keeps the first pool).
    static void createInstance();
    // Null before createInstance and after releaseInstance.
    static TimerPool* getInstance();
    static void releaseInstance();

    virtual ~TimerPool();

    // Adds {due = now + interval} for the handler (interval at least 1 ms); an
    // entry with the same due time and handler is kept only once.
    void addTimeout(uint32_t interval, ITimerHandler* handler);
    // Removes every entry of the handler, including ones posted but not yet
    // applied. Once it returns the handler is not called again, unless armed
    // anew.
    void deleteTimeout(ITimerHandler* handler) EXCLUDES(m_postLock);
    // Fires every entry that is due at now, earliest first; each is scheduled
    // again before its handler runs, so a handler may delete or re-arm timers.
    void onTimeout(uint32_t now) EXCLUDES(m_postLock);

    // Any thread: the entry is added by the next pass, due one interval after
    // that pass's tick.
    void postAddTimeout(uint32_t interval, ITimerHandler* handler) EXCLUDES(m_postLock);

    // The protocol thread binds itself when it starts and unbinds when it
    // stops; while bound, only it may add, delete or run timers.
    void setOwnerThread();
    void clearOwnerThread();

    // For the checks of the protocol thread's objects in net (links, the
    // resolver's protocol side, the short-link helper): true on the thread
    // bound to the pool, and whenever none is bound or there is no pool.
    static bool calledOnProtocolThread();
    size_t size() const;
    // The 32-bit tick of the earliest entry; false when there is none.
    bool getFirstDue(uint32_t& due) const;
    // Whether arming posted by other threads waits for the next pass.
    bool hasPosted() const { return m_hasPosted.load(); }

    // The running passes' thread sleeps until its earliest entry is due; it
    // sets how it is woken (empty: not at all) when an entry is posted and
    // may now be due before that. The waker runs on the posting thread under
    // m_postLock and must not take it.
    void setWaker(std::function<void()> wake) EXCLUDES(m_postLock);

private:
    TimerPool() = default;
    // The 64-bit form of a 32-bit tick, taken as the nearest one (within
    // 2^31 ms) to the latest tick seen.
    uint64_t extend(uint32_t tick);
    void applyPosted(uint64_t now) EXCLUDES(m_postLock);
    void checkOwner() const;
    // Takes the earliest entry when it is due at now, schedules it again and
    // gives its handler; false when none is due.
    bool takeDue(uint64_t now, ITimerHandler** handler);

    // The protocol thread, once bound.
    ThreadChecker m_owner;

    // Protocol thread only (see the class comment): no lock.
    std::set<TimerNode> m_nodes;
    // Latest extended tick seen; 0 before the first.
    uint64_t m_latest = 0;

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
