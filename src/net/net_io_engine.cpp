#include "net/net_io_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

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
}  // namespace

std::atomic<NetIoEngine*> NetIoEngine::s_instance{nullptr};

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
    int fds[2];
    if (pipe(fds) != 0) {
        NET_LOG(TRANS_LOG_ERROR, "[netio] IoEngine, no wake-up pipe, errno %d", errno);
        return;
    }
    if (!selectable(fds[0])) {
        ::close(fds[0]);
        ::close(fds[1]);
        NET_LOG(TRANS_LOG_ERROR, "[netio] IoEngine, wake-up pipe outside the select range");
        return;
    }
    for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    m_wakeRead = fds[0];
    m_wakeWrite = fds[1];
}

NetIoEngine::~NetIoEngine() {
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
            // loop is woken so that it lets go of the socket.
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
    }
    if (changed)
        wake();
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
        }
        _onError(fd);
    }
}

void NetIoEngine::run(void* /*arg*/) {
    m_loopThread.bind();
    int selectFails = 0;
    while (m_stopFlag.load() == 0) {
        int nRead = 0, nWrite = 0;
        {
            NetAdaptGuard g;
            for (auto it = m_readFds.begin(); it != m_readFds.end() && nRead < kMaxListed; ++it)
                m_readList[nRead++] = *it;
            for (auto it = m_writeFds.begin(); it != m_writeFds.end() && nWrite < kMaxListed; ++it)
                m_writeList[nWrite++] = *it;
        }
        if (nRead == 0 && nWrite == 0 && m_wakeRead < 0) {
            sleepMs(kIdleSleepMs);
        } else {
            fd_set rset, wset;
            FD_ZERO(&rset);
            FD_ZERO(&wset);
            int maxFd = -1;
            // setEvent admits only selectable descriptors, so these all fit.
            for (int i = 0; i < nRead; ++i) {
                FD_SET(m_readList[i], &rset);
                if (m_readList[i] > maxFd)
                    maxFd = m_readList[i];
            }
            for (int i = 0; i < nWrite; ++i) {
                FD_SET(m_writeList[i], &wset);
                if (m_writeList[i] > maxFd)
                    maxFd = m_writeList[i];
            }
            if (m_wakeRead >= 0) {
                FD_SET(m_wakeRead, &rset);
                if (m_wakeRead > maxFd)
                    maxFd = m_wakeRead;
            }
            timeval tv = {0, kSelectTimeoutUs};
            int r = select(maxFd + 1, &rset, nWrite > 0 ? &wset : nullptr, nullptr,
                           m_wakeRead >= 0 ? nullptr : &tv);
            if (r > 0 && m_wakeRead >= 0 && FD_ISSET(m_wakeRead, &rset)) {
                drainWake();
                --r;  // a wake-up is no socket event
            }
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
                for (int i = 0; i < nRead; ++i) {
                    if (FD_ISSET(m_readList[i], &rset))
                        _onRecv(m_readList[i]);
                }
                for (int i = 0; i < nWrite; ++i) {
                    if (FD_ISSET(m_writeList[i], &wset))
                        _onSend(m_writeList[i]);
                }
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
