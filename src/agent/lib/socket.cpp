/*
 * Implements CSocket on the POSIX socket calls. The connect paths and CreateServer build the new
 * socket in a local CSocket named attempt. A failing step then closes it through the destructor,
 * and only success hands the descriptor over by Attach followed by Detach. Non-blocking connects
 * are waited for with poll in 50 ms steps, checking the running flag between steps, and SO_ERROR
 * shows how each connect ended. The batch pair splits the work: ConnectToServerNonBlockBatch
 * starts connects and hands out raw descriptors, and TestConnectedBatch later decides which of
 * them succeeded.
 */
#include "agent/lib/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/lib/log.h"
#include "agent/lib/util.h"

namespace gosk_lib {

namespace {

// The length of one poll wait, and of the pause in the batch connect. TestConnected turns a
// time-out into whole steps of this size.
const unsigned int kPollStepMs = 50;

void sleepMs(unsigned int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// 0 and the pending error of the socket, or the errno of the query.
int pendingError(int fd, int& error) {
    // error starts at 0, so a failed query never leaves an undefined value in it.
    error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return 0;
}

}  // namespace

CSocket::~CSocket() {
    // A moved-from or detached object holds -1, so Close does nothing for it.
    Close();
}

CSocket::CSocket(CSocket&& other) noexcept : m_nSocket(other.m_nSocket) {
    // The source gives up the descriptor, so that only one destructor closes it.
    other.m_nSocket = -1;
}

CSocket& CSocket::operator=(CSocket&& other) noexcept {
    // Without this self-move check, Close would shut the very descriptor that is then taken back.
    if (this != &other) {
        Close();
        m_nSocket = other.m_nSocket;
        other.m_nSocket = -1;
    }
    return *this;
}

int CSocket::Create() {
    // Any held descriptor is closed first, so a second Create leaks nothing. On failure the object
    // is left empty.
    Close();
    // Close-on-exec from the start, so no other thread's fork and exec can inherit it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    m_nSocket = fd;
    return 0;
}

void CSocket::Close() {
    // -1 marks no descriptor. Resetting to it makes a repeated Close harmless and keeps the
    // destructor from closing a number the system may have reused.
    if (m_nSocket >= 0) {
        close(m_nSocket);
        m_nSocket = -1;
    }
}

int CSocket::Shutdown() {
    // There is no check for -1 here; shutdown on -1 fails with EBADF, and that is returned.
    if (shutdown(m_nSocket, SHUT_RDWR) != 0)
        return errno;
    return 0;
}

int CSocket::Attach(int fd) {
    // Attaching the descriptor already held must not close it, or the object would keep a closed
    // number.
    if (fd != m_nSocket)
        Close();
    m_nSocket = fd;
    return 0;
}

int CSocket::Detach() {
    m_nSocket = -1;
    return 0;
}

int CSocket::SetBlockOrNon(bool block) {
    int flags = fcntl(m_nSocket, F_GETFL);
    if (flags == -1)
        return errno;
    // Only O_NONBLOCK changes; every other status flag is kept.
    int wanted = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // When the socket is already in the wanted mode, the second fcntl call is skipped.
    if (wanted == flags)
        return 0;
    if (fcntl(m_nSocket, F_SETFL, wanted) == -1)
        return errno;
    return 0;
}

int CSocket::SetReuseAddrOrNon(bool on) {
    int value = on ? 1 : 0;
    if (setsockopt(m_nSocket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0)
        return errno;
    return 0;
}

int CSocket::Bind(const std::string& ip, unsigned short port) {
    if (m_nSocket < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // This is the address for an empty ip: every local address.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!ip.empty()) {
        unsigned int value = 0;
        if (IpStringToInt(value, ip) != 0)
            return -2;
        // The value from IpStringToInt is stored without byte swapping, unlike INADDR_ANY above.
        addr.sin_addr.s_addr = value;
    }
    if (bind(m_nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return errno;
    return 0;
}

int CSocket::Listen() {
    if (m_nSocket < 0)
        return -1;
    if (listen(m_nSocket, 32) != 0)
        return errno;
    return 0;
}

int CSocket::Accept(CSocket& client) {
    int fd;
    // accept4 sets close-on-exec as it accepts. An interrupted accept is retried instead of
    // reported.
    do {
        fd = accept4(m_nSocket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // Attach closes whatever client held before.
    client.Attach(fd);
    return 0;
}

int CSocket::Connect(const std::string& ip, unsigned short port) {
    if (ip.empty())
        return -1;
    unsigned int value = 0;
    if (IpStringToInt(value, ip) != 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = value;
    if (connect(m_nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return errno;
    return 0;
}

int CSocket::Send(unsigned int& sent, const void* data, unsigned int len) {
    sent = 0;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A partial
        // send still counts as success, so sent may be less than len.
        ssize_t n = send(m_nSocket, data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            sent = static_cast<unsigned int>(n);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int CSocket::Receive(unsigned int& received, void* buf, unsigned int size) {
    received = 0;
    for (;;) {
        // A return of 0 is end of stream and is reported as success with received 0. A
        // non-blocking socket with nothing to read returns EAGAIN.
        ssize_t n = read(m_nSocket, buf, size);
        if (n >= 0) {
            received = static_cast<unsigned int>(n);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int CSocket::GetPeerName(std::string& ip, unsigned short& port) {
    if (m_nSocket < 0)
        return -1;
    return gosk_lib::GetPeerName(ip, port, m_nSocket);
}

int CSocket::GetSockName(std::string& ip, unsigned short& port) {
    if (m_nSocket < 0)
        return -1;
    return gosk_lib::GetSockName(ip, port, m_nSocket);
}

int CSocket::TestConnected(const std::atomic<unsigned int>& running, unsigned int timeoutMs) {
    // poll in place of select: no FD_SETSIZE ceiling on the descriptor.
    unsigned int pollsLeft = timeoutMs / kPollStepMs;
    for (;;) {
        // running is checked before each poll, so clearing it ends the wait within one 50 ms step.
        if (running.load() == 0 || pollsLeft == 0)
            return -1;
        pollfd pfd{};
        pfd.fd = m_nSocket;
        pfd.events = POLLOUT;
        int n = poll(&pfd, 1, static_cast<int>(kPollStepMs));
        // Any event ends the wait. A connect that succeeds shows POLLOUT; one that fails shows
        // POLLERR or POLLHUP as well, and SO_ERROR then holds the cause.
        if (n > 0) {
            if (pfd.revents & POLLNVAL)
                return EBADF;
            int error = 0;
            int rc = pendingError(m_nSocket, error);
            // Gives the errno of getsockopt if the query fails; otherwise the connect's own error,
            // which is 0 when connected.
            return rc != 0 ? rc : error;
        }
        // An interrupted poll still uses up a step, so EINTR cannot stretch the wait past
        // timeoutMs / 50 polls.
        if (n < 0 && errno != EINTR)
            return errno;
        --pollsLeft;
    }
}

int CSocket::ConnectToServerBlock(const std::string& ip,
                                  unsigned short port,
                                  unsigned int timeoutMs) {
    // A local flag that stays set; the blocking path never calls TestConnected, so nothing reads
    // it.
    std::atomic<unsigned int> running{1};
    return ConnectToServerPrivate(ip, port, true, running, timeoutMs);
}

int CSocket::ConnectToServerNonBlock(const std::string& ip,
                                     unsigned short port,
                                     const std::atomic<unsigned int>& running,
                                     unsigned int timeoutMs) {
    return ConnectToServerPrivate(ip, port, false, running, timeoutMs);
}

int CSocket::ConnectToServerPrivate(const std::string& ip,
                                    unsigned short port,
                                    bool block,
                                    const std::atomic<unsigned int>& running,
                                    unsigned int timeoutMs) {
    CSocket attempt;  // closes the new descriptor on every failure
    int rc = attempt.Create();
    if (rc != 0)
        return rc;
    rc = attempt.SetBlockOrNon(block);
    if (rc != 0)
        return rc;
    rc = attempt.Connect(ip, port);
    // EINPROGRESS is the normal answer of a non-blocking connect. A blocking one has already
    // succeeded or failed here, for example with ECONNREFUSED.
    if (rc != 0 && rc != EINPROGRESS)
        return rc;
    if (!block) {
        rc = attempt.TestConnected(running, timeoutMs);
        if (rc != 0)
            return rc;
    }
    // Attach closes this object's old descriptor only now, after success. Detach keeps attempt's
    // destructor from closing the descriptor just handed over.
    Attach(attempt.GetSocket());
    attempt.Detach();
    return 0;
}

int CSocket::CreateServer(const std::string& ip, unsigned short port, bool block, bool reuse) {
    CSocket attempt;
    int rc = attempt.Create();
    // Each step runs only if all before it succeeded. The first error is returned, and attempt's
    // destructor closes the socket.
    if (rc == 0)
        rc = attempt.SetBlockOrNon(block);
    if (rc == 0)
        rc = attempt.SetReuseAddrOrNon(reuse);
    // An empty address binds the port on every address, as Bind does, so
    // that the port asked for is the one listened on.
    if (rc == 0)
        rc = attempt.Bind(ip, port);
    if (rc == 0)
        rc = attempt.Listen();
    if (rc != 0)
        return rc;
    Attach(attempt.GetSocket());
    attempt.Detach();
    return 0;
}

std::set<int> CSocket::TestConnectedBatch(const std::vector<int>& fds, unsigned int waitMs) {
    std::set<int> connected;
    // One pollfd per descriptor, in the order of fds, each waiting for writability.
    std::vector<pollfd> set;
    set.reserve(fds.size());
    for (int fd : fds) {
        pollfd pfd{};
        pfd.fd = fd;
        pfd.events = POLLOUT;
        set.push_back(pfd);
    }
    // The whole waitMs passes before any poll, even when every connect has finished already. An
    // empty fds still sleeps.
    sleepMs(waitMs);
    size_t undecided = set.size();
    // At most two polls of up to 50 ms each. A pass with no event ends the test, and the
    // descriptors still undecided count as not connected.
    for (int pass = 0; pass < 2 && undecided > 0; ++pass) {
        for (pollfd& pfd : set)
            pfd.revents = 0;
        int n = poll(set.data(), set.size(), static_cast<int>(kPollStepMs));
        if (n == 0)
            break;
        if (n < 0) {
            // An interrupted poll still uses up one of the two passes.
            if (errno == EINTR)
                continue;
            break;
        }
        for (pollfd& pfd : set) {
            // poll ignores a negative fd and reports revents 0 for it, so descriptors already
            // judged stay out.
            if (pfd.fd < 0 || pfd.revents == 0)
                continue;
            // Reading SO_ERROR clears it: a descriptor is judged once, and
            // left out of the second pass, where a refused connect would
            // otherwise read as a success.
            int error = 0;
            if ((pfd.revents & POLLNVAL) == 0 && pendingError(pfd.fd, error) == 0 && error == 0)
                connected.insert(pfd.fd);
            pfd.fd = -1;
            --undecided;
        }
    }
    return connected;
}

int CSocket::ConnectToServerNonBlockBatch(const std::vector<std::string>& ips,
                                          unsigned short port,
                                          std::map<int, std::string>& fdToIp) {
    for (size_t i = 0; i < ips.size(); ++i) {
        // A pause before every 50th address spreads the connects out.
        if (i > 0 && i % 50 == 0)
            sleepMs(kPollStepMs);
        const std::string& ip = ips[i];
        Log(kLogInfo, "CSocket::ConnectToServerNonBlockBatch,try connect to %s:%d", ip.c_str(),
            port);
        CSocket attempt;
        int rc = attempt.Create();
        if (rc != 0) {
            Log(kLogInfo,
                "CSocket::ConnectToServerNonBlockBatch,create socket,connect to %s:%d ret=%d!",
                ip.c_str(), port, rc);
            continue;
        }
        rc = attempt.SetBlockOrNon(false);
        if (rc != 0) {
            Log(kLogInfo,
                "CSocket::ConnectToServerNonBlockBatch,set block,connect to %s:%d ret=%d!",
                ip.c_str(), port, rc);
            continue;
        }
        rc = attempt.Connect(ip, port);
        if (rc != 0 && rc != EINPROGRESS) {
            Log(kLogInfo, "CSocket::ConnectToServerNonBlockBatch,connect,connect to %s:%d ret=%d!",
                ip.c_str(), port, rc);
            continue;
        }
        // Only connects that started are recorded; a failed attempt is closed by its destructor at
        // the end of the iteration. Detach leaves the recorded descriptor to the caller.
        fdToIp[attempt.GetSocket()] = ip;
        attempt.Detach();
    }
    // Failures show only in the log; the caller learns of them by their absence from fdToIp.
    return 0;
}

}  // namespace gosk_lib
