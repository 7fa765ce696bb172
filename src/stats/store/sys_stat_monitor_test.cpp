/*
 * Tests of the system sampler against a temporary tree that stands in for /proc and /sys. The
 * fixture builds the tree, points the monitor at it with setRoot, setPid and setCachePath, and
 * fixes the wall clock and the processor count. Each test writes counter files, drives onTimeout
 * or printLog with chosen ticks, and checks the getters or the captured run log. Any rate needs
 * two reloads more than 15000 ms apart, because the first reload only stores counters to take
 * differences from.
 */
#include "stats/store/sys_stat_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/run_log_test_util.h"

namespace zel_ru2d {
namespace {

namespace fs = std::filesystem;

// A fixture tree standing in for /proc and /sys, and a cache directory whose
// real device number the diskstats lines name.
class SamplerFixture : public ::testing::Test {
protected:
    // The process whose stat and statm files are written under the fixture's proc directory; it is
    // only a directory name in the tree.
    static constexpr int kPid = 4242;

    void SetUp() override {
        // mkdtemp replaces the six X characters with a unique name and returns null on failure, in
        // which case ASSERT stops SetUp.
        char tmpl[] = "/tmp/sys_stat_monitor_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        fs::create_directories(m_root + "/proc/" + std::to_string(kPid));
        fs::create_directories(m_root + "/sys/devices/system/cpu/cpu0/cpufreq");
        fs::create_directories(m_root + "/cache");
        // The device number of the filesystem holding the cache directory; diskLine writes it into
        // the diskstats line so the monitor can find the counters for that disk.
        struct stat st;
        ASSERT_EQ(stat((m_root + "/cache").c_str(), &st), 0);
        m_major = major(st.st_dev);
        m_minor = minor(st.st_dev);
        m_mon.setRoot(m_root);
        m_mon.setPid(kPid);
        m_mon.setCachePath(m_root + "/cache");
        // The disk rates divide by wall-clock seconds, so tests move m_now to set that interval,
        // such as 16 s.
        m_mon.setWallClock([this] { return m_now; });
        // Fixed at 4, so getCpuNum and the per-processor division of the process CPU rate do not
        // depend on the test machine.
        m_mon.setCpuCountSource([] { return 4L; });
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The temporary stream truncates the file, writes, and closes at the end of the statement, so
    // the monitor sees the whole new content on its next reload.
    void write(const std::string& rel, const std::string& text) {
        std::ofstream(m_root + rel) << text;
    }
    void remove(const std::string& rel) { fs::remove(m_root + rel); }
    void writeCpuFreq() {
        write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1200000\n");
        write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq", "400000\n");
        write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "800000\n");
    }
    // user nice system idle iowait irq softirq; busy = u+n+s+irq+softirq.
    void writeStat(unsigned busy, unsigned idle) {
        // Busy goes in the user field and idle in the idle field, so busy 100 and idle 900 give a
        // total of 1000.
        write("/proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7\n");
    }
    // utime stime cutime cstime are fields 13-16 counted from 0.
    void writeProcStat(unsigned ticks) {
        // Counting from 0, the pid is field 0 and the parenthesised name is field 1, which puts
        // ticks in field 13 (utime) with fields 14 to 16 zero.
        write("/proc/" + std::to_string(kPid) + "/stat",
              std::to_string(kPid) + " (seednode) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks) +
                  " 0 0 0 20 0 3 0\n");
    }
    void writeMem() {
        // Total 1000, free 300, buffers 100 and cached 100 give a system memory rate of (1000 -
        // 300 - 100 - 100) * 100 / 1000 = 50.
        write("/proc/meminfo",
              "MemTotal:        1000 kB\nMemFree:          300 kB\nMemAvailable:     500 kB\n"
              "Buffers:          100 kB\nCached:           100 kB\nSwapCached:         0 kB\n");
        write("/proc/" + std::to_string(kPid) + "/statm", "10 20 0 0 0 0 0\n");
    }
    // One line of /proc/diskstats for the cache device with `fields` fields:
    // sectors read is field 5, sectors written field 9, I/O ms field 12.
    std::string diskLine(size_t fields, uint64_t ioMs, uint64_t rd, uint64_t wr) {
        // Major, minor and name come first; the line is padded with zeros to the requested count,
        // so index 12 exists even for a 13-field line.
        std::vector<std::string> f = {std::to_string(m_major), std::to_string(m_minor), "sda1"};
        while (f.size() < fields)
            f.push_back("0");
        f[5] = std::to_string(rd);
        f[9] = std::to_string(wr);
        f[12] = std::to_string(ioMs);
        std::string line;
        for (const auto& x : f)
            line += (line.empty() ? "" : " ") + x;
        // Another device's line comes first, so the test passes only if the monitor picks the
        // cache device's line by its device number.
        return "   7       0 loop0 1 2 3 4 5 6 7 8 9 10 11\n" + line + "\n";
    }
    void writeDisk(size_t fields, uint64_t ioMs, uint64_t rd, uint64_t wr) {
        write("/proc/diskstats", diskLine(fields, ioMs, rd, wr));
    }
    // The baseline every test starts from: busy 100 of total 1000, 10 process ticks, 1000 I/O ms
    // and no sectors.
    void writeAll() {
        writeCpuFreq();
        writeStat(100, 900);
        writeProcStat(10);
        writeMem();
        writeDisk(20, 1000, 0, 0);
    }

    std::string m_root;
    uint64_t m_major = 0;
    uint64_t m_minor = 0;
    time_t m_now = 1000000;
    SysStatMonitor m_mon;
};

// The first tick is well above 0, so the first onTimeout passes the more-than-15000-ms gate
// against the initial reload tick of 0.
constexpr uint32_t kStart = 100000;

TEST_F(SamplerFixture, FirstReloadPrimesAndTheSecondGivesRates) {
    writeAll();
    m_mon.onTimeout(kStart);
    EXPECT_EQ(m_mon.getCpuNum(), 4u);
    EXPECT_EQ(m_mon.getCpuMaxFreq(), 1200000u);
    EXPECT_EQ(m_mon.getCpuMinFreq(), 400000u);
    EXPECT_EQ(m_mon.getCpuCurFreq(), 800000u);
    // Memory is read directly: (1000 - 300 - 100 - 100) * 100 / 1000.
    EXPECT_EQ(m_mon.getSysMemRate(), 50u);
    EXPECT_EQ(m_mon.getAppMemRate(), 30u * 10000u / 1000u);
    // Rates of differences need a second reading.
    EXPECT_EQ(m_mon.getSysCpuRate(), 0u);
    EXPECT_EQ(m_mon.getAppCpuRate(), 0u);
    EXPECT_EQ(m_mon.getIoUtil(), 0u);
    EXPECT_EQ(m_mon.getIOReadSpeed(), 0u);

    // busy +300 of total +1000; process +60 ticks; 16 s later 4000 I/O ms
    // and 3200/6400 sectors more.
    writeStat(400, 1600);
    writeProcStat(70);
    writeDisk(20, 5000, 3200, 6400);
    m_now += 16;
    // The gate requires more than 15000 ms, so exactly 15000 leaves the primed values untouched.
    m_mon.onTimeout(kStart + 15000);  // exactly 15 s: no reload
    EXPECT_EQ(m_mon.getSysCpuRate(), 0u);
    m_mon.onTimeout(kStart + 15001);
    // 300 more busy of 1000 more total gives 30 percent.
    EXPECT_EQ(m_mon.getSysCpuRate(), 30u);
    // (60 * 10000 / 300) / 4 CPUs.
    EXPECT_EQ(m_mon.getAppCpuRate(), 500u);
    // 4000 busy ms over 16 s is 4000 / (10 * 16) = 25 percent.
    EXPECT_EQ(m_mon.getIoUtil(), 4000u / (10u * 16u));
    // 3200 sectors in 16 s is 200 per second; shifting right by one turns 512-byte sectors into
    // KiB, giving 100.
    EXPECT_EQ(m_mon.getIOReadSpeed(), (3200u / 16u) >> 1);
    EXPECT_EQ(m_mon.getIOWriteSpeed(), (6400u / 16u) >> 1);
}

TEST_F(SamplerFixture, ReloadGateSurvivesTheTickWrap) {
    writeAll();
    // 5000 below the maximum, so adding 15000 wraps past zero; the unsigned difference is still
    // 15000.
    const uint32_t nearWrap = 0xFFFFFFFFu - 5000;
    m_mon.onTimeout(nearWrap);
    writeStat(400, 1600);
    m_mon.onTimeout(nearWrap + 15000);  // wrapped, exactly 15 s
    EXPECT_EQ(m_mon.getSysCpuRate(), 0u);
    m_mon.onTimeout(nearWrap + 15001);
    EXPECT_EQ(m_mon.getSysCpuRate(), 30u);
}

TEST_F(SamplerFixture, MissingCpufreqFilesLeaveFrequenciesZeroAndTheOtherLoadersRun) {
    writeAll();
    remove("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    remove("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq");
    m_mon.onTimeout(kStart);
    EXPECT_EQ(m_mon.getCpuNum(), 4u);
    EXPECT_EQ(m_mon.getCpuMaxFreq(), 0u);
    // The minimum file exists, but the test expects 0 because reading stops after the maximum
    // fails.
    EXPECT_EQ(m_mon.getCpuMinFreq(), 0u);  // skipped after the failed maximum
    EXPECT_EQ(m_mon.getCpuCurFreq(), 0u);
    EXPECT_EQ(m_mon.getSysMemRate(), 50u);
    writeStat(400, 1600);
    m_mon.onTimeout(kStart + 15001);
    EXPECT_EQ(m_mon.getSysCpuRate(), 30u);
}

TEST_F(SamplerFixture, CountersThatDoNotGrowKeepTheLastRate) {
    writeAll();
    m_mon.onTimeout(kStart);
    writeStat(400, 1600);
    m_mon.onTimeout(kStart + 15001);
    ASSERT_EQ(m_mon.getSysCpuRate(), 30u);
    // Equal totals give no difference to divide; the test expects the earlier 30 percent to stay.
    m_mon.onTimeout(kStart + 30002);  // same /proc/stat again
    EXPECT_EQ(m_mon.getSysCpuRate(), 30u);
}

TEST_F(SamplerFixture, NoMemTotalLeavesBothMemoryRatesZero) {
    writeAll();
    // Without MemTotal both memory rates stay 0, including the process rate.
    write("/proc/meminfo", "MemFree:          300 kB\nBuffers:          100 kB\n");
    m_mon.onTimeout(kStart);
    EXPECT_EQ(m_mon.getSysMemRate(), 0u);
    EXPECT_EQ(m_mon.getAppMemRate(), 0u);
}

// Kernels before 4.18 write 14 fields, before 5.5 18, current ones 20: each
// must be read, a short line never.
TEST_F(SamplerFixture, DiskstatsOfEveryKernelGenerationAreRead) {
    struct Case {
        size_t fields;
        bool read;
    } cases[] = {{13, false}, {14, true}, {18, true}, {20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // A fresh monitor for each case, so no earlier case's counters serve as its first reading;
        // the processor count is left to its default, which this test does not check.
        SysStatMonitor mon;
        mon.setRoot(m_root);
        mon.setPid(kPid);
        mon.setCachePath(m_root + "/cache");
        time_t now = 5000;
        mon.setWallClock([&now] { return now; });
        writeAll();
        writeDisk(c.fields, 1000, 0, 0);
        mon.onTimeout(kStart);
        writeDisk(c.fields, 3000, 2000, 0);
        now += 20;
        mon.onTimeout(kStart + 15001);
        // 2000 more I/O ms over 20 s gives 2000 / (10 * 20) = 10 percent; 2000 sectors over 20 s
        // gives 100 per second, halved to 50 KiB.
        EXPECT_EQ(mon.getIoUtil(), c.read ? 10u : 0u);
        EXPECT_EQ(mon.getIOReadSpeed(), c.read ? 50u : 0u);
    }
}

TEST_F(SamplerFixture, UtilisationIsClampedTo100WithAnErrorLine) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    writeAll();
    m_mon.onTimeout(kStart);
    // 160001 busy ms in 16 s computes to 1000 percent, which is cut to 100 with an error line.
    writeDisk(20, 1000 + 10 * 16 * 1000 + 1, 0, 0);  // more than 10 x dt ms busy
    m_now += 16;
    m_mon.onTimeout(kStart + 15001);
    EXPECT_EQ(m_mon.getIoUtil(), 100u);
    EXPECT_NE(log.finish().find("ERROR [loadSysDiskUtil-"), std::string::npos);
}

TEST_F(SamplerFixture, WallClockStandingStillOrGoingBackComputesNothingButStoresTheReading) {
    writeAll();
    m_mon.onTimeout(kStart);
    writeDisk(20, 2000, 1000, 1000);
    m_now -= 5;  // clock set back
    // A wall-clock interval of -5 s computes no rates, but the counters read here become the next
    // base.
    m_mon.onTimeout(kStart + 15001);
    EXPECT_EQ(m_mon.getIoUtil(), 0u);
    EXPECT_EQ(m_mon.getIOReadSpeed(), 0u);
    // The stored reading is the one from the clock going back: 10 s after it
    // only the growth since then counts.
    writeDisk(20, 3000, 1000, 1000);
    m_now += 10;
    m_mon.onTimeout(kStart + 30002);
    // From the reading taken when the clock went back: 1000 ms over 10 s gives 10 percent, and
    // unchanged sectors give 0.
    EXPECT_EQ(m_mon.getIoUtil(), 1000u / 100u);
    EXPECT_EQ(m_mon.getIOReadSpeed(), 0u);
}

TEST_F(SamplerFixture, AnUnreadableCacheDirectoryLeavesTheDiskFiguresAlone) {
    writeAll();
    m_mon.setCachePath(m_root + "/missing");
    m_mon.onTimeout(kStart);
    writeDisk(20, 5000, 100, 100);
    m_now += 16;
    m_mon.onTimeout(kStart + 15001);
    EXPECT_EQ(m_mon.getIoUtil(), 0u);
    // Only writeAll wrote /proc/stat, so both reloads see the same counters and the rate stays 0.
    EXPECT_EQ(m_mon.getSysCpuRate(), 0u);  // unchanged /proc/stat
}

TEST_F(SamplerFixture, SummaryLineEveryTenSecondsAfterPriming) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    writeAll();
    // The first call only stores the tick; 9999 ms later is too early, and 10000 ms later writes
    // the first line, with all figures still 0.
    m_mon.printLog(kStart);         // primes only
    m_mon.printLog(kStart + 9999);  // too early
    m_mon.printLog(kStart + 10000);
    // This onTimeout reloads, but its summary check comes 1 ms after the last line, so it writes
    // nothing; the line at 20000 shows the reloaded figures.
    m_mon.onTimeout(kStart + 10001);  // reload, no line
    m_mon.printLog(kStart + 20000);
    std::string text = log.finish();
    size_t first = text.find("[stat] printLog ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("mem [total:0 ratio:(app:0 sys:0)] cpu [num:0 freq:(cur:0 max:0 min:0) "
                        "ratio:(app:0 sys:0)]"),
              std::string::npos);
    size_t second = text.find("[stat] printLog ", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(text.find("mem [total:1000 ratio:(app:300 sys:50)] cpu [num:4 freq:(cur:800000 "
                        "max:1200000 min:400000) ratio:(app:0 sys:0)]",
                        second),
              std::string::npos);
    // Exactly two summary lines are expected.
    EXPECT_EQ(text.find("[stat] printLog ", second + 1), std::string::npos);
}

}  // namespace
}  // namespace zel_ru2d
