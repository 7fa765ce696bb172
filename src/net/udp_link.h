#pragma once
// The node's UDP socket as a link: the STUN session and every peer message
// travel on one, NAT detection uses another. An attempt binds a fixed local
// port (doSetLocalPort) or a random one on the identity's local address
// (for seednode the WAN interface's), and completes at once: the link is opened (and, as
// its owner answers, ready) before connect returns.
// Protocol thread only; sends from any thread (see LinkBase).

#include "net/link_base.h"

namespace zel_ru2d {

class UdpLink : public LinkBase {
public:
    static constexpr uint32_t kConnectTimeoutMs = 2000;
    static constexpr int kRandomPortTries = 100;
    // Random local ports: 10000..44999 with the random flag of open, else
    // 4979..4988.
    static constexpr uint16_t kWideRandomBase = 10000;
    static constexpr uint16_t kWideRandomSpan = 35000;
    static constexpr uint16_t kNarrowRandomBase = 4979;
    static constexpr uint16_t kNarrowRandomSpan = 10;

    UdpLink(ILinkHandler* linkHandler, IDataHandler* dataHandler);

    // Binds the next attempts to this port (falling back to random ports when
    // it is taken).
    void doSetLocalPort(uint16_t port);
    void unSetLocalPort() { m_localPortSet = false; }
    bool isLocalPortSet() const { return m_localPortSet; }

    void createConnAtrr() override;
    bool connect() override;

private:
    // The address the link binds and records as its own: the identity's
    // choice (INodeIdentity::getUdpLocalIp), the local host's without one.
    static uint32_t wanAddress();
    uint16_t randomLocalPort() const;

    bool m_localPortSet;
};

}  // namespace zel_ru2d
