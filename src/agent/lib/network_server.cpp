#include "agent/lib/network_server.h"

#include <errno.h>
#include <sys/select.h>

#include <algorithm>

#include "agent/lib/log.h"

namespace gosk_lib {
namespace {

const unsigned int kSelectWaitMs = 200;
const unsigned int kBlocksPerPass = 1000;
const time_t kIdleSweepSecond = 10;

}  // namespace

CNetworkServerGosk::CNetworkServerGosk(CDataBufferSTLDeque& recvBuffer,
                                       CDataBufferSTLDeque& sendBuffer,
                                       unsigned int bufSize)
    : CNetworkMultiBase(recvBuffer, sendBuffer, bufSize) {}

CNetworkServerGosk::~CNetworkServerGosk() {
    // The loop uses this class's members: it ends before they go.
    Stop();
    UnInit();
}

int CNetworkServerGosk::CreateServer(const std::string& ip, unsigned short port) {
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
    return m_listenSocket.GetSockName(ip, port) == 0 ? port : 0;
}

void CNetworkServerGosk::UnInit() {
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
    client.SetBlockOrNon(false);
    const unsigned int id = NextConnectID(m_nConnectIdCounter);
    {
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
    if (m_pCallback != nullptr)
        m_pCallback(id, GOSK_NET_CONNECTED, m_nUserData);
    Log(kLogInfo, "CNetworkServerGosk::Run(new client, ip: %s, port: %hu)", ip.c_str(), port);
}

bool CNetworkServerGosk::DispatchSendQueue(std::vector<unsigned int>& closed, bool& rebuild) {
    CNetflowTokenBucket* bucket = m_bSendLimit ? &m_sendBucket : nullptr;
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
        auto it = len == 0 ? m_mapConnect.end() : m_mapConnect.find(static_cast<unsigned int>(tag));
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
        int ret = SendAsnBufData(m_nRunning, info.fd, info.ip, info.port, info.sendData,
                                 info.sendLen, info.sendPos, m_sendBuffer, bucket);
        if (ret == 0)
            continue;
        rebuild = true;
        if (ret == -2)
            return false;
        if (ret != -1) {
            closed.push_back(info.id);
            CloseConnection(it);
        }
    }
    return true;
}

int CNetworkServerGosk::Run() {
    const int listenFd = m_listenSocket.GetSocket();
    if (listenFd < 0) {
        Log(kLogError,
            "CNetworkServerGosk::Run(are you sure call CreateServer first and success?)");
        return 0;
    }
    time_t sweepBase = time(nullptr);
    m_bChanged = true;
    bool sendAllowed = true;
    std::vector<unsigned int> closed;
    fd_set masterRead, masterWrite;
    FD_ZERO(&masterRead);
    FD_ZERO(&masterWrite);
    bool useWrite = false;
    int maxFd = listenFd;
    const int queueFd = m_sendBuffer.GetReadableFd();

    while (m_nRunning.load() != 0) {
        m_nNow = time(nullptr);
        long timeoutUs = kSelectWaitMs * 1000L;
        if (m_bSendLimit) {
            m_sendBucket.GenNewToken();
            if (!m_sendBucket.IsEmptyToken()) {
                if (!sendAllowed) {
                    sendAllowed = true;
                    m_bChanged = true;
                }
            } else {
                timeoutUs = std::max<long>(
                    1, static_cast<long>(m_sendBucket.DisMilliSecondNextCanGenNewToken() * 1000));
                if (sendAllowed) {
                    sendAllowed = false;
                    m_bChanged = true;
                }
            }
        } else if (!sendAllowed) {
            sendAllowed = true;
            m_bChanged = true;
        }

        if (m_bChanged.exchange(false)) {
            FD_ZERO(&masterRead);
            FD_ZERO(&masterWrite);
            useWrite = false;
            FD_SET(listenFd, &masterRead);
            maxFd = listenFd;
            CAutoLock guard(m_lock);
            for (auto& entry : m_mapConnect) {
                const ConnectInfo& info = entry.second;
                FD_SET(info.fd, &masterRead);
                maxFd = std::max(maxFd, info.fd);
                if (sendAllowed && info.sendData != nullptr) {
                    FD_SET(info.fd, &masterWrite);
                    useWrite = true;
                }
            }
            if (sendAllowed && queueFd >= 0) {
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

        if (FD_ISSET(listenFd, &readSet))
            AcceptClient();
        {
            CAutoLock guard(m_lock);
            for (auto it = m_mapConnect.begin(); it != m_mapConnect.end();) {
                auto next = std::next(it);
                ConnectInfo& info = it->second;
                // A connection entered after the wait is not in its sets.
                if (FD_ISSET(info.fd, &masterRead) && FD_ISSET(info.fd, &readSet) &&
                    ReceiveData(info) != 0) {
                    closed.push_back(info.id);
                    CloseConnection(it);
                    it = next;
                    continue;
                }
                if (useWrite && sendAllowed && FD_ISSET(info.fd, &masterWrite) &&
                    FD_ISSET(info.fd, &writeSet)) {
                    int ret = SendBufData(info);
                    if (ret == -2) {
                        m_bChanged = true;
                        sendAllowed = false;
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
        if (sendAllowed && queueFd >= 0 && FD_ISSET(queueFd, &readSet)) {
            bool rebuild = false;
            CAutoLock guard(m_lock);
            if (!DispatchSendQueue(closed, rebuild))
                sendAllowed = false;
            if (rebuild)
                m_bChanged = true;
        }
        RaiseClosed(closed);
    }
    UnInit();
    return 0;
}

}  // namespace gosk_lib
