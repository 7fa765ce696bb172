#pragma once
// The UPnP worker: a thread "upnp" that talks to the LAN gateway on plain
// sockets of its own. It finds the gateway (SSDP search, device description),
// then adds, renews, checks and deletes one UDP port mapping by SOAP actions,
// each a blocking exchange with fixed waits. The owner posts numbered actions
// from the protocol thread and receives each outcome through IUpnpOperatorOwner
// on this thread.
//
// addMsg: any thread (the inbox). startThread / stopThread: the
// thread that owns the object (main thread). Everything else: the worker
// thread only.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/inbox.h"
#include "base/xthread.h"

namespace zel_ru2d {

enum UpnpHandlerIndex : uint32_t {
    UPNP_HANDLER_MAP = 1,
    UPNP_HANDLER_DELETE = 2,
    UPNP_HANDLER_RENEW = 3,
    UPNP_HANDLER_LEASE_CHECK = 4,
    UPNP_HANDLER_LIST = 5,
};

// One queued action.
struct UpnpOperatorMsg {
    UpnpHandlerIndex m_handlerIndex;
    uint32_t m_localIp;  // network byte order
    uint16_t m_localPort;
    uint16_t m_mappingPort;
    // Posted without values: the worker takes its recorded mapping when it
    // runs the action.
    bool m_useRecorded;
};

// One entry of the gateway's mapping table, the texts as received.
struct MappingResult {
    std::string m_remoteHost;
    std::string m_externalPort;
    std::string m_protocol;
    std::string m_internalPort;
    std::string m_internalClient;
    std::string m_enabled;
    std::string m_description;
    std::string m_leaseDuration;
};

// Receives the worker's outcomes, on the worker thread: it may only record
// them for its own thread.
class IUpnpOperatorOwner {
public:
    virtual ~IUpnpOperatorOwner() = default;
    virtual void upnpResultSearchAndMapping(bool ok,
                                            unsigned short localPort,
                                            unsigned short mappingPort) = 0;
    // With ok, the worker's getLeaseDuration() holds the reported lease.
    virtual void upnpResultSpecificPortMapping(bool ok) = 0;
    virtual void upnpResultGenericPortMapping(bool ok) = 0;
};

// What the mapping manager needs of its worker (the operator below; a test
// drives the manager with a double).
class IUpnpWorker {
public:
    virtual ~IUpnpWorker() = default;
    virtual bool startThread() = 0;
    // Deletes the recorded mapping and ends the thread; a second call does nothing.
    virtual void stopThread() = 0;
    // The action for the mapping the worker has recorded (delete, renew, lease check).
    virtual void addMsg(UpnpHandlerIndex index) = 0;
    virtual void addMsg(UpnpHandlerIndex index,
                        unsigned int localIp,
                        unsigned short localPort,
                        unsigned short mappingPort) = 0;
    // Worker thread, inside upnpResultSpecificPortMapping: the lease just read.
    virtual uint32_t getLeaseDuration() const = 0;
};

class UpnpPortMapOperator : public zelTrans::XThread, public IUpnpWorker {
public:
    // SSDP tries, AddPortMapping tries, and the fixed waits of each exchange.
    static constexpr int kSearchAttempts = 10;
    static constexpr int kMappingTries = 10;
    static constexpr uint32_t kSsdpWaitMs = 100;
    static constexpr uint32_t kConnectWaitMs = 100;
    static constexpr uint32_t kAnswerWaitMs = 500;
    static constexpr size_t kRecvBufferSize = 10240;
    // The list action stops after this many entries even if the gateway
    // keeps answering.
    static constexpr unsigned kMaxListEntries = 256;

    explicit UpnpPortMapOperator(IUpnpOperatorOwner* owner);
    ~UpnpPortMapOperator() override;

    bool startThread() override { return XThread::startThread(); }
    void stopThread() override { XThread::stopThread(); }
    void addMsg(UpnpHandlerIndex index) override;
    void addMsg(UpnpHandlerIndex index,
                unsigned int localIp,
                unsigned short localPort,
                unsigned short mappingPort) override;
    uint32_t getLeaseDuration() const override { return m_leaseDuration; }

    // Where the SSDP search goes (network-order address, host-order port).
    // The build's default is the multicast group; tests point it at a
    // stand-in on loopback. Before startThread only.
    void setSsdpTarget(uint32_t ip, uint16_t port);

    // A subnet directly connected to one of the host's interfaces
    // (network-order address and mask); a point-to-point link's far end is
    // a subnet of its own with the mask of all ones.
    struct ConnectedSubnet {
        uint32_t addr;
        uint32_t mask;
    };
    // The host's IPv4 subnets as the kernel lists them (empty on failure).
    static std::vector<ConnectedSubnet> readConnectedSubnets();
    // True for an address a gateway may answer from: one on a subnet of
    // the list, whatever its range (a carrier-grade or documentation range
    // serves as a LAN too). Network-order address.
    static bool isOnConnectedSubnet(uint32_t ip, const std::vector<ConnectedSubnet>& subnets);
    // The same against the host's interfaces as they are now.
    static bool isLanAddress(uint32_t ip);

protected:
    void onThreadRun(unsigned int nowMs) override;
    void onCreate() override;
    void onStop() override;
    // Runs one taken action.
    virtual void runAction(const UpnpOperatorMsg& msg);

private:
    void doPortMapping(uint32_t localIp, uint16_t localPort, uint16_t mappingPort);
    bool doSearchAndMapping();
    bool deletePortmap();
    void doRenewPortMapping(uint32_t localIp, uint16_t localPort, uint16_t mappingPort);
    void doGetSpecificPortMappingEntry();
    void doGetGenericPortMappingEntry();

    bool checkIsSupportPortMapping();
    bool GetDescription();
    bool InvokeCommand(const std::string& action, const std::string& arguments, bool noAnswer);
    bool SOAP_recvHandler(const std::string& action, const std::string& answer);
    bool SOAP_action(const std::string& host,
                     int port,
                     const std::string& request,
                     std::string& answer,
                     bool noAnswer);
    bool sendAddPortMapping(uint32_t localIp, uint16_t localPort, uint16_t mappingPort);

    // Worker thread only (set up before the thread starts):
    bool m_gatewayFound;
    uint32_t m_recvFailCount;
    uint32_t m_localIp;
    uint16_t m_localPort;
    uint16_t m_mappingPort;
    uint32_t m_leaseDuration;
    uint32_t m_newLocalIp;
    uint16_t m_newLocalPort;
    uint16_t m_newMappingPort;
    std::vector<MappingResult> m_mappingEntries;
    IUpnpOperatorOwner* m_owner;  // not owned; outlives the thread

    Inbox<UpnpOperatorMsg> m_msgQueue;

    // Worker thread only: the gateway record, kept once found.
    std::string m_location;
    std::string m_friendlyName;
    std::string m_modelName;
    std::string m_urlBase;
    std::string m_serviceType;
    std::string m_controlURL;
    std::string m_externalIp;

    uint32_t m_ssdpIp;  // network order
    uint16_t m_ssdpPort;
};

}  // namespace zel_ru2d
