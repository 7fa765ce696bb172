#pragma once
// The managers that fleetprobe's transport manager runs beyond its own core
// (statistics, HTTP client, billing-log upload, probe tasks), registered
// before TransMgr::create() as slots, one row per manager.

namespace zel_ru2d {
namespace fleetprobe {

// Adds the program's slots to the transport manager's table.
void registerProbeSlots();

}  // namespace fleetprobe
}  // namespace zel_ru2d
