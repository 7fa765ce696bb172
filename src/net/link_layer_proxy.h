#pragma once
// Tunnels a TCP connection through a SOCKS5 (user/password when a user is
// given) or HTTP CONNECT proxy. The socket connects to the proxy; the address
// the connection was asked for becomes the tunnel's target. The connection's
// handler hears "connected" only once the tunnel is open; bytes that arrive
// with the proxy's last reply are passed on as the tunnel's first data.
// Network thread for the handshake (debug builds check it); owned by its
// connection.

#include <stdint.h>

#include "base/thread_checker.h"
#include "net/link_layer.h"

namespace zel_ru2d {
namespace zelNetMod {

class LinkLayerProxy : public ILinkLayer {
public:
    enum ProxyState {
        PROXY_BUILT = 0,
        PROXY_GREETING_SENT = 1,
        PROXY_AUTH = 2,
        PROXY_CONNECT_SENT = 3,
        PROXY_OPEN = 4,
        PROXY_FAILED = 5,
    };
    // Longest proxy reply header kept while waiting for its end.
    static constexpr uint32_t kMaxReplyHeader = 8192;

    // Refuses (-1) a user or password longer than 255 bytes and a proxy
    // without address or port.
    int init(NetExtension* ext) override;
    int connect(sockaddrv46& addr, int sockType) override;
    void onConnected() override;
    int onData(NetBlockBuf& buf, unsigned len, const sockaddrv46& sender) override;

    int proxyState() const { return m_proxyState; }
    static std::string base64(const std::string& in);

private:
    void sendDown(const char* data, unsigned len);
    void fail();
    void tunnelOpen(NetBlockBuf& buf, const sockaddrv46& sender);
    int onSocksData(NetBlockBuf& buf, const sockaddrv46& sender);
    int onHttpData(NetBlockBuf& buf, const sockaddrv46& sender);
    void sendSocksConnect();

    ThreadChecker m_networkThread{ThreadChecker::Binding::OnFirstUse};
    uint32_t m_proxyType = 0;
    int m_proxyState = PROXY_BUILT;
    char m_user[256] = {0};
    char m_password[256] = {0};
    uint32_t m_targetIp = 0;
    uint32_t m_proxyIp = 0;
    uint16_t m_targetPort = 0;  // host order
    uint16_t m_proxyPort = 0;   // network order
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
