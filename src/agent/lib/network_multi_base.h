#pragma once
// What the agent library's TCP transports share: the event callback and
// packet-complete function types, the writing of one queued block to a
// non-blocking socket (whole, or as far as the socket and an optional send
// allowance let it go), and CNetworkMultiBase, the table of connections that
// one thread serves between a receive queue and a send queue, with the
// thread loop both transports run. A subclass says how its loop differs (a
// listening socket, which direction its rate allowance holds back) and how
// its connections come in (accepted, connected).
//
// Threads: SendAsnBufData and the base's ReceiveData, SendBufData and idle
// sweep run on the transport's own thread. The connection table and every
// entry in it are guarded by m_lock; the owner's operations (CloseClient,
// UnInit, the getters) take it too. The event callback runs on the
// transport's thread with no lock held.
//
// Ownership: a block passed to SendAsnBufData came from `owner`'s
// GetFrontAndPop*; it is released to `owner` once written whole and stays the
// caller's until then.

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/lib/asn_packet.h"
#include "agent/lib/data_buffer.h"
#include "agent/lib/lock.h"
#include "agent/lib/netflow_token_bucket.h"
#include "agent/lib/thread.h"

namespace gosk_lib {

enum GOSK_NET_CALLBACK_TYPE {
    GOSK_NET_CONNECTED = 1,  // a connection was established
    GOSK_NET_CLOSED = 2,     // the transport closed a connection
};

// (connection id, or the socket for the single-server client; type; the
// owner's user value). Runs on the transport's thread with no lock held.
typedef void (*GOSK_NET_CALLBACK)(unsigned int id, GOSK_NET_CALLBACK_TYPE type, int userData);
// (first buffered byte, buffered count): the length of the complete packet at
// the start (at most the count), 0 when more bytes are needed, below 0 when
// the stream is corrupt. asn_packet_complete is the default.
typedef int (*GOSK_PACKET_COMPLETE_FUNC)(const void* data, unsigned int len);

// Writes the rest of `data` (len bytes, pos already written) to fd:
// 0 written whole (the block is released to `owner`, data/len/pos cleared) or
// nothing to write or `running` cleared (the block kept); -1 the socket took
// part (pos advanced) or would block; -2 the allowance of `bucket` (when not
// null) ran out; else the errno of the failed write.
int SendAsnBufData(const std::atomic<unsigned int>& running,
                   int fd,
                   const std::string& ip,
                   unsigned short port,
                   char*& data,
                   unsigned int& len,
                   unsigned int& pos,
                   CDataBufferSTLDeque& owner,
                   CNetflowTokenBucket* bucket);

// The next value of a connection-id counter: +1, or +2 past the largest
// unsigned value, so that 0 is never handed out. A counter of 0 is seeded
// with the current time in seconds first. No lock: each counter belongs to
// one thread.
unsigned int NextConnectID(unsigned int& counter);

// One open connection; owned by the table of CNetworkMultiBase.
struct ConnectInfo {
    unsigned int id = 0;
    int fd = -1;     // non-blocking; closed with the entry
    std::string ip;  // dotted IPv4, for log lines and getters
    unsigned short port = 0;
    char* recvBuf = nullptr;       // malloc'd; buffered bytes from its start
    unsigned int recvBufSize = 0;  // only doubles
    unsigned int recvBufFree = 0;  // free bytes at the end
    char* sendData = nullptr;      // block being written (send queue's)
    unsigned int sendLen = 0;
    unsigned int sendPos = 0;
    time_t lastAccess = 0;
    unsigned long long lastPacketMs = 0;                   // start of the next speed figure
    std::deque<std::pair<char*, unsigned int>> sendQueue;  // behind sendData
};

class CNetworkMultiBase : public CThread {
public:
    // Time source of the loop, seconds; a test injects one to drive the idle
    // sweep without waiting.
    typedef time_t (*NowFunc)();

    // Ignores SIGPIPE for the process. bufSize: first receive buffer of each
    // connection, bytes.
    CNetworkMultiBase(CDataBufferSTLDeque& recvBuffer,
                      CDataBufferSTLDeque& sendBuffer,
                      unsigned int bufSize);
    // A subclass stops its thread in its own destructor, before its loop's
    // members go; this one then releases what the table still holds.
    ~CNetworkMultiBase() override;

    // 0 at once when the thread runs; else CThread::Start.
    int Start() override;
    int Stop() override;
    // Closes and releases one connection, without a callback: 0, -1 unknown id.
    virtual int CloseClient(unsigned int id);
    // Closes and releases every connection, without callbacks.
    virtual void UnInit();

    int GetConnectedIpPort(std::string& ip, unsigned short& port, unsigned int id);
    int GetConnectedSocket(int& fd, unsigned int id);
    size_t GetConnectNum();

    void SetNetflowSendGenMilliSecond(unsigned int ms) { m_sendBucket.SetGenMilliSecond(ms); }
    void SetNetflowRecvGenMilliSecond(unsigned int ms) { m_recvBucket.SetGenMilliSecond(ms); }
    void SetNetflowSendSpeed(unsigned int bytesPerSecond);
    void SetNetflowRecvSpeed(unsigned int bytesPerSecond);

    // Closes every connection idle for m_nAutoCloseSecond or longer, then
    // raises type 2 for each. A clock that went back restarts the idle time.
    void AutoCloseNoAccessConnect();

    // Set by the owner before Start.
    GOSK_NET_CALLBACK m_pCallback = nullptr;
    int m_nUserData = 0;
    GOSK_PACKET_COMPLETE_FUNC m_pCompleteFunc = asn_packet_complete;
    NowFunc m_pNowFunc = nullptr;  // null: time()

protected:
    // Which direction a loop's rate allowance holds back while it is spent;
    // the other direction's allowance only paces single writes and reads.
    enum class Limited { kReceive, kSend };
    // What a zero-length block on the send queue does: ends the pass, or is
    // dropped with a line like a block for an unknown connection.
    enum class EmptyBlock { kEndsPass, kDropped };

    // The thread loop: waits on every connection, the send queue's event and
    // listenFd (when >= 0; onListenReady runs, without the lock, when it is
    // readable), reads complete packets into the receive queue, hands the
    // send queue's blocks to their connections and writes them, holds the
    // `limited` direction back while its allowance is spent, and sweeps idle
    // connections when a wait ends with nothing ready. Returns 0 once
    // m_nRunning is cleared, after UnInit. Nothing here is virtual: a
    // subclass's destructor may still run while the loop does, until its
    // Stop returns.
    int RunLoop(Limited limited,
                int listenFd,
                EmptyBlock emptyBlock,
                const std::function<void()>& onListenReady = nullptr);
    time_t LoopNow() const { return m_pNowFunc != nullptr ? m_pNowFunc() : time(nullptr); }

    // m_lock held. 0 nothing more now; -2 allowance used up; -3 peer closed;
    // -4 corrupt stream; else the errno of the failed read.
    int ReceiveData(ConnectInfo& info) GOSK_REQUIRES(m_lock);
    // m_lock held. Writes the connection's pending blocks: 0 all written (or
    // stopping), else SendAsnBufData's result.
    int SendBufData(ConnectInfo& info) GOSK_REQUIRES(m_lock);
    // m_lock held: enters a connected non-blocking socket with a receive
    // buffer of m_nBufSize; false (nothing entered, fd untouched) when the
    // buffer cannot be had.
    bool EnterConnection(unsigned int id, int fd, const std::string& ip, unsigned short port)
        GOSK_REQUIRES(m_lock);
    // m_lock held: closes and releases one entry; the caller raises type 2
    // later, without the lock, when it wants one.
    void CloseConnection(std::map<unsigned int, ConnectInfo>::iterator it) GOSK_REQUIRES(m_lock);
    // Raises type 2 for each id and empties the list. No lock held.
    void RaiseClosed(std::vector<unsigned int>& ids);
    // m_lock held: hands the send queue's blocks to their connections, at
    // most 1000 of them, a block's first write paced by `bucket` when not
    // null. Closed ids are added to `closed`; `rebuild` is set when a
    // connection now waits to write. False when the allowance ran out.
    bool DispatchSendQueue(std::vector<unsigned int>& closed,
                           bool& rebuild,
                           CNetflowTokenBucket* bucket,
                           EmptyBlock emptyBlock) GOSK_REQUIRES(m_lock);

    CLock m_lock;
    CDataBufferSTLDeque& m_recvBuffer;
    CDataBufferSTLDeque& m_sendBuffer;
    const unsigned int m_nBufSize;
    std::map<unsigned int, ConnectInfo> m_mapConnect GOSK_GUARDED_BY(m_lock);
    // Set by anyone that changes which sockets the loop must watch.
    std::atomic<bool> m_bChanged{true};
    bool m_bSendLimit = false;
    CNetflowTokenBucket m_sendBucket;
    bool m_bRecvLimit = false;
    CNetflowTokenBucket m_recvBucket;
    // The time of the current loop pass, seconds: written by the transport's
    // thread, read also by a connect on the owner's thread to stamp the new
    // connection.
    std::atomic<time_t> m_nNow;
    int m_nAutoCloseSecond = 600;
};

}  // namespace gosk_lib
