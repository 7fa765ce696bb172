/*
 * Moves packets between two queues and a set of non-blocking TCP sockets on one thread. RunLoop
 * waits with select on every connection in the guarded table, on the send queue's readable fd and
 * on an optional listening socket. Readable sockets go to ReceiveData, which splits the stream
 * into packets with m_pCompleteFunc and pushes them to m_recvBuffer. Blocks taken from
 * m_sendBuffer go to their connection by tag through DispatchSendQueue, and later writes go
 * through SendBufData; both end in SendAsnBufData. Closed ids are gathered under m_lock and
 * reported after it is released, and m_bChanged tells the loop to rebuild its fd sets.
 */
#include "agent/lib/network_multi_base.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "agent/lib/log.h"
#include "agent/lib/process.h"
#include "agent/lib/util.h"

namespace gosk_lib {

// When a bucket is given, it first asks it for the whole rest; if it grants nothing, it generates
// tokens once and asks again. Example: len 1000, pos 200 and a grant of 300: a full 300-byte write
// leaves pos 500 and returns -2, while a 120-byte write returns 180 tokens, leaves pos 320 and
// returns -1.
int SendAsnBufData(const std::atomic<unsigned int>& running,
                   int fd,
                   const std::string& ip,
                   unsigned short port,
                   char*& data,
                   unsigned int& len,
                   unsigned int& pos,
                   CDataBufferSTLDeque& owner,
                   CNetflowTokenBucket* bucket) {
    if (data == nullptr)
        return 0;
    // Assumes pos <= len, which holds because pos only grows by bytes actually written out of this
    // block.
    const unsigned int remaining = len - pos;
    unsigned int amount = remaining;
    if (bucket != nullptr) {
        amount = bucket->GetToken(remaining);
        if (amount == 0) {
            bucket->GenNewToken();
            amount = bucket->GetToken(remaining);
        }
        if (amount == 0) {
            Log(kLogDebug, "SendAsnBufData(no valid token)");
            return -2;
        }
    }
    // The loop repeats only on a zero-byte write or EINTR. Every other outcome returns from inside
    // it, so a cleared `running` leaves the block and pos as they are.
    while (running.load() != 0) {
        ssize_t sent = send(fd, data + pos, amount, MSG_NOSIGNAL);
        if (sent > 0 && static_cast<unsigned int>(sent) < amount) {
            Log(kLogLowest,
                "SendAsnBufData(need send size: %u, token size: %u, real send size: %d)", remaining,
                amount, static_cast<int>(sent));
            // Tokens granted but not written are handed back, so a short write does not use up
            // allowance for bytes still pending.
            if (bucket != nullptr)
                bucket->ReturnSomeToken(amount - static_cast<unsigned int>(sent));
            pos += static_cast<unsigned int>(sent);
            return -1;
        }
        if (sent > 0) {
            // The grant covered the whole rest and it was written, so the block goes back to
            // `owner`. The references are cleared so the caller sees no block in progress.
            if (amount == remaining) {
                owner.FreePopData(data);
                data = nullptr;
                len = 0;
                pos = 0;
                Log(kLogLowest, "SendAsnData(send is ok, size: %u, ip: %s, port: %hu)", remaining,
                    ip.c_str(), port);
                return 0;
            }
            Log(kLogLowest,
                "SendAsnBufData(need send size: %u, token size: %u, real send size: %d)", remaining,
                amount, static_cast<int>(sent));
            // Only the granted part was asked for and written; -2 tells the caller the allowance,
            // not the socket, stopped the write.
            pos += amount;
            return -2;
        }
        if (sent == 0 || errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Log(kLogDebug, "SendAsnBufData(need send size: %u, again)", remaining);
            return -1;
        }
        // errno is saved before Log, since the logging call could change it.
        int err = errno;
        Log(kLogError, "SendAsnData(the connect occur some error, errno: %d, ip: %s, port: %hu)",
            err, ip.c_str(), port);
        return err;
    }
    return 0;
}

// Example: a counter at 0xFFFFFFFE becomes 0xFFFFFFFF, and one at 0xFFFFFFFF gets +2, wrapping to
// 1 so 0 is skipped. Seeding from time() makes ids from one run unlikely to repeat those of an
// earlier run.
unsigned int NextConnectID(unsigned int& counter) {
    if (counter == 0)
        counter = static_cast<unsigned int>(time(nullptr));
    counter += (counter == 0xFFFFFFFFu) ? 2 : 1;
    return counter;
}

namespace {
// Packets delivered per connection per call, so that one busy peer cannot
// starve the others.
const unsigned int kPacketsPerCall = 1000;
// Send-queue blocks handed out per loop pass, for the same reason.
const unsigned int kBlocksPerPass = 1000;
// The longest wait of a loop pass, and how long the loop stays without
// anything ready before it sweeps idle connections.
const long kSelectWaitUs = 200 * 1000;
const time_t kIdleSweepSecond = 10;
}  // namespace

CNetworkMultiBase::CNetworkMultiBase(CDataBufferSTLDeque& recvBuffer,
                                     CDataBufferSTLDeque& sendBuffer,
                                     unsigned int bufSize)
    : m_recvBuffer(recvBuffer),
      m_sendBuffer(sendBuffer),
      m_nBufSize(bufSize),
      m_nNow(time(nullptr)) {
    // SIGPIPE is ignored for the whole process, and each send also passes MSG_NOSIGNAL.
    SetSignal(SIGPIPE, SIG_IGN);
}

CNetworkMultiBase::~CNetworkMultiBase() {
    // The thread is stopped before the table is locked and emptied, so the loop no longer works on
    // entries as they are released.
    CThread::Stop();
    CAutoLock guard(m_lock);
    while (!m_mapConnect.empty())
        CloseConnection(m_mapConnect.begin());
}

int CNetworkMultiBase::Start() {
    // A nonzero thread id means the loop is already running, so a second Start does not create
    // another thread.
    if (GetThreadID() != 0)
        return 0;
    return CThread::Start();
}

int CNetworkMultiBase::Stop() {
    return CThread::Stop();
}

// Releases all a connection holds: the socket, the receive buffer, the block being written and
// every block queued behind it. erase invalidates `it`, so callers that walk the table take the
// next iterator first. m_bChanged makes the loop rebuild its sets without the closed fd.
void CNetworkMultiBase::CloseConnection(std::map<unsigned int, ConnectInfo>::iterator it) {
    ConnectInfo& info = it->second;
    if (info.fd >= 0)
        close(info.fd);
    free(info.recvBuf);
    m_sendBuffer.FreePopData(info.sendData);
    for (auto& block : info.sendQueue)
        m_sendBuffer.FreePopData(block.first);
    m_mapConnect.erase(it);
    m_bChanged = true;
}

// Called with m_lock released. The list is cleared even when no callback is set, so ids do not
// pile up across passes.
void CNetworkMultiBase::RaiseClosed(std::vector<unsigned int>& ids) {
    if (m_pCallback != nullptr) {
        for (unsigned int id : ids)
            m_pCallback(id, GOSK_NET_CLOSED, m_nUserData);
    }
    ids.clear();
}

// Unlike the loop's own closures, this one raises no GOSK_NET_CLOSED callback.
int CNetworkMultiBase::CloseClient(unsigned int id) {
    CAutoLock guard(m_lock);
    auto it = m_mapConnect.find(id);
    if (it == m_mapConnect.end())
        return -1;
    CloseConnection(it);
    return 0;
}

void CNetworkMultiBase::UnInit() {
    CAutoLock guard(m_lock);
    while (!m_mapConnect.empty())
        CloseConnection(m_mapConnect.begin());
}

int CNetworkMultiBase::GetConnectedIpPort(std::string& ip, unsigned short& port, unsigned int id) {
    CAutoLock guard(m_lock);
    auto it = m_mapConnect.find(id);
    if (it == m_mapConnect.end())
        return -1;
    ip = it->second.ip;
    port = it->second.port;
    return 0;
}

int CNetworkMultiBase::GetConnectedSocket(int& fd, unsigned int id) {
    CAutoLock guard(m_lock);
    auto it = m_mapConnect.find(id);
    if (it == m_mapConnect.end())
        return -1;
    fd = it->second.fd;
    return 0;
}

size_t CNetworkMultiBase::GetConnectNum() {
    CAutoLock guard(m_lock);
    return m_mapConnect.size();
}

// A speed of 0 turns the limit off; the bucket still receives the value.
void CNetworkMultiBase::SetNetflowSendSpeed(unsigned int bytesPerSecond) {
    m_sendBucket.SetSpeed(bytesPerSecond);
    m_bSendLimit = bytesPerSecond != 0;
}

void CNetworkMultiBase::SetNetflowRecvSpeed(unsigned int bytesPerSecond) {
    m_recvBucket.SetSpeed(bytesPerSecond);
    m_bRecvLimit = bytesPerSecond != 0;
}

bool CNetworkMultiBase::EnterConnection(unsigned int id,
                                        int fd,
                                        const std::string& ip,
                                        unsigned short port) {
    // The buffer is allocated before the map entry exists, so a failed malloc leaves the table
    // unchanged.
    char* buf = static_cast<char*>(malloc(m_nBufSize));
    if (buf == nullptr)
        return false;
    ConnectInfo& info = m_mapConnect[id];
    info.id = id;
    info.fd = fd;
    info.ip = ip;
    info.port = port;
    info.recvBuf = buf;
    info.recvBufSize = info.recvBufFree = m_nBufSize;
    // Starting lastAccess at the current pass time gives a new connection the full idle period
    // before a sweep can close it.
    info.lastAccess = m_nNow;
    info.lastPacketMs = 0;
    m_bChanged = true;
    return true;
}

// Ids are collected while the lock is held, and the callbacks run after the guard's scope ends.
void CNetworkMultiBase::AutoCloseNoAccessConnect() {
    std::vector<unsigned int> closed;
    {
        CAutoLock guard(m_lock);
        for (auto it = m_mapConnect.begin(); it != m_mapConnect.end();) {
            // The next iterator is taken first, because CloseConnection erases `it`.
            auto next = std::next(it);
            ConnectInfo& info = it->second;
            time_t idle = 0;
            // If the clock went back, lastAccess is pulled to now and idle stays 0. Example: with
            // m_nAutoCloseSecond 600, lastAccess 1000 and now 1600, idle is 600 and the connection
            // closes.
            if (m_nNow < info.lastAccess)
                info.lastAccess = m_nNow;
            else
                idle = m_nNow - info.lastAccess;
            if (idle >= m_nAutoCloseSecond) {
                closed.push_back(info.id);
                CloseConnection(it);
            }
            it = next;
        }
    }
    RaiseClosed(closed);
}

// Reads until the socket has nothing more, the allowance runs out or the packet budget is spent.
// After each read it frames packets from the start of recvBuf, pushes them and shifts the rest of
// the bytes to the front.
int CNetworkMultiBase::ReceiveData(ConnectInfo& info) {
    info.lastAccess = m_nNow;
    CNetflowTokenBucket* bucket = m_bRecvLimit ? &m_recvBucket : nullptr;
    // With an empty buffer, the speed figure starts at this read, so time spent idle between
    // packets is not counted.
    if (info.recvBufFree == info.recvBufSize)
        info.lastPacketMs = GetNowMilliSecond();
    const char* ip = info.ip.c_str();
    unsigned int delivered = 0;
    for (;;) {
        // The budget is checked only before a read, so one read that holds many packets can push
        // past 1000. Bytes left in the socket make it readable on the next pass.
        if (m_nRunning.load() == 0 || delivered > kPacketsPerCall)
            return 0;
        // A full buffer doubles in place, keeping its bytes. Example: 4096 becomes 8192 with 4096
        // free. The newSize check catches a size of 0 or a doubling that wraps, such as 0x80000000
        // to 0. A failed growth ends the process.
        if (info.recvBufFree == 0) {
            unsigned int newSize = info.recvBufSize * 2;
            char* grown = newSize > info.recvBufSize
                              ? static_cast<char*>(realloc(info.recvBuf, newSize))
                              : nullptr;
            if (grown == nullptr) {
                Log(kLogError,
                    "ReceiveAsnBufData(realloc is failed, new size: %u, ip: %s, port: %hu)",
                    newSize, ip, info.port);
                exit(1);
            }
            Log(kLogInfo, "ReceiveAsnBufData(realloc, new size: %u, ip: %s, port: %hu)", newSize,
                ip, info.port);
            info.recvBuf = grown;
            // The free count is set from the old size before recvBufSize changes, so exactly the
            // added half is free.
            info.recvBufFree = info.recvBufSize;
            info.recvBufSize = newSize;
        }
        const unsigned int freeBefore = info.recvBufFree;
        unsigned int ask = freeBefore;
        if (bucket != nullptr) {
            ask = bucket->GetToken(freeBefore);
            if (ask == 0) {
                bucket->GenNewToken();
                ask = bucket->GetToken(freeBefore);
            }
            if (ask == 0) {
                Log(kLogDebug, "ReceiveAsnBufData(no valid token)");
                return -2;
            }
        }
        // Reads into the free tail, which begins right after the buffered bytes.
        ssize_t got = recv(info.fd, info.recvBuf + (info.recvBufSize - info.recvBufFree), ask, 0);
        if (got == 0) {
            Log(kLogInfo,
                "ReceiveAsnBufData(the connect is closed by the remote, ip: %s, port: %hu)", ip,
                info.port);
            return -3;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Nothing was read, so the whole grant goes back.
                if (bucket != nullptr)
                    bucket->ReturnSomeToken(ask);
                return 0;
            }
            int err = errno;
            Log(kLogError,
                "ReceiveAsnBufData(the connect occur some error, errno: %d, ip: %s, port: %hu)",
                err, ip, info.port);
            return err;
        }
        info.recvBufFree -= static_cast<unsigned int>(got);
        // Example: with 300 bytes buffered and a complete function returning 120, one 120-byte
        // packet is pushed, free rises by 120, and the remaining 180 bytes move to offset 0 before
        // the next check.
        for (;;) {
            const unsigned int buffered = info.recvBufSize - info.recvBufFree;
            // Without a complete function, every buffered byte counts as one packet.
            int len = m_pCompleteFunc != nullptr ? m_pCompleteFunc(info.recvBuf, buffered)
                                                 : static_cast<int>(buffered);
            if (len == 0)
                break;
            // A framing that claims more than it was given would make the copy
            // read past the buffered bytes: treated as corrupt.
            if (len < 0 || static_cast<unsigned int>(len) > buffered) {
                Log(kLogError, "ReceiveAsnBufData(packet complete check failed, ip: %s, port: %hu)",
                    ip, info.port);
                return -4;
            }
            const unsigned int packet = static_cast<unsigned int>(len);
            Log(kLogLowest,
                "ReceiveAsnBufData(receive complete packet, package size: %u, ip: %s, port: %hu)",
                packet, ip, info.port);
            unsigned long long now = GetNowMilliSecond();
            // Forcing lastPacketMs below now keeps elapsed at least 1 ms, so the division never
            // divides by zero. Example: 120 bytes over 40 ms gives 3000 bytes per second.
            if (info.lastPacketMs >= now)
                info.lastPacketMs = now - 1;
            unsigned long long elapsed = now - info.lastPacketMs;
            unsigned int speed =
                static_cast<unsigned int>(static_cast<unsigned long long>(packet) * 1000 / elapsed);
            Log(kLogLowest, "ReceiveAsnBufData(time: %d, size: %d, speed: %u, append: %u)",
                static_cast<int>(elapsed), len, speed, info.id);
            info.lastPacketMs = now;
            m_recvBuffer.Push3(info.recvBuf, packet, speed, static_cast<int>(info.id));
            info.recvBufFree += packet;
            ++delivered;
            // The buffer is empty, so there is nothing to shift.
            if (info.recvBufFree == info.recvBufSize)
                break;
            const unsigned int left = info.recvBufSize - info.recvBufFree;
            Log(kLogLowest,
                "ReceiveAsnBufData(receive other packet in this step, now data size: %u, ip: %s, "
                "port: %hu)",
                left, ip, info.port);
            memmove(info.recvBuf, info.recvBuf + packet, left);
        }
        // A read that filled its whole grant can mean more is waiting. If the grant was smaller
        // than the free space, the bucket set the limit, so the result is -2. Otherwise the loop
        // reads again, growing the buffer first if it is now full.
        if (static_cast<unsigned int>(got) == ask) {
            if (ask < freeBefore) {
                Log(kLogLowest,
                    "ReceiveAsnBufData(no more token, recv buf left size: %u, token size: %u, real "
                    "recv size: %d)",
                    info.recvBufFree, ask, static_cast<int>(got));
                return -2;
            }
            continue;
        }
        Log(kLogLowest,
            "ReceiveAsnBufData(need retry read, recv buf left size: %u, token size: %u, real recv "
            "size: %d)",
            info.recvBufFree, ask, static_cast<int>(got));
        // A short read means the socket is drained for now, and the unused part of the grant goes
        // back.
        if (bucket != nullptr)
            bucket->ReturnSomeToken(ask - static_cast<unsigned int>(got));
        return 0;
    }
}

// Writes the current block, then the queued ones in order, stopping at the first nonzero result. A
// -1 or -2 leaves the block as sendData with its position, ready for the next writable event.
int CNetworkMultiBase::SendBufData(ConnectInfo& info) {
    info.lastAccess = m_nNow;
    CNetflowTokenBucket* bucket = m_bSendLimit ? &m_sendBucket : nullptr;
    while (m_nRunning.load() != 0) {
        // The block at the front of sendQueue becomes the block being written, starting at
        // position 0.
        if (info.sendData == nullptr) {
            if (info.sendQueue.empty())
                return 0;
            info.sendData = info.sendQueue.front().first;
            info.sendLen = info.sendQueue.front().second;
            info.sendPos = 0;
            info.sendQueue.pop_front();
        }
        int ret = SendAsnBufData(m_nRunning, info.fd, info.ip, info.port, info.sendData,
                                 info.sendLen, info.sendPos, m_sendBuffer, bucket);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Each block's tag is the connection id it belongs to; with no block left, the pass ends.
bool CNetworkMultiBase::DispatchSendQueue(std::vector<unsigned int>& closed,
                                          bool& rebuild,
                                          CNetflowTokenBucket* bucket,
                                          EmptyBlock emptyBlock) {
    unsigned int taken = 0;
    while (m_nRunning.load() != 0) {
        if (taken == kBlocksPerPass) {
            // Budget spent: the next wait returns at once for the rest.
            m_sendBuffer.SetEvent();
            break;
        }
        unsigned int len = 0;
        int tag = 0;
        void* block = m_sendBuffer.GetFrontAndPop2(len, tag, 0);
        if (block == nullptr)
            break;
        ++taken;
        // With kDropped, a zero-length block ends up at the unknown-id branch below, where it is
        // freed and logged.
        if (len == 0 && emptyBlock == EmptyBlock::kEndsPass) {
            m_sendBuffer.FreePopData(block);
            break;
        }
        auto it = len == 0 ? m_mapConnect.end() : m_mapConnect.find(static_cast<unsigned int>(tag));
        if (it == m_mapConnect.end()) {
            m_sendBuffer.FreePopData(block);
            Log(kLogError, "SendDequeData(error remote append id, append: %d)", tag);
            continue;
        }
        ConnectInfo& info = it->second;
        info.lastAccess = m_nNow;
        // A connection that is already writing gets the block appended behind its current one,
        // which keeps blocks in queue order.
        if (info.sendData != nullptr) {
            info.sendQueue.emplace_back(static_cast<char*>(block), len);
            Log(kLogLowest, "SendDequeData(SendAsnBufData, push data to info self)");
            continue;
        }
        info.sendData = static_cast<char*>(block);
        info.sendLen = len;
        info.sendPos = 0;
        int ret = SendAsnBufData(m_nRunning, info.fd, info.ip, info.port, info.sendData,
                                 info.sendLen, info.sendPos, m_sendBuffer, bucket);
        if (ret == 0)
            continue;
        // The connection now has a block pending or is closed, so the loop's sets must change.
        rebuild = true;
        // The allowance ran out. The block stays as sendData and dispatch stops; remaining blocks
        // wait in the queue.
        if (ret == -2)
            return false;
        // -1 keeps the block for when the socket is writable. Any errno closes the connection, and
        // its id is reported later.
        if (ret != -1) {
            closed.push_back(info.id);
            CloseConnection(it);
        }
    }
    return true;
}

int CNetworkMultiBase::RunLoop(Limited limited,
                               int listenFd,
                               EmptyBlock emptyBlock,
                               const std::function<void()>& onListenReady) {
    time_t sweepBase = LoopNow();
    m_bChanged = true;
    // Whether the limited direction may go this pass.
    bool allowed = true;
    std::vector<unsigned int> closed;
    fd_set masterRead, masterWrite;
    FD_ZERO(&masterRead);
    FD_ZERO(&masterWrite);
    bool useWrite = false;
    int maxFd = listenFd;
    const int queueFd = m_sendBuffer.GetReadableFd();
    // Only the bucket of the limited direction can close off waits; the other one paces single
    // reads or writes.
    CNetflowTokenBucket& bucket = limited == Limited::kReceive ? m_recvBucket : m_sendBucket;
    auto readOn = [&] { return limited != Limited::kReceive || allowed; };
    auto writeOn = [&] { return limited != Limited::kSend || allowed; };

    while (m_nRunning.load() != 0) {
        m_nNow = LoopNow();
        long timeoutUs = kSelectWaitUs;
        bool open = true;
        // With the limit on, tokens are generated every pass. If none are left, the wait lasts
        // only until the next generation, at least 1 µs. Example: 30 ms to the next generation
        // gives a wait of 30000 µs.
        if (limited == Limited::kReceive ? m_bRecvLimit : m_bSendLimit) {
            bucket.GenNewToken();
            if (bucket.IsEmptyToken()) {
                timeoutUs = std::max<long>(
                    1, static_cast<long>(bucket.DisMilliSecondNextCanGenNewToken() * 1000));
                open = false;
            }
        }
        // The sets follow the allowance both ways: a held-back direction is
        // not waited on, so a pending read or write cannot spin the loop.
        if (open != allowed) {
            allowed = open;
            m_bChanged = true;
        }

        // exchange reads and clears the flag in one step, so a set made by another thread during
        // the rebuild causes another rebuild on the next pass.
        if (m_bChanged.exchange(false)) {
            FD_ZERO(&masterRead);
            FD_ZERO(&masterWrite);
            useWrite = false;
            // With no fd at all, maxFd stays -1 and select gets a count of 0, so it only times
            // out.
            maxFd = -1;
            if (listenFd >= 0) {
                FD_SET(listenFd, &masterRead);
                maxFd = listenFd;
            }
            {
                CAutoLock guard(m_lock);
                for (auto& entry : m_mapConnect) {
                    const ConnectInfo& info = entry.second;
                    if (readOn()) {
                        FD_SET(info.fd, &masterRead);
                        maxFd = std::max(maxFd, info.fd);
                    }
                    // Write interest is taken only for connections with a block pending, so an
                    // idle writable socket does not wake the loop.
                    if (writeOn() && info.sendData != nullptr) {
                        FD_SET(info.fd, &masterWrite);
                        maxFd = std::max(maxFd, info.fd);
                        useWrite = true;
                    }
                }
            }
            // The queue's fd is watched only while sending is allowed, because its blocks turn
            // straight into writes.
            if (writeOn() && queueFd >= 0) {
                FD_SET(queueFd, &masterRead);
                maxFd = std::max(maxFd, queueFd);
            }
        }

        // select changes the sets it is given, so it works on copies and the masters persist
        // between passes.
        fd_set readSet = masterRead;
        fd_set writeSet = masterWrite;
        timeval tv{static_cast<time_t>(timeoutUs / 1000000),
                   static_cast<suseconds_t>(timeoutUs % 1000000)};
        int ready = select(maxFd + 1, &readSet, useWrite ? &writeSet : nullptr, nullptr, &tv);
        if (ready == 0) {
            if (m_nNow < sweepBase)
                sweepBase = m_nNow;
            // A sweep needs a wait with nothing ready more than kIdleSweepSecond after sweepBase.
            if (m_nNow - sweepBase > kIdleSweepSecond)
                AutoCloseNoAccessConnect();
            continue;
        }
        if (ready < 0) {
            // EBADF points to a closed fd left in the sets, so they are rebuilt.
            if (errno == EBADF)
                m_bChanged = true;
            continue;
        }

        // Runs without m_lock, so the handler can take the lock itself to enter new connections.
        if (listenFd >= 0 && FD_ISSET(listenFd, &readSet) && onListenReady)
            onListenReady();
        {
            CAutoLock guard(m_lock);
            for (auto it = m_mapConnect.begin(); it != m_mapConnect.end();) {
                auto next = std::next(it);
                ConnectInfo& info = it->second;
                // A connection entered after the wait is not in its sets.
                if (readOn() && FD_ISSET(info.fd, &masterRead) && FD_ISSET(info.fd, &readSet)) {
                    int ret = ReceiveData(info);
                    // On the limited receive direction, -2 only holds reading back for later
                    // passes. Any other nonzero result closes the connection.
                    if (ret == -2 && limited == Limited::kReceive) {
                        m_bChanged = true;
                        allowed = false;
                    } else if (ret != 0) {
                        closed.push_back(info.id);
                        CloseConnection(it);
                        // The entry is gone, so the write step is skipped for it.
                        it = next;
                        continue;
                    }
                }
                if (useWrite && writeOn() && FD_ISSET(info.fd, &masterWrite) &&
                    FD_ISSET(info.fd, &writeSet)) {
                    int ret = SendBufData(info);
                    if (ret == -2 && limited == Limited::kSend) {
                        m_bChanged = true;
                        allowed = false;
                    } else if (ret == 0) {
                        m_bChanged = true;
                    } else if (ret != -1) {
                        closed.push_back(info.id);
                        CloseConnection(it);
                    }
                }
                it = next;
            }
        }
        if (writeOn() && queueFd >= 0 && FD_ISSET(queueFd, &readSet)) {
            bool rebuild = false;
            {
                CAutoLock guard(m_lock);
                // A block's first write is paced only where sending is the
                // limited direction.
                CNetflowTokenBucket* pace =
                    limited == Limited::kSend && m_bSendLimit ? &m_sendBucket : nullptr;
                // False means the send allowance ran out during dispatch, so sending is held back.
                if (!DispatchSendQueue(closed, rebuild, pace, emptyBlock))
                    allowed = false;
            }
            if (rebuild)
                m_bChanged = true;
        }
        // Closures from this pass are reported once the table's lock has been released.
        RaiseClosed(closed);
    }
    // Whatever connections remain are released when the loop ends, with no callbacks.
    UnInit();
    return 0;
}

}  // namespace gosk_lib
