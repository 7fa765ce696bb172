/*
 * Serves a listening socket and its accepted connections on one thread through the base loop.
 * CreateServer must succeed before Start; otherwise Run returns at once. Run passes the listening
 * descriptor and AcceptClient to RunLoop, with sending as the rate-limited side. AcceptClient
 * makes each new socket non-blocking and gives it an id from the server's own counter. It enters
 * the socket under m_lock and only then raises the connected callback.
 */
#include "agent/lib/network_server.h"

#include <errno.h>
#include <sys/select.h>

#include <algorithm>

#include "agent/lib/log.h"

namespace gosk_lib {
CNetworkServerGosk::CNetworkServerGosk(CDataBufferSTLDeque& recvBuffer,
                                       CDataBufferSTLDeque& sendBuffer,
                                       unsigned int bufSize)
    : CNetworkMultiBase(recvBuffer, sendBuffer, bufSize) {}

CNetworkServerGosk::~CNetworkServerGosk() {
    // The loop uses this class's members: it ends before they go.
    Stop();
    // Closes the listening socket and every connection once the thread is gone.
    UnInit();
}

int CNetworkServerGosk::CreateServer(const std::string& ip, unsigned short port) {
    // Kept even when the listen attempt fails.
    m_strBindIp = ip;
    m_nBindPort = port;
    int ret = m_listenSocket.CreateServer(ip, port, false, true);
    if (ret != 0) {
        Log(kLogError,
            "CNetworkServerGosk::CreateServer(create listen is failed, bind ip: %s, port: %hu)",
            ip.c_str(), port);
        return ret;
    }
    Log(kLogInfo, "CNetworkServerGosk::CreateServer(create listen is ok, bind ip: %s, port: %hu)",
        ip.c_str(), port);
    return 0;
}

unsigned short CNetworkServerGosk::GetListenPort() {
    std::string ip;
    unsigned short port = 0;
    // Asks the socket itself, so after binding port 0 this gives the port the system chose.
    return m_listenSocket.GetSockName(ip, port) == 0 ? port : 0;
}

void CNetworkServerGosk::UnInit() {
    // Closed first, so no new client is accepted while connections are torn down.
    m_listenSocket.Close();
    CNetworkMultiBase::UnInit();
}

void CNetworkServerGosk::AcceptClient() {
    CSocket client;
    if (m_listenSocket.Accept(client) != 0) {
        Log(kLogError, "CNetworkServerGosk::Run(accept new client is failed)");
        return;
    }
    std::string ip;
    unsigned short port = 0;
    client.GetPeerName(ip, port);
    // Non-blocking, so a read or write in the loop never stalls the other connections.
    client.SetBlockOrNon(false);
    // Only the server thread touches this counter, so it needs no lock.
    const unsigned int id = NextConnectID(m_nConnectIdCounter);
    {
        // Owner calls such as CloseClient or the getters read the table concurrently.
        CAutoLock guard(m_lock);
        if (!EnterConnection(id, client.GetSocket(), ip, port)) {
            Log(kLogError,
                "CNetworkServerGosk::Run(new client malloc receive buf is error, malloc size: %u, "
                "client ip: %s, port: "
                "%hu)",
                m_nBufSize, ip.c_str(), port);
            return;  // `client` closes the socket
        }
        client.Detach();  // the table owns it now
    }
    // Raised after the connection is in the table and before the loop can read any of its packets.
    if (m_pCallback != nullptr)
        m_pCallback(id, GOSK_NET_CONNECTED, m_nUserData);
    Log(kLogInfo, "CNetworkServerGosk::Run(new client, ip: %s, port: %hu)", ip.c_str(), port);
}

int CNetworkServerGosk::Run() {
    const int listenFd = m_listenSocket.GetSocket();
    if (listenFd < 0) {
        Log(kLogError,
            "CNetworkServerGosk::Run(are you sure call CreateServer first and success?)");
        // Returning 0 lets the thread end at once.
        return 0;
    }
    return RunLoop(Limited::kSend, listenFd, EmptyBlock::kDropped, [this] { AcceptClient(); });
}

}  // namespace gosk_lib
