#pragma once
// The reference-counted holder through which the billing manager and its
// tasks keep tasks, callbacks and packages. The count is a plain integer:
// every copy is made and dropped on the billing thread or under the billing
// manager's mutex, never by two threads at once.

#include <cstdint>
#include <utility>

namespace zel_ru2d {

template <class T>
class my_shared_ptr {
public:
    my_shared_ptr() = default;
    // Takes ownership of a new object (null holds nothing).
    explicit my_shared_ptr(T* object) : m_ptr(object), m_count(object ? new int32_t(1) : nullptr) {}
    my_shared_ptr(const my_shared_ptr& other) : m_ptr(other.m_ptr), m_count(other.m_count) {
        if (m_count != nullptr) {
            ++*m_count;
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
        if (m_count != nullptr) {
            if (*m_count == 1) {
                delete m_ptr;
                delete m_count;
            } else {
                --*m_count;
            }
        }
        m_ptr = nullptr;
        m_count = nullptr;
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    int32_t use_count() const { return m_count != nullptr ? *m_count : 0; }

private:
    void swap(my_shared_ptr& other) {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_count, other.m_count);
    }

    T* m_ptr = nullptr;
    int32_t* m_count = nullptr;
};

}  // namespace zel_ru2d
