#include "agent/lib/network_multi_client.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "agent/lib/log.h"
#include "agent/lib/socket.h"

namespace gosk_lib {
namespace {

const long kSelectWaitUs = 200 * 1000;
const unsigned int kBlocksPerPass = 1000;
const time_t kIdleSweepSecond = 10;

std::mutex g_connectIdLock;
unsigned int g_connectIdCounter = 0;

}  // namespace

unsigned int getConnectID() {
    std::lock_guard<std::mutex> guard(g_connectIdLock);
    return NextConnectID(g_connectIdCounter);
}

CNetworkMultiClientGosk::CNetworkMultiClientGosk(CDataBufferSTLDeque& recvBuffer,
                                                 CDataBufferSTLDeque& sendBuffer,
                                                 unsigned int bufSize)
    : CNetworkMultiBase(recvBuffer, sendBuffer, bufSize) {}

CNetworkMultiClientGosk::~CNetworkMultiClientGosk() {
    Stop();
}

int CNetworkMultiClientGosk::ConnectToServer(unsigned int& id,
                                             const std::atomic<unsigned int>& running,
                                             const std::string& ip,
                                             unsigned short port,
                                             unsigned int timeoutMs) {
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
    int ret = sock.ConnectToServerNonBlock(ip, port, running, timeoutMs);
    if (ret != 0) {
        Log(kLogWarning,
            "CNetworkMultiClientGosk::ConnectToServer(connect the server is failed, errno: %d, "
            "server ip: %s, port: %hu)",
            ret, ip.c_str(), port);
        return ret;
    }
    CAutoLock guard(m_lock);
    const unsigned int newId = getConnectID();
    if (!EnterConnection(newId, sock.GetSocket(), ip, port)) {
        Log(kLogError,
            "CNetworkMultiClientGosk::ConnectToServer(malloc receive buf is failed, malloc size: "
            "%u, server ip: %s, port: %hu)",
            m_nBufSize, ip.c_str(), port);
        return -1;  // `sock` closes the socket
    }
    sock.Detach();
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
    connected.clear();
    std::map<int, std::string> fdToIp;
    CSocket::ConnectToServerNonBlockBatch(ips, port, fdToIp);
    if (fdToIp.empty())
        return 0;
    Log(kLogInfo, "CNetworkMultiClientGosk::ConnectToServer,server ip count:%d,valid fd count:%d",
        static_cast<int>(ips.size()), static_cast<int>(fdToIp.size()));
    std::vector<int> fds;
    for (const auto& entry : fdToIp)
        fds.push_back(entry.first);
    const std::set<int> ok = CSocket::TestConnectedBatch(fds, waitMs);
    for (int fd : fds) {
        if (ok.count(fd) == 0)
            close(fd);
    }
    int result = 0;
    {
        CAutoLock guard(m_lock);
        for (int fd : ok) {  // ascending socket number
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
    return result;
}

void CNetworkMultiClientGosk::DispatchSendQueue(std::vector<unsigned int>& closed, bool& rebuild) {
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
        if (len == 0) {
            m_sendBuffer.FreePopData(block);
            break;
        }
        auto it = m_mapConnect.find(static_cast<unsigned int>(tag));
        if (it == m_mapConnect.end()) {
            m_sendBuffer.FreePopData(block);
            Log(kLogError, "SendDequeData(error remote append id, append: %d)", tag);
            continue;
        }
        ConnectInfo& info = it->second;
        info.lastAccess = m_nNow;
        if (info.sendData != nullptr) {
            info.sendQueue.emplace_back(static_cast<char*>(block), len);
            Log(kLogLowest, "SendDequeData(SendAsnBufData, push data to info self)");
            continue;
        }
        info.sendData = static_cast<char*>(block);
        info.sendLen = len;
        info.sendPos = 0;
        // The first write of a block goes out without any send allowance.
        int ret = SendAsnBufData(m_nRunning, info.fd, info.ip, info.port, info.sendData,
                                 info.sendLen, info.sendPos, m_sendBuffer, nullptr);
        if (ret == 0)
            continue;
        rebuild = true;
        if (ret != -1) {
            closed.push_back(info.id);
            CloseConnection(it);
        }
    }
}

int CNetworkMultiClientGosk::Run() {
    time_t sweepBase = now();
    m_bChanged = true;
    bool recvAllowed = true;
    std::vector<unsigned int> closed;
    fd_set masterRead, masterWrite;
    FD_ZERO(&masterRead);
    FD_ZERO(&masterWrite);
    bool useWrite = false;
    int maxFd = -1;
    const int queueFd = m_sendBuffer.GetReadableFd();

    while (m_nRunning.load() != 0) {
        m_nNow = now();
        long timeoutUs = kSelectWaitUs;
        if (m_bRecvLimit) {
            m_recvBucket.GenNewToken();
            if (!m_recvBucket.IsEmptyToken()) {
                if (!recvAllowed) {
                    recvAllowed = true;
                    m_bChanged = true;
                }
            } else {
                timeoutUs = std::max<long>(
                    1, static_cast<long>(m_recvBucket.DisMilliSecondNextCanGenNewToken() * 1000));
                recvAllowed = false;
            }
        } else if (!recvAllowed) {
            recvAllowed = true;
            m_bChanged = true;
        }

        if (m_bChanged.exchange(false)) {
            FD_ZERO(&masterRead);
            FD_ZERO(&masterWrite);
            useWrite = false;
            maxFd = -1;
            {
                CAutoLock guard(m_lock);
                for (auto& entry : m_mapConnect) {
                    const ConnectInfo& info = entry.second;
                    if (recvAllowed) {
                        FD_SET(info.fd, &masterRead);
                        maxFd = std::max(maxFd, info.fd);
                    }
                    if (info.sendData != nullptr) {
                        FD_SET(info.fd, &masterWrite);
                        maxFd = std::max(maxFd, info.fd);
                        useWrite = true;
                    }
                }
            }
            if (queueFd >= 0) {
                FD_SET(queueFd, &masterRead);
                maxFd = std::max(maxFd, queueFd);
            }
        }

        fd_set readSet = masterRead;
        fd_set writeSet = masterWrite;
        timeval tv{static_cast<time_t>(timeoutUs / 1000000),
                   static_cast<suseconds_t>(timeoutUs % 1000000)};
        int ready = select(maxFd + 1, &readSet, useWrite ? &writeSet : nullptr, nullptr, &tv);
        if (ready == 0) {
            if (m_nNow < sweepBase)
                sweepBase = m_nNow;
            if (m_nNow - sweepBase > kIdleSweepSecond)
                AutoCloseNoAccessConnect();
            continue;
        }
        if (ready < 0) {
            if (errno == EBADF)
                m_bChanged = true;
            continue;
        }

        {
            CAutoLock guard(m_lock);
            for (auto it = m_mapConnect.begin(); it != m_mapConnect.end();) {
                auto next = std::next(it);
                ConnectInfo& info = it->second;
                // A connection entered after the wait is not in its sets.
                if (recvAllowed && FD_ISSET(info.fd, &masterRead) && FD_ISSET(info.fd, &readSet)) {
                    int ret = ReceiveData(info);
                    if (ret == -2) {
                        m_bChanged = true;
                        recvAllowed = false;
                    } else if (ret != 0) {
                        closed.push_back(info.id);
                        CloseConnection(it);
                        it = next;
                        continue;
                    }
                }
                if (useWrite && FD_ISSET(info.fd, &masterWrite) && FD_ISSET(info.fd, &writeSet)) {
                    int ret = SendBufData(info);
                    if (ret == 0) {
                        m_bChanged = true;
                    } else if (ret != -1) {
                        closed.push_back(info.id);
                        CloseConnection(it);
                    }
                }
                it = next;
            }
        }
        if (queueFd >= 0 && FD_ISSET(queueFd, &readSet)) {
            bool rebuild = false;
            {
                CAutoLock guard(m_lock);
                DispatchSendQueue(closed, rebuild);
            }
            if (rebuild)
                m_bChanged = true;
        }
        RaiseClosed(closed);
    }
    UnInit();
    return 0;
}

}  // namespace gosk_lib
