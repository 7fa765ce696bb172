#pragma once
// The UPnP port-mapping manager. When the server turns UPnP on it has the
// worker map a random UDP port on the gateway (internal = external), measures
// the NAT type seen from that port with a detector of its own, moves the STUN
// link's socket onto the port when that makes the node reachable (full cone
// where the main detector found less), keeps the mapping's lease alive and
// gives the mapping up again. Its result (0 none, 1 usable, 2 failed) tells
// the reporters whether to announce the own detector's NAT type.
//
// Protocol thread: onTaskTimer, onTimeout, getUpnpResult, getUpnpNatType and
// everything they call (checked in debug builds). The result entries run on
// the worker thread and only post the outcome to m_pendingResults, which the
// protocol thread's task timer empties (the post wakes that thread). The
// constructor, startThread, stopThread and the destructor: main thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/inbox.h"
#include "base/thread_checker.h"
#include "upload/upnp/upnp_port_map_operator.h"

namespace zel_ru2d {

// What the manager uses of its own NAT-type detector (a second NatMgr of the
// node). Protocol thread only.
class IUpnpNatDetector {
public:
    // The detection state of a finished detection.
    static constexpr uint32_t kNatStatusDone = 5;

    virtual ~IUpnpNatDetector() = default;
    virtual void resetNatMgr() = 0;
    // The next probe socket is bound to this local port.
    virtual void SetLocalNatPort(uint16_t port) = 0;
    virtual void startNatDetect() = 0;
    virtual void checkGetNatType(uint32_t nowMs) = 0;
    // Whether checkGetNatType has anything to do on the next ticks; a
    // detector that cannot tell asks for every tick.
    virtual bool hasTimedWork() { return true; }
    virtual uint32_t getNatStatus() = 0;
    virtual uint32_t getNatType() = 0;
};

// What the manager uses of the STUN client: its link's UDP socket, which it
// moves to the mapped port. Protocol thread only.
class IUpnpStunLink {
public:
    virtual ~IUpnpStunLink() = default;
    // False when the STUN link has no UDP link (StunLink::getUdpLink() null).
    virtual bool hasUdpLink() = 0;
    // The UDP link's getLocalPort() and isLinkReady(); only with a link.
    virtual uint16_t getLocalPort() = 0;
    virtual bool isLinkReady() = 0;
    // StunMgr::reopenWithLocalPort.
    virtual void reopenWithLocalPort(uint16_t port, uint32_t nowMs) = 0;
};

// The manager's neighbours, handed in by whoever builds it.
struct UpnpMgrParts {
    // The gateway worker; null: the real operator, reporting to the manager.
    std::unique_ptr<IUpnpWorker> worker;
    // The own detector; null: nothing can be verified and the result stays 0.
    std::unique_ptr<IUpnpNatDetector> natDetector;
    // The main detector's getNatType(); null reads 0.
    std::function<uint32_t()> mainNatType;
    // The STUN side; null counts as a STUN link without a UDP link.
    std::unique_ptr<IUpnpStunLink> stunLink;
    // The node's address in network order, 0 when none; null: the WAN
    // interface's address, or the local host's when no WAN interface is named.
    std::function<uint32_t()> localIp;
    // Wakes the protocol thread when the worker has posted a result (the
    // task timer, which applies it, runs only while there is something to
    // do); null: nobody is woken.
    std::function<void()> wakeProtocolThread;
};

class UpnpPortMapMgr : public IUpnpOperatorOwner {
public:
    enum Result : uint32_t { kResultNone = 0, kResultUsable = 1, kResultFailed = 2 };

    // The check interval pushed by the tracker is held within these bounds,
    // so the lease check cannot run every second and twelve intervals fit in
    // 32 bits.
    static constexpr uint32_t kMinDurationIntervalMs = 10000;
    static constexpr uint32_t kMaxDurationIntervalMs = 86400000;
    // A failed result is reset after this many intervals.
    static constexpr uint32_t kFailureCheckIntervals = 12;
    // The STUN link is reopened on the mapped port at most this many times
    // between two resets.
    static constexpr uint32_t kReopenLimit = 5;
    // Leases (seconds) below this are renewed; 0 and this times two or more
    // are errors.
    static constexpr uint32_t kRenewBelowSeconds = 43200;
    static constexpr uint32_t kLeaseSeconds = 86400;
    // Random mapping ports: 6000 .. 32766.
    static constexpr uint32_t kPortBase = 6000;
    static constexpr uint32_t kPortSpan = 26767;

    explicit UpnpPortMapMgr(UpnpMgrParts parts);
    // With the tick the stamps start from (tests).
    UpnpPortMapMgr(UpnpMgrParts parts, uint32_t nowMs);
    virtual ~UpnpPortMapMgr();

    UpnpPortMapMgr(const UpnpPortMapMgr&) = delete;
    UpnpPortMapMgr& operator=(const UpnpPortMapMgr&) = delete;

    void startThread();
    // Deletes the mapping on the gateway and ends the worker; once.
    void stopThread();

    void onTaskTimer(uint32_t nowMs);
    void onTimeout(uint32_t seconds, uint32_t nowMs);
    // Whether the 10 ms tick has anything to do: worker results to apply or
    // the own detector at work.
    bool hasTimedWork();

    uint32_t getUpnpResult() const;
    uint32_t getUpnpNatType();
    bool isUpnpEnable() const;

    // Maps / renews the given ports (entries nothing in the node calls).
    void startPortMapping(uint32_t localIp, uint16_t localPort, uint16_t mappingPort);
    void renewPortMapping(uint32_t localIp, uint16_t localPort, uint16_t mappingPort);

    // ---- IUpnpOperatorOwner (worker thread) ----
    void upnpResultSearchAndMapping(bool ok,
                                    unsigned short localPort,
                                    unsigned short mappingPort) override;
    void upnpResultSpecificPortMapping(bool ok) override;
    void upnpResultGenericPortMapping(bool ok) override;

    // The interval in force (ms).
    uint32_t getDurationInterval() const { return m_durationInterval; }
    uint16_t getMappedLocalPort() const { return m_mappedLocalPort; }

    static uint32_t boundedInterval(uint32_t configuredMs);

private:
    enum class MapState { Idle, Posted, Failed, Made };
    struct PendingResult {
        bool isLeaseCheck;
        bool ok;
        uint16_t localPort;
        uint16_t mappingPort;
        uint32_t leaseDuration;
    };

    void applyPendingResults(uint32_t nowMs);
    void onSearchAndMappingResult(const PendingResult& r);
    void onLeaseCheckResult(const PendingResult& r);
    void checkUpnpSwitch();
    void startPortMapping();
    void renewPortMapping();
    void resetUpnp();
    void checkNeedUpdateNatInfo(uint32_t nowMs);
    void checkStunLocalPortLinkOk();
    void retryLostMapping();
    // Key 177 as used (boundedInterval); a value out of range is logged once.
    uint32_t readInterval();
    uint32_t mainNatType() const;
    uint32_t ownNatType();
    uint32_t nodeAddress() const;

    ThreadChecker m_protocolThread{ThreadChecker::Binding::OnFirstUse};

    std::unique_ptr<IUpnpNatDetector> m_natMgr;
    std::unique_ptr<IUpnpWorker> m_operator;
    std::function<uint32_t()> m_mainNatType;
    std::unique_ptr<IUpnpStunLink> m_stunLink;
    std::function<uint32_t()> m_localIp;

    // Protocol thread only:
    uint32_t m_lastIntervalTick;
    uint32_t m_durationInterval;
    uint32_t m_upnpResult;
    uint32_t m_updateNatInfoCnt;
    uint32_t m_lastResetCheckTick;
    bool m_upnpSwitchOn;
    uint16_t m_mappedLocalPort;
    // Where the last map action stands, so that a lost or refused one is
    // tried again at an interval check instead of never.
    MapState m_mapState;
    uint32_t m_postedChecks;  // interval checks seen while Posted
    // The out-of-range key 177 value last logged, so that it is logged once
    // and not at every interval it is read again.
    bool m_badIntervalLogged = false;
    uint32_t m_badIntervalValue = 0;

    // Not woken: the task timer looks every 10 ms.
    Inbox<PendingResult> m_pendingResults;
};

}  // namespace zel_ru2d
