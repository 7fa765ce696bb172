// Connection layers over loopback: the raw stream, and SOCKS5 and HTTP
// CONNECT tunnels through small stand-in proxies running on threads.

#include "net/link_layer_proxy.h"

#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <set>

#include "net/net_block_buf.h"
#include "net/net_mem_pool.h"
#include "support/engine.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace nettest {

using namespace support;
using namespace zelNetMod;
namespace {

// Marks the end of every raw read in the byte after it, as the HTTP line
// splitter does (under AddressSanitizer a packet without that byte fails).
class EndMarkingHandler : public RecordingHandler {
public:
    void OnEvent(CNetEvent* ev, NetPacket* p) override {
        if (p != nullptr && ev->type == NET_EVENT_RAW) {
            EXPECT_LT(p->length, p->capacity);
            p->data[p->length] = 0;
        }
        RecordingHandler::OnEvent(ev, p);
    }
};

class Layers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok);
        lfd = listenTcp();
        port = boundPort(lfd);
    }
    void TearDown() override { close(lfd); }
    // Outlives the engine: the network thread may call it until the engine stops.
    EndMarkingHandler handler;
    EngineScope engine;
    int lfd = -1;
    uint16_t port = 0;
};

TEST_F(Layers, RawStreamDeliversReadsWholeAsEventEight) {
    // Reads a pooled packet holds are copied into one; longer ones hand the
    // receive buffer itself on (several reads in a row: each must come with
    // a fresh buffer).
    std::string large(700000, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 1000);
    const std::string payloads[] = {frame(1, "one") + frame(2, "two"), std::string(1503, 'x'),
                                    std::string(1504, 'y'), large};
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload.size());
        NetExtension raw;
        raw.kind = NetExtension::kRawStream;
        int id = tcpConn(&handler, port, &raw);
        ASSERT_GT(id, 0);
        ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
        int peer = acceptWithin(lfd);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED));
        writeAll(peer, payload);
        ASSERT_TRUE(handler.waitFor([&](const std::vector<Event>& ev) {
            size_t n = 0;
            for (auto& e : ev)
                if (e.connId == id && e.type == NET_EVENT_RAW)
                    n += e.bytes.size();
            return n >= payload.size();
        }));
        std::string all;
        for (auto& e : handler.ofType(id, NET_EVENT_RAW))
            all += e.bytes;
        EXPECT_TRUE(all == payload);
        EXPECT_TRUE(handler.ofType(id, NET_EVENT_FRAME).empty());
        // Not framed on the way out either.
        sendBytes(id, "GET / HTTP/1.1\r\n\r\n");
        std::string got;
        ASSERT_TRUE(readExactly(peer, &got, 18));
        EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");
        NetConnClose(id);
        close(peer);
    }
}

// Keeps the raw packets it is handed, as a reader that is not done with
// their bytes, with a copy of what each held when it came.
class HoldingHandler : public EndMarkingHandler {
public:
    struct Held {
        NetPacket* packet;
        std::string bytes;
    };
    ~HoldingHandler() override { releaseAll(); }
    void OnEvent(CNetEvent* ev, NetPacket* p) override {
        if (p == nullptr || ev->type != NET_EVENT_RAW) {
            EndMarkingHandler::OnEvent(ev, p);
            return;
        }
        EXPECT_LT(p->length, p->capacity);
        p->data[p->length] = 0;
        std::lock_guard<std::mutex> g(m_mutex);
        m_held.push_back(Held{p, std::string(p->data, p->length)});
        m_bytes += p->length;
    }
    size_t bytes() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_bytes;
    }
    std::vector<Held> held() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_held;
    }
    void releaseAll() {
        std::lock_guard<std::mutex> g(m_mutex);
        for (Held& h : m_held)
            PacketRelease(h.packet);
        m_held.clear();
    }

private:
    std::mutex m_mutex;
    // Guarded by m_mutex:
    std::vector<Held> m_held;
    size_t m_bytes = 0;
};

// A read long enough that its receive storage goes with the packet.
bool adopted(const NetPacket* p) {
    return p->length >= NetBlockBuf::kBlockSize / 4;
}

TEST(RawStream, StorageHandedOnIsNotReusedWhileHeldAndServesLaterReadsOnceReleased) {
    HoldingHandler handler;  // outlives the engine
    EngineScope engine;
    ASSERT_TRUE(engine.ok);
    // The spares must outlive a stall of the test between release and reuse.
    struct KeepSpares {
        KeepSpares() {
            NetMemPool::Instance()->setSpareIdleMs(
                static_cast<uint32_t>(scaledMs(NetMemPool::kSpareIdleMs) * 10));
        }
        ~KeepSpares() { NetMemPool::Instance()->setSpareIdleMs(NetMemPool::kSpareIdleMs); }
    } keepSpares;
    int lfd = listenTcp();
    NetExtension raw;
    raw.kind = NetExtension::kRawStream;
    int id = tcpConn(&handler, boundPort(lfd), &raw);
    ASSERT_GT(id, 0);
    ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
    int peer = acceptWithin(lfd);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED));
    // Every byte tells where in the stream it is, so a read written over by
    // a later one shows.
    std::string sent;
    auto sendMore = [&](size_t n) {
        std::string chunk(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            const size_t at = sent.size() + i;
            chunk[i] = static_cast<char>(at * 7 + at / 1000);
        }
        sent += chunk;
        writeAll(peer, chunk);
        return waitUntil("the bytes sent", [&] { return handler.bytes() == sent.size(); });
    };
    auto adoptedHeld = [&] {
        size_t n = 0;
        for (const HoldingHandler::Held& h : handler.held())
            n += adopted(h.packet) ? 1 : 0;
        return n;
    };
    // Held: several large reads at once, however the reads fall.
    while (adoptedHeld() < 3 && sent.size() < (64u << 20))
        ASSERT_TRUE(sendMore(512u << 10));
    std::vector<HoldingHandler::Held> first = handler.held();
    ASSERT_GE(adoptedHeld(), 3u);
    std::set<const char*> firstStorage;
    std::string all;
    for (const HoldingHandler::Held& h : first) {
        // Unchanged while held, and no two held packets share storage.
        ASSERT_TRUE(std::string(h.packet->data, h.packet->length) == h.bytes);
        for (const HoldingHandler::Held& o : first) {
            if (&o != &h) {
                EXPECT_TRUE(o.packet->data >= h.packet->data + h.packet->capacity ||
                            h.packet->data >= o.packet->data + o.packet->capacity);
            }
        }
        if (adopted(h.packet))
            firstStorage.insert(h.packet->data);
        all += h.bytes;
    }
    EXPECT_TRUE(all == sent);
    // Released: their storage becomes the spares the next reads take.
    handler.releaseAll();
    NetMemPool* pool = NetMemPool::Instance();
    const size_t spares = pool->spareRecvCount();
    EXPECT_GT(spares, 0u);
    // The first large read hands on the storage the connection held; the
    // reads after it take spares.
    const size_t before = sent.size();
    while (adoptedHeld() < 2 && sent.size() < before + (64u << 20))
        ASSERT_TRUE(sendMore(512u << 10));
    bool reused = false;
    all.clear();
    for (const HoldingHandler::Held& h : handler.held()) {
        ASSERT_TRUE(std::string(h.packet->data, h.packet->length) == h.bytes);
        reused = reused || (adopted(h.packet) && firstStorage.count(h.packet->data) != 0);
        all += h.bytes;
    }
    EXPECT_TRUE(all == sent.substr(before));
    EXPECT_TRUE(reused);
    EXPECT_LT(pool->spareRecvCount(), spares);
    handler.releaseAll();
    NetConnClose(id);
    close(peer);
    close(lfd);
}

// What the stand-in proxy saw and how it answers.
struct ProxyScript {
    std::string methodReply;   // SOCKS5 reply to the greeting
    std::string authReply;     // SOCKS5 reply to user/password
    std::string connectReply;  // SOCKS5 or HTTP reply to the connect request
    std::string tunnelData;    // sent with the connect reply, as the target
    // Seen:
    std::string greeting, auth, request;
    std::string tunnelReceived;
};

std::string readSome(int fd, size_t atLeast) {
    std::string s;
    readExactly(fd, &s, atLeast);
    return s;
}

void socksServer(int lfd, ProxyScript* s, size_t expectedTunnelBytes) {
    int c = acceptWithin(lfd);
    if (c < 0)
        return;
    s->greeting = readSome(c, 2);
    size_t nMethods = s->greeting.size() >= 2 ? (unsigned char)s->greeting[1] : 0;
    std::string rest;
    readExactly(c, &rest, nMethods);
    s->greeting += rest;
    writeAll(c, s->methodReply);
    if (s->methodReply.size() == 2 && s->methodReply[1] == 0x02) {
        std::string head = readSome(c, 2);
        std::string user, plen, pass;
        readExactly(c, &user, (unsigned char)head[1]);
        readExactly(c, &plen, 1);
        readExactly(c, &pass, (unsigned char)plen[0]);
        s->auth = head + user + plen + pass;
        writeAll(c, s->authReply);
        if (s->authReply.size() < 2 || s->authReply[1] != 0) {
            close(c);
            return;
        }
    } else if (s->methodReply.size() < 2 || s->methodReply[1] != 0x00) {
        close(c);
        return;
    }
    s->request = readSome(c, 10);
    writeAll(c, s->connectReply + s->tunnelData);
    if (expectedTunnelBytes)
        readExactly(c, &s->tunnelReceived, expectedTunnelBytes);
    close(c);
}

void httpServer(int lfd, ProxyScript* s, size_t expectedTunnelBytes) {
    int c = acceptWithin(lfd);
    if (c < 0)
        return;
    std::string req, ch;
    while (req.find("\r\n\r\n") == std::string::npos && readExactly(c, &ch, 1))
        req += ch;
    s->request = req;
    writeAll(c, s->connectReply + s->tunnelData);
    if (expectedTunnelBytes)
        readExactly(c, &s->tunnelReceived, expectedTunnelBytes);
    close(c);
}

const std::string kSocksOk("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);

NetExtension proxyExt(uint32_t type, uint16_t proxyPort, const char* user, const char* pass) {
    NetExtension e;
    e.kind = NetExtension::kProxy;
    e.proxyType = type;
    e.proxyIp = loopbackIp();
    e.proxyPort = proxyPort;
    strncpy(e.user, user, sizeof e.user - 1);
    strncpy(e.password, pass, sizeof e.password - 1);
    return e;
}

TEST_F(Layers, Socks5TunnelsToTheTargetThroughTheProxy) {
    struct Case {
        const char* what;
        const char* user;
        std::string methodReply, authReply, connectReply;
        bool opens;
    } cases[] = {
        {"no authentication", "", std::string("\x05\x00", 2), "", kSocksOk, true},
        {"user and password", "alice", std::string("\x05\x02", 2), std::string("\x01\x00", 2),
         kSocksOk, true},
        {"wrong password", "alice", std::string("\x05\x02", 2), std::string("\x01\x01", 2), "",
         false},
        {"no acceptable method", "", std::string("\x05\xff", 2), "", "", false},
        {"connect refused by proxy", "", std::string("\x05\x00", 2), "",
         std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), false},
    };
    // The target is an address nothing listens at: only the proxy is reached.
    uint16_t targetPort = deadTcpPort();
    for (const Case& c : cases) {
        ProxyScript s;
        s.methodReply = c.methodReply;
        s.authReply = c.authReply;
        s.connectReply = c.connectReply;
        std::string hello = frame(77, "from target");
        std::string mine = frame(78, "to target");
        if (c.opens)
            s.tunnelData = hello;
        // Declared after what it uses: an early return joins it first.
        JoiningThread server(socksServer, lfd, &s, c.opens ? mine.size() : 0);
        NetExtension ext = proxyExt(0, port, c.user, "s3cret");
        int id = tcpConn(&handler, targetPort, &ext);
        ASSERT_GT(id, 0) << c.what;
        ASSERT_EQ(NetConnConnect(id, 0, 0), 0) << c.what;
        if (c.opens) {
            ASSERT_TRUE(handler.waitType(id, NET_EVENT_CONNECTED)) << c.what;
            ASSERT_TRUE(handler.waitType(id, NET_EVENT_FRAME)) << c.what;
            EXPECT_EQ(handler.ofType(id, NET_EVENT_FRAME)[0].bytes, hello) << c.what;
            sendBytes(id, mine);
        } else {
            EXPECT_TRUE(handler.waitType(id, NET_EVENT_FAILED)) << c.what;
            EXPECT_EQ(RecordingHandler::countOf(handler.events(), id, NET_EVENT_CONNECTED), 0u);
        }
        server.join();
        if (c.opens) {
            EXPECT_EQ(s.tunnelReceived, mine) << c.what;
            std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
            req += (char)(targetPort >> 8);
            req += (char)(targetPort & 0xff);
            EXPECT_EQ(s.request, req) << c.what;
        }
        if (c.user[0]) {
            EXPECT_EQ(s.greeting, std::string("\x05\x02\x00\x02", 4)) << c.what;
            EXPECT_EQ(s.auth, std::string("\x01\x05"
                                          "alice\x06s3cret",
                                          14))
                << c.what;
        } else {
            EXPECT_EQ(s.greeting, std::string("\x05\x01\x00", 3)) << c.what;
        }
        NetConnClose(id);
    }
}

TEST_F(Layers, HttpConnectSendsCredentialsOnlyToTheProxy) {
    struct Case {
        const char* what;
        std::string reply;
        bool opens;
    } cases[] = {
        {"HTTP/1.0 200", "HTTP/1.0 200 Connection established\r\nVia: test\r\n\r\n", true},
        {"HTTP/1.1 407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
    };
    uint16_t targetPort = deadTcpPort();
    for (const Case& c : cases) {
        ProxyScript s;
        s.connectReply = c.reply;
        std::string hello = frame(90, "hello through http");
        std::string mine = frame(91, "reply");
        if (c.opens)
            s.tunnelData = hello;
        // Declared after what it uses: an early return joins it first.
        JoiningThread server(httpServer, lfd, &s, c.opens ? mine.size() : 0);
        NetExtension ext = proxyExt(1, port, "bob", "pw:x");
        int id = tcpConn(&handler, targetPort, &ext);
        ASSERT_GT(id, 0);
        ASSERT_EQ(NetConnConnect(id, 0, 0), 0);
        if (c.opens) {
            ASSERT_TRUE(handler.waitType(id, NET_EVENT_FRAME)) << c.what;
            EXPECT_EQ(handler.ofType(id, NET_EVENT_FRAME)[0].bytes, hello);
            sendBytes(id, mine);
        } else {
            EXPECT_TRUE(handler.waitType(id, NET_EVENT_FAILED)) << c.what;
        }
        server.join();
        std::string target = "127.0.0.1:" + std::to_string(targetPort);
        EXPECT_EQ(s.request.find("CONNECT " + target + " HTTP/1.1\r\n"), 0u) << s.request;
        EXPECT_NE(s.request.find("\r\nHost: " + target + "\r\n"), std::string::npos);
        EXPECT_NE(s.request.find("\r\nProxy-Authorization: Basic " +
                                 LinkLayerProxy::base64("bob:pw:x") + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(s.request.find("\r\nAuthorization:"), std::string::npos) << s.request;
        if (c.opens) {
            EXPECT_EQ(s.tunnelReceived, mine);
        }
        NetConnClose(id);
    }
}

TEST_F(Layers, ProxyRefusesOverlongCredentialsAndUdp) {
    NetExtension ext = proxyExt(0, port, "", "");
    memset(ext.user, 'u', sizeof ext.user);  // 256 bytes, no terminator
    EXPECT_EQ(tcpConn(&handler, 80, &ext), -1);
    NetExtension ok = proxyExt(0, port, "", "");
    memset(ok.password, 'p', 255);
    int id = tcpConn(&handler, 80, &ok);
    EXPECT_GT(id, 0);
    NetConnClose(id);
    ConnAttr udp;
    udp.sockType = SOCKET_UDP;
    udp.ext[0] = &ok;
    int uid = NetConnCreate(&udp);
    ASSERT_GT(uid, 0);
    EXPECT_EQ(NetConnConnect(uid, loopbackIp(), 9), -1);
    NetConnClose(uid);
}

TEST(Base64, EncodesWithPadding) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pass", "dXNlcjpwYXNz"}};
    for (const Case& c : cases)
        EXPECT_EQ(LinkLayerProxy::base64(c.in), c.out);
}

}  // namespace
}  // namespace nettest
}  // namespace zel_ru2d
