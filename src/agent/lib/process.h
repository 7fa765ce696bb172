#pragma once
// Process-level helpers of the agent library: signal dispositions, a
// single-instance lock file, turning the process into a daemon, the system log
// with an exit-on-error variant, and a small wrapper of the dynamic loader.
// The transports use SetSignal to ignore SIGPIPE; the rest are facilities of
// the library for a program's start.
//
// Threads: meant for the start of the process, before threads exist; SysLog
// and SetSysLogParam may nonetheless be called from any thread.

#include <stdarg.h>

#include <string>

#include "agent/lib/lock.h"

namespace gosk_lib {

// ---- Signals ----
// Installs handler (or SIG_IGN, SIG_DFL) with an empty mask and no flags: 0
// or the errno of the failing call.
int SetSignal(int signal, void (*handler)(int));
// SIGINT, SIGHUP, SIGTTOU, SIGTTIN, SIGCHLD, SIGTERM ignored / back to the
// default, in that order, stopping at the first failure.
int SetNormalSignalIgn();
int SetNormalSignalDfl();

// ---- Single instance ----
// fcntl(fd, cmd, {type, whence, offset, length}).
int lock_reg(int fd, int cmd, int type, long offset, int whence, long length);
// -1 when this process now holds the write lock on `path` (the file then
// holds its id, and the lock lasts as long as the process); 0 when another
// process holds it. Any other failure ends the process through err_sys.
int CheckSelfRunning(const std::string& path);
// Prints the message and a newline to standard output and exits with status
// -2 (254).
[[noreturn]] void err_sys(const char* message);

// ---- Daemon and system log ----
// Forks (the parent exits 0), detaches from the terminal, puts /dev/null on
// descriptors 0 to 2 (0 to 29 closed first) and clears the file-creation
// mask; returns the previous mask in the child. Ends the process with the
// errno as status when fork or setsid fails.
int GoDaemon();
// Takes effect when the system log is opened, that is, before the first SysLog.
void SetSysLogParam(const std::string& name, bool exitOrAbort, int option);
// At priority LOG_DEBUG; opens the system log on first use.
void SysLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs "(<system text of error>) <message>", closes the system log, then
// exits with status `error` (or aborts, per SetSysLogParam).
[[noreturn]] void SysLogAndExitOrAbort(int error, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The text SysLogAndExitOrAbort logs.
std::string SysLogErrorText(int error, const char* format, va_list args);

// The system log's settings, and the first opening of the log, are guarded
// by g_lockSysLog.
extern CLock g_lockSysLog;
extern std::string g_strSysLogName GOSK_GUARDED_BY(g_lockSysLog);
extern bool g_bSysLogExitOrAbort GOSK_GUARDED_BY(g_lockSysLog);
extern int g_nSysLogOption GOSK_GUARDED_BY(g_lockSysLog);

// ---- Dynamic loader ----
// One loaded shared object, unloaded when the object goes.
class CDLL {
public:
    CDLL() = default;
    ~CDLL();
    CDLL(const CDLL&) = delete;
    CDLL& operator=(const CDLL&) = delete;

    // 0 (also when an object is loaded already), or -1 when loading fails.
    // Symbols are bound lazily.
    int Init(const char* path);
    // Null when nothing is loaded or the symbol is missing.
    void* GetProcAddress(const char* name);
    void UnInit();

private:
    void* m_handle = nullptr;
};

}  // namespace gosk_lib
