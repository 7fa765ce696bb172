#pragma once
// The records that cross between a link's thread, the network thread and the
// protocol thread: the pooled packet, the attributes of a new connection, its
// protocol-layer extensions, and the events posted to a connection's handler.
//
// Ownership: a NetPacket has exactly one owner at a time. NetConnSend hands it
// to the engine, which releases it after writing or dropping it; OnEvent hands
// it to the handler, which releases it with PacketRelease after use.

#include <stdint.h>

#include "net/sockaddrv46.h"

namespace zel_ru2d {
namespace zelNetMod {

struct NetPacket {
    NetPacket() = default;
    NetPacket(const NetPacket&) = delete;
    NetPacket& operator=(const NetPacket&) = delete;
    ~NetPacket() { delete[] data; }

    char* data = nullptr;   // owned buffer of `capacity` bytes
    uint32_t cursor = 0;    // next byte to write; a TCP send advances it
    uint32_t capacity = 0;  // 1504, 512 or 256 pooled; more than length unpooled
    uint32_t length = 0;    // valid bytes from the start of `data`
    int32_t sizeClass = 3;  // 0: 1504, 1: 512, 2: 256, 3: unpooled, 4: receive storage
    uint32_t recvTick = 0;  // tick at which the bytes left the socket
    // Sender of a received packet; destination of an outgoing UDP packet when
    // its IPv4 address is non-zero (else the connection's remote address).
    // Not cleared on recycling: every path that reads it sets it first.
    sockaddrv46 addr;
};

enum SocketType : int { SOCKET_TCP = 1, SOCKET_UDP = 2 };

// One protocol layer to stack on a connection.
struct NetExtension {
    static constexpr uint32_t kRawStream = 5;  // LinkLayerDirect
    static constexpr uint32_t kProxy = 6;      // LinkLayerProxy
    uint32_t kind = 0;
    uint32_t proxyType = 0;  // proxy only: 0 SOCKS5, any other HTTP CONNECT
    uint32_t proxyIp = 0;    // proxy only
    uint16_t proxyPort = 0;  // proxy only, host order
    char user[256] = {0};    // proxy only, NUL-terminated, empty for none
    char password[256] = {0};
};

class INetEventHandler;

// Attributes of a new connection; the caller owns them and the engine reads
// them only inside NetConnCreate.
struct ConnAttr {
    static constexpr int kMaxExt = 16;
    SocketType sockType = SOCKET_TCP;
    uint32_t localIp = 0;    // filled by UDP links, not used: UDP binds the wildcard
    uint16_t localPort = 0;  // UDP bind port, 0 any
    uint32_t remoteIp = 0;
    uint16_t remotePort = 0;
    uint8_t tls = 0;                         // TCP only: client TLS with certificate checks
    INetEventHandler* handler = nullptr;     // null drops the connection's events
    NetExtension* ext[kMaxExt] = {nullptr};  // ends at the first empty slot
};

enum NetEventType {
    NET_EVENT_CONNECTED = 0,
    NET_EVENT_FRAME = 1,
    NET_EVENT_FAILED = 2,
    NET_EVENT_STATE = 7,
    NET_EVENT_RAW = 8,
    NET_EVENT_STATE4 = 9,
};

// param1 of a NET_EVENT_FRAME that carries one UDP datagram.
constexpr int32_t kDatagramFrame = 2;

struct CNetEvent {
    int32_t connId = -1;
    int32_t type = -1;
    int32_t param1 = -1;
    int32_t param2 = -1;
};

// A state notice (types 7 and 9) carries the state and the tick behind the
// four common fields.
struct CNetStateEvent : CNetEvent {
    int32_t state = 0;
    uint32_t tick = 0;
};

// Receives a connection's events. Called on the network thread, and on the
// thread that calls NetConnConnect or NetConnSend for the events those raise,
// so it must be thread-safe and outlive every connection that names it.
class INetEventHandler {
public:
    virtual ~INetEventHandler() = default;
    // The event lives only for the call. Takes ownership of the packet (may
    // be null) and releases it with PacketRelease.
    virtual void OnEvent(CNetEvent* event, NetPacket* packet) = 0;
    // Network thread: a UDP datagram that is one whole frame, offered before
    // the engine copies it into a packet. True when the handler took it in
    // the call (the bytes live only for the call): no event follows. False:
    // it arrives as a NET_EVENT_FRAME with kDatagramFrame. ip is the
    // project's byte-defined form, port host order.
    virtual bool TakeDatagram(int32_t connId,
                              const char* data,
                              uint32_t len,
                              uint32_t ip,
                              uint16_t port) {
        return false;
    }
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
