#pragma once
// NAT type detection: a four-step UDP probe against two addresses of the NAT
// service that classifies the path in front of the node as one of ten types.
// The node's transport manager runs one detection at start; the UPnP manager
// keeps a second detector of its own to measure the type seen from the port
// it mapped, and fleetprobe runs the same detector. What differs between
// them (resolver, start-up type and settings, identity) comes in through
// NatMgr::Sources, so the detector itself stands on the shared core only.
//
// The manager holds the probe state machine and is the resolver callback;
// NatLink owns the probe socket; NatProtocolHandler checks each datagram.
//
// Protocol thread only; no lock. getNatType() and getNatStatus() may be
// called from any thread (upload workers put the type in their transfer
// lines): the values they read are atomics.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_checker.h"
#include "net/dns_manager.h"

namespace zel_ru2d {

class NatLink;
class NatProtocolHandler;
class PtlCmdNatTypeRsp;

// The NAT service's host name, fixed at build time.
const std::string& natServerDomain();
// The six NAT service ports; one of them serves a whole detection.
extern const uint16_t NAT_PORTS_ARR[6];

enum NatType : uint32_t {
    NAT_UNKOWN = 0,
    NAT_UDP_BLOCKED = 1,
    NAT_OPEN_SYMMETRIC = 2,
    NAT_SYMMETRIC = 3,
    NAT_OPEN_PORT_RESTRICT = 4,
    NAT_PORT_RESTRICT = 5,
    NAT_OPEN_IP_RESTRICT = 6,
    NAT_IP_RESTRICT = 7,
    NAT_OPEN_FULL_CONE = 8,
    NAT_FULL_CONE = 9,
    NAT_TYPE_COUNT = 10,
};

class NatMgr : public IDnsResolveCallBack {
public:
    static constexpr uint32_t kStatusIdle = 0;
    static constexpr uint32_t kStatusDone = 5;
    // A step is sent again this long after the previous send...
    static constexpr uint32_t kResendMs = 100;
    // ...twice; after the third send it waits this long for an answer.
    static constexpr uint32_t kLastWaitMs = 800;
    static constexpr uint32_t kServerCount = 2;

    // What the detector asks of the program that runs it. Every source may be
    // left unset; the default is given beside it.
    struct Sources {
        // Queues a lookup of host whose answer reaches cb on the protocol
        // thread. Unset: no lookup, the detection never starts.
        std::function<void(const std::string& host, IDnsResolveCallBack* cb)> resolve;
        // The NAT type given at start-up. Unset: 0.
        std::function<uint32_t()> outsideNatType;
        // Whether a start-up type other than 0 wins over the detected one.
        // Unset: no.
        std::function<bool()> useOutsideNatType;
        // Whether the probe socket binds a random local port. Unset: no.
        std::function<bool()> bindRandomPort;
        // The node's WAN address (the OPEN_ forms). Unset: the WAN
        // interface's address.
        std::function<uint32_t()> wanHost;
        // The node's app id and peer id for the requests. Unset: 0.
        std::function<uint32_t()> appId;
        std::function<uint64_t()> peerId;
        // The millisecond tick of sends outside checkGetNatType (an answer
        // sends the next step at once). Unset: Utils::getTickCount.
        std::function<uint32_t()> clock;
        // Picks the probe port's index from 0 to 5. Unset: rand() % 6.
        std::function<uint32_t()> pickPort;
    };

    // The service's fixed name and ports; tests name their own.
    explicit NatMgr(Sources sources);
    NatMgr(Sources sources, const std::string& host, const std::vector<uint16_t>& ports);
    ~NatMgr() override;

    NatMgr(const NatMgr&) = delete;
    NatMgr& operator=(const NatMgr&) = delete;

    // Chooses the probe port and asks for the service's addresses.
    void startNatDetect();
    // The 10 ms tick.
    void onTaskTimer(uint32_t now) { checkGetNatType(now); }
    // Whether the tick has anything to do: a detection not finished whose
    // probe socket is up (a socket coming up is an event of a pass).
    bool hasTimedWork() const;
    // The 1000 ms tick: nothing to do.
    void onTimeout(uint32_t count, uint32_t now) {}
    // Advances the probe: first send, resends, time-outs.
    void checkGetNatType(uint32_t now);
    // An answer from the service (the handler checked where it came from).
    void onNatTypeRsp(const PtlCmdNatTypeRsp& rsp);

    // The type the rest of the node uses: a start-up type when the setting
    // says so, else the detected one, else the start-up one. Any thread.
    uint32_t getNatType() const;
    // The detected type alone (0 before a result). Any thread.
    uint32_t getDetectedNatType() const { return m_detectedType.load(); }
    // 0 idle, 1 to 4 the step in progress, 5 finished. Any thread.
    uint32_t getNatStatus() const { return m_status.load(); }
    static const char* getNatTypeString(uint32_t type);

    // Back to the state of a new detector; the link keeps its address list.
    void resetNatMgr();
    // The probe leaves from this local port when the link next opens.
    void SetLocalNatPort(uint16_t port);

    // Whether ip is one of this detection's two service addresses.
    bool isServerAddr(uint32_t ip) const;
    uint16_t getProbePort() const { return m_probePort; }
    uint32_t getRetryCount() const { return m_retryCount; }
    // The node's address as the step 1 answer gave it.
    uint32_t getMappedIp() const { return m_mappedIp; }
    uint16_t getMappedPort() const { return m_mappedPort; }
    bool isOpen() const { return m_isOpen; }
    bool isWaitingDns() const { return m_waitingDns; }
    const std::string& getHostName() const { return m_host; }
    bool bindRandomPort() const;
    NatLink* getLink() const { return m_link.get(); }
    NatProtocolHandler* getProtocolHandler() const { return m_handler.get(); }

    // ---- IDnsResolveCallBack ----
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;

    // Internal steps, public for the tests of the decision table.
    void setNatType(uint32_t type);
    void sendNatTypeReq(uint8_t step, uint32_t ip, uint16_t port, uint32_t ip2, uint32_t now);
    void checkIsOpen(uint32_t ip);

private:
    // Sends step n of the table (destination and stunIp2 by step).
    void sendStep(uint8_t step, uint32_t now);
    // The decision table's time-out column for the current step.
    void onStepTimeout(uint32_t now);
    uint32_t clockNow() const;

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    Sources m_sources;
    std::string m_host;
    std::vector<uint16_t> m_ports;

    // Declared in construction order: handler, then link; the link goes first.
    std::unique_ptr<NatProtocolHandler> m_handler;
    std::unique_ptr<NatLink> m_link;

    // Entry 0 is server 1, entry 1 server 2, as the resolver gave them.
    std::vector<uint32_t> m_serverAddrs;
    uint16_t m_probePort = 0;
    // Read by other threads:
    std::atomic<uint32_t> m_detectedType{0};
    std::atomic<uint32_t> m_status{kStatusIdle};
    // Protocol thread only:
    uint32_t m_mappedIp = 0;
    uint16_t m_mappedPort = 0;
    uint32_t m_lastSendTick = 0;
    uint32_t m_retryCount = 0;
    bool m_isOpen = false;
    // Set by startNatDetect until the resolver's answer: the resolver hands
    // every answer for the name to every detector registered for it, and a
    // detector that did not ask must not act on one.
    bool m_waitingDns = false;
};

}  // namespace zel_ru2d
