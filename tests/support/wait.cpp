/*
 * Implements the deadline waits: a time scale, read once, stretches each waitUntil deadline, while
 * staysFalse watches an unscaled window. Both poll the condition with short sleeps rather than
 * waiting on an event.
 */
#include "support/wait.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifndef ZEL_BUILD_TIME_SCALE
#define ZEL_BUILD_TIME_SCALE 1
#endif

namespace zel_ru2d {
namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// The environment value overrides the build factor only when it parses as a number and is
// positive; the result is then clamped to at least 1, so "0.5" gives 1.
double readScale() {
    double scale = ZEL_BUILD_TIME_SCALE;
    if (const char* env = std::getenv("ZEL_TEST_TIME_SCALE")) {
        char* end = nullptr;
        double v = std::strtod(env, &end);
        if (end != env && v > 0)
            scale = v;
    }
    return scale < 1 ? 1 : scale;
}

}  // namespace

double timeScale() {
    // Computed on first call and reused, so later environment changes are ignored.
    static const double scale = readScale();
    return scale;
}

int scaledMs(int ms) {
    // Truncates toward zero: 10000 ms at scale 2.5 gives 25000.
    return static_cast<int>(ms * timeScale());
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    while (!cond()) {
        if (Clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool waitUntil(const char* what, const std::function<bool()>& cond, int timeoutMs) {
    if (waitUntil(cond, timeoutMs))
        return true;
    std::fprintf(stderr, "wait: no %s within %d ms (%d ms x %g)\n", what, scaledMs(timeoutMs),
                 timeoutMs, timeScale());
    return false;
}

bool staysFalse(const std::function<bool()>& cond, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (cond())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !cond();
}

}  // namespace support
}  // namespace zel_ru2d
