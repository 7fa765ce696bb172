// A test program that is still running ZEL_HANG_REPORT_S seconds after its start says
// where it stands before ctest's time-out kills it without a word: the test it is in,
// and for every thread its name, what the kernel has it wait on and its stack; then it
// ends. Linked into every test program (cmake/Subsystem.cmake); without the variable it
// does nothing. The deadline is set a little under the test's time-out (zel_hang_report_env).

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The thread whose stack the handler wrote last: a stack that comes after the
// report stopped waiting for it is not taken for the next thread's.
std::atomic<long> g_stackOf{0};

// The test running, kept by a listener: the report's thread must not read
// GoogleTest's own state, which the main thread changes without a lock.
std::mutex g_testLock;
std::string g_currentTest;

class CurrentTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard<std::mutex> lock(g_testLock);
        g_currentTest = std::string(info.test_suite_name()) + "." + info.name();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(g_testLock);
        g_currentTest.clear();
    }
};

void writeText(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string readSmall(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return "";
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Runs on the thread asked: its own stack, written straight to stderr under
// its thread id (a late one may follow another thread's line). Only calls
// that are safe in a signal handler: the id is turned into digits by hand.
void onStackSignal(int) {
    const int saved = errno;
    const long tid = syscall(SYS_gettid);
    void* frames[64];
    const int n = backtrace(frames, 64);
    char head[48] = "-- stack of thread ";
    size_t len = strlen(head);
    char digits[24];
    size_t count = 0;
    for (long v = tid; v > 0 && count < sizeof(digits); v /= 10)
        digits[count++] = static_cast<char>('0' + v % 10);
    while (count > 0 && len < sizeof(head) - 2)
        head[len++] = digits[--count];
    head[len++] = ':';
    head[len++] = '\n';
    if (write(STDERR_FILENO, head, len) < 0) {
        // Nothing to do about a failed report.
    }
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    g_stackOf.store(tid);
    errno = saved;
}

// How long the report waits for one thread's stack, and for all of them: it
// must be written well before ctest's kill (15 s after the deadline at least).
const auto kStackWait = std::chrono::milliseconds(300);
const auto kAllStacksWait = std::chrono::seconds(5);

// fn(tid, its /proc directory) for each thread of the program.
template <class Fn>
void forEachThread(Fn fn) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        fn(strtol(entry->d_name, nullptr, 10), std::string("/proc/self/task/") + entry->d_name);
    }
    closedir(tasks);
}

void report(double seconds) {
    std::string text = "\nhang report: the program still runs after " +
                       std::to_string(static_cast<long>(seconds)) + " s";
    {
        std::lock_guard<std::mutex> lock(g_testLock);
        if (!g_currentTest.empty())
            text += ", in test " + g_currentTest;
    }
    text += "\n";
    writeText(text);
    const long self = syscall(SYS_gettid);
    const auto stacksUntil = std::chrono::steady_clock::now() + kAllStacksWait;
    forEachThread([&](long tid, const std::string& dir) {
        writeText("thread " + std::to_string(tid) + " (" + readSmall(dir + "/comm") +
                  "): waits in " + readSmall(dir + "/wchan") + ", syscall " +
                  readSmall(dir + "/syscall") + "\n");
        if (tid == self || std::chrono::steady_clock::now() >= stacksUntil)
            return;
        if (syscall(SYS_tgkill, getpid(), tid, SIGURG) != 0)
            return;
        const auto until = std::min(std::chrono::steady_clock::now() + kStackWait, stacksUntil);
        while (g_stackOf.load() != tid && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

// The program's children (stand-in servers a test started) would outlive it
// and hold its output pipe open, and ctest would wait on them: they end too.
void killChildren() {
    forEachThread([](long, const std::string& dir) {
        int fd = open((dir + "/children").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        std::string list;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            list.append(buf, static_cast<size_t>(n));
        close(fd);
        const char* p = list.c_str();
        char* end = nullptr;
        for (long pid = strtol(p, &end, 10); end != p; pid = strtol(p, &end, 10)) {
            if (pid > 0)
                kill(static_cast<pid_t>(pid), SIGKILL);
            p = end;
        }
    });
}

struct HangReport {
    HangReport() {
        const char* env = std::getenv("ZEL_HANG_REPORT_S");
        const double seconds = env != nullptr ? std::atof(env) : 0;
        if (seconds <= 0)
            return;
        ::testing::UnitTest::GetInstance()->listeners().Append(new CurrentTest);
        // backtrace() loads its unwinder on first use: not in a signal handler.
        void* warm[1];
        backtrace(warm, 1);
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = onStackSignal;
        action.sa_flags = SA_RESTART;
        sigaction(SIGURG, &action, nullptr);
        std::thread([seconds] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            report(seconds);
            writeText("hang report: ending the program and its children\n");
            killChildren();
            // What the program printed and kept buffered, last, unless a
            // stuck thread holds stdout's lock: the end must not wait on it.
            if (ftrylockfile(stdout) == 0) {
                fflush_unlocked(stdout);
                funlockfile(stdout);
            }
            _exit(124);
        }).detach();
    }
};

const HangReport g_hangReport;

}  // namespace
