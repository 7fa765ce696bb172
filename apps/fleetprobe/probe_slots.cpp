#include "probe_slots.h"

#include "fleetprobe/core/trans_mgr.h"

namespace zel_ru2d {
namespace fleetprobe {

void registerProbeSlots() {
    // Each manager of the higher libraries joins here with the steps it takes
    // part in (SlotStep, core/runtime.h), ranked around the transport
    // manager's own hooks (CoreRank). The core alone runs the run log, the
    // resolver, the network thread, the protocol thread and the NAT detector.
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
