#include "net/timer_pool.h"

#include <cassert>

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
#ifndef NDEBUG
    std::thread::id owner = m_owner.load();
    // Another thread touching the lock-free table while the protocol thread
    // runs it: post the arming instead (postAddTimeout).
    assert(owner == std::thread::id() || owner == std::this_thread::get_id());
    (void)owner;
#endif
}

void TimerPool::addTimeout(uint32_t interval, ITimerHandler* handler) {
    checkOwner();
    uint64_t now = extend(Utils::getTickCount());
    // A zero interval would keep the entry due forever and never end the pass.
    interval = interval ? interval : 1;
    m_nodes.insert(TimerNode{now + interval, interval, handler});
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
        std::lock_guard<std::mutex> guard(m_postLock);
        for (auto it = m_posted.begin(); it != m_posted.end();) {
            it = it->second == handler ? m_posted.erase(it) : it + 1;
        }
    }
}

void TimerPool::postAddTimeout(uint32_t interval, ITimerHandler* handler) {
    std::lock_guard<std::mutex> guard(m_postLock);
    m_posted.emplace_back(interval ? interval : 1, handler);
    m_hasPosted.store(true);
}

void TimerPool::applyPosted(uint64_t now) {
    std::vector<std::pair<uint32_t, ITimerHandler*>> posted;
    {
        std::lock_guard<std::mutex> guard(m_postLock);
        posted.swap(m_posted);
        m_hasPosted.store(false);
    }
    for (const auto& p : posted) {
        m_nodes.insert(TimerNode{now + p.first, p.first, p.second});
    }
}

void TimerPool::onTimeout(uint32_t nowTick) {
    checkOwner();
    const uint64_t now = extend(nowTick);
    if (m_hasPosted.load()) {
        applyPosted(now);
    }
    while (!m_nodes.empty()) {
        auto first = m_nodes.begin();
        if (first->due > now) {
            break;
        }
        TimerNode node = *first;
        m_nodes.erase(first);
        // Schedule again before the call, so the handler may delete or re-arm it.
        if (now - node.due <= kMaxCatchUpMs) {
            node.due += node.interval;  // keep the phase, catch up missed periods
        } else {
            node.due = now + node.interval;  // held up too long: re-base
        }
        m_nodes.insert(node);
        node.handler->onTimeout();
    }
}

void TimerPool::setOwnerThread() {
    m_owner.store(std::this_thread::get_id());
}

void TimerPool::clearOwnerThread() {
    m_owner.store(std::thread::id());
}

bool TimerPool::getFirstDue(uint32_t& due) const {
    if (m_nodes.empty()) {
        return false;
    }
    due = static_cast<uint32_t>(m_nodes.begin()->due);
    return true;
}

}  // namespace zel_ru2d
