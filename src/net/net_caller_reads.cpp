/*
 * Keeps one epoll set of sockets keyed by connection id: add stores the id as each event's
 * payload, and readReady drains ready events without blocking, passing each id on to the live
 * connection table.
 */
#include "net/net_caller_reads.h"

#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "net/net_conn_mgr.h"

namespace zel_ru2d {
namespace zelNetMod {

NetCallerReads::NetCallerReads() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
}

NetCallerReads::~NetCallerReads() {
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool NetCallerReads::add(int connId, int fd) {
    if (m_epoll < 0 || fd < 0)
        return false;
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(connId);
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void NetCallerReads::remove(int fd) {
    if (m_epoll < 0 || fd < 0)
        return;
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
}

void NetCallerReads::readReady() {
    if (m_epoll < 0)
        return;
    epoll_event events[16];
    // A zero timeout never blocks; with more than 16 sockets ready, the rest wait for the next
    // call, and a failed wait's negative n skips the loop.
    const int n = epoll_wait(m_epoll, events, 16, 0);
    NetConnMgr* mgr = NetConnMgr::Current();
    for (int i = 0; i < n && mgr != nullptr; ++i)
        mgr->readOnCaller(static_cast<int>(events[i].data.u32));
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
