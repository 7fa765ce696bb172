/*
 * Adapts a NatMgr and a StunMgr to the UPnP manager's interfaces. The detector forwards every call
 * to its own NatMgr. The link reaches the STUN client's UDP socket and answers no link, port 0 or
 * not ready when the client or its UDP link is absent.
 */
#include "upload/upnp/upnp_adapters.h"

#include <utility>

#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "net/link_base.h"

namespace zel_ru2d {

UpnpNatDetector::UpnpNatDetector(NatMgr::Sources sources,
                                 std::function<void(IDnsResolveCallBack*)> forget)
    : m_nat(std::move(sources)), m_forget(std::move(forget)) {}

UpnpNatDetector::~UpnpNatDetector() {
    if (m_forget) {
        // The detector's own NatMgr is the callback handed over, before it is destroyed with the
        // detector.
        m_forget(&m_nat);
    }
}

namespace {

LinkBase* udpLinkOf(StunMgr* stun) {
    return stun != nullptr ? stun->getLink()->getUdpLink() : nullptr;
}

}  // namespace

bool UpnpStunLink::hasUdpLink() {
    return udpLinkOf(m_stun) != nullptr;
}

uint16_t UpnpStunLink::getLocalPort() {
    LinkBase* link = udpLinkOf(m_stun);
    return link != nullptr ? link->getLocalPort() : static_cast<uint16_t>(0);
}

bool UpnpStunLink::isLinkReady() {
    LinkBase* link = udpLinkOf(m_stun);
    return link != nullptr && link->isLinkReady();
}

void UpnpStunLink::reopenWithLocalPort(uint16_t port, uint32_t nowMs) {
    if (m_stun != nullptr) {
        m_stun->reopenWithLocalPort(port, nowMs);
    }
}

}  // namespace zel_ru2d
