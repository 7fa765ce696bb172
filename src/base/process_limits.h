#pragma once
// Memory limits of the process, set once in main before any thread starts.
// A router has little memory and a small address space: every thread gets a
// stack sized to what the node's threads need instead of the system's 8 MiB
// (a thread that needs more asks for it when it is created), and malloc
// keeps one arena for all threads instead of reserving 64 MiB of address
// space per thread that allocates.
//
// Main thread, before any other thread starts: later threads inherit the
// default stack size; threads that already run keep theirs.

#include <cstddef>

namespace zel_ru2d {

// Default stack of every thread created without an explicit size. The node's
// deepest paths (formatting a log line, an HTTP read buffer, a digest over an
// 8 KiB block) use a few tens of KiB. The sanitizers' instrumented frames are
// several times larger, so their builds keep a roomier default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_INSTRUMENTED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_INSTRUMENTED_STACKS 1
#endif
#endif
#ifdef ZEL_INSTRUMENTED_STACKS
constexpr size_t kThreadStackSize = 4 * 1024 * 1024;
#else
constexpr size_t kThreadStackSize = 256 * 1024;
#endif
// malloc arenas: one, shared by every thread.
constexpr int kMallocArenas = 1;

// Applies both limits. False when either could not be set (the process runs
// on with the system's defaults).
bool applyProcessLimits();

}  // namespace zel_ru2d
