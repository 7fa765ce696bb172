#pragma once
// A protocol layer between a connection's socket and its events. A chain of
// layers sees connect, close and send on their way down to the socket and the
// connected, data, writable and error notices on their way up. By default
// each operation goes on to the neighbour, or at the end of the chain to the
// connection's own step. The connection owns its layers. Down-going calls run
// on the calling thread under NetAdaptLock; up-going ones on the network
// thread.

#include "net/net_block_buf.h"
#include "net/net_packet.h"

namespace zel_ru2d {
namespace zelNetMod {

class NetConnecion;

class ILinkLayer {
public:
    virtual ~ILinkLayer() = default;
    virtual int init(NetExtension* ext) = 0;
    virtual int connect(sockaddrv46& addr, int sockType);
    virtual int close();
    // Takes ownership of the packet.
    virtual void send(NetPacket* packet);
    virtual void onConnected();
    // The last `len` bytes of `buf` are this read's.
    virtual int onData(NetBlockBuf& buf, unsigned len, const sockaddrv46& sender);
    virtual void onSend();
    virtual void onError();

    ILinkLayer* prev = nullptr;  // nearer the events; null for the head
    ILinkLayer* next = nullptr;  // nearer the socket; null for the tail
    NetConnecion* owner = nullptr;
    int kind = -1;
};

// Makes a connection an unframed raw stream: every read reaches the handler
// whole as event 8.
class LinkLayerDirect : public ILinkLayer {
public:
    int init(NetExtension* ext) override;
    void send(NetPacket* packet) override;
    void onConnected() override;
    int onData(NetBlockBuf& buf, unsigned len, const sockaddrv46& sender) override;
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
