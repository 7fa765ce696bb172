// The TLS path of a TCP connection: the session made at set-up, the
// handshake once the socket connects, encrypted writes and the read errors
// of the session.
#include "net/net_connecion.h"

#include "net/net_log.h"
#include "net/net_tls.h"

namespace zel_ru2d {
namespace zelNetMod {

// Sets m_useTls before creating the session, so the connection is marked as TLS even when creation
// fails; a null session prints the TLS library's queued errors and returns false.
bool NetConnecion::initTls(uint32_t peerIp) {
    m_useTls = true;
    m_tls = NetTlsClient::create(peerIp);
    if (!m_tls) {
        NetTlsClient::printErrors();
        NET_LOG(TRANS_LOG_ERROR, "[net] init initSsl failed!!!");
        return false;
    }
    NET_LOG(TRANS_LOG_INFO, "[net] initSSL success!!!");
    return true;
}

// The walk over the stream queue and the SendResult both come from drainStreamQueue, which hands
// each chunk to writeTls.
NetConnecion::SendResult NetConnecion::sendSslTcp() {
    return drainStreamQueue(&NetConnecion::writeTls);
}

// Returns the byte count written when positive, 0 when nothing can be written now (no session, or
// the session wants a read or write first), and -1 on any other session error.
long NetConnecion::writeTls(const char* data, uint32_t len) {
    if (!m_tls)
        return 0;  // closed meanwhile; nothing more is written
    int sslErr = 0;
    int n = m_tls->write(data, (int)len, &sslErr);
    if (n > 0)
        return n;
    // A want error is reported as 0, the same as no progress, not as a failure.
    if (NetTlsClient::isWant(sslErr))
        return 0;
    NET_LOG(TRANS_LOG_INFO,
            "[net] sendSSLTcp errno !(SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE), link "
            "maybe broken! connId %u sslError %d(type %d ip %s port %u) %s",
            (unsigned)m_connId, sslErr, (int)m_sockType, m_remoteAddr.getsockaddrname().c_str(),
            (unsigned)ntohs(m_remoteAddr.getsockport()), m_remoteAddr.getstackname().c_str());
    return -1;
}

// Logs which TLS step failed with the socket, status and local stack, then fails the connection
// through onError.
void NetConnecion::failTlsStep(const char* step) {
    NET_LOG(TRANS_LOG_ERROR, "[net] onSend, %s m_connId %d socket %d status %u %s", step, m_connId,
            m_fd.load(), (unsigned)m_status.load(), m_localAddr.getstackname().c_str());
    onError();
}

bool NetConnecion::sslConnect() {
    // The status moves on whether or not the session starts; a failure fails
    // the connection.
    m_status.store(CONN_TLS_HANDSHAKE);
    // A missing session and a failed start both return false here without calling onError.
    if (!m_tls || !m_tls->start(m_fd.load())) {
        NetTlsClient::printErrors();
        return false;
    }
    // The first handshake step runs at once, and its result is this call's result.
    return sslDoHandshake();
}

// Returns false only on failure, including a missing session; done and both waits return true. For
// example, TLS_WANT_READ clears write interest, sets read interest and returns true.
bool NetConnecion::sslDoHandshake() {
    int sslErr = 0;
    NetTlsClient::Result r = m_tls ? m_tls->handshake(&sslErr) : NetTlsClient::TLS_FAILED;
    switch (r) {
        case NetTlsClient::TLS_DONE:
            // The connection counts as connected only once the handshake is done, not when the
            // socket connects.
            onConnected();
            NET_LOG(TRANS_LOG_INFO, "[net] sslConnect SSL_do_handshake success SSL connected!!!");
            return true;
        case NetTlsClient::TLS_WANT_WRITE:
            // Only write interest changes; read interest is left as it was.
            setEventSafe(NET_EV_WRITE, true);
            NET_LOG(TRANS_LOG_DEBUG, "[net] sslConnect SSL_do_handshake want write set events");
            return true;
        case NetTlsClient::TLS_WANT_READ:
            // Waiting for the server only: no busy write interest meanwhile.
            setEventSafe(NET_EV_WRITE, false);
            setEventSafe(NET_EV_READ, true);
            NET_LOG(TRANS_LOG_DEBUG, "[net] sslConnect SSL_do_handshake want read set events");
            return true;
        default:
            NET_LOG(TRANS_LOG_INFO, "[net] sslConnect SSL_do_handshake return %d sslError %d",
                    (int)r, sslErr);
            NetTlsClient::printErrors();
            return false;
    }
}

// A negative result with a want or connect error is ignored. A zero result is logged as an orderly
// shutdown, and a positive result gets only the generic log. Every other case then fails the
// connection through onError.
void NetConnecion::onSSLRecvError(int result, int sslErr) {
    // One copy of the remote address serves all the log lines below.
    sockaddrv46 remote = remoteAddrCopy();
    if (result < 0) {
        if (NetTlsClient::isWantOrConnect(sslErr))
            return;
        NET_LOG(
            TRANS_LOG_INFO,
            "[net] isIgnoreSSLSocketErrno socket receive fatal error.(sslerror %d sockType %d ip "
            "%s port %d) %s",
            sslErr, (int)m_sockType, remote.getsockaddrname().c_str(),
            (int)ntohs(remote.getsockport()), remote.getstackname().c_str());
    } else if (result == 0) {
        NET_LOG(TRANS_LOG_INFO,
                "[net] onRecvError SSL tcp peer orderly shutdown the connect.(connId %d ip %s port "
                "%d) %s",
                m_connId, remote.getsockaddrname().c_str(), (int)ntohs(remote.getsockport()),
                remote.getstackname().c_str());
    }
    NET_LOG(TRANS_LOG_INFO,
            "[net] onRecvError SSL Failed to read from socket.(connId %d nrecv %d sslError %d "
            "socktype %d ip %s) %s",
            m_connId, result, sslErr, (int)m_sockType, remote.getsockaddrname().c_str(),
            remote.getstackname().c_str());
    onError();
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
