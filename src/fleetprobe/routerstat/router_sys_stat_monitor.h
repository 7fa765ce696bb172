#pragma once
// The box statistics collector of the node report: samples processor,
// memory, the filesystem and disk of the log directory, the WAN interface's
// traffic with its per-minute peaks, addresses and uptime from /proc, /sys,
// statfs and uname, keeps the latest values in plain fields and turns each
// into the JSON fragment of its report figure (one getter per figure id).
//
// A full sample is taken on the first tick and then every 300 s, a per-minute
// traffic sample every 60 s; rates and shares need two samples, so they are
// 0 after the first. The speed-test figure comes from the speed test the
// collector is given (none: no result, both speeds -1).
//
// Protocol thread only (the router statistics manager's 1000 ms tick); no
// lock. The speed test runs on its own thread behind ISpeedtestSource.

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/thread_checker.h"

namespace zel_ru2d {

class NatMgr;

namespace fleetprobe {

// A signed value as the report writes numbers: plain decimal, a minus sign
// for negative values, no leading zeros, no exponent.
template <class T>
std::string to_str(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The upload speed test as the collector reaches it. The test runs on a
// thread of its own, which the collector starts when it is made and stops
// when it goes; the other operations may be called from any thread.
class ISpeedtestSource {
public:
    virtual ~ISpeedtestSource() = default;
    // Starts the test's thread, measuring the given interface's transmit
    // counter beside the uploads.
    virtual void start(const std::string& nicName) = 0;
    // Stops the thread; a running test ends first.
    virtual void stop() = 0;
    // Asks for one test; a request while one runs (or too soon) is dropped.
    virtual void requestTest() = 0;
    // The last passed test's upload and interface transmit rates in kbit/s,
    // 0 when there is none; both are reset to 0 by the read.
    virtual void getAndResetSpeedtestResult(double& uploadKbps, double& nicKbps) = 0;
};

// What the collector reads besides the files under its root. Every entry
// may be left unset; the default is given beside it.
struct BoxSources {
    // Where "/proc" and "/sys" are found; empty: the machine's own.
    std::string root;
    // The identity's MAC text, device name, WAN interface and log directory.
    // Unset: empty texts.
    std::function<std::string()> macAddr;
    std::function<std::string()> devName;
    std::function<std::string()> wanIfName;
    std::function<std::string()> logPath;
    // uname's system name, machine and release; false when it fails.
    // Unset: uname(2).
    struct Uname {
        std::string sysname;
        std::string machine;
        std::string release;
    };
    std::function<bool(Uname&)> uname;
    // Online processors. Unset: sysconf(_SC_NPROCESSORS_ONLN).
    std::function<long()> cpuCount;
    // The interface's link speed in Mbit/s. Unset: Utils::getNICspeed.
    std::function<int(const std::string&)> nicSpeed;
    // The WAN and LAN addresses in network order, 0 for none. Unset:
    // Utils::GetLocalWanHost and Utils::GetLocalHost.
    std::function<uint32_t()> wanHost;
    std::function<uint32_t()> lanHost;
    // The wall clock of the disk busy-time samples and the start time.
    // Unset: time().
    std::function<time_t()> wallClock;
    // The millisecond tick of the write test. Unset: Utils::getTickCount.
    std::function<uint32_t()> tick;
};

class RouterSysStatMonitor {
public:
    static constexpr uint32_t kFullSampleMs = 300000;
    static constexpr uint32_t kMinuteSampleMs = 60000;
    static constexpr int32_t kVersion = 10008;

    // The speed test is not owned and may be null; when given, it is
    // started here (on the WAN interface) and stopped by the destructor.
    explicit RouterSysStatMonitor(BoxSources sources, ISpeedtestSource* speedtest = nullptr);
    virtual ~RouterSysStatMonitor();
    RouterSysStatMonitor(const RouterSysStatMonitor&) = delete;
    RouterSysStatMonitor& operator=(const RouterSysStatMonitor&) = delete;

    void setNatMgr(NatMgr* natMgr) { m_natMgr = natMgr; }
    // The sampler, every second with the tick (see the header comment).
    void onTimeout(uint32_t now);
    // The report holds the speed-test figure: ask for one test.
    void startUpSpeedtest();
    // A non-zero code replaces the stored one; 0 changes nothing.
    void setManufacture(int32_t code);

    // Splits at runs of white space; words is emptied first.
    static void getStringSplit(const std::string& text, std::vector<std::string>& words);
    // A JSON string: the text between double quotes, with '"', '\' and the
    // control characters escaped.
    static std::string quote(const std::string& text);

    // The report figures, one JSON fragment each ("key":value).
    std::string getMacAddr() const;               // 1
    std::string getDevName() const;               // 2
    std::string getDevArch() const;               // 3
    std::string getCpuNum() const;                // 4
    std::string getCpuFreq() const;               // 5
    std::string getMemTotal() const;              // 6
    std::string getDiskNum() const;               // 7
    std::string getDiskTotalStorage() const;      // 8
    std::string getDiskDetails() const;           // 9
    std::string getNICspeed() const;              // 10
    std::string getOSType() const;                // 11
    std::string getOSVer() const;                 // 12
    std::string getOsArch() const;                // 13
    std::string getBizName() const;               // 14
    std::string getBizVer() const;                // 15
    std::string getVer() const;                   // 16
    std::string getCpuUsage() const;              // 17
    std::string getCpuLoad() const;               // 18
    std::string getMemAvailable() const;          // 19
    std::string getCycleNetInBytes() const;       // 20
    std::string getCycleNetOutBytes() const;      // 21
    std::string getCycleNetInPackages() const;    // 22
    std::string getCycleNetOutPackages() const;   // 23
    std::string getWanDownTop() const;            // 24
    std::string getWanUpTop() const;              // 25
    std::string getDiskAvailableStorage() const;  // 26
    std::string getDiskIoutil() const;            // 27
    std::string getNatType() const;               // 28
    std::string getWanIp() const;                 // 29
    std::string getLanIp() const;                 // 30
    // 31: reads (and so clears) the speed test's result.
    std::string getUpSpeedtest() const;     // 31
    std::string getDevUptime() const;       // 32
    std::string getAgentStartTime() const;  // 33
    std::string getPid() const;             // 34
    std::string getManufacture() const;     // 35
    std::string getSysMemRate() const;      // 36

    // Offered, not called by the report: the busy time of the disk whose name
    // occurs in the log directory's path, and a timed direct write test.
    void loadDiskIOtime();
    void loadDiskIOspeed();
    // KB/s of one write-test run: 40,960,000 bytes over runMs (a run too
    // short for the tick to move counts as 1 ms).
    static uint32_t writeSpeedOf(uint32_t runMs);

    // Read-outs for tests and the summary line.
    int32_t cpuUsage() const { return m_cpuUsage; }
    int32_t diskIoUtil() const { return m_diskIoUtil; }
    int32_t memRate() const { return m_memRate; }
    uint64_t wanDownTop() const { return m_wan_down_top; }
    uint64_t wanUpTop() const { return m_wan_up_top; }
    int64_t cycleNetInBytes() const { return m_cycleNetInBytes; }
    uint32_t diskWriteSpeed1() const { return m_diskWriteSpeed1; }
    uint32_t diskWriteSpeed2() const { return m_diskWriteSpeed2; }
    uint64_t diskIoTimeDelta() const { return m_diskIoTimeDelta; }

private:
    void fullSample(uint32_t now);
    void loadCpuInfo();
    void loadSysInfo();
    void loadNetDevInfo();
    void loadSysMemRate();
    void loadNetTrafficInfo();
    void loadIp();
    void loadDiskInfo();
    void loadSysDiskUtil();
    void loadCpuUsage();
    void loadCpuLoad();
    void loadDevUptime();
    void printLog();
    void loadNetTrafficInfoOneMinute(uint32_t elapsedMs);

    std::string path(const char* name) const { return m_sources.root + name; }
    std::string logPath() const;
    std::string wanIfNameNow() const;
    time_t wallNow() const;
    // The interface's counters from <root>/proc/net/dev; false when the file
    // or the interface's line is missing or has fewer than 10 numbers.
    bool readTraffic(std::vector<uint64_t>& counters) const;
    // The first line of a file as a base-10 number; false when it does not open.
    bool readNumberFile(const std::string& file, const char* loader, int line, uint32_t& out);

    // Bound to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    BoxSources m_sources;
    ISpeedtestSource* m_speedtest;

    NatMgr* m_natMgr = nullptr;
    uint32_t m_lastSampleTick = 0;
    bool m_is32Bit = false;
    int32_t m_devUptime = 0;
    std::string m_osType;
    std::string m_devArch;
    std::string m_osVer;
    int32_t m_manufacture = 0;
    int32_t m_cpuNum = 0;
    int32_t m_cpuUsage = 0;
    int32_t m_cpuLoad[3] = {0, 0, 0};
    uint32_t m_cpuMaxFreq = 0;
    uint32_t m_cpuMinFreq = 0;
    uint32_t m_cpuCurFreq = 0;
    // user, nice, system, idle, iowait, irq, softirq.
    uint64_t m_prevCpuTimes[7] = {0, 0, 0, 0, 0, 0, 0};
    uint64_t m_prevCpuTotal = 0;
    uint64_t m_prevCpuBusy = 0;
    uint64_t m_curCpuTotal = 0;
    uint64_t m_curCpuBusy = 0;
    int32_t m_memTotal = 0;
    int32_t m_memFree = 0;
    int32_t m_memBuffers = 0;
    int32_t m_memCached = 0;
    int32_t m_memAvailable = 0;
    int32_t m_memRate = 0;
    std::string m_wanIfName;
    int32_t m_nicSpeed = 0;
    uint64_t m_curNetInBytes = 0;
    uint64_t m_curNetOutBytes = 0;
    uint64_t m_curNetInPackages = 0;
    uint64_t m_curNetOutPackages = 0;
    int64_t m_cycleNetInBytes = 0;
    int64_t m_cycleNetOutBytes = 0;
    int64_t m_cycleNetInPackages = 0;
    int64_t m_cycleNetOutPackages = 0;
    uint64_t m_wan_down_top = 0;
    uint64_t m_wan_up_top = 0;
    uint64_t m_minuteNetInBytes = 0;
    uint64_t m_minuteNetOutBytes = 0;
    std::deque<uint64_t> m_netInBytesOneMinute;
    std::deque<uint64_t> m_netOutBytesOneMinute;
    uint32_t m_lanIp = 0;
    uint32_t m_wanIp = 0;
    int32_t m_diskNum = 0;
    uint32_t m_storageUsed = 0;
    int32_t m_diskAvailable = 0;
    int32_t m_diskTotal = 0;
    int32_t m_diskIoUtil = 0;
    uint64_t m_diskIoTime = 0;
    uint64_t m_diskIoTimeDelta = 0;
    uint32_t m_diskWriteSpeed2 = 0;
    uint32_t m_diskWriteSpeed1 = 0;
    int32_t m_ver = kVersion;
    time_t m_agentStartTime = 0;
    uint32_t m_lastMinuteTick = 0;
    time_t m_lastIoUtilTime = 0;
    uint64_t m_lastIoTicks = 0;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
