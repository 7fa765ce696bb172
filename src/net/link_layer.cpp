/*
 * Supplies the default behaviour of a layer chain: connect, close and send go down to the next
 * layer or, at the tail, to the connection's own step, and connected, data, writable and error
 * notices go up to the previous layer or, at the head, to the connection.
 */
#include "net/link_layer.h"

#include "net/net_connecion.h"
#include "net/net_log.h"

namespace zel_ru2d {
namespace zelNetMod {

int ILinkLayer::connect(sockaddrv46& addr, int sockType) {
    return next ? next->connect(addr, sockType) : owner->_connect(addr, sockType);
}

int ILinkLayer::close() {
    return next ? next->close() : owner->_close();
}

void ILinkLayer::send(NetPacket* packet) {
    if (next) {
        next->send(packet);
    } else {
        owner->_send(packet);
    }
}

void ILinkLayer::onConnected() {
    if (prev) {
        prev->onConnected();
    } else {
        owner->_onConnected();
    }
}

int ILinkLayer::onData(NetBlockBuf& buf, unsigned len, const sockaddrv46& sender) {
    // At the head only the sender reaches the connection's _onData; buf and len are not passed on
    // from here.
    return prev ? prev->onData(buf, len, sender) : owner->_onData(sender);
}

void ILinkLayer::onSend() {
    if (prev) {
        prev->onSend();
    } else {
        owner->_onSend();
    }
}

void ILinkLayer::onError() {
    if (prev) {
        prev->onError();
    } else {
        owner->_onError();
    }
}

// A direct layer needs nothing from the extension, so set-up always succeeds.
int LinkLayerDirect::init(NetExtension* /*ext*/) {
    return 0;
}

void LinkLayerDirect::send(NetPacket* packet) {
    ILinkLayer::send(packet);
}

void LinkLayerDirect::onConnected() {
    NET_LOG(TRANS_LOG_DEBUG, "[netio] LinkLayerDirect::onConnected");
    ILinkLayer::onConnected();
}

// Same as the base except at the head, where the read goes to _onDataDirect instead of _onData.
int LinkLayerDirect::onData(NetBlockBuf& buf, unsigned len, const sockaddrv46& sender) {
    return prev ? prev->onData(buf, len, sender) : owner->_onDataDirect(sender);
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
