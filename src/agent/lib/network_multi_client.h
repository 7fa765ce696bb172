#pragma once
// The agent client's TCP transport: any number of outgoing connections, each
// known by a non-zero id, served by one thread between a receive queue
// (complete packets out, first tag the measured speed in bytes per second,
// second tag the connection id) and a send queue (blocks in, second tag the
// id of the connection that is to carry them). Blocks of one connection go
// out in push order, each one contiguously. A connection closed by the peer,
// failing, or idle for m_nAutoCloseSecond is closed and reported once with
// type 2; CloseClient and UnInit report nothing.
//
// Threads: ConnectToServer, CloseClient, the getters, Start and Stop are the
// owner's and may run while the loop does; the connect wait itself holds no
// lock. Everything else as CNetworkMultiBase.

#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "agent/lib/network_multi_base.h"

namespace gosk_lib {

class CNetworkMultiClientGosk : public CNetworkMultiBase {
public:
    CNetworkMultiClientGosk(CDataBufferSTLDeque& recvBuffer,
                            CDataBufferSTLDeque& sendBuffer,
                            unsigned int bufSize);
    ~CNetworkMultiClientGosk() override;

    int Run() override;

    // Opens one connection to ip:port within timeoutMs, giving up early once
    // `running` reads 0: 0 and the new id in `id`; -1 (no receive buffer, or
    // timed out or given up); else the connect's error (ECONNREFUSED, ...).
    int ConnectToServer(unsigned int& id,
                        const std::atomic<unsigned int>& running,
                        const std::string& ip,
                        unsigned short port,
                        unsigned int timeoutMs);
    // Starts a connect to every address at once, waits waitMs and enters the
    // ones that connected: id -> address in `connected`. 0, or -1 when a
    // receive buffer cannot be had.
    int ConnectToServer(std::map<unsigned int, std::string>& connected,
                        const std::vector<std::string>& ips,
                        unsigned short port,
                        unsigned int waitMs);
};

// The process-wide connection-id counter: seeded with the time on first use,
// never 0. Any thread.
unsigned int getConnectID();

}  // namespace gosk_lib
