#pragma once
// Waiting for a condition with a deadline, and a thread that cannot outlive
// its scope. Tests wait for what they need to see, never for a fixed time.
// Test code only.
//
// A deadline only ends a test whose event never comes, and how long an event
// takes depends on the build and the machine's load: every deadline here is a
// plain build's, stretched by timeScale() (sanitizers run the code several
// times slower, an emulator more). A time the code keeps by its own timers is
// checked on its own clock (stamps it records), not by these waits. The
// support library's other waits (acceptWithin, readWithin, waitForRequests,
// RecordingHandler::waitFor) stretch their deadlines the same way.

#include <functional>
#include <thread>
#include <utility>

namespace zel_ru2d {
namespace support {

// How many times longer this build's deadlines are than a plain build's: the
// build's own factor (ZEL_BUILD_TIME_SCALE, set by CMake), or
// ZEL_TEST_TIME_SCALE from the environment when that is set.
double timeScale();

// A plain build's deadline of `ms`, for this build.
int scaledMs(int ms);

// Checks `cond` every few milliseconds until it holds (true) or the scaled
// `timeoutMs` passes (false, after one last check). For state that changes
// without an event to wait on: counters, the connection table, a bound port.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 10000);

// The same, saying on stderr what never came ("no <what> within N ms"): for a
// condition whose code does not say what it waits for.
bool waitUntil(const char* what, const std::function<bool()>& cond, int timeoutMs = 10000);

// Watches `cond` for `ms` (not scaled: a window of the code's own timers in
// which something must not happen) and returns true when it never held; false
// as soon as it does.
bool staysFalse(const std::function<bool()>& cond, int ms);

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
