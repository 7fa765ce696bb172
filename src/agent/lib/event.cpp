#include "agent/lib/event.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace gosk_lib {

CEvent::~CEvent() {
    UnInit();
}

namespace {

// Non-blocking and close-on-exec; 0 or the errno of the call that failed.
int prepareEnd(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return errno;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return errno;
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
        return errno;
    return 0;
}

}  // namespace

int CEvent::Init() {
    if (m_bInit)
        return 0;
    m_nReadFd = -1;
    m_nWriteFd = -1;
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    int rc = prepareEnd(fds[0]);
    if (rc == 0)
        rc = prepareEnd(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        return rc;
    }
    m_nReadFd = fds[0];
    m_nWriteFd = fds[1];
    m_bInit = true;
    return 0;
}

int CEvent::UnInit() {
    if (!m_bInit)
        return 0;
    m_bInit = false;
    close(m_nReadFd);
    close(m_nWriteFd);
    m_nReadFd = -1;
    m_nWriteFd = -1;
    return 0;
}

int CEvent::SetEvent() {
    const char zero = 0;
    for (;;) {
        if (write(m_nWriteFd, &zero, 1) == 1)
            return 0;
        if (errno == EINTR)
            continue;
        // A full pipe means the event is set already.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return errno;
    }
}

int CEvent::ClearEvent() {
    char scratch[1024];
    for (;;) {
        ssize_t n = read(m_nReadFd, scratch, sizeof(scratch));
        if (n == static_cast<ssize_t>(sizeof(scratch)))
            continue;
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        return errno;
    }
}

int CEvent::SelectPipe(unsigned int timeoutMs) {
    // A one-descriptor poll in place of select: it waits the same way but has
    // no FD_SETSIZE ceiling, past which a select set would be overrun in a
    // process with many descriptors open.
    for (;;) {
        pollfd pfd{};
        pfd.fd = m_nReadFd;
        pfd.events = POLLIN;
        timespec ts{};
        ts.tv_sec = timeoutMs / 1000;
        ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
        // A closed end (or one never opened) is a broken wait, as select's EBADF would be.
        int n = m_nReadFd < 0 ? -1 : ppoll(&pfd, 1, &ts, nullptr);
        int err = m_nReadFd < 0 ? EBADF : errno;
        if (n > 0 && (pfd.revents & POLLNVAL) == 0)
            return (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : -1;
        if (n == 0)
            return 0;
        if (n < 0 && err == EINTR)
            continue;  // the whole time-out starts over
        // A broken wait (a closed or invalid descriptor): make the pipe anew,
        // losing what was pending, and pause for the time-out so that a
        // caller's loop does not spin.
        UnInit();
        if (Init() != 0)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return 0;
    }
}

int CEvent::WaitForSingleObject(unsigned int timeoutMs) {
    int rc = SelectPipe(timeoutMs);
    if (rc > 0) {
        ClearEvent();
        return 1;
    }
    return rc;
}

}  // namespace gosk_lib
