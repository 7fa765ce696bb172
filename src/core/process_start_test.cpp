#include "core/process_start.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel_ru2d {
namespace {

enum class Peer { Pipe, Socket };

// In a child process: optionally prepares the process, then writes to a pipe
// or stream socket whose reading end is closed. The child exits 0 when the
// write failed with EPIPE; the parent returns the child's wait status.
int writeToAGonePeerInAChild(Peer peer, bool prepared) {
    pid_t pid = fork();
    if (pid == 0) {
        // Start from the default disposition, as a fresh program does.
        signal(SIGPIPE, SIG_DFL);
        if (prepared && !prepareProcess())
            _exit(2);
        int fds[2];
        int made = peer == Peer::Pipe ? pipe(fds) : socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        if (made != 0)
            _exit(3);
        close(fds[0]);
        // A plain write: no MSG_NOSIGNAL, as any library in the process might do.
        ssize_t n = write(fds[1], "x", 1);
        _exit(n < 0 && errno == EPIPE ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(ProcessStart, AWriteToAGonePeerFailsInsteadOfEndingThePreparedProcess) {
    for (Peer peer : {Peer::Pipe, Peer::Socket}) {
        SCOPED_TRACE(peer == Peer::Pipe ? "pipe" : "socket");
        int status = writeToAGonePeerInAChild(peer, true);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Without the start-up call the same write ends the process.
        status = writeToAGonePeerInAChild(peer, false);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    }
}

}  // namespace
}  // namespace zel_ru2d
