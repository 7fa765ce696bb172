/*
 * Samples system and process load from kernel text files: CPU count and frequencies, system and
 * process CPU rates, system and process memory rates, and disk utilisation and throughput for the
 * device that holds m_cachePath. onTimeout reloads all of these at most once per kReloadIntervalMs
 * and then passes the tick to printLog, which logs the memory and CPU figures at most once per
 * kPrintIntervalMs. Rates are deltas against the previous reading, so each loader's first reading
 * only stores a baseline. Both entry points check that they run on one thread.
 */
#include "stats/store/sys_stat_monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/disk_stats.h"
#include "base/log_file.h"
#include "base/str_stream.h"

namespace zel_ru2d {

namespace {

// Lines are read into a fixed buffer: at most 255 characters of a line count.
constexpr int kLineBuffer = 256;

// Closes the file it opened when it goes out of scope; readLine must only be called when ok() is
// true.
class File {
public:
    explicit File(const std::string& path) : m_file(fopen(path.c_str(), "r")) {}
    ~File() {
        if (m_file != nullptr)
            fclose(m_file);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool ok() const { return m_file != nullptr; }
    // The next line without its end; false at the end of the file.
    bool readLine(std::string& out) {
        char buffer[kLineBuffer];
        // fgets stores at most 255 characters plus the terminator.
        if (fgets(buffer, sizeof(buffer), m_file) == nullptr)
            return false;
        out.assign(buffer);
        // A longer line's rest is the next read's start; skip it, as the rest
        // of the line does not count.
        if (!out.empty() && out.back() != '\n') {
            // Consumes characters up to and including the newline.
            int c;
            while ((c = fgetc(m_file)) != EOF && c != '\n') {
            }
        }
        // Strips both the newline and a carriage return, so CRLF lines come out bare.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return true;
    }

private:
    FILE* m_file;
};

}  // namespace

// The clock and the CPU-count source are stored callables; by default they call time and sysconf.
SysStatMonitor::SysStatMonitor()
    : m_pid(static_cast<int>(getpid())),
      m_wallClock([] { return time(nullptr); }),
      m_cpuCountSource([] { return sysconf(_SC_NPROCESSORS_ONLN); }) {}

SysStatMonitor::~SysStatMonitor() = default;

std::string SysStatMonitor::procPath(const char* file) const {
    // For pid 1234 and file "stat" this gives m_root + "/proc/1234/stat".
    return m_root + "/proc/" + std::to_string(m_pid) + "/" + file;
}

// Fails only when the file cannot be opened; an empty file succeeds and leaves out empty. loader
// and line only label the log message.
bool SysStatMonitor::readFirstLine(const std::string& file,
                                   const char* loader,
                                   int line,
                                   std::string& out) {
    File f(file);
    if (!f.ok()) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[stat]", "%s %d open %s failed", loader, line, file.c_str());
        return false;
    }
    if (!f.readLine(out))
        out.clear();
    return true;
}

void SysStatMonitor::onTimeout(uint32_t tick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Unsigned subtraction keeps the interval right across a wrap of the 32-bit tick.
    if (tick - m_lastReloadTick > kReloadIntervalMs) {
        m_lastReloadTick = tick;
        // The order matters: the process CPU rate divides by the busy sums
        // the system CPU reading has just stored, and the process memory rate
        // by the total the system memory reading has just read.
        loadCpuInfo();
        loadSysCpuRate();
        loadAppCpuRate();
        loadSysMemRate();
        loadAppMemRate();
        loadSysDiskUtil();
    }
    printLog(tick);
}

void SysStatMonitor::loadCpuInfo() {
    long count = m_cpuCountSource ? m_cpuCountSource() : 1;
    // A missing source, or a count of 0 or less, counts as one CPU.
    m_cpuNum = count <= 0 ? 1 : static_cast<uint32_t>(count);

    std::string line;
    // The limits never change: read until they have been read once.
    if (m_cpuMaxFreq == 0) {
        // A failed read returns early, so neither the minimum nor the current frequency is read in
        // this round.
        if (!readFirstLine(path("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"),
                           __FUNCTION__, __LINE__, line))
            return;
        // atoi gives 0 for a non-numeric line, so the limit is read again next time.
        m_cpuMaxFreq = static_cast<uint32_t>(atoi(line.c_str()));
    }
    if (m_cpuMinFreq == 0) {
        if (!readFirstLine(path("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq"),
                           __FUNCTION__, __LINE__, line))
            return;
        m_cpuMinFreq = static_cast<uint32_t>(atoi(line.c_str()));
    }
    if (readFirstLine(path("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"), __FUNCTION__,
                      __LINE__, line))
        m_cpuCurFreq = static_cast<uint32_t>(atoi(line.c_str()));
}

void SysStatMonitor::loadSysCpuRate() {
    std::string line;
    if (!readFirstLine(path("/proc/stat"), __FUNCTION__, __LINE__, line))
        return;
    char label[kLineBuffer] = {0};
    unsigned long long v[7] = {0, 0, 0, 0, 0, 0, 0};
    // The first line of /proc/stat is the all-CPU line: user, nice, system, idle, iowait, irq and
    // softirq ticks in that order.
    sscanf(line.c_str(), "%255s %llu %llu %llu %llu %llu %llu %llu", label, &v[0], &v[1], &v[2],
           &v[3], &v[4], &v[5], &v[6]);

    bool first = true;
    for (uint64_t c : m_lastCpu)
        first = first && c == 0;
    if (!first) {
        // Busy is user + nice + system + irq + softirq, and total also adds idle and iowait; e.g.
        // busy up by 30 and total up by 120 gives 25.
        m_lastBusy = m_lastCpu[0] + m_lastCpu[1] + m_lastCpu[2] + m_lastCpu[5] + m_lastCpu[6];
        m_lastTotal = m_lastBusy + m_lastCpu[3] + m_lastCpu[4];
        m_curBusy = v[0] + v[1] + v[2] + v[5] + v[6];
        m_curTotal = m_curBusy + v[3] + v[4];
        // Counters that did not grow keep the last rate.
        if (m_lastTotal < m_curTotal && m_lastBusy < m_curBusy)
            m_sysCpuRate =
                static_cast<uint32_t>((m_curBusy - m_lastBusy) * 100 / (m_curTotal - m_lastTotal));
    }
    for (int i = 0; i < 7; ++i)
        m_lastCpu[i] = v[i];
}

void SysStatMonitor::loadAppCpuRate() {
    // Relies on the busy sums stored by loadSysCpuRate in this same round.
    if (m_curBusy < m_lastBusy)
        return;
    std::string line;
    if (!readFirstLine(procPath("stat"), __FUNCTION__, __LINE__, line))
        return;
    // Every single space ends a field: the process name in its parentheses
    // may hold spaces, but the kernel's own names here do not.
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t pos = line.find(' '); pos != std::string::npos; pos = line.find(' ', start)) {
        fields.push_back(line.substr(start, pos - start));
        start = pos + 1;
    }
    fields.push_back(line.substr(start));
    if (fields.size() < 17)
        return;
    int64_t ticks = 0;
    // Zero-based fields 13 to 16 are the process's user and system ticks and those of its
    // waited-for children.
    for (int i = 13; i <= 16; ++i)
        ticks += atol(fields[i].c_str());
    uint64_t now = static_cast<uint64_t>(ticks);
    // Scaled by 10000 and divided per CPU: 50 process ticks over 200 busy ticks on 4 CPUs gives
    // 625. The first reading only stores the baseline.
    if (m_lastAppTicks != 0 && m_lastAppTicks < now && m_lastBusy < m_curBusy && m_cpuNum != 0)
        m_appCpuRate = static_cast<uint32_t>(
            ((now - m_lastAppTicks) * 10000 / (m_curBusy - m_lastBusy)) / m_cpuNum);
    m_lastAppTicks = now;
}

void SysStatMonitor::loadSysMemRate() {
    std::string file = path("/proc/meminfo");
    File f(file);
    if (!f.ok()) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[stat]", "%s %d open %s failed", __FUNCTION__, __LINE__,
                file.c_str());
        return;
    }
    int memFree = 0;
    int buffers = 0;
    int cached = 0;
    std::string line;
    while (f.readLine(line)) {
        char name[kLineBuffer] = {0};
        char unit[kLineBuffer] = {0};
        int value = 0;
        // A line with no fields, such as a blank one, ends the scan.
        if (sscanf(line.c_str(), "%255s %d %255s", name, &value, unit) <= 0)
            break;
        // Each name keeps its colon ("MemTotal:"), so names are matched by prefix.
        if (strncmp(name, "MemTotal", 8) == 0)
            m_memTotal = static_cast<uint32_t>(value);
        else if (strncmp(name, "MemFree", 7) == 0)
            memFree = value;
        else if (strncmp(name, "Buffers", 7) == 0)
            buffers = value;
        else if (strncmp(name, "Cached", 6) == 0)
            cached = value;
    }
    // Without a MemTotal line there is no rate, and loadAppMemRate is skipped too.
    if (m_memTotal == 0)
        return;
    // With total 8000000, free 2000000, buffers 500000 and cached 1500000, used is 4000000 and the
    // rate is 50.
    int32_t used =
        static_cast<int32_t>(m_memTotal - static_cast<uint32_t>(memFree) -
                             static_cast<uint32_t>(buffers) - static_cast<uint32_t>(cached));
    m_sysMemRate =
        static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(used)) * 100 / m_memTotal);
}

void SysStatMonitor::loadAppMemRate() {
    // Needs the total that loadSysMemRate just read.
    if (m_memTotal == 0)
        return;
    std::string line;
    if (!readFirstLine(procPath("statm"), __FUNCTION__, __LINE__, line))
        return;
    unsigned int v[7] = {0, 0, 0, 0, 0, 0, 0};
    sscanf(line.c_str(), "%u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    uint32_t sum = 0;
    for (unsigned int x : v)
        sum += x;
    // All seven statm fields are summed and scaled by 10000 over m_memTotal.
    m_appMemRate = sum * 10000u / m_memTotal;
}

void SysStatMonitor::loadSysDiskUtil() {
    // Without a cache path there is no disk reading at all.
    if (m_cachePath.empty())
        return;
    struct stat st;
    if (stat(m_cachePath.c_str(), &st) != 0) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "%s %d filePath %s stat failed", __FUNCTION__,
                __LINE__, m_cachePath.c_str());
        return;
    }
    // The kernel's own split of the device number: a plain shift by 8 gives
    // a wrong major for every minor above 255 (and for most NVMe and
    // device-mapper disks), which matches no line.
    uint64_t devMajor = 0;
    uint64_t devMinor = 0;
    DiskStats::splitDevice(st.st_dev, devMajor, devMinor);

    DiskStatLine disk;
    // readDevice looks up the line for this major and minor number in the disk statistics file.
    if (!DiskStats::readDevice(path(DiskStats::kPath), devMajor, devMinor, disk))
        return;
    time_t now = m_wallClock ? m_wallClock() : time(nullptr);
    uint64_t ioTime = disk.ioTicks;
    uint64_t sectorsRead = disk.sectorsRead;
    uint64_t sectorsWritten = disk.sectorsWritten;
    // A zero I/O time stores nothing, so the previous baseline stays.
    if (ioTime == 0)
        return;
    int32_t nowSec = static_cast<int32_t>(now);
    // A rate needs an earlier reading, and both the clock and the I/O time must have advanced
    // since it.
    if (m_lastIoTime != 0 && m_lastDiskTime < nowSec && m_lastIoTime < ioTime) {
        uint64_t dt = static_cast<uint64_t>(static_cast<int64_t>(nowSec) - m_lastDiskTime);
        // I/O time is in milliseconds, so 500 ms busy over 1 s gives (500) / (10 × 1) = 50
        // percent.
        uint64_t util = (ioTime - m_lastIoTime) / (10 * dt);
        // Sectors are 512 bytes, so halving the sectors per second gives KiB per second.
        m_ioReadSpeed = static_cast<uint32_t>(((sectorsRead - m_lastSectorsRead) / dt) >> 1);
        m_ioWriteSpeed = static_cast<uint32_t>(((sectorsWritten - m_lastSectorsWritten) / dt) >> 1);
        // Values above 100 are clamped to 100 and logged along with the raw readings.
        if (util > 100) {
            m_ioUtil = 100;
            ZEL_LOG(0, TRANS_LOG_ERROR, "[stat]",
                    "%s %d ioUtil %u now %ld nowIoTime %llu last %ld lastIoTime %llu", __FUNCTION__,
                    __LINE__, m_ioUtil, static_cast<long>(nowSec),
                    static_cast<unsigned long long>(ioTime), static_cast<long>(m_lastDiskTime),
                    static_cast<unsigned long long>(m_lastIoTime));
        } else {
            m_ioUtil = static_cast<uint32_t>(util);
        }
    }
    m_lastIoTime = ioTime;
    m_lastSectorsRead = sectorsRead;
    m_lastSectorsWritten = sectorsWritten;
    m_lastDiskTime = nowSec;
}

void SysStatMonitor::printLog(uint32_t tick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The first call only records the tick, so the first log line comes one interval later.
    if (m_lastPrintTick == 0) {
        m_lastPrintTick = tick;
        return;
    }
    if (tick - m_lastPrintTick < kPrintIntervalMs)
        return;
    m_lastPrintTick = tick;
    StrStream text(512);
    text << "mem [total:" << m_memTotal << " ratio:(app:" << m_appMemRate << " sys:" << m_sysMemRate
         << ")] cpu [num:" << m_cpuNum << " freq:(cur:" << m_cpuCurFreq << " max:" << m_cpuMaxFreq
         << " min:" << m_cpuMinFreq << ") ratio:(app:" << m_appCpuRate << " sys:" << m_sysCpuRate
         << ")]";
    ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "%s %d %s", __FUNCTION__, __LINE__, text.str());
}

}  // namespace zel_ru2d
