/*
 * Opens outgoing TCP connections and enters each one into the base class's connection table under
 * a fresh process-wide id; Run hands the thread to the base loop. One form connects to a single
 * address with a timeout. The other starts connects to many addresses at once and keeps those that
 * finish within the wait. The connect wait runs with no lock held; m_lock is taken only to enter
 * the connected socket. A CSocket owns the descriptor until EnterConnection succeeds and is then
 * detached, so every failure path closes the socket.
 */
#include "agent/lib/network_multi_client.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "agent/lib/log.h"
#include "agent/lib/socket.h"

namespace gosk_lib {
namespace {

CLock g_connectIdLock;
// Advanced only through NextConnectID under g_connectIdLock; the step after 0xFFFFFFFF is 1, so an
// id drawn here is never 0.
unsigned int g_connectIdCounter GOSK_GUARDED_BY(g_connectIdLock) = 0;

}  // namespace

unsigned int getConnectID() {
    // The lock makes two threads, or two client instances, never draw the same value.
    CAutoLock guard(g_connectIdLock);
    return NextConnectID(g_connectIdCounter);
}

CNetworkMultiClientGosk::CNetworkMultiClientGosk(CDataBufferSTLDeque& recvBuffer,
                                                 CDataBufferSTLDeque& sendBuffer,
                                                 unsigned int bufSize)
    : CNetworkMultiBase(recvBuffer, sendBuffer, bufSize) {}

CNetworkMultiClientGosk::~CNetworkMultiClientGosk() {
    // Ends the loop thread before this object's members are destroyed.
    Stop();
}

int CNetworkMultiClientGosk::ConnectToServer(unsigned int& id,
                                             const std::atomic<unsigned int>& running,
                                             const std::string& ip,
                                             unsigned short port,
                                             unsigned int timeoutMs) {
    // Fails with -1 before any connect is tried if a buffer of m_nBufSize cannot be allocated.
    char* buf = static_cast<char*>(malloc(m_nBufSize));
    if (buf == nullptr) {
        Log(kLogError,
            "CNetworkMultiClientGosk::ConnectToServer(malloc receive buf is failed, malloc size: "
            "%u, server ip: %s, port: %hu)",
            m_nBufSize, ip.c_str(), port);
        return -1;
    }
    free(buf);  // only a probe: EnterConnection allocates the real one
    CSocket sock;
    // Gives up after timeoutMs or once `running` reads 0; a non-zero result goes back to the
    // caller as is.
    int ret = sock.ConnectToServerNonBlock(ip, port, running, timeoutMs);
    if (ret != 0) {
        Log(kLogWarning,
            "CNetworkMultiClientGosk::ConnectToServer(connect the server is failed, errno: %d, "
            "server ip: %s, port: %hu)",
            ret, ip.c_str(), port);
        return ret;
    }
    // Taken only after the connect wait, so the owner's other calls and the loop are not held up
    // by a slow connect.
    CAutoLock guard(m_lock);
    const unsigned int newId = getConnectID();
    if (!EnterConnection(newId, sock.GetSocket(), ip, port)) {
        Log(kLogError,
            "CNetworkMultiClientGosk::ConnectToServer(malloc receive buf is failed, malloc size: "
            "%u, server ip: %s, port: %hu)",
            m_nBufSize, ip.c_str(), port);
        return -1;  // `sock` closes the socket
    }
    // The table now owns the descriptor; without Detach the CSocket destructor would close it
    // under the loop.
    sock.Detach();
    // Written only on success; on any failure the caller's `id` keeps its old value.
    id = newId;
    Log(kLogInfo,
        "CNetworkMultiClientGosk::ConnectToServer(connect the server is ok, server ip: %s, port: "
        "%hu, connect id: %u)",
        ip.c_str(), port, newId);
    return 0;
}

int CNetworkMultiClientGosk::ConnectToServer(std::map<unsigned int, std::string>& connected,
                                             const std::vector<std::string>& ips,
                                             unsigned short port,
                                             unsigned int waitMs) {
    // The map holds only what this call entered.
    connected.clear();
    std::map<int, std::string> fdToIp;
    // Addresses whose non-blocking connect could not be started are missing from fdToIp.
    CSocket::ConnectToServerNonBlockBatch(ips, port, fdToIp);
    if (fdToIp.empty())
        return 0;
    Log(kLogInfo, "CNetworkMultiClientGosk::ConnectToServer,server ip count:%d,valid fd count:%d",
        static_cast<int>(ips.size()), static_cast<int>(fdToIp.size()));
    std::vector<int> fds;
    for (const auto& entry : fdToIp)
        fds.push_back(entry.first);
    // Returns the descriptors that finished connecting within waitMs; the rest are closed below
    // and never entered.
    const std::set<int> ok = CSocket::TestConnectedBatch(fds, waitMs);
    for (int fd : fds) {
        if (ok.count(fd) == 0)
            close(fd);
    }
    int result = 0;
    {
        CAutoLock guard(m_lock);
        // Ids are drawn in this order, so a lower descriptor gets the earlier id.
        for (int fd : ok) {  // ascending socket number
            // After one failed entry, the remaining connected sockets are closed, but the entries
            // already made stay in the table and in `connected`.
            if (result != 0) {
                close(fd);
                continue;
            }
            const std::string& ip = fdToIp[fd];
            const unsigned int newId = getConnectID();
            if (!EnterConnection(newId, fd, ip, port)) {
                Log(kLogError,
                    "CNetworkMultiClientGosk::ConnectToServer(malloc receive buf is failed, malloc "
                    "size: %u, server ip: %s, port: %hu)",
                    m_nBufSize, ip.c_str(), port);
                close(fd);
                result = -1;
                continue;
            }
            connected[newId] = ip;
            Log(kLogInfo,
                "CNetworkMultiClientGosk::ConnectToServer(connect the server is ok, server ip: %s, "
                "port: %hu, connect id: %u)",
                ip.c_str(), port, newId);
        }
    }
    if (result == 0 && connected.empty())
        Log(kLogInfo, "CNetworkMultiClientGosk::ConnectToServer,no find valid server!");
    // -1 can come back with some connections already entered; `connected` lists them.
    return result;
}

// -1 stands in the position where the server passes its listening descriptor.
int CNetworkMultiClientGosk::Run() {
    // Only receiving is held back by the allowance; a block's first write
    // goes out without one.
    return RunLoop(Limited::kReceive, -1, EmptyBlock::kEndsPass);
}

}  // namespace gosk_lib
