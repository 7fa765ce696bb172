/*
 * Keeps one TCP connection and moves data between it and two queues. Run connects through
 * ConnectToServer, then loops on select over three things: the socket, the send queue's readable
 * descriptor and, while a block is half written, the socket's writability. Readable bytes go to
 * ReceiveData and queued blocks go to SendData. A receive or send failure, or a server flag seen
 * after a pass, goes through Reconnect, which keeps both queues for the same peer and empties them
 * for a new one. The server list, its index and the socket are shared with the owner's threads
 * under m_lock; the receive buffer and the send cursor belong to the loop alone.
 */
#include "agent/lib/network_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "agent/lib/asn_packet.h"
#include "agent/lib/log.h"
#include "agent/lib/process.h"
#include "agent/lib/util.h"

namespace gosk_lib {
namespace {

// The step in which pauses poll m_nRunning and the flags, so Stop or a flag is seen within about
// 50 ms.
const unsigned int kPollStepMs = 50;
// How long ConnectToServer waits before looking at an empty server list again.
const unsigned int kEmptyListPollMs = 500;
// The select timeout, which bounds how late Run notices Stop or a flag when the connection is
// quiet.
const unsigned int kSelectWaitMs = 200;
// Packets one ReceiveData call may hand to the receive queue before it gives the loop back; the
// check comes before each recv, so a call can deliver somewhat more than this.
const unsigned int kPacketsPerCall = 1000;
// Blocks one SendData call may take from the send queue before it returns and re-arms the queue's
// event.
const unsigned int kBlocksPerCall = 1000;

void sleepMs(unsigned int ms) {
    usleep(ms * 1000);
}

bool isDottedIPv4(const std::string& ip) {
    in_addr addr;
    return inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

}  // namespace

// The receive buffer starts empty: m_nRecvBufFree equal to m_nRecvBufSize is the code's sign that
// no bytes are held. A failed allocation ends the process.
CNetworkClientGosk::CNetworkClientGosk(CDataBufferSTLDeque& recvBuffer,
                                       CDataBufferSTLDeque& sendBuffer)
    : m_recvBuffer(recvBuffer), m_sendBuffer(sendBuffer) {
    m_pRecvBuf = static_cast<char*>(malloc(kDefaultRecvBufSize));
    if (m_pRecvBuf == nullptr) {
        Log(kLogError, "CNetworkClientGosk(malloc receive buf is failed, malloc size: %u)",
            kDefaultRecvBufSize);
        exit(1);
    }
    m_nRecvBufSize = m_nRecvBufFree = kDefaultRecvBufSize;
    m_nRecvBufSizeSeen = kDefaultRecvBufSize;
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with an error the
    // loop can turn into a reconnect, rather than ending the process.
    SetSignal(SIGPIPE, SIG_IGN);
}

// The loop is stopped before the socket is closed and the buffer freed, because the loop uses
// both.
CNetworkClientGosk::~CNetworkClientGosk() {
    Stop();
    UnInit();
    free(m_pRecvBuf);
}

int CNetworkClientGosk::Start(bool thread) {
    // A loop already running, on its own thread or on a caller's, is not
    // started a second time.
    if (GetThreadID() != 0 || (!m_bThread.load() && m_nRunning.load() != 0))
        return 0;
    // Set before the loop starts, so that Stop picks the thread path or the flag path to match.
    m_bThread = thread;
    if (thread)
        return CThread::Start();
    // The caller's thread blocks in Run until Stop clears m_nRunning or a reconnect fails;
    // clearing it afterwards lets a later Start(false) run again.
    m_nRunning = 1;
    Run();
    m_nRunning = 0;
    return 0;
}

int CNetworkClientGosk::Stop() {
    if (m_bThread)
        return CThread::Stop();
    // Only asks the loop to end; Run sees the cleared flag within one select wait or one poll step
    // and returns on the caller's thread.
    m_nRunning = 0;
    return 0;
}

// The address is checked before the lock is taken. A repeated ip and port pair is not added a
// second time, yet still reports success.
int CNetworkClientGosk::AddServer(const std::string& ip, unsigned short port) {
    if (!isDottedIPv4(ip))
        return -1;
    CAutoLock guard(m_lock);
    for (const auto& server : m_vecServer) {
        if (server.first == ip && server.second == port)
            return 0;
    }
    m_vecServer.emplace_back(ip, port);
    return 0;
}

int CNetworkClientGosk::DelServer(const std::string& ip, unsigned short port) {
    CAutoLock guard(m_lock);
    for (auto it = m_vecServer.begin(); it != m_vecServer.end(); ++it) {
        if (it->first == ip && it->second == port) {
            // Only the first match is removed. m_nServerIndex is left alone, so it may now name
            // the following server or point past the end, which ConnectToServer wraps back to 0.
            m_vecServer.erase(it);
            return 0;
        }
    }
    return -1;
}

void CNetworkClientGosk::ClearServer() {
    CAutoLock guard(m_lock);
    m_vecServer.clear();
}

// A socket value of -1 means no connection. Reconnect closes the socket before it tries again, so
// this reads false for the whole reconnect.
bool CNetworkClientGosk::IsConnected() {
    CAutoLock guard(m_lock);
    return m_socket.GetSocket() >= 0;
}

int CNetworkClientGosk::GetLocalIpPort(std::string& ip, unsigned short& port) {
    CAutoLock guard(m_lock);
    return m_socket.GetSockName(ip, port);
}

int CNetworkClientGosk::GetRemoteIpPort(std::string& ip, unsigned short& port) {
    CAutoLock guard(m_lock);
    return m_socket.GetPeerName(ip, port);
}

int CNetworkClientGosk::socketFd() {
    CAutoLock guard(m_lock);
    return m_socket.GetSocket();
}

// The send cursor is reset, so the next SendData starts with a fresh block from the queue.
void CNetworkClientGosk::releaseSendBlock() {
    m_sendBuffer.FreePopData(m_pSendData);
    m_pSendData = nullptr;
    m_nSendLen = 0;
    m_nSendPos = 0;
}

// Only the socket and index are touched under the lock; the buffer fields are used by the loop's
// thread alone. Setting free equal to size drops any partial packet held.
void CNetworkClientGosk::UnInit() {
    {
        CAutoLock guard(m_lock);
        m_socket.Close();
        m_nServerIndex = 0;
    }
    m_nRecvBufFree = m_nRecvBufSize;
    releaseSendBlock();
}

// Example: ms 120 sleeps 50, 50 and then 20 (min(50, 120 - 100)). The wait returns early, with
// false, on Stop or on a pending connect-new or connect-next flag.
bool CNetworkClientGosk::PauseForRetry(unsigned int ms) {
    for (unsigned int waited = 0; waited < ms; waited += kPollStepMs) {
        if (m_nRunning.load() == 0 ||
            (m_nFlag.load() & (NET_FLAG_CONNECT_NEW | NET_FLAG_CONNECT_NEXT)) != 0)
            return false;
        sleepMs(std::min(kPollStepMs, ms - waited));
    }
    return true;
}

// Each server is tried every retry interval for the switch interval, then the index moves on; it
// wraps after the last server. The loop ends only with a connection (0) or a stop (-1).
int CNetworkClientGosk::ConnectToServer() {
    while (m_nRunning.load() != 0) {
        std::string ip;
        unsigned short port = 0;
        {
            CAutoLock guard(m_lock);
            if (!m_vecServer.empty()) {
                // The index can run past the end after a DelServer, or after the increment below
                // on the last server; both cases start again from the first server.
                if (m_nServerIndex >= m_vecServer.size())
                    m_nServerIndex = 0;
                ip = m_vecServer[m_nServerIndex].first;
                port = m_vecServer[m_nServerIndex].second;
            }
        }
        if (ip.empty()) {
            // Polled without the lock held, so that AddServer is not kept
            // waiting, and in steps, so that Stop is not either. A pending
            // server flag does not cut this pause short: with no server to
            // move to it would turn the poll into a spin.
            for (unsigned int waited = 0; waited < kEmptyListPollMs && m_nRunning.load() != 0;
                 waited += kPollStepMs)
                sleepMs(kPollStepMs);
            continue;
        }
        m_strCurIp = ip;
        m_nCurPort = port;
        Log(kLogInfo,
            "CNetworkClientGosk::ConnectToServer(try to connect the server: %s, port: %hu)",
            ip.c_str(), port);

        // Clamping the retry interval to 1 avoids a division by zero. Example: a switch of 600000
        // ms and a retry of 10000 ms give 60 attempts per server; 60 and 20 give 3. At least one
        // attempt is always made.
        const unsigned int retry = std::max(1u, m_nRetryMilliSecond.load());
        const unsigned int attempts = std::max(1u, m_nServerSwitchMilliSecond.load() / retry);
        int err = 0;
        bool restart = false;
        for (unsigned int i = 0; i < attempts && !restart; ++i) {
            // A fresh socket for each attempt. m_socket is replaced only on success, so a failed
            // attempt never shows as connected.
            CSocket attempt;
            m_nConnectAttempts.fetch_add(1);
            err = attempt.ConnectToServerNonBlock(ip, port, m_nRunning, m_nConnectTimeout.load());
            if (err == 0) {
                int fd = attempt.GetSocket();
                {
                    CAutoLock guard(m_lock);
                    // Moved in under the lock so that IsConnected and the address getters on other
                    // threads see the new socket whole.
                    m_socket = std::move(attempt);
                }
                // The callback receives the new socket's descriptor as its id.
                if (m_pCallback != nullptr)
                    m_pCallback(static_cast<unsigned int>(fd), GOSK_NET_CONNECTED, m_nUserData);
                Log(kLogInfo, "CNetworkClientGosk::ConnectToServer(connect the server is ok)");
                return 0;
            }
            Log(kLogWarning,
                "CNetworkClientGosk::ConnectToServer(connect the server is failed, we retry again, "
                "errno: %d)",
                err);
            // Flags are checked after the pause, whether or not it was cut short. Connect-new wins
            // over connect-next when both are pending, and either one restarts the outer loop on
            // the chosen server.
            PauseForRetry(retry);
            if (m_nRunning.load() == 0)
                return -1;
            unsigned int flags = m_nFlag.load();
            if (flags & NET_FLAG_CONNECT_NEW) {
                m_nFlag.fetch_and(~static_cast<unsigned int>(NET_FLAG_CONNECT_NEW));
                Log(kLogInfo,
                    "CNetworkClientGosk::ConnectToServer(receive connect new server flag, we will "
                    "connect the new "
                    "server)");
                CAutoLock guard(m_lock);
                m_nServerIndex = 0;
                restart = true;
            } else if (flags & NET_FLAG_CONNECT_NEXT) {
                m_nFlag.fetch_and(~static_cast<unsigned int>(NET_FLAG_CONNECT_NEXT));
                Log(kLogInfo,
                    "CNetworkClientGosk::ConnectToServer(receive connect next server flag, we will "
                    "connect the next "
                    "server)");
                CAutoLock guard(m_lock);
                ++m_nServerIndex;
                restart = true;
            }
        }
        if (restart)
            continue;
        Log(kLogWarning,
            "CNetworkClientGosk::ConnectToServer(connect the server is failed, we retry another "
            "server, errno: %d)",
            err);
        // Attempts on this server are spent: move to the next, wrapping at the top of the loop.
        CAutoLock guard(m_lock);
        ++m_nServerIndex;
    }
    return -1;
}

// The caller's peerIp and peerPort hold the peer of the previous connection, and are updated when
// the peer changes.
int CNetworkClientGosk::Reconnect(std::string& peerIp, unsigned short& peerPort) {
    // The old socket is closed before anything else: a reconnect whose every
    // attempt fails must not leave it held and looking connected.
    {
        CAutoLock guard(m_lock);
        m_socket.Close();
    }
    m_nRecvBufFree = m_nRecvBufSize;
    // With the same peer kept, the block being written is sent again from its first byte, since
    // what the closed socket took of it is unknown.
    m_nSendPos = 0;
    if (ConnectToServer() != 0)
        return -1;
    std::string ip;
    unsigned short port = 0;
    GetRemoteIpPort(ip, port);
    // Example: a dropped connection that comes back to the same listener keeps both queues. A
    // connect-next flag that lands on another port empties them.
    if (ip != peerIp || port != peerPort) {
        // What the queues hold belongs to the old peer's conversation.
        m_recvBuffer.RemoveAll();
        m_sendBuffer.RemoveAll();
        releaseSendBlock();
        peerIp = ip;
        peerPort = port;
    }
    return 0;
}

// Reads into the tail of m_pRecvBuf and cuts complete packets off its head. Returns 0 when the
// socket is drained, the budget is spent or the client is stopping. Returns -3 when the peer has
// closed, -4 on bad framing, and errno on a read error; Run treats any of these nonzeros as a
// reason to reconnect.
int CNetworkClientGosk::ReceiveData() {
    const int fd = socketFd();
    // Timing starts when the buffer is empty, so the first packet's speed covers the time since
    // this read began.
    if (m_nRecvBufFree == m_nRecvBufSize)
        m_nLastPacketMs = GetNowMilliSecond();
    unsigned int delivered = 0;
    const char* ip = m_strCurIp.c_str();
    const unsigned short port = m_nCurPort;
    while (m_nRunning.load() != 0) {
        // The budget is checked before each recv, so a burst of small packets cannot keep the loop
        // from sending or from noticing flags.
        if (delivered > kPacketsPerCall)
            return 0;
        if (m_nRecvBufFree == 0) {
            // A full buffer still holds an incomplete packet, so its size is doubled. Example:
            // 131072 becomes 262144, and the free space is then the 131072 new bytes. A doubling
            // that overflows is not greater than the old size, and is handled like a failed
            // realloc by ending the process.
            unsigned int newSize = m_nRecvBufSize * 2;
            char* grown = newSize > m_nRecvBufSize
                              ? static_cast<char*>(realloc(m_pRecvBuf, newSize))
                              : nullptr;
            if (grown == nullptr) {
                Log(kLogError,
                    "ReceiveAsnBufData(realloc is failed, new size: %u, ip: %s, port: %hu)",
                    newSize, ip, port);
                exit(1);
            }
            Log(kLogInfo, "ReceiveAsnBufData(realloc, new size: %u, ip: %s, port: %hu)", newSize,
                ip, port);
            m_pRecvBuf = grown;
            m_nRecvBufFree = m_nRecvBufSize;
            m_nRecvBufSize = newSize;
            m_nRecvBufSizeSeen = newSize;
        }
        const unsigned int ask = m_nRecvBufFree;
        // The held bytes occupy the first size minus free bytes, and the new bytes are appended
        // after them.
        ssize_t got = recv(fd, m_pRecvBuf + (m_nRecvBufSize - m_nRecvBufFree), ask, 0);
        // A return of 0 from recv means the peer closed its side.
        if (got == 0) {
            Log(kLogInfo,
                "ReceiveAsnBufData(the connect is closed by the remote, ip: %s, port: %hu)", ip,
                port);
            return -3;
        }
        // EINTR means the read was interrupted and is retried. EAGAIN or EWOULDBLOCK means nothing
        // more can be read for now, which is not an error.
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            // The positive errno is returned, and Run treats any nonzero as a reason to reconnect.
            int err = errno;
            Log(kLogError,
                "ReceiveAsnBufData(the connect occur some error, errno: %d, ip: %s, port: %hu)",
                err, ip, port);
            return err;
        }
        m_nRecvBufFree -= static_cast<unsigned int>(got);
        // One read can hold several packets plus the start of another. This loop hands off each
        // complete one and stops at an incomplete tail (framing returns 0) or at an empty buffer.
        for (;;) {
            const unsigned int buffered = m_nRecvBufSize - m_nRecvBufFree;
            // With no framing function installed, everything held counts as one packet.
            int len = m_pCompleteFunc != nullptr ? m_pCompleteFunc(m_pRecvBuf, buffered)
                                                 : static_cast<int>(buffered);
            if (len == 0)
                break;
            // A framing that claims more than it was given would make the copy
            // below read past the buffered bytes: treated as corrupt.
            if (len < 0 || static_cast<unsigned int>(len) > buffered) {
                Log(kLogError, "ReceiveAsnBufData(packet complete check failed, ip: %s, port: %hu)",
                    ip, port);
                return -4;
            }
            const unsigned int packet = static_cast<unsigned int>(len);
            Log(kLogLowest,
                "ReceiveAsnBufData(receive complete packet, package size: %u, ip: %s, port: %hu)",
                packet, ip, port);
            // Holding the previous time one below now keeps elapsed at least 1 ms, so the division
            // cannot be by zero. Example: 5000 bytes after 10 ms give a speed of 500000 bytes per
            // second.
            unsigned long long now = GetNowMilliSecond();
            if (m_nLastPacketMs >= now)
                m_nLastPacketMs = now - 1;
            unsigned long long elapsed = now - m_nLastPacketMs;
            unsigned int speed =
                static_cast<unsigned int>(static_cast<unsigned long long>(packet) * 1000 / elapsed);
            Log(kLogLowest, "ReceiveAsnBufData(time: %d, size: %d, speed: %u, append: %u)",
                static_cast<int>(elapsed), len, speed, 0u);
            m_nLastPacketMs = now;
            // The packet goes to the receive queue with tag 0, and its bytes are then released
            // from the head of the buffer.
            m_recvBuffer.Push3(m_pRecvBuf, packet, speed, 0);
            m_nRecvBufFree += packet;
            ++delivered;
            if (m_nRecvBufFree == m_nRecvBufSize)
                break;
            const unsigned int left = m_nRecvBufSize - m_nRecvBufFree;
            Log(kLogLowest,
                "ReceiveAsnBufData(receive other packet in this step, now data size: %u, ip: %s, "
                "port: %hu)",
                left, ip, port);
            // memmove is used because the remaining bytes and their new place at the front
            // overlap.
            memmove(m_pRecvBuf, m_pRecvBuf + packet, left);
        }
        // A short read means the socket is drained. A full read may leave more waiting, so the
        // loop reads again, and grows the buffer if it is full.
        if (static_cast<unsigned int>(got) < ask) {
            Log(kLogLowest,
                "ReceiveAsnBufData(need retry read, recv buf left size: %u, token size: %u, real "
                "recv size: %d)",
                m_nRecvBufFree, ask, static_cast<int>(got));
            return 0;
        }
    }
    return 0;
}

// Continues the block in progress, or pops the next one, and hands it to SendAsnBufData at the
// saved position. A nonzero result is passed straight to Run, which clears the queue's event on -1
// and reconnects on anything else.
int CNetworkClientGosk::SendData() {
    const int fd = socketFd();
    for (unsigned int blocks = 0; blocks < kBlocksPerCall; ++blocks) {
        if (m_pSendData == nullptr) {
            unsigned int len = 0;
            // A null block means the queue is empty, which ends the call without error.
            void* block = m_sendBuffer.GetFrontAndPop(len, 0);
            if (block == nullptr)
                return 0;
            // A zero-length block carries nothing to write and is freed at once.
            if (len == 0) {
                m_sendBuffer.FreePopData(block);
                return 0;
            }
            m_pSendData = static_cast<char*>(block);
            m_nSendLen = len;
            m_nSendPos = 0;
        }
        // The position and block are members, so a block written only in part is continued on a
        // later pass once select reports the socket writable.
        int ret = SendAsnBufData(m_nRunning, fd, m_strCurIp, m_nCurPort, m_pSendData, m_nSendLen,
                                 m_nSendPos, m_sendBuffer, nullptr);
        if (ret != 0)
            return ret;
        if (m_nRunning.load() == 0)
            return 0;
    }
    // Budget spent: wake the next pass at once for the rest.
    m_sendBuffer.SetEvent();
    return 0;
}

// Shrinks the receive buffer only while it holds no bytes. Otherwise the flag stays set and is
// tried again after a later pass, so no partial packet is lost.
void CNetworkClientGosk::HandleAdjustFlag() {
    if ((m_nFlag.load() & NET_FLAG_ADJUST_BUFFER) == 0 || m_nRecvBufFree != m_nRecvBufSize)
        return;
    // The flag is cleared before the checks below, so a buffer already at its default size, or a
    // failed allocation, uses up the request.
    m_nFlag.fetch_and(~static_cast<unsigned int>(NET_FLAG_ADJUST_BUFFER));
    if (m_nRecvBufSize <= kDefaultRecvBufSize) {
        Log(kLogInfo,
            "CNetworkClientGosk::Run(receive auto adjust net buffer flag, but do not need adjust, "
            "now size: %u, should "
            "size: %u)",
            m_nRecvBufSize, kDefaultRecvBufSize);
        return;
    }
    // A new default-size buffer replaces the larger one; if it cannot be allocated, the larger
    // buffer is kept. Example: 262144 goes back to 131072, and the size seen by GetRecvBufSize
    // follows.
    char* smaller = static_cast<char*>(malloc(kDefaultRecvBufSize));
    if (smaller == nullptr) {
        Log(kLogInfo,
            "CNetworkClientGosk::Run(receive auto adjust net buffer flag, but alloc memory is "
            "error, alloc size: %u, "
            "now buf size: %u)",
            kDefaultRecvBufSize, m_nRecvBufSize);
        return;
    }
    Log(kLogInfo,
        "CNetworkClientGosk::Run(receive auto adjust net buffer flag, we alloc size: %u, now buf "
        "size: %u)",
        kDefaultRecvBufSize, m_nRecvBufSize);
    free(m_pRecvBuf);
    m_pRecvBuf = smaller;
    m_nRecvBufSize = m_nRecvBufFree = kDefaultRecvBufSize;
    m_nRecvBufSizeSeen = kDefaultRecvBufSize;
}

// A failed first connect only happens once stopped, so the loop is skipped and the client is
// cleaned up.
int CNetworkClientGosk::Run() {
    if (ConnectToServer() != 0) {
        UnInit();
        return 0;
    }
    std::string peerIp;
    unsigned short peerPort = 0;
    GetRemoteIpPort(peerIp, peerPort);
    // The queue's descriptor becomes readable when the owner pushes, which wakes select to send at
    // once rather than at the timeout.
    const int queueFd = m_sendBuffer.GetReadableFd();
    while (m_nRunning.load() != 0) {
        const int fd = socketFd();
        fd_set readSet, writeSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_SET(fd, &readSet);
        int maxFd = fd;
        if (queueFd >= 0) {
            FD_SET(queueFd, &readSet);
            maxFd = std::max(maxFd, queueFd);
        }
        // Writability is watched only while a block is half written; otherwise an idle, writable
        // socket would wake select on every pass.
        const bool writing = m_pSendData != nullptr;
        if (writing)
            FD_SET(fd, &writeSet);
        // The 200 ms timeout lets the flags and Stop be checked even when nothing arrives.
        timeval tv{0, static_cast<suseconds_t>(kSelectWaitMs * 1000)};
        int ready = select(maxFd + 1, &readSet, writing ? &writeSet : nullptr, nullptr, &tv);
        bool reconnect = false;
        // Only EBADF, a socket that is no longer valid, forces a reconnect. Other select errors
        // such as EINTR just start the next pass.
        if (ready < 0) {
            if (errno == EBADF)
                reconnect = true;
        } else if (ready > 0) {
            // Receiving goes first. After a receive failure the same pass does not try to send on
            // the failed connection.
            if (FD_ISSET(fd, &readSet) && ReceiveData() != 0)
                reconnect = true;
            // Sends when a half-written block can go on, or when new blocks were queued.
            if (!reconnect && ((writing && FD_ISSET(fd, &writeSet)) ||
                               (queueFd >= 0 && FD_ISSET(queueFd, &readSet)))) {
                int ret = SendData();
                if (ret == -1)
                    m_sendBuffer.ClearEvent();
                else if (ret != 0)
                    reconnect = true;
            }
        }
        // Only one flag is acted on per pass, connect-new before connect-next before
        // adjust-buffer. A flag left set is handled on the next pass.
        const unsigned int flags = m_nFlag.load();
        if (flags & NET_FLAG_CONNECT_NEW) {
            m_nFlag.fetch_and(~static_cast<unsigned int>(NET_FLAG_CONNECT_NEW));
            {
                CAutoLock guard(m_lock);
                m_nServerIndex = 0;
            }
            // While the connection is still sound, what is queued gets one more send before the
            // switch.
            if (!reconnect)
                SendData();
            Log(kLogInfo,
                "CNetworkClientGosk::Run(receive connect new server flag, we will connect the new "
                "server)");
            reconnect = true;
        } else if (flags & NET_FLAG_CONNECT_NEXT) {
            m_nFlag.fetch_and(~static_cast<unsigned int>(NET_FLAG_CONNECT_NEXT));
            {
                CAutoLock guard(m_lock);
                ++m_nServerIndex;
            }
            if (!reconnect)
                SendData();
            Log(kLogInfo,
                "CNetworkClientGosk::Run(receive connect next server flag, we will connect the "
                "next server)");
            reconnect = true;
        } else if (flags & NET_FLAG_ADJUST_BUFFER) {
            HandleAdjustFlag();
        }
        // Reconnect fails only once the client is stopped, which ends the loop.
        if (reconnect && Reconnect(peerIp, peerPort) != 0)
            break;
    }
    UnInit();
    return 0;
}

}  // namespace gosk_lib
