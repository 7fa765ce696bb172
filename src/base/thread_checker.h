#pragma once
// Debug-build check for classes that one thread owns ("Protocol thread
// only."). The class holds a ThreadChecker and calls ZEL_CHECK_THREAD on
// entry to its public operations; in Release builds the check compiles to
// nothing.
//
// A checker is either bound explicitly (the owning thread calls bind() when
// it starts and detach() when it stops; any thread passes while none is
// bound, e.g. set-up before the owner runs) or binds itself to the first
// thread that is checked (objects made and used on one thread).
// Any thread; the binding is atomic.

#include <atomic>
#include <cassert>
#include <thread>

namespace zel_ru2d {

class ThreadChecker {
public:
    enum class Binding { Explicit, OnFirstUse };

    explicit ThreadChecker(Binding binding = Binding::Explicit) : m_binding(binding) {}
    ThreadChecker(const ThreadChecker&) = delete;
    ThreadChecker& operator=(const ThreadChecker&) = delete;

    // The calling thread becomes the owner.
    void bind() { m_owner.store(std::this_thread::get_id()); }
    // No owner: the next check passes on any thread (OnFirstUse: binds anew).
    void detach() { m_owner.store(std::thread::id()); }
    bool isBound() const { return m_owner.load() != std::thread::id(); }
    // True only on the bound owner (false while none is bound).
    bool isOwner() const {
        std::thread::id owner = m_owner.load();
        return owner != std::thread::id() && owner == std::this_thread::get_id();
    }

    // True on the owning thread, or while there is none.
    bool calledOnValidThread() const {
        std::thread::id self = std::this_thread::get_id();
        std::thread::id owner = m_owner.load();
        if (owner == std::thread::id()) {
            if (m_binding == Binding::OnFirstUse) {
                // A race between two first users leaves one of them the owner
                // and fails the other, as it should.
                m_owner.compare_exchange_strong(owner, self);
                return owner == std::thread::id() || owner == self;
            }
            return true;
        }
        return owner == self;
    }

private:
    const Binding m_binding;
    mutable std::atomic<std::thread::id> m_owner{std::thread::id()};
};

}  // namespace zel_ru2d

#ifdef NDEBUG
#define ZEL_CHECK_THREAD(checker) ((void)0)
#else
#define ZEL_CHECK_THREAD(checker) assert((checker).calledOnValidThread())
#endif
