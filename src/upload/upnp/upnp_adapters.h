#pragma once
// The node's parts as the UPnP manager sees them: a NAT detector of its own
// (a second detector of the main one's kind, bound to the mapped port) and
// the STUN socket, which it moves onto the mapped port once its detector
// finds that port full cone.

#include <cstdint>
#include <functional>

#include "core/nat_mgr.h"
#include "upload/upnp/upnp_port_map_mgr.h"

namespace zel_ru2d {

class StunMgr;

class UpnpNatDetector : public IUpnpNatDetector {
public:
    // forget: withdraws the detector from the resolver when it goes (unset:
    // nothing to withdraw from).
    UpnpNatDetector(NatMgr::Sources sources, std::function<void(IDnsResolveCallBack*)> forget);
    ~UpnpNatDetector() override;
    UpnpNatDetector(const UpnpNatDetector&) = delete;
    UpnpNatDetector& operator=(const UpnpNatDetector&) = delete;

    void resetNatMgr() override { m_nat.resetNatMgr(); }
    void SetLocalNatPort(uint16_t port) override { m_nat.SetLocalNatPort(port); }
    void startNatDetect() override { m_nat.startNatDetect(); }
    void checkGetNatType(uint32_t nowMs) override { m_nat.checkGetNatType(nowMs); }
    bool hasTimedWork() override { return m_nat.hasTimedWork(); }
    uint32_t getNatStatus() override { return m_nat.getNatStatus(); }
    uint32_t getNatType() override { return m_nat.getNatType(); }

private:
    NatMgr m_nat;
    std::function<void(IDnsResolveCallBack*)> m_forget;
};

// The STUN client's socket; a null client (not part of the node) has no link.
class UpnpStunLink : public IUpnpStunLink {
public:
    explicit UpnpStunLink(StunMgr* stun) : m_stun(stun) {}

    bool hasUdpLink() override;
    uint16_t getLocalPort() override;
    bool isLinkReady() override;
    void reopenWithLocalPort(uint16_t port, uint32_t nowMs) override;

private:
    StunMgr* const m_stun;
};

}  // namespace zel_ru2d
