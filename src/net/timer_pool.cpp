#include "net/timer_pool.h"

#include <cassert>

#include "base/utils.h"

namespace zel_ru2d {

TimerPool* TimerPool::m_instance = nullptr;

void TimerPool::createInstance(Locking locking) {
    if (!m_instance) {
        m_instance = new TimerPool(locking);
    }
}

TimerPool* TimerPool::getInstance() {
    return m_instance;
}

void TimerPool::releaseInstance() {
    delete m_instance;
    m_instance = nullptr;
}

TimerPool::~TimerPool() = default;

uint64_t TimerPool::extend(uint32_t tick) {
    if (m_latest == 0) {
        // Start one wrap up so that ticks slightly older than the first stay positive.
        m_latest = (uint64_t(1) << 32) | tick;
        return m_latest;
    }
    int32_t delta = static_cast<int32_t>(tick - static_cast<uint32_t>(m_latest));
    uint64_t extended = m_latest + static_cast<int64_t>(delta);
    if (delta > 0) {
        m_latest = extended;
    }
    return extended;
}

void TimerPool::checkOwner() const {
    // Another thread touching the lock-free table while the protocol thread
    // runs it: post the arming instead (postAddTimeout).
    if (m_locking == Locking::Unlocked) {
        ZEL_CHECK_THREAD(m_owner);
    }
}

void TimerPool::addTimeout(uint32_t interval, ITimerHandler* handler) {
    checkOwner();
    Guard lock(*this);
    uint64_t now = extend(Utils::getTickCount());
    // A zero interval would keep the entry due forever and never end the pass.
    interval = interval ? interval : 1;
    auto added = m_nodes.insert(TimerNode{now + interval, interval, handler});
    // Another thread may arm the locked pool while the passes' thread sleeps
    // until a later entry.
    if (m_locking == Locking::Locked && added.second && added.first == m_nodes.begin()) {
        MutexLock guard(m_postLock);
        if (m_waker) {
            m_waker();
        }
    }
}

void TimerPool::setWaker(std::function<void()> wake) {
    MutexLock guard(m_postLock);
    m_waker = std::move(wake);
}

void TimerPool::deleteTimeout(ITimerHandler* handler) {
    checkOwner();
    Guard lock(*this);
    for (auto it = m_nodes.begin(); it != m_nodes.end();) {
        if (it->handler == handler) {
            it = m_nodes.erase(it);
        } else {
            ++it;
        }
    }
    if (m_hasPosted.load()) {
        MutexLock guard(m_postLock);
        for (auto it = m_posted.begin(); it != m_posted.end();) {
            it = it->second == handler ? m_posted.erase(it) : it + 1;
        }
    }
    if (m_locking == Locking::Unlocked || m_passThread == std::thread::id()) {
        return;
    }
    // A pass is under way: its collected entries of the handler are not called.
    m_passDeleted.insert(handler);
    // A call already begun on the pass thread is waited for, unless this is
    // that thread (the handler itself, or another one of the same pass).
    if (m_calling == handler && std::this_thread::get_id() != m_passThread) {
        m_callDone.wait(m_lock, [&]() REQUIRES(m_lock) { return m_calling != handler; });
    }
}

void TimerPool::postAddTimeout(uint32_t interval, ITimerHandler* handler) {
    // Also the locked pool's: posted entries wait for the next pass there too.
    MutexLock guard(m_postLock);
    m_posted.emplace_back(interval ? interval : 1, handler);
    m_hasPosted.store(true);
    if (m_waker) {
        m_waker();
    }
}

void TimerPool::applyPosted(uint64_t now) {
    std::vector<std::pair<uint32_t, ITimerHandler*>> posted;
    {
        MutexLock guard(m_postLock);
        posted.swap(m_posted);
        m_hasPosted.store(false);
    }
    for (const auto& p : posted) {
        m_nodes.insert(TimerNode{now + p.first, p.first, p.second});
    }
}

bool TimerPool::takeDue(uint64_t now, ITimerHandler** handler) {
    auto first = m_nodes.begin();
    if (first == m_nodes.end() || first->due > now) {
        return false;
    }
    TimerNode node = *first;
    m_nodes.erase(first);
    // Scheduled again before the call, so the handler may delete or re-arm it.
    if (now - node.due <= kMaxCatchUpMs) {
        node.due += node.interval;  // keep the phase, catch up missed periods
    } else {
        node.due = now + node.interval;  // held up too long: re-base
    }
    m_nodes.insert(node);
    *handler = node.handler;
    return true;
}

void TimerPool::onTimeout(uint32_t nowTick) {
    checkOwner();
    if (m_locking == Locking::Locked) {
        onTimeoutLocked(nowTick);
    } else {
        onTimeoutUnlocked(nowTick);
    }
}

void TimerPool::onTimeoutUnlocked(uint32_t nowTick) {
    Guard lock(*this);
    const uint64_t now = extend(nowTick);
    if (m_hasPosted.load()) {
        applyPosted(now);
    }
    // One entry at a time, each called at once: a handler's deletions and
    // re-armings shape the rest of the pass.
    ITimerHandler* handler = nullptr;
    while (takeDue(now, &handler)) {
        handler->onTimeout();
    }
}

void TimerPool::onTimeoutLocked(uint32_t nowTick) {
    std::vector<ITimerHandler*> due;
    MutexLock lock(m_lock);
    // One thread runs the passes; they never overlap.
    assert(m_passThread == std::thread::id());
    const uint64_t now = extend(nowTick);
    if (m_hasPosted.load()) {
        applyPosted(now);
    }
    ITimerHandler* handler = nullptr;
    while (takeDue(now, &handler)) {
        due.push_back(handler);
    }
    if (due.empty()) {
        return;
    }
    m_passThread = std::this_thread::get_id();
    m_passDeleted.clear();
    for (ITimerHandler* h : due) {
        // Deleted since the collection (by an earlier handler of this pass or
        // by another thread): not called.
        if (m_passDeleted.count(h) != 0) {
            continue;
        }
        m_calling = h;
        lock.unlock();
        h->onTimeout();
        lock.lock();
        m_calling = nullptr;
        m_callDone.notifyAll();
    }
    m_passThread = std::thread::id();
    m_passDeleted.clear();
}

bool TimerPool::calledOnProtocolThread() {
    TimerPool* pool = m_instance;
    return pool == nullptr || pool->m_locking == Locking::Locked ||
           pool->m_owner.calledOnValidThread();
}

void TimerPool::setOwnerThread() {
    m_owner.bind();
}

void TimerPool::clearOwnerThread() {
    m_owner.detach();
}

size_t TimerPool::size() const {
    Guard lock(*this);
    return m_nodes.size();
}

bool TimerPool::getFirstDue(uint32_t& due) const {
    Guard lock(*this);
    if (m_nodes.empty()) {
        return false;
    }
    due = static_cast<uint32_t>(m_nodes.begin()->due);
    return true;
}

}  // namespace zel_ru2d
