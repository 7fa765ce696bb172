// Builds without an outside TLS library: no connection can ask for TLS.

#include "net/net_tls.h"

namespace zel_ru2d {
namespace zelNetMod {

// Stub backend for NetTlsClient: no client can be created, start and handshake fail, reads and
// writes return -1, and every error check answers false, so no TLS session ever exists.
struct NetTlsClient::Impl {};

void NetTlsClient::globalInit() {}
void NetTlsClient::globalCleanup() {}
void NetTlsClient::printErrors() {}
NetTlsClient* NetTlsClient::create(uint32_t) {
    return nullptr;
}
NetTlsClient::~NetTlsClient() {}
bool NetTlsClient::start(int) {
    return false;
}
// TLS_FAILED rather than a want result, so a handshake loop stops at once.
NetTlsClient::Result NetTlsClient::handshake(int*) {
    return TLS_FAILED;
}
int NetTlsClient::write(const void*, int, int*) {
    return -1;
}
int NetTlsClient::read(void*, int, int*) {
    return -1;
}
bool NetTlsClient::hasPending() {
    return false;
}
bool NetTlsClient::isWant(int) {
    return false;
}
bool NetTlsClient::isWantOrConnect(int) {
    return false;
}
bool NetTlsClient::isZeroReturn(int) {
    return false;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
