/*
 * Writes leveled log lines to standard output or, after LogFile, appends them to "<base>.log",
 * which rotates by size. Every write and every change of a setting holds g_lockLog, so lines
 * written through these functions do not interleave. The level is an atomic, so LogV can filter
 * before taking the lock. Each file write opens, appends and closes the file, then runs the
 * rotation. Once the file reaches g_nLogMaxSize, the rotation shifts the numbered files up by one
 * and renames the current file to number 1.
 */
#include "agent/lib/log.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/lib/util.h"

namespace gosk_lib {

// Default threshold Info: LogV drops lines below it.
std::atomic<unsigned int> g_nLogLevel{kLogInfo};
// LogV indexes this by level only after checking that level is at most kLogError.
const char* const g_szLogType[8] = {"All",  "Lowest",  "ObjDbg", "Debug",
                                    "Info", "Warning", "Error",  "None"};
std::string g_strLogFile;
bool g_bLogUseFile = false;
// 10 MiB (10 × 1048576 bytes) before rotation; SetLogInfo replaces it.
int g_nLogMaxSize = 10485760;
unsigned int g_nLogMaxNum = 10;
CLock g_lockLog;
const std::string g_strGoskLibVersion = "gosk_lib_version=4.1.32";
const char* const g_szSysLogIdent = "gosk_lib";

namespace {

// Name buffers: the current file in 256 bytes, the numbered ones in 300.
const size_t kCurrentNameSize = 256;
const size_t kNumberedNameSize = 300;

// "B.log"; false when it would not fit its buffer.
bool currentName(std::string& out) GOSK_REQUIRES(g_lockLog) {
    char buf[kCurrentNameSize];
    // With base "logs/agent", out becomes "logs/agent.log"; n is the length snprintf needed, so n
    // >= 256 means the name was cut.
    int n = snprintf(buf, sizeof(buf), "%s.log", g_strLogFile.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf))
        return false;
    out = buf;
    return true;
}

// "B<number>.log"; false when it would not fit its buffer.
bool numberedName(std::string& out, unsigned int number) GOSK_REQUIRES(g_lockLog) {
    char buf[kNumberedNameSize];
    int n = snprintf(buf, sizeof(buf), "%s%u.log", g_strLogFile.c_str(), number);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf))
        return false;
    out = buf;
    return true;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Rotation; g_lockLog held.
int shiftFileLocked() GOSK_REQUIRES(g_lockLog) {
    std::string current;
    if (!currentName(current))
        return ENAMETOOLONG;
    struct stat st {};
    if (stat(current.c_str(), &st) != 0)
        return errno;
    // Below the limit nothing moves: with 10485760 as the limit, a 10485759-byte file stays.
    if (static_cast<long long>(st.st_size) < static_cast<long long>(g_nLogMaxSize))
        return 0;

    // With maxNum 10, B9.log is removed, then n runs from 8 down to 0, renaming B8 to B9, and so
    // on down to B1 to B2, and finally B.log to B1.log.
    const unsigned int maxNum = g_nLogMaxNum;
    std::string oldest;
    if (!numberedName(oldest, maxNum - 1))
        return ENAMETOOLONG;
    // Removing the oldest first frees its name for the rename at n = maxNum - 2.
    if (exists(oldest) && remove(oldest.c_str()) != 0)
        return errno;
    // Counting down frees each target before its source moves into it; n is signed so the loop can
    // end below 0.
    for (long long n = static_cast<long long>(maxNum) - 2; n >= 0; --n) {
        std::string source = current;
        if (n > 0 && !numberedName(source, static_cast<unsigned int>(n)))
            return ENAMETOOLONG;
        // Missing numbered files are skipped, so gaps do not stop the shift.
        if (!exists(source))
            continue;
        std::string target;
        if (!numberedName(target, static_cast<unsigned int>(n + 1)))
            return ENAMETOOLONG;
        if (rename(source.c_str(), target.c_str()) != 0)
            return errno;
    }
    return 0;
}

}  // namespace

int LogV(unsigned int level, const char* format, va_list args) {
    // Levels above kLogError are never written, and the atomic read lets filtered calls skip the
    // lock.
    if (level < g_nLogLevel.load(std::memory_order_relaxed) || level > kLogError)
        return 0;
    CAutoLock guard(g_lockLog);
    // Taken under the lock, so the stamps in the output keep the order of the lines.
    std::string stamp = GetNowDateTimeMSecond();
    if (g_bLogUseFile) {
        std::string name;
        if (!currentName(name))
            return ENAMETOOLONG;
        FILE* f = fopen(name.c_str(), "a");
        if (f == nullptr)
            return errno;
        fprintf(f, "%-7s(%s):", g_szLogType[level], stamp.c_str());
        vfprintf(f, format, args);
        fputc('\n', f);
        fclose(f);
        // Rotation runs after the line is closed, so the file may pass the limit by one line
        // before it moves; its result is not passed on.
        shiftFileLocked();
        return 0;
    }
    printf("%-7s(%s):", g_szLogType[level], stamp.c_str());
    vprintf(format, args);
    putchar('\n');
    fflush(stdout);
    return 0;
}

int Log(unsigned int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = LogV(level, format, args);
    va_end(args);
    return rc;
}

// Accepts 0 to 100; LogLevel("NONE") stores 100, above every level LogV writes, which silences the
// log.
int LogLevel(unsigned int level) {
    if (level > 100)
        return -1;
    CAutoLock guard(g_lockLog);
    g_nLogLevel.store(level, std::memory_order_relaxed);
    return 0;
}

int LogLevel(const std::string& name) {
    static const struct {
        const char* name;
        unsigned int level;
    } kNames[] = {
        {"ALL", kLogAll},   {"LOWEST", kLogLowest},   {"OBJDBG", kLogObjDbg}, {"DEBUG", kLogDebug},
        {"INFO", kLogInfo}, {"WARNING", kLogWarning}, {"ERROR", kLogError},   {"NONE", 100},
    };
    for (const auto& entry : kNames) {
        if (name == entry.name)
            return LogLevel(entry.level);
    }
    return -1;
}

void LogFile(std::string path) {
    // Checked before taking the lock, because Log takes g_lockLog itself and that mutex is not
    // recursive.
    if (path.size() > kMaxLogPath) {
        Log(kLogError, "LogFile(base path of %zu characters refused, at most %zu)", path.size(),
            kMaxLogPath);
        return;
    }
    CAutoLock guard(g_lockLog);
    // An empty path switches back to standard output but keeps the previous base name.
    if (path.empty()) {
        g_bLogUseFile = false;
        return;
    }
    g_strLogFile = std::move(path);
    g_bLogUseFile = true;
}

void SetLogInfo(unsigned int maxNum, int maxSizeMiB) {
    // Sizes of 2048 MiB and more do not fit the int; they are held at its limits.
    long long bytes = static_cast<long long>(maxSizeMiB) * 1048576LL;
    if (bytes > INT_MAX)
        bytes = INT_MAX;
    if (bytes < INT_MIN)
        bytes = INT_MIN;
    CAutoLock guard(g_lockLog);
    g_nLogMaxNum = maxNum;
    g_nLogMaxSize = static_cast<int>(bytes);
}

// Same destination choice and rotation as LogV, with no level filter and no prefix.
int LogEmptyLine() {
    CAutoLock guard(g_lockLog);
    if (!g_bLogUseFile) {
        putchar('\n');
        fflush(stdout);
        return 0;
    }
    std::string name;
    if (!currentName(name))
        return ENAMETOOLONG;
    FILE* f = fopen(name.c_str(), "a");
    if (f == nullptr)
        return errno;
    fputc('\n', f);
    fclose(f);
    shiftFileLocked();
    return 0;
}

int ShiftFile() {
    CAutoLock guard(g_lockLog);
    return shiftFileLocked();
}

}  // namespace gosk_lib
