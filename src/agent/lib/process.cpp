#include "agent/lib/process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "agent/lib/log.h"

namespace gosk_lib {

CLock g_lockSysLog;
std::string g_strSysLogName = g_szSysLogIdent;
bool g_bSysLogExitOrAbort = true;
int g_nSysLogOption = LOG_PID;

namespace {

bool g_bSysLogFirstUse GOSK_GUARDED_BY(g_lockSysLog) = true;
// openlog keeps the identity's pointer, not a copy: it lives here, unchanged
// while the log is open, whatever later settings do to g_strSysLogName.
std::string& openedIdent() {
    static std::string* ident = new std::string();  // never freed: syslog may use it until exit
    return *ident;
}

// Opens the system log on first use; g_lockSysLog held.
void openSysLogLocked() GOSK_REQUIRES(g_lockSysLog) {
    if (!g_bSysLogFirstUse)
        return;
    g_bSysLogFirstUse = false;
    openedIdent() = g_strSysLogName;
    openlog(openedIdent().c_str(), g_nSysLogOption, 0);
}

}  // namespace

// ---- Signals ----

int SetSignal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(signal, &action, nullptr) != 0)
        return errno;
    return 0;
}

namespace {

const int kNormalSignals[] = {SIGINT, SIGHUP, SIGTTOU, SIGTTIN, SIGCHLD, SIGTERM};

int setNormalSignals(void (*handler)(int)) {
    for (int sig : kNormalSignals) {
        int rc = SetSignal(sig, handler);
        if (rc != 0)
            return rc;
    }
    return 0;
}

}  // namespace

int SetNormalSignalIgn() {
    return setNormalSignals(SIG_IGN);
}

int SetNormalSignalDfl() {
    return setNormalSignals(SIG_DFL);
}

// ---- Single instance ----

int lock_reg(int fd, int cmd, int type, long offset, int whence, long length) {
    struct flock lock {};
    lock.l_type = static_cast<short>(type);
    lock.l_start = offset;
    lock.l_whence = static_cast<short>(whence);
    lock.l_len = length;
    return fcntl(fd, cmd, &lock);
}

void err_sys(const char* message) {
    printf("%s\n", message);
    fflush(stdout);
    exit(-2);
}

int CheckSelfRunning(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        err_sys("open file error\n");
    if (lock_reg(fd, F_SETLK, F_WRLCK, 0, SEEK_SET, 0) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            // Another process holds it. This process holds no lock on the
            // file, so closing the descriptor releases nothing and leaks nothing.
            close(fd);
            return 0;
        }
        err_sys("write_lock error");
    }
    if (ftruncate(fd, 0) < 0)
        err_sys("ftruncate error");
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
    if (write(fd, buf, static_cast<size_t>(len)) != len)
        err_sys("write error");
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0)
        err_sys("fcntl F_GETFD error");
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        err_sys("fcntl F_SETFD error");
    // Kept open: closing it would release the lock.
    return -1;
}

// ---- Daemon and system log ----

int GoDaemon() {
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        perror("GoDaemon fork");
        exit(err);
    }
    if (pid > 0) {
        printf("GoDaemon parent exit\n");
        fflush(stdout);
        exit(0);
    }
    if (setsid() < 0) {
        int err = errno;
        perror("GoDaemon setsid");
        exit(err);
    }
    for (int fd = 0; fd < 30; ++fd)
        close(fd);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
    }
    return static_cast<int>(umask(0));
}

void SetSysLogParam(const std::string& name, bool exitOrAbort, int option) {
    CAutoLock guard(g_lockSysLog);
    g_strSysLogName = name;
    g_bSysLogExitOrAbort = exitOrAbort;
    g_nSysLogOption = option;
}

void SysLog(const char* format, ...) {
    CAutoLock guard(g_lockSysLog);
    openSysLogLocked();
    va_list args;
    va_start(args, format);
    vsyslog(LOG_DEBUG, format, args);
    va_end(args);
}

std::string SysLogErrorText(int error, const char* format, va_list args) {
    char reason[256];
    // The GNU strerror_r returns its text, which may not be the buffer.
    const char* text = strerror_r(error, reason, sizeof(reason));
    std::string out = "(";
    out += text;
    out += ") ";
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::string message(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&message[0], message.size(), format, args);
        message.resize(static_cast<size_t>(n));
        out += message;
    }
    return out;
}

void SysLogAndExitOrAbort(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = SysLogErrorText(error, format, args);
    va_end(args);
    bool exitOrAbort;
    {
        CAutoLock guard(g_lockSysLog);
        openSysLogLocked();
        // The text goes through "%s": a '%' in the message is not a directive.
        syslog(LOG_DEBUG, "%s", text.c_str());
        closelog();
        g_bSysLogFirstUse = true;
        exitOrAbort = g_bSysLogExitOrAbort;
    }
    if (exitOrAbort)
        exit(error);
    abort();
}

// ---- Dynamic loader ----

CDLL::~CDLL() {
    UnInit();
}

int CDLL::Init(const char* path) {
    if (m_handle != nullptr)
        return 0;
    m_handle = dlopen(path, RTLD_LAZY);
    return m_handle != nullptr ? 0 : -1;
}

void* CDLL::GetProcAddress(const char* name) {
    if (m_handle == nullptr)
        return nullptr;
    return dlsym(m_handle, name);
}

void CDLL::UnInit() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

}  // namespace gosk_lib
