#pragma once
// The engine's one global recursive lock. It guards the connection table and
// the select loop's interest sets and descriptor map. Lock order: this lock
// first, then a connection's send-queue mutex, never the reverse.

#include <atomic>
#include <mutex>

namespace zel_ru2d {
namespace zelNetMod {

class NetAdaptLock {
public:
    static NetAdaptLock* Instance();
    static void Release();
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    NetAdaptLock() = default;
    static std::atomic<NetAdaptLock*> s_instance;
    std::recursive_mutex m_mutex;
};

// Holds NetAdaptLock for a scope.
class NetAdaptGuard {
public:
    NetAdaptGuard() : m_lock(NetAdaptLock::Instance()) { m_lock->lock(); }
    ~NetAdaptGuard() { m_lock->unlock(); }
    NetAdaptGuard(const NetAdaptGuard&) = delete;
    NetAdaptGuard& operator=(const NetAdaptGuard&) = delete;

private:
    NetAdaptLock* m_lock;
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
