/*
 * Tunnels a TCP connection through a SOCKS5 or HTTP CONNECT proxy as one layer of the chain.
 * connect saves the target and sends the attempt down to the proxy address instead. onConnected
 * then sends the SOCKS greeting or the CONNECT request, and onData hands the buffered replies to
 * onSocksData or onHttpData, which advance m_proxyState until tunnelOpen reports the connection
 * upward. A bad reply goes through fail, which marks the layer failed and raises the connection's
 * error; once open, reads pass straight up.
 */
#include "net/link_layer_proxy.h"

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "net/net_connecion.h"
#include "net/net_log.h"
#include "net/net_mem_pool.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {
const unsigned char kSocksVersion = 0x05;
const unsigned char kMethodNone = 0x00;
const unsigned char kMethodUserPass = 0x02;
const unsigned kHttpRequestMax = 2048;
}  // namespace

// Standard base64 with '=' padding: each 3 input bytes give 4 characters, so "abc" gives "YWJj",
// and a leftover of 1 or 2 bytes gives 2 or 3 characters plus padding to 4.
std::string LinkLayerProxy::base64(const std::string& in) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(in.data());
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = b[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Returns -1 when user or password exceeds 255 bytes or the proxy address or port is zero. The
// port is kept in network order, so connect turns it back with ntohs.
int LinkLayerProxy::init(NetExtension* ext) {
    kind = (int)ext->kind;
    m_proxyType = ext->proxyType;
    m_proxyIp = ext->proxyIp;
    m_proxyPort = htons(ext->proxyPort);
    NET_LOG(TRANS_LOG_DEBUG, "[netio] LinkLayerProxy::init, proxy type %d ip %d port %d",
            (int)ext->proxyType, (int)ext->proxyIp, (int)ext->proxyPort);
    // SOCKS5 carries each in one length byte: 255 bytes at most.
    if (strnlen(ext->user, sizeof ext->user) > 255 ||
        strnlen(ext->password, sizeof ext->password) > 255) {
        NET_LOG(TRANS_LOG_INFO,
                "[netio] LinkLayerProxy::init, user or password longer than 255 bytes");
        return -1;
    }
    if (ext->proxyIp == 0 || ext->proxyPort == 0) {
        NET_LOG(TRANS_LOG_INFO, "[netio] LinkLayerProxy::init, no proxy address");
        return -1;
    }
    memcpy(m_user, ext->user, sizeof m_user);
    memcpy(m_password, ext->password, sizeof m_password);
    return 0;
}

// Only TCP is proxied; any other socket type returns -1 without connecting. The target is saved
// for the handshake, and the real connect goes down the chain to the proxy.
int LinkLayerProxy::connect(sockaddrv46& addr, int sockType) {
    if (sockType != SOCKET_TCP)
        return -1;
    m_targetIp = addr.getsockaddrv4();
    m_targetPort = ntohs(addr.getsockportv4());
    owner->notifyConnState(2);
    sockaddrv46 proxy;
    proxy.setsockaddrsv46(m_proxyIp, ntohs(m_proxyPort));
    return ILinkLayer::connect(proxy, sockType);
}

void LinkLayerProxy::sendDown(const char* data, unsigned len) {
    NetPacket* p = PacketAlloc(data, len);
    ILinkLayer::send(p);
}

void LinkLayerProxy::fail() {
    m_proxyState = PROXY_FAILED;
    owner->onError();
}

void LinkLayerProxy::onConnected() {
    ZEL_CHECK_THREAD(m_networkThread);
    NET_LOG(TRANS_LOG_DEBUG, "[netio] LinkLayerProxy::onConnected");
    owner->notifyConnState(3);
    // Type 0 means SOCKS5 and any other value means HTTP CONNECT. With a user set, the SOCKS
    // greeting offers two methods, no-auth and username/password; otherwise it offers no-auth
    // only.
    if (m_proxyType == 0) {
        if (m_user[0]) {
            const char greeting[] = {kSocksVersion, 0x02, kMethodNone, kMethodUserPass};
            sendDown(greeting, sizeof greeting);
        } else {
            const char greeting[] = {kSocksVersion, 0x01, kMethodNone};
            sendDown(greeting, sizeof greeting);
        }
        m_proxyState = PROXY_GREETING_SENT;
        return;
    }
    std::string target = Utils::ipToStringV2(m_targetIp) + ":" + std::to_string(m_targetPort);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (m_user[0]) {
        // The proxy's own credentials go to the proxy alone.
        req += "Proxy-Authorization: Basic " +
               base64(std::string(m_user) + ":" + std::string(m_password)) + "\r\n";
    }
    req += "\r\n";
    if (req.size() > kHttpRequestMax)
        req.resize(kHttpRequestMax);
    sendDown(req.data(), (unsigned)req.size());
    m_proxyState = PROXY_CONNECT_SENT;
}

// SOCKS5 connect request of 10 bytes: version, command 1, reserved 0, address type 1 (IPv4), four
// address bytes, then the port in network order.
void LinkLayerProxy::sendSocksConnect() {
    char req[10] = {kSocksVersion, 0x01, 0x00, 0x01};
    in_addr a = Utils::ipToInAddr(m_targetIp);
    memcpy(req + 4, &a.s_addr, 4);
    uint16_t port = htons(m_targetPort);
    memcpy(req + 8, &port, 2);
    sendDown(req, sizeof req);
    m_proxyState = PROXY_CONNECT_SENT;
}

// Bytes that came after the proxy's reply in the same reads are passed up as one read of the whole
// remaining buffer, right after the connected notice.
void LinkLayerProxy::tunnelOpen(NetBlockBuf& buf, const sockaddrv46& sender) {
    m_proxyState = PROXY_OPEN;
    ILinkLayer::onConnected();
    if (buf.used() > 0)
        ILinkLayer::onData(buf, buf.used(), sender);
}

// Data and error handling run on the network thread only.
int LinkLayerProxy::onData(NetBlockBuf& buf, unsigned len, const sockaddrv46& sender) {
    ZEL_CHECK_THREAD(m_networkThread);
    switch (m_proxyState) {
        case PROXY_OPEN:
            return ILinkLayer::onData(buf, len, sender);
        case PROXY_BUILT:
        case PROXY_FAILED:
            // A built or failed layer throws away this read's bytes and reports -1.
            buf.dropTail(len);
            return -1;
    }
    // Until the tunnel opens the buffer holds only the proxy's replies: a
    // reply split over several reads is completed before it is judged.
    return m_proxyType == 0 ? onSocksData(buf, sender) : onHttpData(buf, sender);
}

int LinkLayerProxy::onSocksData(NetBlockBuf& buf, const sockaddrv46& sender) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buf.data());
    uint32_t n = buf.used();
    // Reading the version from one byte lets a wrong proxy fail early; the method byte needs two
    // bytes, so a shorter buffer waits for the next read.
    if (m_proxyState == PROXY_GREETING_SENT) {
        if (n >= 1 && b[0] != kSocksVersion) {
            NET_LOG(TRANS_LOG_DEBUG,
                    "[netio] LinkLayerProxy::onData, Error: socks5 error response, connId %d",
                    owner->connId());
            fail();
            return -1;
        }
        if (n < 2)
            return 0;
        unsigned char method = b[1];
        if (method == kMethodNone) {
            buf.consume(2);
            m_proxyState = PROXY_AUTH;
            sendSocksConnect();
            return 0;
        }
        // Username/password sub-negotiation: version 1, then the user and the password, each after
        // a one-byte length; init keeps both at 255 bytes or less.
        if (method == kMethodUserPass) {
            buf.consume(2);
            m_proxyState = PROXY_AUTH;
            std::string req;
            size_t ulen = strlen(m_user), plen = strlen(m_password);
            req += (char)0x01;
            req += (char)ulen;
            req.append(m_user, ulen);
            req += (char)plen;
            req.append(m_password, plen);
            sendDown(req.data(), (unsigned)req.size());
            return 0;
        }
        NET_LOG(TRANS_LOG_DEBUG,
                "[netio] LinkLayerProxy::onData, Error: socks5 server not accept our auth propose, "
                "connId %d",
                owner->connId());
        fail();
        return -1;
    }
    if (m_proxyState == PROXY_AUTH) {
        if (n < 2)
            return 0;
        // The status reply must be exactly two buffered bytes with status 0; more bytes or a
        // nonzero status fail the connection.
        if (n != 2 || b[1] != 0x00) {
            NET_LOG(TRANS_LOG_DEBUG,
                    "[netio] LinkLayerProxy::onData, Error: socks5 auth failed, connId %d",
                    owner->connId());
            fail();
            return -1;
        }
        buf.consume(2);
        sendSocksConnect();
        return 0;
    }
    // Connect reply: version, reply code, reserved, address type, bound
    // address and port.
    if (n >= 2 && (b[0] != kSocksVersion || b[1] != 0x00)) {
        NET_LOG(TRANS_LOG_DEBUG,
                "[netio] LinkLayerProxy::onData, Error: socks5 conn failed, connId %d",
                owner->connId());
        fail();
        return -1;
    }
    // Five bytes are needed before the reply length is known, because b[4] holds the domain length
    // for address type 3.
    if (n < 5)
        return 0;
    uint32_t need;
    // Reply length by address type: IPv4 gives 4+4+2=10, IPv6 gives 4+16+2=22, and a domain of 9
    // bytes gives 7+9=16. Any other type fails.
    switch (b[3]) {
        case 0x01:
            need = 10;
            break;
        case 0x04:
            need = 22;
            break;
        case 0x03:
            need = 7 + b[4];
            break;
        default:
            NET_LOG(TRANS_LOG_DEBUG,
                    "[netio] LinkLayerProxy::onData, Error: socks5 conn failed, connId %d",
                    owner->connId());
            fail();
            return -1;
    }
    if (n < need)
        return 0;
    buf.consume(need);
    NET_LOG(TRANS_LOG_DEBUG, "[netio] LinkLayerProxy::onData, SYN auth done, connId %d",
            owner->connId());
    tunnelOpen(buf, sender);
    return 0;
}

int LinkLayerProxy::onHttpData(NetBlockBuf& buf, const sockaddrv46& sender) {
    // Only the first kMaxReplyHeader bytes are searched. With no blank line yet the layer waits,
    // until the buffer reaches that size, at which point it fails.
    std::string head(buf.data(), buf.used() < kMaxReplyHeader ? buf.used() : kMaxReplyHeader);
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (buf.used() < kMaxReplyHeader)
            return 0;
        NET_LOG(TRANS_LOG_DEBUG,
                "[netio] LinkLayerProxy::onData, Error: HTTP server auth failed, connId %d",
                owner->connId());
        fail();
        return -1;
    }
    unsigned code = 0;
    head.resize(end);
    // The status code is read after the version; anything but 200, or an unparsable line, fails.
    if (sscanf(head.c_str(), "HTTP/%*u.%*u %u", &code) != 1 || code != 200) {
        NET_LOG(TRANS_LOG_DEBUG,
                "[netio] LinkLayerProxy::onData, Error: HTTP server auth failed, connId %d",
                owner->connId());
        fail();
        return -1;
    }
    // The 4 extra bytes are the blank line: for "HTTP/1.1 200 OK\r\n\r\n" end is 15, so 19 bytes
    // are consumed and anything after them goes up as data.
    buf.consume((uint32_t)end + 4);
    tunnelOpen(buf, sender);
    return 0;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
