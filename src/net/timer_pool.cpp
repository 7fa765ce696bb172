#include "net/timer_pool.h"

#include "base/utils.h"

namespace zel_ru2d {

TimerPool* TimerPool::m_instance = nullptr;

void TimerPool::createInstance() {
    if (!m_instance) {
        m_instance = new TimerPool();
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
    ZEL_CHECK_THREAD(m_owner);
}

void TimerPool::addTimeout(uint32_t interval, ITimerHandler* handler) {
    checkOwner();
    uint64_t now = extend(Utils::getTickCount());
    // A zero interval would keep the entry due forever and never end the pass.
    interval = interval ? interval : 1;
    m_nodes.insert(TimerNode{now + interval, interval, handler});
}

void TimerPool::setWaker(std::function<void()> wake) {
    MutexLock guard(m_postLock);
    m_waker = std::move(wake);
}

void TimerPool::deleteTimeout(ITimerHandler* handler) {
    checkOwner();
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
}

void TimerPool::postAddTimeout(uint32_t interval, ITimerHandler* handler) {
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

bool TimerPool::calledOnProtocolThread() {
    TimerPool* pool = m_instance;
    return pool == nullptr || pool->m_owner.calledOnValidThread();
}

void TimerPool::setOwnerThread() {
    m_owner.bind();
}

void TimerPool::clearOwnerThread() {
    m_owner.detach();
}

size_t TimerPool::size() const {
    return m_nodes.size();
}

bool TimerPool::getFirstDue(uint32_t& due) const {
    if (m_nodes.empty()) {
        return false;
    }
    due = static_cast<uint32_t>(m_nodes.begin()->due);
    return true;
}

}  // namespace zel_ru2d
