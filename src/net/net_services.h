#pragma once
// What the socket engine and the links need of the node above them: the
// run-time settings and the statistics store. The node core and the
// statistics subsystem implement these and register them before the engine
// starts (NetServices::set*), and clear them only after it has stopped.
// Any thread; the registered objects must outlive the engine.

#include <cstdint>
#include <deque>
#include <string>

#include "base/stats_counters.h"

namespace zel_ru2d {

class ILinkBase;
namespace zelNetMod {
class INetEventHandler;
class NetCallerReads;
}  // namespace zelNetMod

class INetSettings {
public:
    virtual ~INetSettings() = default;
    // Setting 102: 0 means the sending thread writes the socket at once, any
    // other value that the network thread writes when the socket is writable.
    virtual uint32_t getLinkAsyncSendPkt() = 0;
};

// The protocol thread as the links and the name resolver see it. The node
// core's protocol thread implements it and registers itself while it exists.
class IProtocolThread {
public:
    virtual ~IProtocolThread() = default;
    // Receives the events of every connection a link creates.
    virtual zelNetMod::INetEventHandler* netEventHandler() = 0;
    // Protocol thread only: route the events of a connection id to a link.
    // A second entry for an id replaces the first.
    virtual void addConnection(uint32_t connId, ILinkBase* link) = 0;
    virtual void deleteConnection(uint32_t connId) = 0;
    // Resolver thread: the addresses found for a host (empty: the lookup
    // failed), handed on to the host's callbacks on the protocol thread.
    virtual void notifyDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) = 0;
    // The set of TCP streams this thread reads itself (see NetCallerReads);
    // null when it reads none.
    virtual zelNetMod::NetCallerReads* callerReads() { return nullptr; }
};

// What the links need of the node identity.
class INodeIdentity {
public:
    virtual ~INodeIdentity() = default;
    // The WAN interface whose address a UDP link records; empty for the
    // local host address.
    virtual std::string getWanIfName() = 0;
    // The address a UDP link binds its random local ports to (0: any). By
    // default the WAN interface's address, or the local host's when no WAN
    // interface is named.
    virtual uint32_t getUdpLocalIp();
};

// Where the programs' links differ. Chosen before the first link opens
// (Runtime does it at construction); read by the links on any thread.
struct LinkChoices {
    // A ready link calls its owner's onChannelPing every 3 s; without the
    // timer it calls it once, when the link becomes ready.
    bool pingTimer = true;
    // A DEBUG line for every frame a link receives or sends: the run log's
    // record of traffic for a program that keeps no link counters.
    bool traceFrames = false;
};

// Process-wide registry; null until the node registers its objects.
class NetServices {
public:
    static void setSettings(INetSettings* settings);
    static void setCounters(IStatsCounters* counters);
    static void setProtocolThread(IProtocolThread* thread);
    static void setIdentity(INodeIdentity* identity);
    static INetSettings* settings();
    static IStatsCounters* counters();
    static IProtocolThread* protocolThread();
    static INodeIdentity* identity();
    static void setLinkChoices(const LinkChoices& choices);
    static LinkChoices linkChoices();
};

}  // namespace zel_ru2d
