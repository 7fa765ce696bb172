#pragma once
// The one shape of a hand-over between threads: any thread posts a value and
// the inbox wakes its owner; the owner takes everything at once, in the order
// posted, and handles it outside the lock (so a producer never waits for the
// handling and a handler may post again).
//
// Waking: the owner drains its wake-up signal before it takes the inbox, and a
// producer appends before it wakes. A value posted after the take therefore
// always leaves a wake-up behind, whatever number of inboxes the owner has.
// Any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

#include "base/mutex.h"

namespace zel_ru2d {

template <typename T>
class Inbox {
public:
    // wake (may be empty) runs after every post, outside the lock.
    explicit Inbox(std::function<void()> wake = nullptr) : m_wake(std::move(wake)) {}
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    void post(T item) EXCLUDES(m_lock) {
        {
            MutexLock guard(m_lock);
            m_items.push_back(std::move(item));
        }
        if (m_wake)
            m_wake();
    }

    // Posts unless `limit` items already wait: false (the item is dropped,
    // nobody is woken) when full. Wakes the owner only when `wake` is true,
    // for an owner that will look at its inbox soon anyway.
    bool postBounded(T item, size_t limit, bool wake = true) EXCLUDES(m_lock) {
        {
            MutexLock guard(m_lock);
            if (m_items.size() >= limit)
                return false;
            m_items.push_back(std::move(item));
        }
        if (wake && m_wake)
            m_wake();
        return true;
    }

    // Everything posted so far, oldest first; the inbox is empty after.
    std::deque<T> takeAll() EXCLUDES(m_lock) {
        std::deque<T> taken;
        MutexLock guard(m_lock);
        taken.swap(m_items);
        return taken;
    }

    bool empty() const EXCLUDES(m_lock) {
        MutexLock guard(m_lock);
        return m_items.empty();
    }

    size_t size() const EXCLUDES(m_lock) {
        MutexLock guard(m_lock);
        return m_items.size();
    }

private:
    mutable Mutex m_lock;
    std::deque<T> m_items GUARDED_BY(m_lock);
    const std::function<void()> m_wake;
};

}  // namespace zel_ru2d
