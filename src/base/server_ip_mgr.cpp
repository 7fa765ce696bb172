/*
 * Keeps the list of known server addresses, each with a used flag, in the order they were added.
 * Callers add() addresses as they learn of them, take unused ones with getUnused(), and mark them
 * with setUsed() or setAllUnused(). Every method except reset() checks, with ZEL_CHECK_THREAD,
 * that it runs on m_thread.
 */
#include "base/server_ip_mgr.h"

#include <algorithm>

#include "base/log_file.h"

namespace zel_ru2d {

// The used flag is left out of the comparison, so find(const NetAddr&) matches an entry whether or
// not it is in use.
bool NetAddr::operator==(const NetAddr& other) const {
    return ip == other.ip && tcpPorts == other.tcpPorts && udpPorts == other.udpPorts;
}

ServerIPMgr::ServerIPMgr() = default;

ServerIPMgr::~ServerIPMgr() {
    reset();
}

// Returns true only when an entry is appended. An address with ip 0 or with neither TCP nor UDP
// ports is refused, and an ip already listed is refused, which also keeps each ip in the list at
// most once.
bool ServerIPMgr::add(NetAddr addr) {
    ZEL_CHECK_THREAD(m_thread);
    if (addr.ip == 0 || (addr.tcpPorts.empty() && addr.udpPorts.empty())) {
        mediaLog(0, TRANS_LOG_DEBUG, "%s [%s-%d] ServerIPMgr::add, NetAddr is invalid ip= %u",
                 logLevelWord(TRANS_LOG_DEBUG), __FUNCTION__, __LINE__, addr.ip);
        return false;
    }
    if (NetAddr* known = find(addr.ip)) {
        // A fresh sighting of a known server makes it worth trying again; the ports
        // first learnt for it stay.
        known->used = false;
        return false;
    }
    m_addrs.push_back(std::move(addr));
    return true;
}

// Gives the earliest-added unused entry, copied, without marking it used; two calls with nothing
// marked in between return the same address.
bool ServerIPMgr::getUnused(NetAddr& addr) {
    ZEL_CHECK_THREAD(m_thread);
    for (const NetAddr& a : m_addrs) {
        if (!a.used) {
            addr = a;
            return true;
        }
    }
    return false;
}

// Appends to `out` without clearing it, at most `count` entries in list order; a count of 0
// appends nothing.
void ServerIPMgr::getUnused(unsigned int count, std::deque<NetAddr>& out) {
    ZEL_CHECK_THREAD(m_thread);
    unsigned int taken = 0;
    for (const NetAddr& a : m_addrs) {
        if (taken >= count)
            break;
        if (!a.used) {
            out.push_back(a);
            ++taken;
        }
    }
}

void ServerIPMgr::setUsed(unsigned int ip, bool used) {
    ZEL_CHECK_THREAD(m_thread);
    if (NetAddr* a = find(ip))
        a->used = used;
}

// A null pointer is ignored. The lookup goes by ip, so the flag is set on the listed entry and not
// on the copy passed in.
void ServerIPMgr::_setUsed(NetAddr* addr, bool used) {
    ZEL_CHECK_THREAD(m_thread);
    if (addr != nullptr)
        setUsed(addr->ip, used);
}

void ServerIPMgr::setAllUnused() {
    ZEL_CHECK_THREAD(m_thread);
    for (NetAddr& a : m_addrs)
        a.used = false;
}

// The returned pointer points into the list and is only good until the list next changes through
// add, remove or clear.
NetAddr* ServerIPMgr::find(unsigned int ip) {
    ZEL_CHECK_THREAD(m_thread);
    for (NetAddr& a : m_addrs)
        if (a.ip == ip)
            return &a;
    return nullptr;
}

bool ServerIPMgr::find(const NetAddr& addr) {
    ZEL_CHECK_THREAD(m_thread);
    return std::find(m_addrs.begin(), m_addrs.end(), addr) != m_addrs.end();
}

// Removes every entry with this ip, keeping the order of the rest; an ip of 0 is ignored.
void ServerIPMgr::remove(unsigned int ip) {
    ZEL_CHECK_THREAD(m_thread);
    if (ip == 0)
        return;
    m_addrs.erase(std::remove_if(m_addrs.begin(), m_addrs.end(),
                                 [ip](const NetAddr& a) { return a.ip == ip; }),
                  m_addrs.end());
}

void ServerIPMgr::remove(const NetAddr& addr) {
    ZEL_CHECK_THREAD(m_thread);
    if (addr.ip != 0 && !m_addrs.empty())
        remove(addr.ip);
}

void ServerIPMgr::clear() {
    ZEL_CHECK_THREAD(m_thread);
    mediaLog(0, TRANS_LOG_DEBUG, "%s [%s-%d] ServerIPMgr::clear", logLevelWord(TRANS_LOG_DEBUG),
             __FUNCTION__, __LINE__);
    m_addrs.clear();
}

// Does what clear() does but without the thread check, so the destructor can call it from any
// thread.
void ServerIPMgr::reset() {
    mediaLog(0, TRANS_LOG_DEBUG, "%s [%s-%d] ServerIPMgr::reset", logLevelWord(TRANS_LOG_DEBUG),
             __FUNCTION__, __LINE__);
    m_addrs.clear();
}

}  // namespace zel_ru2d
