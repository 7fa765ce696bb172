#include "net/net_io_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "base/mutex.h"
#include "base/peer_stats_id.h"
#include "net/net_adapt_lock.h"
#include "net/net_conn_mgr.h"
#include "net/net_log.h"
#include "net/net_services.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {
Mutex g_lifeMutex;
const int kSelectFailLogEvery = 50;
const uint32_t kIdleSleepMs = 10;
const long kSelectTimeoutUs = 50000;

void sleepMs(uint32_t ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

bool selectable(int fd) {
    return fd >= 0 && fd < FD_SETSIZE;
}

// An epoll event's data: the descriptor, and above it what was registered
// for it, so that a pass sees what the wait held without the lock.
const uint64_t kWakeData = ~0ull;

uint64_t eventData(int fd, unsigned short want) {
    return (uint64_t)(uint32_t)fd | ((uint64_t)want << 32);
}

// Whether `fd` is among the kMaxListed lowest descriptors of `set`.
bool listed(const std::set<int>& set, int fd) {
    if (set.count(fd) == 0)
        return false;
    if (set.size() <= (size_t)NetIoEngine::kMaxListed)
        return true;
    return fd <= *std::next(set.begin(), NetIoEngine::kMaxListed - 1);
}

int makeEpoll() {
    int fd = -1;
#ifdef EPOLL_CLOEXEC
    fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd >= 0)
        return fd;
#endif
    // Kernels before epoll_create1 (2.6.27).
    fd = epoll_create(NetIoEngine::kMaxListed);
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return fd;
}
}  // namespace

std::atomic<NetIoEngine*> NetIoEngine::s_instance{nullptr};
std::atomic<bool> NetIoEngine::s_waitWithSelect{false};

void NetIoEngine::waitWithSelect(bool on) {
    s_waitWithSelect.store(on);
}

NetIoEngine* NetIoEngine::Instance() {
    NetIoEngine* e = s_instance.load();
    if (e)
        return e;
    MutexLock g(g_lifeMutex);
    e = s_instance.load();
    if (!e) {
        e = new NetIoEngine();
        s_instance.store(e);
    }
    return e;
}

NetIoEngine* NetIoEngine::Current() {
    return s_instance.load();
}

void NetIoEngine::Release() {
    NET_LOG(TRANS_LOG_DEBUG, "[netio] IoEngine::Release enter.");
    {
        MutexLock g(g_lifeMutex);
        delete s_instance.exchange(nullptr);
    }
    NET_LOG(TRANS_LOG_DEBUG, "[netio] IoEngine::Release exit.");
}

NetIoEngine::NetIoEngine() {
    {
        NetAdaptGuard g;
        FD_ZERO(&m_readSet);
        FD_ZERO(&m_writeSet);
    }
    int fds[2];
    if (pipe(fds) != 0) {
        NET_LOG(TRANS_LOG_ERROR, "[netio] IoEngine, no wake-up pipe, errno %d", errno);
    } else if (!selectable(fds[0])) {
        ::close(fds[0]);
        ::close(fds[1]);
        NET_LOG(TRANS_LOG_ERROR, "[netio] IoEngine, wake-up pipe outside the select range");
    } else {
        for (int fd : fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        }
        m_wakeRead = fds[0];
        m_wakeWrite = fds[1];
    }
    if (s_waitWithSelect.load())
        return;
    m_epoll = makeEpoll();
    if (m_epoll >= 0 && m_wakeRead >= 0) {
        epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeData;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeRead, &ev) != 0) {
            ::close(m_epoll);
            m_epoll = -1;
        }
    }
    if (m_epoll < 0)
        NET_LOG(TRANS_LOG_INFO, "[netio] IoEngine, no epoll (errno %d), waits with select", errno);
}

NetIoEngine::~NetIoEngine() {
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wakeRead >= 0) {
        ::close(m_wakeRead);
        ::close(m_wakeWrite);
    }
}

void NetIoEngine::stop() {
    {
        NetAdaptGuard g;
        m_stopFlag.fetch_add(1);
    }
    wake();
}

void NetIoEngine::wake() {
    if (m_wakeWrite < 0 || m_loopThread.isOwner())
        return;
    if (m_wakePending.exchange(true))
        return;  // a byte is in the pipe already and not yet taken
    if (write(m_wakeWrite, "w", 1) != 1) {
        // Nothing is in the pipe for this call: the next one tries again.
        m_wakePending.store(false);
    }
}

void NetIoEngine::drainWake() {
    char buf[64];
    while (read(m_wakeRead, buf, sizeof(buf)) > 0) {
    }
    // Only after the read: a wake between the two is taken as one before the
    // read, and its change is seen by the pass that follows.
    m_wakePending.store(false);
}

void NetIoEngine::setEvent(IConn* conn, int fd, unsigned short flags, bool add) {
    bool changed = false;
    {
        NetAdaptGuard g;
        if (flags & NET_EV_REMOVE) {
            // Always allowed, whatever `add` says: a connection on its way out
            // leaves the loop even when it no longer counts as active. The
            // wait lets go of the socket before anyone can close it.
            changed = m_readFds.erase(fd) + m_writeFds.erase(fd) + m_fdConns.erase(fd) != 0;
        } else if (!conn || !conn->isActive()) {
            return;
        } else if (!selectable(fd)) {
            NET_LOG(TRANS_LOG_ERROR,
                    "[netio] setEvent, socket %d outside the select range %d, refused", fd,
                    FD_SETSIZE);
            return;
        } else if (add) {
            if (flags & NET_EV_READ)
                changed |= m_readFds.insert(fd).second;
            if (flags & NET_EV_WRITE)
                changed |= m_writeFds.insert(fd).second;
            changed |= m_fdConns.emplace(fd, conn).second;
        } else {
            // Interest dropped needs no wake: a pass that still watches it
            // at worst hands the connection one event it ignores.
            if (flags & NET_EV_READ)
                m_readFds.erase(fd);
            if (flags & NET_EV_WRITE)
                m_writeFds.erase(fd);
        }
        // A select wait holds its own copy of the sets until the loop
        // looks again: any change wakes it.
        changed = changed && m_epoll < 0;
        if (selectable(fd))
            changed |= syncWaitAround(fd);
    }
    if (changed)
        wake();
}

bool NetIoEngine::syncWaitAround(int fd) {
    bool forLoop = syncWait(fd);
    forLoop |= syncEdge(m_readFds);
    forLoop |= syncEdge(m_writeFds);
    return forLoop;
}

bool NetIoEngine::syncEdge(const std::set<int>& set) {
    // Only the last listed descriptor and the first one past it can have
    // changed sides with one insertion or removal.
    if (set.size() < (size_t)kMaxListed)
        return false;
    auto it = std::next(set.begin(), kMaxListed - 1);
    bool forLoop = syncWait(*it);
    if (++it != set.end())
        forLoop |= syncWait(*it);
    return forLoop;
}

unsigned short NetIoEngine::wantedFor(int fd) {
    return (listed(m_readFds, fd) ? NET_EV_READ : 0) | (listed(m_writeFds, fd) ? NET_EV_WRITE : 0);
}

bool NetIoEngine::syncWait(int fd) {
    const unsigned short want = wantedFor(fd);
    const unsigned short held = m_waitsOn[fd];
    if (want == held)
        return false;
    // Less to wait on: at once, so that a socket leaves the wait before it
    // can be closed.
    if ((want & ~held) == 0)
        return !applyWait(fd, want);
    // More: left to the loop, which registers it at the start of its next
    // pass under the lock, as a select wait took its sets. The thread
    // asking may still be at work on the socket under the lock (a connect
    // not yet made is writable), and readiness must not be seen before it
    // is done.
    leaveToLoop(fd);
    return true;
}

void NetIoEngine::leaveToLoop(int fd) {
    if (!m_pending[fd]) {
        m_pending[fd] = true;
        m_pendingFds.push_back(fd);
    }
    m_hasPending.store(true);
}

void NetIoEngine::applyPending() {
    if (!m_hasPending.load())
        return;
    NetAdaptGuard g;
    m_hasPending.store(false);
    std::vector<int> fds;
    fds.swap(m_pendingFds);
    for (int fd : fds) {
        m_pending[fd] = false;
        const unsigned short want = wantedFor(fd);
        if (want != m_waitsOn[fd])
            applyWait(fd, want);
    }
}

bool NetIoEngine::applyWait(int fd, unsigned short want) {
    const unsigned short had = m_waitsOn[fd];
    if (m_epoll < 0) {
        if (want & NET_EV_READ)
            FD_SET(fd, &m_readSet);
        else
            FD_CLR(fd, &m_readSet);
        if (want & NET_EV_WRITE)
            FD_SET(fd, &m_writeSet);
        else
            FD_CLR(fd, &m_writeSet);
        if (want != 0 && fd > m_maxFd)
            m_maxFd = fd;
        m_waitsOn[fd] = (unsigned char)want;
        while (m_maxFd >= 0 && m_waitsOn[m_maxFd] == 0)
            --m_maxFd;
        return true;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = ((want & NET_EV_READ) ? EPOLLIN : 0u) | ((want & NET_EV_WRITE) ? EPOLLOUT : 0u);
    ev.data.u64 = eventData(fd, want);
    int r;
    if (want == 0) {
        // A descriptor the kernel no longer holds (closed) is as good as
        // removed.
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
        r = 0;
    } else if (had == 0) {
        r = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        if (r != 0 && errno == EEXIST)
            r = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    } else {
        r = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
        if (r != 0 && errno == ENOENT)
            r = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    if (r != 0) {
        const int err = errno;
        if (m_ctlFails++ % kSelectFailLogEvery == 0)
            NET_LOG(TRANS_LOG_INFO, "[netio] IoEngine, epoll_ctl failed, socket %d errno %d", fd,
                    err);
        // The loop probes the descriptors and tries again.
        m_syncFailed.store(true);
        leaveToLoop(fd);
        return false;
    }
    m_waitsOn[fd] = (unsigned char)want;
    return true;
}

IConn* NetIoEngine::lookup(int fd) {
    NetAdaptGuard g;
    auto it = m_fdConns.find(fd);
    return it == m_fdConns.end() ? nullptr : it->second;
}

void NetIoEngine::_onRecv(int fd) {
    ZEL_CHECK_THREAD(m_loopThread);
    if (IConn* c = lookup(fd))
        c->onRecv();
}

void NetIoEngine::_onSend(int fd) {
    ZEL_CHECK_THREAD(m_loopThread);
    if (IConn* c = lookup(fd))
        c->onSend();
}

void NetIoEngine::_onError(int fd) {
    ZEL_CHECK_THREAD(m_loopThread);
    if (IConn* c = lookup(fd))
        c->onError();
}

bool NetIoEngine::hasReadInterest(int fd) {
    NetAdaptGuard g;
    return m_readFds.count(fd) != 0;
}

bool NetIoEngine::hasWriteInterest(int fd) {
    NetAdaptGuard g;
    return m_writeFds.count(fd) != 0;
}

IConn* NetIoEngine::connOf(int fd) {
    return lookup(fd);
}

unsigned short NetIoEngine::waitsOn(int fd) {
    NetAdaptGuard g;
    return selectable(fd) ? m_waitsOn[fd] : 0;
}

bool NetIoEngine::verifySocket(int fd, bool read) {
    if (!selectable(fd))
        return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv = {0, 0};
    int r = select(fd + 1, read ? &set : nullptr, read ? nullptr : &set, nullptr, &tv);
    if (r < 0 && errno == EBADF) {
        NET_LOG(TRANS_LOG_DEBUG, "[netio] select error, bad socket in fd set, socket %d %s", fd,
                read ? "read" : "write");
        return false;
    }
    return true;
}

void NetIoEngine::onSelectError() {
    ZEL_CHECK_THREAD(m_loopThread);
    std::set<int> reads, writes;
    {
        NetAdaptGuard g;
        reads = m_readFds;
        writes = m_writeFds;
    }
    std::set<int> bad;
    for (int fd : reads) {
        if (!verifySocket(fd, true))
            bad.insert(fd);
    }
    for (int fd : writes) {
        if (!verifySocket(fd, false))
            bad.insert(fd);
    }
    for (int fd : bad) {
        {
            NetAdaptGuard g;
            m_readFds.erase(fd);
            m_writeFds.erase(fd);
            syncWaitAround(fd);
        }
        _onError(fd);
    }
}

int NetIoEngine::waitEpoll(int timeoutMs, int* nRead, int* nWrite) {
    epoll_event events[kMaxEvents];
    int n = epoll_wait(m_epoll, events, kMaxEvents, timeoutMs);
    if (n < 0)
        return -1;
    *nRead = *nWrite = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kWakeData) {
            drainWake();
            continue;
        }
        const int fd = (int)(uint32_t)data;
        const unsigned short held = (unsigned short)(data >> 32);
        const uint32_t got = events[i].events;
        // As select has it: an end or an error reads, an error writes.
        bool listedAny = false;
        if ((held & NET_EV_READ) && (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) &&
            *nRead < kMaxListed) {
            m_readyRead[(*nRead)++] = fd;
            listedAny = true;
        }
        if ((held & NET_EV_WRITE) && (got & (EPOLLOUT | EPOLLERR)) && *nWrite < kMaxListed) {
            m_readyWrite[(*nWrite)++] = fd;
            listedAny = true;
        }
        if (!listedAny) {
            // The peer hung up on a socket watched for writing only: select
            // would not report it, and the kernel would report it at every
            // wait. The wait lets it go until its interest changes.
            NetAdaptGuard g;
            if (m_waitsOn[fd] == held)
                applyWait(fd, 0);
        }
    }
    std::sort(m_readyRead, m_readyRead + *nRead);
    std::sort(m_readyWrite, m_readyWrite + *nWrite);
    return *nRead + *nWrite;
}

int NetIoEngine::waitSelect(int timeoutMs, int* nRead, int* nWrite) {
    fd_set rset, wset;
    int maxFd;
    {
        NetAdaptGuard g;
        rset = m_readSet;
        wset = m_writeSet;
        maxFd = m_maxFd;
    }
    const int top = maxFd;
    if (m_wakeRead >= 0) {
        FD_SET(m_wakeRead, &rset);
        maxFd = std::max(maxFd, m_wakeRead);
    }
    timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = select(maxFd + 1, &rset, &wset, nullptr, timeoutMs < 0 ? nullptr : &tv);
    if (r < 0)
        return -1;
    if (r > 0 && m_wakeRead >= 0 && FD_ISSET(m_wakeRead, &rset)) {
        drainWake();
        FD_CLR(m_wakeRead, &rset);
    }
    *nRead = *nWrite = 0;
    for (int fd = 0; fd <= top; ++fd) {
        if (FD_ISSET(fd, &rset))
            m_readyRead[(*nRead)++] = fd;
    }
    for (int fd = 0; fd <= top; ++fd) {
        if (FD_ISSET(fd, &wset))
            m_readyWrite[(*nWrite)++] = fd;
    }
    return *nRead + *nWrite;
}

void NetIoEngine::run(void* /*arg*/) {
    m_loopThread.bind();
    int selectFails = 0;
    while (m_stopFlag.load() == 0) {
        if (m_syncFailed.exchange(false))
            onSelectError();
        applyPending();
        int timeoutMs = -1;
        bool idle = false;
        if (m_wakeRead < 0) {
            NetAdaptGuard g;
            idle = m_readFds.empty() && m_writeFds.empty();
            timeoutMs = (int)(kSelectTimeoutUs / 1000);
        }
        // A refused registration is tried again at the next pass.
        if (m_syncFailed.load())
            timeoutMs = (int)kIdleSleepMs;
        if (idle) {
            sleepMs(kIdleSleepMs);
        } else {
            int nRead = 0, nWrite = 0;
            int r = m_epoll >= 0 ? waitEpoll(timeoutMs, &nRead, &nWrite)
                                 : waitSelect(timeoutMs, &nRead, &nWrite);
            if (r < 0) {
                int err = errno;
                if (++selectFails >= kSelectFailLogEvery) {
                    NET_LOG(TRANS_LOG_DEBUG, "[netio] IoEngine::run, select failed, lasterror %d",
                            err);
                    selectFails = 0;
                }
                if (err == EBADF)
                    onSelectError();
                sleepMs(kIdleSleepMs);
            } else if (r > 0) {
                uint32_t begin = Utils::getTickCount();
                for (int i = 0; i < nRead; ++i)
                    _onRecv(m_readyRead[i]);
                for (int i = 0; i < nWrite; ++i)
                    _onSend(m_readyWrite[i]);
                uint32_t end = Utils::getTickCount();
                if (end != begin) {
                    if (IStatsCounters* c = NetServices::counters())
                        c->peerStatsSet(PS_WIN_NET_THREAD_TIME, (uint32_t)(end - begin));
                }
            }
        }
        if (NetConnMgr* m = NetConnMgr::Current())
            m->checkDelayRemove();
    }
    if (NetConnMgr* m = NetConnMgr::Current())
        m->checkDelayRemove();
    m_loopThread.detach();
    NET_LOG(TRANS_LOG_DEBUG, "[netio] IoEngine::run, exit.");
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
