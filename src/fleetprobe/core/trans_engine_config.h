#pragma once
// fleetprobe's start-up record: what the command line (or the platform's
// answer) hands to the transport manager's start and to the identity.
// Filled once on the main thread before the transport manager exists; only
// read afterwards (start clamps the debug level in it).

#include <cstdint>
#include <string>

namespace zel_ru2d {
namespace fleetprobe {

struct TransEngineConfig {
    uint64_t peerId = 0;
    // 91407 unless the "appId" option gives another non-zero number.
    uint32_t appId = 0;
    // The id file, the run log and the identity's log directory live here.
    std::string directory;
    // Where the daily charge logs to upload are found.
    std::string billingLogDir;
    std::string wanIfName;
    std::string macAddr;  // lower case, as given
    // 0 to 5; start turns anything else into 5 (nothing logged).
    int32_t debugLevel = 5;
    // 1 runs the probe tasks; any other value does not.
    int32_t enableBoce = 0;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
