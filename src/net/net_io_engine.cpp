#include "net/net_io_engine.h"

#include <errno.h>
#include <string.h>

#include "base/mutex.h"
#include "net/net_adapt_lock.h"
#include "net/net_conn_mgr.h"
#include "net/net_log.h"
#include "net/net_services.h"
#include "stats/store/peer_stats_id.h"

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

void NetIoEngine::stop() {
    NetAdaptGuard g;
    m_stopFlag.fetch_add(1);
}

void NetIoEngine::setEvent(IConn* conn, int fd, unsigned short flags, bool add) {
    NetAdaptGuard g;
    if (flags & NET_EV_REMOVE) {
        // Always allowed, whatever `add` says: a connection on its way out
        // leaves the loop even when it no longer counts as active.
        m_readFds.erase(fd);
        m_writeFds.erase(fd);
        m_fdConns.erase(fd);
        return;
    }
    if (!conn || !conn->isActive())
        return;
    if (!selectable(fd)) {
        NET_LOG(TRANS_LOG_ERROR, "[netio] setEvent, socket %d outside the select range %d, refused",
                fd, FD_SETSIZE);
        return;
    }
    if (add) {
        if (flags & NET_EV_READ)
            m_readFds.insert(fd);
        if (flags & NET_EV_WRITE)
            m_writeFds.insert(fd);
        m_fdConns.emplace(fd, conn);
    } else {
        if (flags & NET_EV_READ)
            m_readFds.erase(fd);
        if (flags & NET_EV_WRITE)
            m_writeFds.erase(fd);
    }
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
        if (nRead == 0 && nWrite == 0) {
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
            timeval tv = {0, kSelectTimeoutUs};
            int r = select(maxFd + 1, &rset, &wset, nullptr, &tv);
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
