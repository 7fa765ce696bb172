#pragma once
// What every program of the device does first in main, before any thread or
// socket exists. A peer that goes away must never end the process: with
// SIGPIPE ignored, a write to a socket or pipe whose reader has gone fails
// with EPIPE and its caller handles that like any other send error, whatever
// flags the socket was written with.
// Main thread, before any other thread starts.

namespace zel_ru2d {

// Ignores SIGPIPE for the whole process (threads started later inherit it)
// and applies the memory limits of base/process_limits.h (thread stacks,
// malloc arenas). False when either could not be done.
bool prepareProcess();

}  // namespace zel_ru2d
