#pragma once
// The agent library's own log, apart from the node's run log. Each line is the
// level name left-aligned in 7 columns, the local time with milliseconds in
// parentheses and a colon, then the message:
//     Info   (2026-03-01 08:15:02.417):message
// Lines go to standard output unless a base path B is set with LogFile; then
// they are appended to B.log, which is rotated by size into B1.log (newest) to
// B<N-1>.log (oldest). Only levels at or above the threshold (Info at start)
// are written. No file stays open between lines.
//
// Threads: any thread; every operation except the level test of Log runs
// under the process-wide g_lockLog, so lines never interleave. Log may be
// called while any other CLock is held.

#include <stdarg.h>

#include <atomic>
#include <string>

#include "agent/lib/lock.h"

namespace gosk_lib {

// Levels, printed as "All", "Lowest", "ObjDbg", "Debug", "Info", "Warning",
// "Error"; 7 and above are never written.
enum : unsigned int {
    kLogAll = 0,
    kLogLowest = 1,
    kLogObjDbg = 2,
    kLogDebug = 3,
    kLogInfo = 4,
    kLogWarning = 5,
    kLogError = 6,
    kLogNone = 7,
};

// The longest base path whose file names fit the name buffers ("B.log" in 256
// bytes); LogFile refuses longer ones.
const size_t kMaxLogPath = 251;

// Process-wide settings, guarded by g_lockLog (the level is atomic: Log's
// early test reads it without the lock).
extern CLock g_lockLog;
extern std::atomic<unsigned int> g_nLogLevel;
extern const char* const g_szLogType[8];
extern std::string g_strLogFile GOSK_GUARDED_BY(g_lockLog);
extern bool g_bLogUseFile GOSK_GUARDED_BY(g_lockLog);
extern int g_nLogMaxSize GOSK_GUARDED_BY(g_lockLog);
extern unsigned int g_nLogMaxNum GOSK_GUARDED_BY(g_lockLog);
extern const std::string g_strGoskLibVersion;
extern const char* const g_szSysLogIdent;

// 0 when written or filtered out; the errno of the failed open otherwise (the
// line is then lost).
int Log(unsigned int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogV(unsigned int level, const char* format, va_list args);
// 0, or -1 for a level above 100 (threshold unchanged).
int LogLevel(unsigned int level);
// "ALL", "LOWEST", "OBJDBG", "DEBUG", "INFO", "WARNING", "ERROR", "NONE"
// (exact case); -1 for any other name (threshold unchanged).
int LogLevel(const std::string& name);
// A non-empty path becomes the base path and switches file output on; an
// empty one switches it off (the stored path stays). A path longer than
// kMaxLogPath is refused with an Error line and changes nothing.
void LogFile(std::string path);
void SetLogInfo(unsigned int maxNum, int maxSizeMiB);
// A lone newline, with no level test; 0 or the errno of the failed open.
int LogEmptyLine();
// Rotates when B.log has reached the maximum size: 0 or the errno of the
// failing step.
int ShiftFile();

}  // namespace gosk_lib
