// Client TLS over OpenSSL: the peer's chain is checked against the system
// trust store and its certificate must name the address connected to.

#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <time.h>

#include "base/mutex.h"
#include "base/utils.h"
#include "net/net_tls.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {
// OpenSSL writes to the socket itself, without MSG_NOSIGNAL: keep a peer's
// reset from raising SIGPIPE in the calling thread.
class SigPipeGuard {
public:
    SigPipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        m_blocked = pthread_sigmask(SIG_BLOCK, &block, &m_old) == 0;
    }
    ~SigPipeGuard() {
        if (!m_blocked)
            return;
        if (!m_wasPending) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero = {0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_old;
    bool m_blocked = false;
    bool m_wasPending = false;
};
}  // namespace

struct NetTlsClient::Impl {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    uint32_t peerIp = 0;
    // Serializes every call on ssl: a reader on the network thread and a
    // writer on a sender's thread would otherwise run the one session at once
    // (its record state and its last-call state, which SSL_get_error reads).
    Mutex lock;
};

void NetTlsClient::globalInit() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void NetTlsClient::globalCleanup() {
    // Error strings are freed by the library at exit since 1.1.
}

void NetTlsClient::printErrors() {
    ERR_print_errors_fp(stderr);
}

NetTlsClient* NetTlsClient::create(uint32_t peerIp) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    NetTlsClient* c = new NetTlsClient();
    c->m_impl = new Impl();
    c->m_impl->ctx = ctx;
    c->m_impl->peerIp = peerIp;
    return c;
}

NetTlsClient::~NetTlsClient() {
    if (!m_impl)
        return;
    if (m_impl->ssl) {
        SigPipeGuard g;
        SSL_shutdown(m_impl->ssl);
        SSL_free(m_impl->ssl);
    }
    if (m_impl->ctx)
        SSL_CTX_free(m_impl->ctx);
    delete m_impl;
}

bool NetTlsClient::start(int fd) {
    MutexLock l(m_impl->lock);
    if (m_impl->ssl)
        return false;
    m_impl->ssl = SSL_new(m_impl->ctx);
    if (!m_impl->ssl)
        return false;
    if (SSL_set_fd(m_impl->ssl, fd) != 1)
        return false;
    SSL_set_connect_state(m_impl->ssl);
    // The certificate must name the address asked for.
    in_addr a = Utils::ipToInAddr(m_impl->peerIp);
    X509_VERIFY_PARAM* param = SSL_get0_param(m_impl->ssl);
    if (X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&a.s_addr), 4) != 1)
        return false;
    return true;
}

NetTlsClient::Result NetTlsClient::handshake(int* sslErr) {
    MutexLock l(m_impl->lock);
    if (!m_impl->ssl)
        return TLS_FAILED;
    SigPipeGuard g;
    ERR_clear_error();
    int r = SSL_do_handshake(m_impl->ssl);
    if (r == 1)
        return TLS_DONE;
    int e = SSL_get_error(m_impl->ssl, r);
    if (sslErr)
        *sslErr = e;
    if (e == SSL_ERROR_WANT_READ)
        return TLS_WANT_READ;
    if (e == SSL_ERROR_WANT_WRITE)
        return TLS_WANT_WRITE;
    return TLS_FAILED;
}

int NetTlsClient::write(const void* data, int len, int* sslErr) {
    MutexLock l(m_impl->lock);
    SigPipeGuard g;
    ERR_clear_error();
    int n = SSL_write(m_impl->ssl, data, len);
    if (n <= 0 && sslErr)
        *sslErr = SSL_get_error(m_impl->ssl, n);
    return n;
}

int NetTlsClient::read(void* data, int len, int* sslErr) {
    MutexLock l(m_impl->lock);
    SigPipeGuard g;
    ERR_clear_error();
    int n = SSL_read(m_impl->ssl, data, len);
    if (n <= 0 && sslErr)
        *sslErr = SSL_get_error(m_impl->ssl, n);
    return n;
}

bool NetTlsClient::hasPending() {
    MutexLock l(m_impl->lock);
    return m_impl->ssl && SSL_has_pending(m_impl->ssl) == 1;
}

bool NetTlsClient::isWant(int e) {
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

bool NetTlsClient::isWantOrConnect(int e) {
    return isWant(e) || e == SSL_ERROR_WANT_CONNECT;
}

bool NetTlsClient::isZeroReturn(int e) {
    return e == SSL_ERROR_ZERO_RETURN;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
