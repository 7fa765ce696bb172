#pragma once
// A TCP client that keeps exactly one connection to one server of a list and
// fails over between them: it tries the current server every retry interval
// for a switch interval, then moves to the next, round and round while it
// runs. Packets cut from the stream (asn_packet_complete unless the owner
// installs another framing) go into the receive queue with tag 0; blocks of
// the send queue are written to the connection in order, whatever their tags.
// When the client reconnects to another peer both queues are emptied, since
// what they hold belonged to the old conversation; to the same peer, the
// block being written is sent again from its first byte.
//
// Threads: the client's loop runs on its own thread, or on the caller's with
// Start(false). The server list, the index and the socket are guarded by
// m_lock; SetFlag and the interval setters are read at the loop's next check.
// m_pCallback, m_nUserData and m_pCompleteFunc are set before Start.
//
// Ownership: the queues are the owner's and outlive the client.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "agent/lib/asn_packet.h"
#include "agent/lib/data_buffer.h"
#include "agent/lib/lock.h"
#include "agent/lib/network_multi_base.h"
#include "agent/lib/socket.h"
#include "agent/lib/thread.h"

namespace gosk_lib {

class CNetworkClientGosk : public CThread {
public:
    enum NET_FLAG : unsigned int {
        NET_FLAG_CONNECT_NEW = 1,    // reconnect from the first server
        NET_FLAG_ADJUST_BUFFER = 2,  // shrink an empty receive buffer back
        NET_FLAG_CONNECT_NEXT = 4,   // reconnect with the next server
    };
    static const unsigned int kDefaultRecvBufSize = 0x20000;

    CNetworkClientGosk(CDataBufferSTLDeque& recvBuffer, CDataBufferSTLDeque& sendBuffer);
    ~CNetworkClientGosk() override;

    using CThread::Start;
    // 0 at once when the thread runs. thread true: CThread::Start. false: runs
    // the loop on the caller's thread until Stop, then returns 0.
    virtual int Start(bool thread);
    int Stop() override;
    int Run() override;

    // 0 (also when listed already), -1 when ip is not a dotted IPv4 address.
    int AddServer(const std::string& ip, unsigned short port);
    // 0, -1 when not listed. The index is left as it is.
    int DelServer(const std::string& ip, unsigned short port);
    void ClearServer();
    void SetServerSwitchSecond(unsigned int seconds) {
        m_nServerSwitchMilliSecond = seconds * 1000;
    }
    void SetServerSwitchMilliSecond(unsigned int ms) { m_nServerSwitchMilliSecond = ms; }
    void SetRetryMilliSecond(unsigned int ms) { m_nRetryMilliSecond = ms; }
    void SetConnectTimeoutMilliSecond(unsigned int ms) { m_nConnectTimeout = ms; }
    void SetFlag(NET_FLAG flag) { m_nFlag.fetch_or(flag); }
    // The requests not acted on yet.
    unsigned int GetFlag() const { return m_nFlag.load(); }

    // A connection is held (not while a reconnect is under way).
    bool IsConnected();
    // As CSocket::GetSockName / GetPeerName: -1 while not connected.
    int GetLocalIpPort(std::string& ip, unsigned short& port);
    int GetRemoteIpPort(std::string& ip, unsigned short& port);
    // Closes the socket, empties the receive buffer, index 0, releases the
    // block being written. Client's thread, or the owner's once it is stopped.
    void UnInit();

    // Diagnostics: the receive buffer's size, and connect attempts so far.
    unsigned int GetRecvBufSize() const { return m_nRecvBufSizeSeen.load(); }
    unsigned int GetConnectAttempts() const { return m_nConnectAttempts.load(); }

    GOSK_NET_CALLBACK m_pCallback = nullptr;
    int m_nUserData = 0;
    GOSK_PACKET_COMPLETE_FUNC m_pCompleteFunc = asn_packet_complete;

private:
    // Connects to the current server or a later one: 0, or -1 once stopped.
    int ConnectToServer();
    // Reconnects after a failure or a flag: 0, or -1 once stopped.
    int Reconnect(std::string& peerIp, unsigned short& peerPort);
    int ReceiveData();
    int SendData();
    void HandleAdjustFlag();
    // Waits ms in 50 ms steps; false when stopped or flag 1 or 4 came.
    bool PauseForRetry(unsigned int ms);
    int socketFd();
    void releaseSendBlock();

    CLock m_lock;
    CSocket m_socket GOSK_GUARDED_BY(m_lock);
    std::vector<std::pair<std::string, unsigned short>> m_vecServer GOSK_GUARDED_BY(m_lock);
    unsigned int m_nServerIndex GOSK_GUARDED_BY(m_lock) = 0;

    CDataBufferSTLDeque& m_recvBuffer;
    CDataBufferSTLDeque& m_sendBuffer;

    // Client's thread only:
    char* m_pRecvBuf = nullptr;
    unsigned int m_nRecvBufSize = 0;
    unsigned int m_nRecvBufFree = 0;
    unsigned long long m_nLastPacketMs = 0;
    char* m_pSendData = nullptr;
    unsigned int m_nSendLen = 0;
    unsigned int m_nSendPos = 0;
    std::string m_strCurIp;  // the server of the current attempt, for log lines
    unsigned short m_nCurPort = 0;

    std::atomic<unsigned int> m_nFlag{0};
    std::atomic<bool> m_bThread{true};  // read by Stop on the owner's thread
    std::atomic<unsigned int> m_nServerSwitchMilliSecond{600000};
    std::atomic<unsigned int> m_nConnectTimeout{10000};
    std::atomic<unsigned int> m_nRetryMilliSecond{10000};
    std::atomic<unsigned int> m_nRecvBufSizeSeen{0};
    std::atomic<unsigned int> m_nConnectAttempts{0};
};

}  // namespace gosk_lib
