// Client TLS over loopback against a throwaway certificate authority: the
// chain must lead to a trusted root and the certificate must name the
// address connected to.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/engine.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace nettest {

using namespace support;
using namespace zelNetMod;
namespace {

EVP_PKEY* newKey() {
    return EVP_EC_gen("P-256");
}

X509* makeCert(EVP_PKEY* key,
               const char* cn,
               X509* issuer,
               EVP_PKEY* signKey,
               bool ca,
               const char* sanIp) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(c, ext, -1);
        X509_EXTENSION_free(ext);
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        std::string san = std::string("IP:") + sanIp;
        add(NID_subject_alt_name, san.c_str());
    }
    X509_sign(c, signKey, EVP_sha256());
    return c;
}

struct Pki {
    Pki(const char* sanIp) {
        caKey = newKey();
        caCert = makeCert(caKey, "throwaway test root", nullptr, caKey, true, nullptr);
        srvKey = newKey();
        srvCert = makeCert(srvKey, "loopback server", caCert, caKey, false, sanIp);
    }
    ~Pki() {
        X509_free(srvCert);
        EVP_PKEY_free(srvKey);
        X509_free(caCert);
        EVP_PKEY_free(caKey);
    }
    std::string writeCa(const std::string& path) {
        FILE* f = fopen(path.c_str(), "w");
        PEM_write_X509(f, caCert);
        fclose(f);
        return path;
    }
    EVP_PKEY* caKey;
    X509* caCert;
    EVP_PKEY* srvKey;
    X509* srvCert;
};

// Accepts one connection, shakes hands and hands the session to `serve`.
template <class Serve>
void serveOneTls(int lfd, Pki* pki, Serve serve) {
    int c = acceptWithin(lfd);
    if (c < 0)
        return;
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, pki->srvCert);
    SSL_CTX_use_PrivateKey(ctx, pki->srvKey);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
        serve(ssl);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    close(c);
}

// Echoes one frame back, twice.
void tlsEchoServer(int lfd, Pki* pki, bool* handshook) {
    serveOneTls(lfd, pki, [&](SSL* ssl) {
        *handshook = true;
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            // Two records back to back: each becomes its own frame.
            SSL_write(ssl, buf, n);
            SSL_write(ssl, buf, n);
            // Stay open until the client has both (it then sends again).
            SSL_read(ssl, buf, sizeof buf);
        }
    });
}

// Echoes every byte back until `total` bytes went round, then waits for the
// client to go.
void tlsStreamEchoServer(int lfd, Pki* pki, size_t total) {
    serveOneTls(lfd, pki, [&](SSL* ssl) {
        char buf[4096];
        size_t echoed = 0;
        while (echoed < total) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0 || SSL_write(ssl, buf, n) != n)
                break;
            echoed += (size_t)n;
        }
        SSL_read(ssl, buf, sizeof buf);
    });
}

class TlsConn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok);
        char tmpl[] = "/tmp/net_tls_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        lfd = listenTcp();
        port = boundPort(lfd);
    }
    void TearDown() override {
        close(lfd);
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    int openTlsConn() {
        ConnAttr a;
        a.sockType = SOCKET_TCP;
        a.remoteIp = loopbackIp();
        a.remotePort = port;
        a.tls = 1;
        a.handler = &handler;
        return NetConnCreate(&a);
    }
    // Outlives the engine: the network thread may call it until the engine stops.
    RecordingHandler handler;
    EngineScope engine;
    std::string dir;
    int lfd = -1;
    uint16_t port = 0;
};

TEST_F(TlsConn, VerifiesTheChainAndTheAddressAgainstTheTrustStore) {
    struct Case {
        const char* what;
        const char* sanIp;
        bool trustTheRoot;
        bool opens;
    } cases[] = {
        {"trusted root, certificate names 127.0.0.1", "127.0.0.1", true, true},
        {"certificate names another address", "127.0.0.2", true, false},
        {"root not in the trust store", "127.0.0.1", false, false},
    };
    for (const Case& c : cases) {
        Pki pki(c.sanIp);
        Pki stranger("127.0.0.1");
        // The trust store the TLS library reads by default.
        std::string caFile = (c.trustTheRoot ? pki : stranger).writeCa(dir + "/roots.pem");
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        setenv("SSL_CERT_DIR", dir.c_str(), 1);
        bool handshook = false;
        // Declared after what it uses: an early return joins it first.
        JoiningThread server(tlsEchoServer, lfd, &pki, &handshook);
        int id = openTlsConn();
        ASSERT_GT(id, 0) << c.what;
        ASSERT_EQ(NetConnConnect(id, 0, 0), 0) << c.what;
        if (c.opens) {
            ASSERT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED)) << c.what;
            std::string f = frame(12, "over tls");
            sendBytes(id, f);
            // Before the server gives up waiting (10 s) and closes.
            ASSERT_TRUE(handler.waitType(id, NET_EVENT_FRAME, 2, 8000)) << c.what;
            EXPECT_EQ(handler.ofType(id, NET_EVENT_FRAME)[1].bytes, f);
            sendBytes(id, f);
        } else {
            EXPECT_TRUE(handler.waitType(id, NET_EVENT_FAILED)) << c.what;
            EXPECT_EQ(RecordingHandler::countOf(handler.events(), id, NET_EVENT_CONNECTED), 0u)
                << c.what;
        }
        server.join();
        EXPECT_EQ(handshook, c.opens) << c.what;
        NetConnClose(id);
    }
}

// The network thread reads the session while the sender's thread writes it:
// the two must take turns, or records are lost or the session breaks.
TEST_F(TlsConn, SendingWhileTheNetworkThreadReadsKeepsTheStreamWhole) {
    Pki pki("127.0.0.1");
    setenv("SSL_CERT_FILE", pki.writeCa(dir + "/roots.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
    const int kFrames = 300;
    std::vector<std::string> sent;
    size_t total = 0;
    for (int i = 0; i < kFrames; ++i) {
        sent.push_back(frame(12, "echo " + std::to_string(i)));
        total += sent.back().size();
    }
    JoiningThread server(tlsStreamEchoServer, lfd, &pki, total);
    int id = openTlsConn();
    ASSERT_GT(id, 0);
    ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED));
    for (const std::string& f : sent)
        sendBytes(id, f);
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_FRAME, kFrames));
    std::vector<Event> got = handler.ofType(id, NET_EVENT_FRAME);
    ASSERT_EQ(got.size(), (size_t)kFrames);
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(got[i].bytes, sent[i]) << "frame " << i;
    EXPECT_EQ(RecordingHandler::countOf(handler.events(), id, NET_EVENT_FAILED), 0u);
    NetConnClose(id);
}

}  // namespace
}  // namespace nettest
}  // namespace zel_ru2d
