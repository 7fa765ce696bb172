/*
 * Keeps one long-lived set of box figures that onTimeout refreshes from a millisecond tick. Each
 * loader reads one file under m_sources.root, or asks a BoxSources hook, and overwrites its
 * members. Delta figures compare the fresh reading with the previous one kept in members. The
 * per-minute traffic rates pile up in two deques until the next full sample folds them into the
 * peak fields. The get* methods only format stored members through fragment and quote.
 * getUpSpeedtest also pulls, and so clears, the speed test's result.
 */
#include "fleetprobe/routerstat/router_sys_stat_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/disk_stats.h"
#include "core/nat_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"

namespace zel_ru2d {
namespace fleetprobe {

namespace {

// Prefix of every debug line written by this collector.
const char* const kTag = "[stat]";
// Absolute system paths; each is prefixed with m_sources.root through path(), so a test root can
// supply its own cpufreq files.
const char* const kCpuMaxFreq = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
const char* const kCpuMinFreq = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq";
const char* const kCpuCurFreq = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";

// The write test: 4096 bytes written 10,000 times per run.
const size_t kWriteBlock = 4096;
const int kWriteCount = 10000;
const size_t kWriteBuffer = 1024 * 1024;

// Read-only stdio file that closes itself when it goes out of scope. Loaders test ok() before
// reading, because line() calls fgets on the handle unchecked.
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
    FILE* get() const { return m_file; }
    // The next line (at most 511 characters of it); false at the end.
    bool line(std::string& out) {
        char buffer[512];
        if (fgets(buffer, sizeof(buffer), m_file) == nullptr)
            return false;
        out.assign(buffer);
        return true;
    }

private:
    FILE* m_file;
};

void logOpenFailed(const char* loader, int line, const std::string& file) {
    FP_LOG(TRANS_LOG_DEBUG, "%s %s %d open %s failed", kTag, loader, line, file.c_str());
}

// Emits "key":value with the value pasted in as is, so text values must already be passed through
// quote() and numbers through to_str.
std::string fragment(const char* key, const std::string& value) {
    return std::string("\"") + key + "\":" + value;
}

}  // namespace

// The start time is taken once here and reported by getAgentStartTime. The speed test is bound to
// the WAN name the hook gives now, not to a later one.
RouterSysStatMonitor::RouterSysStatMonitor(BoxSources sources, ISpeedtestSource* speedtest)
    : m_sources(std::move(sources)), m_speedtest(speedtest) {
    m_agentStartTime = wallNow();
    if (m_speedtest != nullptr) {
        m_speedtest->start(wanIfNameNow());
    }
}

RouterSysStatMonitor::~RouterSysStatMonitor() {
    if (m_speedtest != nullptr) {
        m_speedtest->stop();
    }
}

std::string RouterSysStatMonitor::logPath() const {
    return m_sources.logPath ? m_sources.logPath() : std::string();
}

std::string RouterSysStatMonitor::wanIfNameNow() const {
    return m_sources.wanIfName ? m_sources.wanIfName() : std::string();
}

time_t RouterSysStatMonitor::wallNow() const {
    return m_sources.wallClock ? m_sources.wallClock() : time(nullptr);
}

// Uses two independent timers, one for full samples and one for minute samples, each measured by
// unsigned subtraction from its own last tick.
void RouterSysStatMonitor::onTimeout(uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A tick smaller than the stored one restarts the wait from now, so after a wrap the next full
    // sample comes a whole period later instead of at once.
    if (m_lastSampleTick > now) {
        m_lastSampleTick = now;  // the tick wrapped
    }
    // A zero m_lastSampleTick marks the first call, which also loads the values read only once
    // (cores, uname, WAN name and link speed). Example: first call at now=5000 samples at once,
    // the next full sample comes at now>=305000.
    if (m_lastSampleTick == 0) {
        loadCpuInfo();
        loadSysInfo();
        loadNetDevInfo();
        fullSample(now);
    } else if (now - m_lastSampleTick >= kFullSampleMs) {
        fullSample(now);
    }
    if (m_lastMinuteTick > now) {
        m_lastMinuteTick = now;
    }
    // m_lastMinuteTick starts at 0, so the first minute sample fires as soon as now reaches 60000.
    // It only sets the byte baseline and queues zero rates.
    if (now - m_lastMinuteTick >= kMinuteSampleMs) {
        loadNetTrafficInfoOneMinute(now - m_lastMinuteTick);
        m_lastMinuteTick = now;
    }
}

// The order matters: printLog sees the values just loaded, and the peaks below are computed after
// it, from the minute rates gathered since the previous full sample.
void RouterSysStatMonitor::fullSample(uint32_t now) {
    loadSysMemRate();
    loadNetTrafficInfo();
    loadIp();
    loadDiskInfo();
    loadSysDiskUtil();
    loadCpuUsage();
    loadCpuLoad();
    loadDevUptime();
    printLog();
    // The peaks of the minutes since the last full sample.
    m_wan_down_top = 0;
    // Draining the deques resets the window, so each peak covers only the minutes since the last
    // full sample, and it is 0 when none were queued.
    while (!m_netInBytesOneMinute.empty()) {
        m_wan_down_top = std::max(m_wan_down_top, m_netInBytesOneMinute.front());
        m_netInBytesOneMinute.pop_front();
    }
    m_wan_up_top = 0;
    while (!m_netOutBytesOneMinute.empty()) {
        m_wan_up_top = std::max(m_wan_up_top, m_netOutBytesOneMinute.front());
        m_netOutBytesOneMinute.pop_front();
    }
    FP_LOG(TRANS_LOG_DEBUG,
           "m_netInBytesOneMinute size:%d, m_netOutBytesOneMinute size:%d, m_wan_down_top:%llu, "
           "m_wan_up_top:%llu",
           static_cast<int>(m_netInBytesOneMinute.size()),
           static_cast<int>(m_netOutBytesOneMinute.size()),
           static_cast<unsigned long long>(m_wan_down_top),
           static_cast<unsigned long long>(m_wan_up_top));
    m_lastSampleTick = now;
}

// Returns true once the file opens, even when it is empty. In that case out keeps its old value,
// and text that is not a number stores 0.
bool RouterSysStatMonitor::readNumberFile(const std::string& file,
                                          const char* loader,
                                          int line,
                                          uint32_t& out) {
    File f(file);
    if (!f.ok()) {
        logOpenFailed(loader, line, file);
        return false;
    }
    std::string text;
    if (f.line(text)) {
        out = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
    }
    return true;
}

void RouterSysStatMonitor::loadCpuInfo() {
    // Fewer than one reported processor is counted as one.
    long count = m_sources.cpuCount ? m_sources.cpuCount() : sysconf(_SC_NPROCESSORS_ONLN);
    m_cpuNum = count < 1 ? 1 : static_cast<int32_t>(count);
    // Max and min are read only while still 0, so they are fetched once. If a file fails to open,
    // the later reads in this call are skipped and retried on the next call.
    if (m_cpuMaxFreq == 0 &&
        !readNumberFile(path(kCpuMaxFreq), __FUNCTION__, __LINE__, m_cpuMaxFreq)) {
        return;
    }
    if (m_cpuMinFreq == 0 &&
        !readNumberFile(path(kCpuMinFreq), __FUNCTION__, __LINE__, m_cpuMinFreq)) {
        return;
    }
    readNumberFile(path(kCpuCurFreq), __FUNCTION__, __LINE__, m_cpuCurFreq);
}

void RouterSysStatMonitor::loadSysInfo() {
    BoxSources::Uname info;
    bool ok = false;
    if (m_sources.uname) {
        ok = m_sources.uname(info);
    } else {
        struct utsname name;
        if (uname(&name) == 0) {
            info.sysname = name.sysname;
            info.machine = name.machine;
            info.release = name.release;
            ok = true;
        }
    }
    if (!ok) {
        FP_LOG(TRANS_LOG_DEBUG, "%s %s %d uname failed", kTag, __FUNCTION__, __LINE__);
        return;
    }
    m_osType = info.sysname;
    m_devArch = info.machine;
    m_osVer = info.release;
    // The bit width is judged only by the machine text: "x86_64" or "aarch64" count as 64-bit,
    // "armv7l" or "mips" as 32-bit.
    m_is32Bit = m_devArch.find("64") == std::string::npos;
}

void RouterSysStatMonitor::loadNetDevInfo() {
    m_wanIfName = wanIfNameNow();
    int speed =
        m_sources.nicSpeed ? m_sources.nicSpeed(m_wanIfName) : Utils::getNICspeed(m_wanIfName);
    // The speed is cut to 16 bits before it is stored, so a hook returning -1 is kept as 65535.
    m_nicSpeed = static_cast<uint16_t>(speed);
}

void RouterSysStatMonitor::loadSysMemRate() {
    std::string file = path("/proc/meminfo");
    File f(file);
    if (!f.ok()) {
        logOpenFailed(__FUNCTION__, __LINE__, file);
        return;
    }
    std::string line;
    while (f.line(line)) {
        char name[256] = {0};
        char unit[256] = {0};
        int value = 0;
        // Each line looks like "MemTotal:  1000000 kB". The %s keeps the colon, which is why the
        // names below are compared only by prefix. "SwapCached:" does not start with "Cached", so
        // it is not matched.
        if (sscanf(line.c_str(), "%255s %d %255s", name, &value, unit) < 1) {
            break;  // a line without a field ends the list
        }
        if (strncmp(name, "MemTotal", 8) == 0) {
            m_memTotal = value;
        } else if (strncmp(name, "MemFree", 7) == 0) {
            m_memFree = value;
        } else if (strncmp(name, "Buffers", 7) == 0) {
            m_memBuffers = value;
        } else if (strncmp(name, "Cached", 6) == 0) {
            m_memCached = value;
        }
    }
    // Available is free plus buffers plus cached. Example: total 1000000, free 200000, buffers
    // 50000, cached 250000 gives available 500000 and a rate of (1000000-500000)*100/1000000 = 50.
    // With no MemTotal the old figures stay.
    if (m_memTotal != 0) {
        m_memAvailable = m_memFree + m_memBuffers + m_memCached;
        m_memRate = static_cast<int32_t>((static_cast<int64_t>(m_memTotal) - m_memAvailable) * 100 /
                                         m_memTotal);
    }
}

bool RouterSysStatMonitor::readTraffic(std::vector<uint64_t>& counters) const {
    std::string file = path(Utils::kNetDevPath);
    File f(file);
    if (!f.ok()) {
        logOpenFailed(__FUNCTION__, __LINE__, file);
        return false;
    }
    counters.clear();
    // In /proc/net/dev's column order, index 0 and 1 are received bytes and packets and 8 and 9
    // are transmitted bytes and packets; the callers rely on these positions.
    return Utils::netDevLine(f.get(), m_wanIfName, counters) && counters.size() >= 10;
}

void RouterSysStatMonitor::loadNetTrafficInfo() {
    std::vector<uint64_t> c;
    if (!readTraffic(c)) {
        return;
    }
    uint64_t inBytes = c[0], inPackages = c[1], outBytes = c[8], outPackages = c[9];
    // Counters that went back (a reset or a wrap), or the first reading: no
    // growth this cycle, and the comparison restarts from the new values.
    if (inBytes < m_curNetInBytes || outBytes < m_curNetOutBytes ||
        inPackages < m_curNetInPackages || outPackages < m_curNetOutPackages ||
        m_curNetInBytes == 0 || m_curNetOutBytes == 0 || m_curNetInPackages == 0 ||
        m_curNetOutPackages == 0) {
        // The cycle values are deltas over the time since the previous full sample (normally
        // 300000 ms), not rates per second.
        m_cycleNetInBytes = 0;
        m_cycleNetOutBytes = 0;
        m_cycleNetInPackages = 0;
        m_cycleNetOutPackages = 0;
    } else {
        m_cycleNetInBytes = static_cast<int64_t>(inBytes - m_curNetInBytes);
        m_cycleNetOutBytes = static_cast<int64_t>(outBytes - m_curNetOutBytes);
        m_cycleNetInPackages = static_cast<int64_t>(inPackages - m_curNetInPackages);
        m_cycleNetOutPackages = static_cast<int64_t>(outPackages - m_curNetOutPackages);
    }
    m_curNetInBytes = inBytes;
    m_curNetOutBytes = outBytes;
    m_curNetInPackages = inPackages;
    m_curNetOutPackages = outPackages;
}

void RouterSysStatMonitor::loadNetTrafficInfoOneMinute(uint32_t elapsedMs) {
    std::vector<uint64_t> c;
    if (!readTraffic(c)) {
        return;
    }
    uint64_t inBytes = c[0], outBytes = c[8];
    uint64_t in = 0, out = 0;
    // Both directions must move forward from a non-zero baseline. Otherwise this minute counts as
    // 0 and only the baseline is refreshed.
    if (inBytes >= m_minuteNetInBytes && outBytes >= m_minuteNetOutBytes &&
        m_minuteNetInBytes != 0 && m_minuteNetOutBytes != 0) {
        in = inBytes - m_minuteNetInBytes;
        out = outBytes - m_minuteNetOutBytes;
    } else {
        m_minuteNetInBytes = inBytes;
        m_minuteNetOutBytes = outBytes;
    }
    // The rate is bytes per whole second of the real interval. Example: 6000000 bytes over
    // elapsedMs=60000 gives 100000 per second. The rest of a second is dropped by integer
    // division.
    uint64_t seconds = elapsedMs / 1000;
    if (seconds == 0) {
        seconds = 1;  // never shorter than a minute from onTimeout
    }
    m_netInBytesOneMinute.push_back(in / seconds);
    m_netOutBytesOneMinute.push_back(out / seconds);
    m_minuteNetInBytes = inBytes;
    m_minuteNetOutBytes = outBytes;
    FP_LOG(TRANS_LOG_DEBUG, "%s curNetInBytes:%llu curNetOutBytes:%llu", kTag,
           static_cast<unsigned long long>(inBytes), static_cast<unsigned long long>(outBytes));
}

void RouterSysStatMonitor::loadIp() {
    // Addresses are kept as numbers and turned into text only by getWanIp and getLanIp.
    m_wanIp = m_sources.wanHost ? m_sources.wanHost() : Utils::GetLocalWanHost();
    m_lanIp = m_sources.lanHost ? m_sources.lanHost() : Utils::GetLocalHost();
}

void RouterSysStatMonitor::loadDiskInfo() {
    std::string dir = logPath();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        int err = errno;
        FP_LOG(TRANS_LOG_DEBUG, "%s %s %d opendir %s failed  error %d %s", kTag, __FUNCTION__,
               __LINE__, dir.c_str(), err, strerror(err));
        return;
    }
    uint64_t sum = 0;
    // Only the files directly in the log directory are summed. stat follows links, and entries
    // that fail stat are skipped.
    while (struct dirent* entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat st;
        if (stat((dir + "/" + entry->d_name).c_str(), &st) == 0) {
            sum += static_cast<uint64_t>(st.st_size);
        }
    }
    closedir(d);
    // Bytes to MiB with the rest dropped, e.g. 3145728 bytes gives 3.
    m_storageUsed = static_cast<uint32_t>(sum >> 20);
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) {
        int err = errno;
        FP_LOG(TRANS_LOG_DEBUG, "%s %s %d statfs %s failed  error %d %s", kTag, __FUNCTION__,
               __LINE__, dir.c_str(), err, strerror(err));
        return;
    }
    // Total and free come from the filesystem that holds the log directory. f_bfree counts blocks
    // free to any user. If statfs fails, the previous totals stay.
    uint64_t size = static_cast<uint64_t>(fs.f_bsize) * fs.f_blocks;
    m_diskTotal = static_cast<int32_t>(size >> 20);
    m_diskAvailable = static_cast<int32_t>((static_cast<uint64_t>(fs.f_bsize) * fs.f_bfree) >> 20);
    if (size != 0) {
        m_diskNum = 1;
    }
}

void RouterSysStatMonitor::loadSysDiskUtil() {
    std::string dir = logPath();
    // The device numbers by the system's own split, so a minor of 256 or more
    // (or a large major) still names its diskstats line.
    uint64_t devMajor = 0, devMinor = 0;
    if (!DiskStats::deviceOf(dir, devMajor, devMinor)) {
        FP_LOG(TRANS_LOG_INFO, "%s %s %d filePath %s stat failed", kTag, __FUNCTION__, __LINE__,
               dir.c_str());
        return;
    }
    DiskStatLine disk;
    // A device line that cannot be read, or a zero busy time, leaves the stored baseline and the
    // last utilisation unchanged.
    if (!DiskStats::readDevice(path(DiskStats::kPath), devMajor, devMinor, disk) ||
        disk.ioTicks == 0) {
        return;
    }
    time_t sampleTime = wallNow();
    uint64_t busy = disk.ioTicks;
    // A share needs an earlier sample, a later wall time and more busy time. Otherwise
    // m_diskIoUtil keeps its last value and only the baseline moves on.
    if (m_lastIoTicks != 0 && m_lastIoUtilTime < sampleTime && m_lastIoTicks < busy) {
        // Busy time is in milliseconds, so dividing by seconds*10 yields a percentage. Example:
        // 1500 ms busy over 5 s gives 1500/50 = 30.
        uint64_t share =
            (busy - m_lastIoTicks) / (static_cast<uint64_t>(sampleTime - m_lastIoUtilTime) * 10);
        if (share > 100) {
            m_diskIoUtil = 100;
            FP_LOG(TRANS_LOG_ERROR,
                   "%s %s %d ioUtil %u now %ld nowIoTime %llu last %ld lastIoTime %llu", kTag,
                   __FUNCTION__, __LINE__, 100u, static_cast<long>(sampleTime),
                   static_cast<unsigned long long>(busy), static_cast<long>(m_lastIoUtilTime),
                   static_cast<unsigned long long>(m_lastIoTicks));
        } else {
            m_diskIoUtil = static_cast<int32_t>(share);
        }
    }
    // The baseline is updated after every readable sample, including one that was capped at 100.
    m_lastIoTicks = busy;
    m_lastIoUtilTime = sampleTime;
}

void RouterSysStatMonitor::loadCpuUsage() {
    std::string file = path("/proc/stat");
    File f(file);
    if (!f.ok()) {
        logOpenFailed(__FUNCTION__, __LINE__, file);
        return;
    }
    std::string line;
    // Only the first line, the aggregate "cpu" line, is used.
    if (!f.line(line)) {
        return;
    }
    char name[256] = {0};
    unsigned long long t[7] = {0, 0, 0, 0, 0, 0, 0};
    // Exactly the seven fields named beside m_prevCpuTimes must parse; extra fields on the line
    // are ignored.
    if (sscanf(line.c_str(), "%255s %llu %llu %llu %llu %llu %llu %llu", name, &t[0], &t[1], &t[2],
               &t[3], &t[4], &t[5], &t[6]) != 8) {
        FP_LOG(TRANS_LOG_DEBUG, "%s %s %d %s: no processor times", kTag, __FUNCTION__, __LINE__,
               file.c_str());
        return;
    }
    // All-zero stored times mean no earlier sample, so the first call only records the baseline.
    bool first = true;
    for (uint64_t v : m_prevCpuTimes) {
        first = first && v == 0;
    }
    if (!first) {
        const uint64_t* p = m_prevCpuTimes;
        m_prevCpuTotal = p[0] + p[1] + p[2] + p[3] + p[4] + p[5] + p[6];
        // Busy leaves out idle (index 3) and iowait (index 4). Example: total grows by 1000 and
        // busy by 250, giving 25.
        m_prevCpuBusy = p[0] + p[1] + p[2] + p[5] + p[6];
        m_curCpuTotal = t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6];
        m_curCpuBusy = t[0] + t[1] + t[2] + t[5] + t[6];
        // Both sums must grow strictly; otherwise the previous usage stays.
        if (m_prevCpuTotal < m_curCpuTotal && m_prevCpuBusy < m_curCpuBusy) {
            m_cpuUsage = static_cast<int32_t>((m_curCpuBusy - m_prevCpuBusy) * 100 /
                                              (m_curCpuTotal - m_prevCpuTotal));
        }
    }
    // The baseline is replaced on every successful parse, whether or not a usage was computed.
    for (int i = 0; i < 7; ++i) {
        m_prevCpuTimes[i] = t[i];
    }
}

void RouterSysStatMonitor::loadCpuLoad() {
    // Cleared first so that a missing or unreadable file reports 0 rather than a stale load.
    m_cpuLoad[0] = m_cpuLoad[1] = m_cpuLoad[2] = 0;
    std::string file = path("/proc/loadavg");
    File f(file);
    if (!f.ok()) {
        logOpenFailed(__FUNCTION__, __LINE__, file);
        return;
    }
    std::string line;
    float load[3] = {0, 0, 0};
    if (f.line(line) && sscanf(line.c_str(), "%f%f%f", &load[0], &load[1], &load[2]) >= 1) {
        for (int i = 0; i < 3; ++i) {
            // Load averages become hundredths, e.g. 0.75 becomes 75. Fields that did not parse
            // stay 0.
            m_cpuLoad[i] = static_cast<int32_t>(load[i] * 100);
        }
    }
}

void RouterSysStatMonitor::loadDevUptime() {
    std::string file = path("/proc/uptime");
    File f(file);
    if (!f.ok()) {
        logOpenFailed(__FUNCTION__, __LINE__, file);
        return;
    }
    std::string line;
    double uptime = 0;
    // The first number of /proc/uptime is seconds since boot; the fraction is dropped.
    if (f.line(line) && sscanf(line.c_str(), "%lf", &uptime) == 1) {
        m_devUptime = static_cast<int32_t>(uptime);
    }
}

void RouterSysStatMonitor::printLog() {
    std::ostringstream text;
    // The WAN name is asked from the hook afresh, not taken from the value cached at the first
    // sample.
    text << "cpu_num:" << m_cpuNum << ", mem_total:" << m_memTotal
         << ", mem_available:" << m_memAvailable << ", wanIfName:" << wanIfNameNow()
         << ", curNetInBytes:" << m_curNetInBytes << ", curNetOutBytes:" << m_curNetOutBytes
         << ", cycleNetInBytes:" << m_cycleNetInBytes << ", cycleNetOutBytes:" << m_cycleNetOutBytes
         << ", storageUsed(MB):" << m_storageUsed;
    FP_LOG(TRANS_LOG_INFO, "%s %s %d %s", kTag, "printLog", __LINE__, text.str().c_str());
}

void RouterSysStatMonitor::startUpSpeedtest() {
    if (m_speedtest != nullptr) {
        m_speedtest->requestTest();
    }
}

void RouterSysStatMonitor::setManufacture(int32_t code) {
    if (code != 0 && code != m_manufacture) {
        m_manufacture = code;
    }
}

// Thin wrapper kept for callers; the split rules are DiskStats::splitWords'.
void RouterSysStatMonitor::getStringSplit(const std::string& text,
                                          std::vector<std::string>& words) {
    DiskStats::splitWords(text, words);
}

std::string RouterSysStatMonitor::quote(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// ---- the figures ----

std::string RouterSysStatMonitor::getMacAddr() const {
    return fragment("mac", quote(m_sources.macAddr ? m_sources.macAddr() : std::string()));
}

std::string RouterSysStatMonitor::getDevName() const {
    return fragment("dev_name", quote(m_sources.devName ? m_sources.devName() : std::string()));
}

std::string RouterSysStatMonitor::getDevArch() const {
    return fragment("dev_arch", quote(m_devArch));
}

std::string RouterSysStatMonitor::getCpuNum() const {
    return fragment("cpu_corenum", to_str<int>(m_cpuNum));
}

std::string RouterSysStatMonitor::getCpuFreq() const {
    return fragment("cpu_freq", to_str<int>(0));
}

std::string RouterSysStatMonitor::getMemTotal() const {
    // /proc/meminfo values are in kB, so this reports whole MiB, e.g. 1000000 gives 976.
    return fragment("mem_total", to_str<int>(m_memTotal / 1024));
}

std::string RouterSysStatMonitor::getDiskNum() const {
    return fragment("disk_num", to_str<int>(m_diskNum));
}

std::string RouterSysStatMonitor::getDiskTotalStorage() const {
    return fragment("disk_total_storage", to_str<int>(m_diskTotal));
}

std::string RouterSysStatMonitor::getDiskDetails() const {
    return fragment("disk_details", "{}");
}

std::string RouterSysStatMonitor::getNICspeed() const {
    return fragment("NIC_speed", to_str<int>(m_nicSpeed));
}

std::string RouterSysStatMonitor::getOSType() const {
    return fragment("OS_type", quote(m_osType));
}

std::string RouterSysStatMonitor::getOSVer() const {
    return fragment("OS_ver", quote(m_osVer));
}

std::string RouterSysStatMonitor::getOsArch() const {
    // Derived from m_is32Bit as set by loadSysInfo; before it runs, the field is false and this
    // reports 64.
    return fragment("OS_arch", to_str<int>(m_is32Bit ? 32 : 64));
}

std::string RouterSysStatMonitor::getBizName() const {
    return fragment("biz_name", quote("test_agent"));
}

std::string RouterSysStatMonitor::getBizVer() const {
    return fragment("biz_ver", to_str<int>(1111));
}

std::string RouterSysStatMonitor::getVer() const {
    return fragment("ver", to_str<int>(m_ver));
}

std::string RouterSysStatMonitor::getCpuUsage() const {
    return fragment("cpu_usage", to_str<int>(m_cpuUsage));
}

std::string RouterSysStatMonitor::getCpuLoad() const {
    // Only the one-minute load of the three is reported.
    return fragment("cpu_load", to_str<int>(m_cpuLoad[0]));
}

std::string RouterSysStatMonitor::getMemAvailable() const {
    return fragment("mem_available", to_str<int>(m_memAvailable / 1024));
}

std::string RouterSysStatMonitor::getCycleNetInBytes() const {
    return fragment("NIC_wan_down_traffic", to_str<long>(m_cycleNetInBytes));
}

std::string RouterSysStatMonitor::getCycleNetOutBytes() const {
    return fragment("NIC_wan_up_traffic", to_str<long>(m_cycleNetOutBytes));
}

std::string RouterSysStatMonitor::getCycleNetInPackages() const {
    return fragment("NIC_wan_down_package_num", to_str<long>(m_cycleNetInPackages));
}

std::string RouterSysStatMonitor::getCycleNetOutPackages() const {
    return fragment("NIC_wan_up_package_num", to_str<long>(m_cycleNetOutPackages));
}

// The peaks go out as their low 32 bits read as signed, as the server has
// always received them.
std::string RouterSysStatMonitor::getWanDownTop() const {
    return fragment("NIC_wan_down_top",
                    to_str<int>(static_cast<int32_t>(static_cast<uint32_t>(m_wan_down_top))));
}

std::string RouterSysStatMonitor::getWanUpTop() const {
    return fragment("NIC_wan_up_top",
                    to_str<int>(static_cast<int32_t>(static_cast<uint32_t>(m_wan_up_top))));
}

std::string RouterSysStatMonitor::getDiskAvailableStorage() const {
    return fragment("disk_available_storage", to_str<int>(m_diskAvailable));
}

std::string RouterSysStatMonitor::getDiskIoutil() const {
    return fragment("disk_IO_util", to_str<int>(m_diskIoUtil));
}

std::string RouterSysStatMonitor::getNatType() const {
    // 0 until setNatMgr has been called with a manager.
    uint32_t type = m_natMgr != nullptr ? m_natMgr->getNatType() : 0;
    return fragment("nat_type", to_str<int>(static_cast<int>(type)));
}

std::string RouterSysStatMonitor::getWanIp() const {
    return fragment("wan_ip", quote(Utils::ipToString(m_wanIp)));
}

std::string RouterSysStatMonitor::getLanIp() const {
    return fragment("lan_ip", quote(Utils::ipToString(m_lanIp)));
}

std::string RouterSysStatMonitor::getUpSpeedtest() const {
    double upload = 0;
    double nic = 0;
    if (m_speedtest != nullptr) {
        // Reading clears the result in the source, so a second call before a new test reports no
        // result.
        m_speedtest->getAndResetSpeedtestResult(upload, nic);
    }
    // A value of 1 or less in either rate discards both, and both are sent as -1.
    if (upload <= 1.0 || nic <= 1.0) {
        upload = -1.0;
        nic = -1.0;
    }
    return fragment("upload_speed", to_str<long>(static_cast<long>(upload))) + "," +
           fragment("upload_NIC_speed", to_str<long>(static_cast<long>(nic)));
}

std::string RouterSysStatMonitor::getDevUptime() const {
    return fragment("dev_uptime", to_str<int>(m_devUptime));
}

std::string RouterSysStatMonitor::getAgentStartTime() const {
    static const char kFormat[] = "%Y-%m-%d %H:%M:%S";
    // Four times the pattern length leaves room for the expanded date and time. If localtime_r
    // fails, the buffer stays zero-filled.
    char text[4 * sizeof(kFormat)] = {0};
    struct tm local;
    time_t start = m_agentStartTime;
    if (localtime_r(&start, &local) != nullptr) {
        strftime(text, sizeof(text), kFormat, &local);
    }
    return fragment("agent_start_time", quote(text));
}

std::string RouterSysStatMonitor::getPid() const {
    return fragment("pid", to_str<int>(static_cast<int>(getpid())));
}

std::string RouterSysStatMonitor::getManufacture() const {
    return fragment("manufacture", to_str<int>(m_manufacture));
}

std::string RouterSysStatMonitor::getSysMemRate() const {
    return fragment("mem_rate", to_str<int>(m_memRate));
}

// ---- offered, not called by the report ----

void RouterSysStatMonitor::loadDiskIOtime() {
    std::string file = path(DiskStats::kPath);
    File f(file);
    if (!f.ok()) {
        logOpenFailed(__FUNCTION__, __LINE__, file);
        return;
    }
    std::string dir = logPath();
    std::string line;
    std::vector<std::string> words;
    while (f.line(line)) {
        DiskStats::splitWords(line, words);
        // In /proc/diskstats the third word is the device name and the thirteenth is the
        // milliseconds spent doing I/O. The first device whose name occurs anywhere in the log
        // path wins.
        if (words.size() < 13 || dir.find(words[2]) == std::string::npos) {
            continue;
        }
        uint64_t busy = strtoull(words[12].c_str(), nullptr, 10);
        // On the first call the delta is the whole busy time, since m_diskIoTime starts at 0.
        m_diskIoTimeDelta = busy - m_diskIoTime;
        m_diskIoTime = busy;
        return;
    }
}

uint32_t RouterSysStatMonitor::writeSpeedOf(uint32_t runMs) {
    // A run shorter than the tick's resolution would divide by zero.
    if (runMs == 0) {
        runMs = 1;
    }
    // 40960000 is kWriteBlock times kWriteCount. Example: runMs=2000 gives 40960000/2000 = 20480,
    // then /1000 = 20.
    return static_cast<uint32_t>(40960000u / runMs / 1000u);
}

void RouterSysStatMonitor::loadDiskIOspeed() {
    std::string file = logPath() + "/testIO";
    // O_DIRECT and O_SYNC make each write reach the device instead of the page cache, which is
    // what the timing is meant to measure.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_SYNC, 0700);
    if (fd < 0) {
        printf(" %s %d open %s failed %s", __FUNCTION__, __LINE__, file.c_str(), strerror(errno));
        return;
    }
    // Direct I/O needs an aligned buffer.
    void* raw = nullptr;
    // The alignment is the block size, matching the write size of each direct write.
    if (posix_memalign(&raw, kWriteBlock, kWriteBuffer) != 0) {
        close(fd);
        unlink(file.c_str());
        return;
    }
    std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(raw), free);
    memset(buffer.get(), 'f', kWriteBuffer);
    auto tick = [this] { return m_sources.tick ? m_sources.tick() : Utils::getTickCount(); };
    // Two runs in a row fill the two speed fields in turn, both on the same file.
    uint32_t* speeds[2] = {&m_diskWriteSpeed1, &m_diskWriteSpeed2};
    for (uint32_t* speed : speeds) {
        uint32_t start = tick();
        for (int i = 0; i < kWriteCount; ++i) {
            if (write(fd, buffer.get(), kWriteBlock) < 0) {
                break;
            }
            // Rewinding after each write keeps the file at one block, so every write goes to the
            // same offset.
            lseek(fd, 0, SEEK_SET);
        }
        *speed = writeSpeedOf(tick() - start);
    }
    // The test file is removed after the runs.
    close(fd);
    unlink(file.c_str());
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
