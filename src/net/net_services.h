#pragma once
// What the socket engine and the links need of the node above them: the
// run-time settings and the statistics store. The node core and the
// statistics subsystem implement these and register them before the engine
// starts (NetServices::set*), and clear them only after it has stopped.
// Any thread; the registered objects must outlive the engine.

#include <cstdint>

namespace zel_ru2d {

class INetSettings {
public:
    virtual ~INetSettings() = default;
    // Setting 102: 0 means the sending thread writes the socket at once, any
    // other value that the network thread writes when the socket is writable.
    virtual uint32_t getLinkAsyncSendPkt() = 0;
};

class INetCounters {
public:
    virtual ~INetCounters() = default;
    // Adds to the 64-bit counter at a byte offset of the statistics block.
    virtual void peerStatsInc(uint32_t offset, uint64_t amount) = 0;
    // Sets a gauge, or adds a sample to the sliding window kept for it.
    virtual void peerStatsSet(uint32_t offset, uint64_t value) = 0;
    virtual void errorCodeInc(int32_t code) = 0;
};

// Process-wide registry; null until the node registers its objects.
class NetServices {
public:
    static void setSettings(INetSettings* settings);
    static void setCounters(INetCounters* counters);
    static INetSettings* settings();
    static INetCounters* counters();
};

}  // namespace zel_ru2d
