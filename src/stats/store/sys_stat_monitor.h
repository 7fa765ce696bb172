#pragma once
// The device's load as the node sees it: CPU count and frequencies, system and
// process CPU usage, system and process memory usage, and the utilisation and
// read/write speed of the disk that holds the cache directory, sampled from
// /proc and /sys. The statistics store owns one and drives it every second;
// files are read at most once in any 15 s, the summary line written at most
// once in any 10 s. CPU and disk rates come from differences of the kernel's
// cumulative counters, so they stay 0 until the second reload.
//
// Protocol thread only: the 1000 ms timer drives onTimeout, and the reports
// and the overload assessment read the getters on the same thread. No lock.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/thread_checker.h"

namespace zel_ru2d {

class SysStatMonitor {
public:
    // A reload happens when more than this many ms passed since the last.
    static constexpr uint32_t kReloadIntervalMs = 15000;
    // The summary line is written when at least this many ms passed.
    static constexpr uint32_t kPrintIntervalMs = 10000;

    SysStatMonitor();
    virtual ~SysStatMonitor();

    SysStatMonitor(const SysStatMonitor&) = delete;
    SysStatMonitor& operator=(const SysStatMonitor&) = delete;

    // The directory whose disk is measured (the node's cache directory); the
    // disk figures stay 0 while it is empty.
    void setCachePath(const std::string& path) { m_cachePath = path; }
    // Where "/proc" and "/sys" are found (empty: the real ones) and the
    // process whose figures are read, the wall clock of the disk readings and
    // the processor count: seams for tests with a fixture tree.
    void setRoot(const std::string& root) { m_root = root; }
    void setPid(int pid) { m_pid = pid; }
    void setWallClock(std::function<time_t()> clock) { m_wallClock = std::move(clock); }
    void setCpuCountSource(std::function<long()> source) { m_cpuCountSource = std::move(source); }

    // Every second with the millisecond tick: reloads when more than 15 s
    // passed since the last reload (unsigned difference, so the tick may
    // wrap), then lets the summary line decide whether it is due.
    void onTimeout(uint32_t tick);
    void printLog(uint32_t tick);

    uint32_t getCpuNum() const { return m_cpuNum; }
    uint32_t getCpuMaxFreq() const { return m_cpuMaxFreq; }
    uint32_t getCpuMinFreq() const { return m_cpuMinFreq; }
    uint32_t getCpuCurFreq() const { return m_cpuCurFreq; }
    // Percent, 0..100.
    uint32_t getSysCpuRate() const { return m_sysCpuRate; }
    uint32_t getSysMemRate() const { return m_sysMemRate; }
    // Hundredths of a percent of one processor's time, divided by the count.
    uint32_t getAppCpuRate() const { return m_appCpuRate; }
    uint32_t getAppMemRate() const { return m_appMemRate; }
    // Percent, 0..100.
    uint32_t getIoUtil() const { return m_ioUtil; }
    // KiB per second.
    uint32_t getIOReadSpeed() const { return m_ioReadSpeed; }
    uint32_t getIOWriteSpeed() const { return m_ioWriteSpeed; }

private:
    // Bound to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    void loadCpuInfo();
    void loadSysCpuRate();
    void loadAppCpuRate();
    void loadSysMemRate();
    void loadAppMemRate();
    void loadSysDiskUtil();

    std::string path(const char* name) const { return m_root + name; }
    std::string procPath(const char* file) const;
    // The first line (at most 255 characters) of the file; false when it
    // cannot be opened (logged with the loader's name and line).
    bool readFirstLine(const std::string& file, const char* loader, int line, std::string& out);

    uint32_t m_lastReloadTick = 0;
    uint32_t m_lastPrintTick = 0;
    uint32_t m_cpuNum = 0;
    uint32_t m_cpuMaxFreq = 0;
    uint32_t m_cpuMinFreq = 0;
    uint32_t m_cpuCurFreq = 0;
    uint32_t m_sysCpuRate = 0;
    uint32_t m_sysMemRate = 0;
    uint32_t m_appCpuRate = 0;
    uint32_t m_appMemRate = 0;
    uint32_t m_memTotal = 0;
    // user, nice, system, idle, iowait, irq, softirq of the last /proc/stat.
    uint64_t m_lastCpu[7] = {0, 0, 0, 0, 0, 0, 0};
    uint64_t m_lastBusy = 0;
    uint64_t m_curBusy = 0;
    uint64_t m_lastTotal = 0;
    uint64_t m_curTotal = 0;
    uint64_t m_lastAppTicks = 0;
    uint32_t m_ioUtil = 0;
    uint32_t m_ioReadSpeed = 0;
    uint32_t m_ioWriteSpeed = 0;
    uint64_t m_lastIoTime = 0;
    uint64_t m_lastSectorsRead = 0;
    uint64_t m_lastSectorsWritten = 0;
    int32_t m_lastDiskTime = 0;

    std::string m_cachePath;
    std::string m_root;
    int m_pid;
    std::function<time_t()> m_wallClock;
    std::function<long()> m_cpuCountSource;
};

}  // namespace zel_ru2d
