#pragma once
// A TCP server of the agent library: one listening socket and any number of
// accepted connections, served by one thread between a receive queue
// (complete packets out, tagged with the connection id) and a send queue
// (blocks in, each tagged with the id of the connection that is to carry
// it). Each accepted connection gets a new non-zero id and raises the
// callback (id, 1, user value) before any of its packets; one the server
// closes raises (id, 2, user value). An optional send rate holds back
// sending while its allowance is spent.
//
// Threads: as CNetworkMultiBase. CreateServer and UnInit are the owner's,
// called while the thread is not running.

#include <string>

#include "agent/lib/network_multi_base.h"
#include "agent/lib/socket.h"

namespace gosk_lib {

class CNetworkServerGosk : public CNetworkMultiBase {
public:
    CNetworkServerGosk(CDataBufferSTLDeque& recvBuffer,
                       CDataBufferSTLDeque& sendBuffer,
                       unsigned int bufSize);
    ~CNetworkServerGosk() override;

    // Listens on ip (every address when empty) and port, non-blocking with
    // address reuse: 0, or the failing step's result.
    int CreateServer(const std::string& ip, unsigned short port);
    // Without a listening socket: an Error line and an immediate return.
    int Run() override;
    // Closes the listening socket, then every connection (no callbacks).
    void UnInit() override;

    // The bound port (useful after CreateServer with port 0); 0 when none.
    unsigned short GetListenPort();

private:
    void AcceptClient();

    CSocket m_listenSocket;
    std::string m_strBindIp;
    unsigned short m_nBindPort = 0;
    // Server's thread only: its own connection-id counter.
    unsigned int m_nConnectIdCounter = 0;
};

}  // namespace gosk_lib
