/*
 * Tests the process helpers. The lock file is checked by three forked processes that pipes keep in
 * step; the exit paths and signal dispositions use gtest death tests; GoDaemon is checked through
 * a forked starter whose daemon child reports back over a high-numbered pipe; and the loader is
 * tried against libm. Tests that fork or start the program anew are skipped when skipDeathTests
 * sees the cross-build variable. Death tests use the threadsafe style, which runs the test program
 * again for each EXPECT_EXIT.
 */
#include "agent/lib/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace gosk_lib {
namespace {

bool skipDeathTests() {
    // Set by the cross-build test run.
    return getenv("ZEL_QEMU_USER") != nullptr;
}

// Gives the whole contents of path, or an empty string when the file is missing or unreadable.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LibProcessFiles : public ::testing::Test {
protected:
    // Each test gets a fresh directory under /tmp. mkdtemp rewrites the XXXXXX in place, so tmpl
    // then holds the real name.
    void SetUp() override {
        char tmpl[] = "/tmp/gosk_proc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // Removes the directory and everything the test left in it. The quotes keep the shell from
        // splitting the path, and a failed removal does not fail the test.
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string m_dir;
};

// A process of its own that runs `body` and ends with its result as status,
// without the test program's exit handlers.
template <class F>
pid_t spawn(F body) {
    pid_t pid = fork();
    // The int that body returns becomes the exit status, so only its low 8 bits reach statusOf.
    if (pid == 0)
        _exit(body());
    return pid;
}

// Blocks until pid ends and gives its exit status, or -1000 when waiting fails or a signal killed
// the child. No real status (0 to 255) can be -1000.
int statusOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1000;
    return WEXITSTATUS(status);
}

TEST_F(LibProcessFiles, OneInstanceHoldsTheLockFileAtATime) {
    if (skipDeathTests())
        GTEST_SKIP() << "forks the test program, which qemu-user cannot";
    std::string path = m_dir + "/run.pid";
    // toHolder tells the holder to end. fromHolder carries the holder's one-byte verdict, so the
    // test waits until the lock is really taken before it spawns the second process.
    int toHolder[2], fromHolder[2];
    ASSERT_EQ(pipe(toHolder), 0);
    ASSERT_EQ(pipe(fromHolder), 0);

    // The first process takes the lock and keeps it until told to end.
    pid_t holder = spawn([&] {
        int rc = CheckSelfRunning(path);
        // 'L' reports the lock taken (-1). Any other result sends 'x', which fails the assertion
        // below.
        char c = rc == -1 ? 'L' : 'x';
        if (write(fromHolder[1], &c, 1) != 1)
            return 3;
        // Blocks while holding the lock until the test writes to toHolder, so the lock stays held
        // while the second process tries.
        if (read(toHolder[0], &c, 1) != 1)
            return 4;
        return rc == -1 ? 0 : 1;
    });
    ASSERT_GT(holder, 0);
    char c = 0;
    ASSERT_EQ(read(fromHolder[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    // The file holds the holder's pid and a newline, such as "12345\n".
    EXPECT_EQ(readFile(path), std::to_string(holder) + "\n");

    // A second process finds it held and leaves the file alone.
    pid_t second = spawn([&] { return CheckSelfRunning(path) == 0 ? 0 : 1; });
    EXPECT_EQ(statusOf(second), 0);
    EXPECT_EQ(readFile(path), std::to_string(holder) + "\n");

    // Once the holder ends, the next process takes the lock and writes its own id.
    ASSERT_EQ(write(toHolder[1], "q", 1), 1);
    // The record lock is released when its owning process exits, so the third process can take it.
    EXPECT_EQ(statusOf(holder), 0);
    pid_t third = spawn([&] { return CheckSelfRunning(path) == -1 ? 0 : 1; });
    EXPECT_EQ(statusOf(third), 0);
    // The third process replaces the old contents rather than appending to them.
    EXPECT_EQ(readFile(path), std::to_string(third) + "\n");
    for (int fd : {toHolder[0], toHolder[1], fromHolder[0], fromHolder[1]})
        close(fd);
}

TEST(LibProcessDeathTest, ALockFileThatCannotBeOpenedEndsTheProcessWith254) {
    if (skipDeathTests())
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The directory does not exist, so opening the lock file fails and err_sys ends the child.
    std::string path = "/nonexistent-gosk-lib-dir/run.pid";
    // The pattern must match what reaches standard error after the dup2. 254 is the -2 given to
    // exit, taken modulo 256.
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the message goes to standard output; the death test reads standard error
            CheckSelfRunning(path);
        },
        ::testing::ExitedWithCode(254), "open file error\n\n");
}

TEST(LibProcessDeathTest, IgnoredSignalsNoLongerEndTheProcessUntilSetBack) {
    if (skipDeathTests())
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The three raises before SetNormalSignalDfl must be ignored, or the child dies too early.
    // Once the defaults are back, SIGTERM kills it. Exit codes 10, 11 and 12 each point to a
    // different step that failed.
    EXPECT_EXIT(
        {
            if (SetNormalSignalIgn() != 0)
                _exit(10);
            raise(SIGTERM);
            raise(SIGINT);
            raise(SIGHUP);
            if (SetNormalSignalDfl() != 0)
                _exit(11);
            raise(SIGTERM);
            _exit(12);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    // Runs in the test process itself. SIGKILL's disposition cannot be changed, so sigaction fails
    // and SetSignal passes its errno, EINVAL, through.
    EXPECT_EQ(SetSignal(SIGKILL, SIG_IGN), EINVAL);
}

TEST(LibProcess, TheExitLineCarriesTheSystemsErrorText) {
    // A C-style variadic lambda, so that a real va_list can be built from literal arguments.
    auto text = [](int error, const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::string out = SysLogErrorText(error, format, args);
        va_end(args);
        return out;
    };
    EXPECT_EQ(text(2, "n=%d", 5), std::string("(") + strerror(2) + ") n=5");
    // A percent sign inside an argument is not parsed again; only the format string is.
    EXPECT_EQ(text(13, "%s", "100%"), std::string("(") + strerror(13) + ") 100%");
    // An empty message still leaves the space after the closing parenthesis.
    EXPECT_EQ(text(2, "%s", ""), std::string("(") + strerror(2) + ") ");
}

TEST(LibProcessDeathTest, SysLogAndExitEndsWithTheErrorAsStatus) {
    if (skipDeathTests())
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the default settings the process exits with the error as its status. The SysLog call
    // first opens the log on its first use.
    EXPECT_EXIT(
        {
            SysLog("starting %d", 1);
            SysLogAndExitOrAbort(2, "n=%d", 5);
        },
        ::testing::ExitedWithCode(2), "");
    // Passing false as exitOrAbort makes the call abort. Each EXPECT_EXIT runs in a fresh process,
    // so this setting does not reach the block above.
    EXPECT_EXIT(
        {
            SetSysLogParam("gosk_lib_test", false, LOG_PID);
            SysLogAndExitOrAbort(2, "n=%d", 5);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(LibProcess, GoDaemonLeavesADetachedChild) {
    if (skipDeathTests())
        GTEST_SKIP() << "forks the test program, which qemu-user cannot";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The descriptors the daemon keeps must sit above the 30 it closes.
    int keep = fcntl(report[1], F_DUPFD, 40);
    ASSERT_GE(keep, 40);
    close(report[1]);
    int outPipe[2];
    ASSERT_EQ(pipe(outPipe), 0);
    // GoDaemon forks again inside starter. Its parent half exits 0, which is what waitpid sees
    // below, while the daemon child carries on.
    pid_t starter = fork();
    if (starter == 0) {
        // Standard output goes to outPipe so that the parent half's exit message can be read. A
        // umask of 022 is the mask GoDaemon is expected to return.
        dup2(outPipe[1], 1);
        umask(022);
        int oldMask = GoDaemon();
        // In the daemon: report its session, its old mask and what descriptor 0 is.
        struct stat st {};
        fstat(0, &st);
        char line[128];
        int n = snprintf(line, sizeof(line), "%d %d %o %d\n", static_cast<int>(getpid()),
                         getsid(0) == getpid() ? 1 : 0, oldMask, S_ISCHR(st.st_mode) ? 1 : 0);
        // keep is still open here because its number is above 29, and GoDaemon closes only 0 to
        // 29.
        if (write(keep, line, static_cast<size_t>(n)) != n)
            _exit(1);
        _exit(0);
    }
    close(keep);
    close(outPipe[1]);
    ASSERT_GT(starter, 0);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char buf[256];
    // The starter's parent half writes its farewell line to outPipe before it exits.
    ssize_t got = read(outPipe[0], buf, sizeof(buf) - 1);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "GoDaemon parent exit\n");

    std::string line;
    // Reads until end of file. That comes only once every copy of keep is closed (the test's at
    // once, the daemon's when it exits), so this loop also waits for the daemon.
    for (;;) {
        ssize_t n = read(report[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    int pid = 0, leader = 0, isChar = 0;
    unsigned int mask = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%d %d %o %d", &pid, &leader, &mask, &isChar), 4) << line;
    // A pid other than the starter's shows the report came from the forked child. leader 1 shows
    // setsid made it a session leader.
    EXPECT_NE(pid, starter);
    EXPECT_EQ(leader, 1);
    EXPECT_EQ(mask, 022u);
    EXPECT_EQ(isChar, 1);  // /dev/null
    close(report[0]);
    close(outPipe[0]);
}

TEST(LibProcess, LoaderLoadsOnceAndFindsSymbols) {
    CDLL dll;
    // Nothing is loaded yet, so any lookup gives null.
    EXPECT_EQ(dll.GetProcAddress("cos"), nullptr);
    EXPECT_EQ(dll.Init("/no/such/library.so"), -1);
    ASSERT_EQ(dll.Init("libm.so.6"), 0);
    void* cosine = dll.GetProcAddress("cos");
    ASSERT_NE(cosine, nullptr);
    // With an object already loaded, Init returns 0 and keeps libm, so cos still resolves to the
    // same address.
    EXPECT_EQ(dll.Init("libz.so.1"), 0);  // loaded already: nothing else is loaded
    EXPECT_EQ(dll.GetProcAddress("cos"), cosine);
    EXPECT_EQ(dll.GetProcAddress("no_such_symbol_here"), nullptr);
    dll.UnInit();
    EXPECT_EQ(dll.GetProcAddress("cos"), nullptr);
    // A second UnInit with nothing loaded is also exercised.
    dll.UnInit();
}

}  // namespace
}  // namespace gosk_lib
