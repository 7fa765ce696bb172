#pragma once
// Traffic of the WAN interface over the last few intervals: on every
// interval's tick it reads the interface's byte and packet counters and keeps
// their growth since the previous reading, at most cycleCount entries; every
// interval × cycleCount ticks it writes them to the run log.
// One thread (its owner's); no lock.

#include <cstdint>
#include <deque>
#include <string>

namespace zel_ru2d {
namespace fleetprobe {

struct netDevInfo {
    uint64_t recvBytes = 0;
    uint64_t recvPackets = 0;
    uint64_t sendBytes = 0;
    uint64_t sendPackets = 0;
};

class NetDevStatMonitor {
public:
    // The interface is the WAN interface as Utils::GetLocalWanIfName finds it.
    NetDevStatMonitor(uint32_t interval, uint32_t cycleCount);
    // The same with the interface and the counters' file named (tests).
    NetDevStatMonitor(uint32_t interval,
                      uint32_t cycleCount,
                      const std::string& wanIfName,
                      const std::string& netDevPath);

    void onTimeout(uint32_t count);
    void print(uint32_t count);
    void loadAllNetDevInfo();
    // The interface's four counters; false when the file cannot be read. A
    // missing line, or one with fewer than 10 numbers, gives zeros.
    bool getNetDevInfo(netDevInfo& info);
    std::string assembleNetInfoStr() const;

    const std::deque<netDevInfo>& cycles() const { return m_cycles; }

private:
    std::string m_wanIfName;
    std::string m_netDevPath;
    uint32_t m_interval;
    uint32_t m_printInterval;
    uint32_t m_cycleCount;
    netDevInfo m_last;
    std::deque<netDevInfo> m_cycles;  // oldest first
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
