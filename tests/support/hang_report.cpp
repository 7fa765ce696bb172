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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_stacksWritten{0};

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

// Runs on the thread asked: its own stack, written straight to stderr.
void onStackSignal(int) {
    const int saved = errno;
    void* frames[64];
    int n = backtrace(frames, 64);
    char head[64];
    int len = snprintf(head, sizeof(head), "-- stack of thread %ld:\n",
                       static_cast<long>(syscall(SYS_gettid)));
    if (len > 0 && write(STDERR_FILENO, head, static_cast<size_t>(len)) < 0) {
        // Nothing to do about a failed report.
    }
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    g_stacksWritten.fetch_add(1);
    errno = saved;
}

void report(double seconds) {
    std::string text = "\nhang report: the program still runs after " +
                       std::to_string(static_cast<long>(seconds)) + " s";
    if (const ::testing::TestInfo* test =
            ::testing::UnitTest::GetInstance()->current_test_info()) {
        text += std::string(", in test ") + test->test_suite_name() + "." + test->name();
    }
    text += "\n";
    writeText(text);
    const long self = syscall(SYS_gettid);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const long tid = strtol(entry->d_name, nullptr, 10);
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        writeText("thread " + std::to_string(tid) + " (" + readSmall(dir + "/comm") +
                  "): waits in " + readSmall(dir + "/wchan") + ", syscall " +
                  readSmall(dir + "/syscall") + "\n");
        if (tid == self)
            continue;
        const int before = g_stacksWritten.load();
        if (syscall(SYS_tgkill, getpid(), tid, SIGURG) != 0)
            continue;
        for (int i = 0; i < 100 && g_stacksWritten.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    closedir(tasks);
}

struct HangReport {
    HangReport() {
        const char* env = std::getenv("ZEL_HANG_REPORT_S");
        const double seconds = env != nullptr ? std::atof(env) : 0;
        if (seconds <= 0)
            return;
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
            writeText("hang report: ending the program\n");
            // What the program printed and kept buffered, last: a thread stuck
            // holding stdout's lock cannot keep the report from being written.
            fflush(stdout);
            _exit(124);
        }).detach();
    }
};

const HangReport g_hangReport;

}  // namespace
