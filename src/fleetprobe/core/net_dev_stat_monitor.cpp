/*
 * Tracks the growth of one interface's traffic counters by reading a net-dev style file on a tick
 * schedule. onTimeout drives both halves. Every m_interval ticks, loadAllNetDevInfo reads the
 * counters through getNetDevInfo and pushes their difference from the previous reading into a
 * bounded window. Every m_printInterval ticks, print writes that window to the log through
 * assembleNetInfoStr. The first reading only primes m_last; differences begin with the second.
 */
#include "fleetprobe/core/net_dev_stat_monitor.h"

#include <cstdio>
#include <vector>

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"

namespace zel_ru2d {
namespace fleetprobe {

NetDevStatMonitor::NetDevStatMonitor(uint32_t interval, uint32_t cycleCount)
    : NetDevStatMonitor(interval, cycleCount, Utils::GetLocalWanIfName(), Utils::kNetDevPath) {}

NetDevStatMonitor::NetDevStatMonitor(uint32_t interval,
                                     uint32_t cycleCount,
                                     const std::string& wanIfName,
                                     const std::string& netDevPath)
    : m_wanIfName(wanIfName),
      m_netDevPath(netDevPath),
      m_interval(interval),
      m_printInterval(interval * cycleCount),
      m_cycleCount(cycleCount) {
    FP_LOG(TRANS_LOG_INFO,
           "NetDevStatMonitor wanIfName %s, cycleCnt %u interval %u printInterval %u ",
           m_wanIfName.c_str(), m_cycleCount, m_interval, m_printInterval);
}

void NetDevStatMonitor::onTimeout(uint32_t count) {
    // Printing comes before loading, so a tick due for both logs the window as it stood before
    // this tick's reading.
    print(count);
    // An interval of 0 would divide by zero: such a monitor never reads.
    if (m_interval != 0 && count % m_interval == 0) {
        loadAllNetDevInfo();
    }
}

bool NetDevStatMonitor::getNetDevInfo(netDevInfo& info) {
    // Reset first, so a failed read or a missing line leaves zeros rather than earlier values.
    info = netDevInfo();
    FILE* file = fopen(m_netDevPath.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    std::vector<uint64_t> numbers;
    // The indices follow the /proc/net/dev layout: columns 0 and 1 are received bytes and packets,
    // and 8 and 9 are transmitted ones. The check for 10 numbers keeps indices 8 and 9 in range.
    if (Utils::netDevLine(file, m_wanIfName, numbers) && numbers.size() >= 10) {
        info.recvBytes = numbers[0];
        info.recvPackets = numbers[1];
        info.sendBytes = numbers[8];
        info.sendPackets = numbers[9];
    }
    fclose(file);
    // Returns true even when the interface line was missing; only an unreadable file reports
    // false.
    return true;
}

void NetDevStatMonitor::loadAllNetDevInfo() {
    netDevInfo now;
    if (!getNetDevInfo(now)) {
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG,
           "loadAllNetDevInfo recvBytes %lu  recvPackets %lu sendBytes %lu sendPackets %lu",
           static_cast<unsigned long>(now.recvBytes), static_cast<unsigned long>(now.recvPackets),
           static_cast<unsigned long>(now.sendBytes), static_cast<unsigned long>(now.sendPackets));
    // A zero last reading means there was no earlier sample or the line gave zeros, so no
    // difference is recorded; the reading is still stored below.
    if (m_last.recvBytes != 0 && m_last.sendBytes != 0) {
        netDevInfo diff;
        diff.recvBytes = now.recvBytes - m_last.recvBytes;
        diff.recvPackets = now.recvPackets - m_last.recvPackets;
        diff.sendBytes = now.sendBytes - m_last.sendBytes;
        diff.sendPackets = now.sendPackets - m_last.sendPackets;
        m_cycles.push_back(diff);
        // Keeps at most m_cycleCount entries by dropping the oldest; with cycleCount 0, each push
        // is removed again at once.
        if (m_cycles.size() > m_cycleCount) {
            m_cycles.pop_front();
        }
    }
    m_last = now;
}

std::string NetDevStatMonitor::assembleNetInfoStr() const {
    std::string text;
    for (const netDevInfo& c : m_cycles) {
        // Two entries give, for example, "[100,2,50,1][200,3,70,2]", oldest first and with no
        // separator.
        text += "[" + std::to_string(c.recvBytes) + "," + std::to_string(c.recvPackets) + "," +
                std::to_string(c.sendBytes) + "," + std::to_string(c.sendPackets) + "]";
    }
    return text;
}

void NetDevStatMonitor::print(uint32_t count) {
    // A zero print interval, from interval or cycleCount 0, turns printing off and avoids a modulo
    // by zero.
    if (m_printInterval != 0 && count % m_printInterval == 0) {
        FP_LOG(TRANS_LOG_INFO, "NetDevStatMonitor cycleAllNetInfos %s",
               assembleNetInfoStr().c_str());
    }
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
