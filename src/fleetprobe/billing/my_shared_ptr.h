#pragma once
// The reference-counted holder through which the billing manager and its
// tasks keep tasks, callbacks and packages. Every holder lives on the billing
// thread: the tasks, the maps and the callback table are that thread's alone,
// and nothing that crosses to the protocol thread carries one (requests go as
// copied bytes, replies come back as bytes). The count is atomic all the same,
// so that the last holder, whichever thread drops it, is the one that frees
// the object (the holders of one object are never one holder shared by two
// threads).

#include <atomic>
#include <cstdint>
#include <utility>

namespace zel_ru2d {

template <class T>
class my_shared_ptr {
public:
    my_shared_ptr() = default;
    // Takes ownership of a new object (null holds nothing).
    explicit my_shared_ptr(T* object)
        : m_ptr(object), m_count(object ? new std::atomic<int32_t>(1) : nullptr) {}
    my_shared_ptr(const my_shared_ptr& other) : m_ptr(other.m_ptr), m_count(other.m_count) {
        if (m_count != nullptr) {
            m_count->fetch_add(1, std::memory_order_relaxed);
        }
    }
    my_shared_ptr(my_shared_ptr&& other) noexcept : m_ptr(other.m_ptr), m_count(other.m_count) {
        other.m_ptr = nullptr;
        other.m_count = nullptr;
    }
    ~my_shared_ptr() { clear(); }

    my_shared_ptr& operator=(const my_shared_ptr& other) {
        if (this != &other) {
            my_shared_ptr copy(other);
            swap(copy);
        }
        return *this;
    }
    my_shared_ptr& operator=(my_shared_ptr&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }

    // Lets go: the last holder destroys the object.
    void clear() {
        // The holder that takes the count from 1 to 0 frees the object; the
        // others' uses happen before it (release, then acquire).
        if (m_count != nullptr && m_count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete m_ptr;
            delete m_count;
        }
        m_ptr = nullptr;
        m_count = nullptr;
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    int32_t use_count() const { return m_count != nullptr ? m_count->load() : 0; }

private:
    void swap(my_shared_ptr& other) {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_count, other.m_count);
    }

    T* m_ptr = nullptr;
    std::atomic<int32_t>* m_count = nullptr;
};

}  // namespace zel_ru2d
