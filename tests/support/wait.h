#pragma once
// Waiting for a condition with a deadline, and a thread that cannot outlive
// its scope. Tests wait for what they need to see, never for a fixed time.
// Test code only.

#include <functional>
#include <thread>
#include <utility>

namespace zel_ru2d {
namespace support {

// Checks `cond` every few milliseconds until it holds (true) or `timeoutMs`
// pass (false, after one last check). For state that changes without an
// event to wait on: counters, the connection table, a bound port.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 10000);

// A thread joined when it leaves scope, so that a failed assertion returning
// early neither terminates the program nor frees what the thread still uses.
class JoiningThread {
public:
    template <class F, class... Args>
    explicit JoiningThread(F&& f, Args&&... args)
        : m_thread(std::forward<F>(f), std::forward<Args>(args)...) {}
    ~JoiningThread() { join(); }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

}  // namespace support
}  // namespace zel_ru2d
