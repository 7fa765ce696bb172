#pragma once
// One socket event on its way from the network thread to the protocol thread.
// Records come from the process-wide MemObjectPool<NetIOMsg>: the network
// thread takes one per event, the protocol thread gives it back after handling
// the event (and after releasing the packet itself).

#include <cstdint>

namespace zel_ru2d {
namespace zelNetMod {
struct NetPacket;
}

struct NetIOMsg {
    int32_t connId = -1;
    int32_t type = -1;    // the network event's type
    int32_t param1 = -1;  // copied from the event
    int32_t param2 = -1;  // copied from the event
    // The event's packet, or null. The record does not own it: whoever handles
    // the event releases the packet before the record goes back to the pool.
    zelNetMod::NetPacket* packet = nullptr;

    // Back to the fresh state; the pool calls this when the record returns.
    void reset() {
        connId = -1;
        type = -1;
        param1 = -1;
        param2 = -1;
        packet = nullptr;
    }
};

}  // namespace zel_ru2d
