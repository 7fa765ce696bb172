// Candidate addresses of one server, in the order they were learnt, each with a
// mark set once a connection to it has ended. A link takes the first unmarked
// address, marks it when it moves on, and clears and refills the list (name
// resolution, server lists) once every address is marked; the list itself only
// keeps the marks.
//
// No lock: a list belongs to its link and is used on that link's thread only.
// The first thread that uses the list becomes its owner (debug builds check the
// operations below; the link may make the list on another thread).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/thread_checker.h"

namespace zel_ru2d {

// One candidate: an IPv4 address (its bytes as they lie in a socket address,
// 0 meaning none) with the ports a TCP or a UDP link tries on it, in order.
struct NetAddr {
    uint32_t ip = 0;
    bool used = false;
    std::vector<uint16_t> tcpPorts;
    std::vector<uint16_t> udpPorts;

    // Same ip and the same port lists in the same order; the mark is ignored.
    bool operator==(const NetAddr& other) const;
    bool operator!=(const NetAddr& other) const { return !(*this == other); }
};

class ServerIPMgr {
public:
    ServerIPMgr();
    virtual ~ServerIPMgr();

    // Appends a copy and returns true. Refuses (false, logged) an address with ip 0
    // or no ports at all. An ip already held only has its mark cleared (its ports
    // stay as first learnt) and gives false.
    bool add(NetAddr addr);
    // Copies the first unmarked entry (with used false) into addr; false when every
    // entry is marked or the list is empty. Marks nothing.
    bool getUnused(NetAddr& addr);
    // Appends copies of up to count unmarked entries, front first, to out (which is
    // not emptied first). Marks nothing.
    void getUnused(unsigned int count, std::deque<NetAddr>& out);
    void setUsed(unsigned int ip, bool used);
    void _setUsed(NetAddr* addr, bool used);
    void setAllUnused();
    // The entry with this ip, or null. Valid until the list changes.
    NetAddr* find(unsigned int ip);
    // Whether an entry equals addr (ip and ports).
    bool find(const NetAddr& addr);
    void remove(unsigned int ip);
    void remove(const NetAddr& addr);
    void clear();
    bool empty() const { return m_addrs.empty(); }
    size_t size() const { return m_addrs.size(); }
    bool isNoProxyAddr() const { return m_addrs.empty(); }

private:
    void reset();

    std::deque<NetAddr> m_addrs;  // insertion order, unique by ip
    ThreadChecker m_thread{ThreadChecker::Binding::OnFirstUse};
};

}  // namespace zel_ru2d
