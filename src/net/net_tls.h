#pragma once
// The client TLS session of a TCP connection. It verifies the server's
// certificate chain against the system trust store and the certificate's
// names against the address the connection was asked for. Builds without an
// outside TLS library have no TLS: create() then refuses.
// Owned by one connection. Any thread: the network thread reads and shakes
// hands while senders write, so every call on the session holds its own lock
// (a TLS session is one state machine and must never be entered twice at once).

#include <stdint.h>

namespace zel_ru2d {
namespace zelNetMod {

class NetTlsClient {
public:
    enum Result { TLS_DONE = 1, TLS_WANT_READ = 2, TLS_WANT_WRITE = 3, TLS_FAILED = -1 };

    static void globalInit();
    static void globalCleanup();
    // Prints the TLS library's error queue to standard error.
    static void printErrors();

    // A client context for a server at `peerIp`; null when it cannot be made.
    static NetTlsClient* create(uint32_t peerIp);
    ~NetTlsClient();

    // Attaches to a connected socket in connect state; false on failure.
    bool start(int fd);
    Result handshake(int* sslErr);
    // Like send/recv; on a result below 1, *sslErr holds the TLS error.
    int write(const void* data, int len, int* sslErr);
    int read(void* data, int len, int* sslErr);
    // Bytes the session already took from the socket and has not handed out
    // yet: select() cannot see them, so the reader must go on while this holds.
    bool hasPending();

    static bool isWant(int sslErr);  // want-read or want-write
    static bool isWantOrConnect(int sslErr);
    static bool isZeroReturn(int sslErr);

private:
    NetTlsClient() = default;
    struct Impl;
    Impl* m_impl = nullptr;
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
