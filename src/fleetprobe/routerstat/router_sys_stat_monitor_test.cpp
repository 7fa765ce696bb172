#include "fleetprobe/routerstat/router_sys_stat_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/nat_mgr.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStart = 400000;

struct StubSpeedtest : ISpeedtestSource {
    int requests = 0;
    double upload = 0;
    double nic = 0;
    std::string startedOn;
    int stops = 0;
    void start(const std::string& nicName) override { startedOn = nicName; }
    void stop() override { ++stops; }
    void requestTest() override { ++requests; }
    void getAndResetSpeedtestResult(double& u, double& n) override {
        u = upload;
        n = nic;
        upload = nic = 0;
    }
};

// A fixture tree standing in for /proc and /sys, and a log directory whose
// real device numbers the diskstats lines name.
class CollectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/router_sys_stat_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        fs::create_directories(m_root + "/proc/net");
        fs::create_directories(m_root + "/sys/devices/system/cpu/cpu0/cpufreq");
        fs::create_directories(m_root + "/logs");
        struct stat st;
        ASSERT_EQ(stat((m_root + "/logs").c_str(), &st), 0);
        m_major = major(st.st_dev);
        m_minor = minor(st.st_dev);
        m_uname = {"Linux", "x86_64", "6.1.0-lab"};
    }
    void TearDown() override { fs::remove_all(m_root); }

    BoxSources sources() {
        BoxSources s;
        s.root = m_root;
        s.macAddr = [] { return std::string("00:11:22:33:44:55"); };
        s.devName = [] { return std::string("linux"); };
        s.wanIfName = [] { return std::string("eth9"); };
        s.logPath = [this] { return m_root + "/logs"; };
        s.uname = [this](BoxSources::Uname& u) {
            u = m_uname;
            return true;
        };
        s.cpuCount = [] { return 4L; };
        s.nicSpeed = [](const std::string&) { return 1000; };
        s.wanHost = [] { return 0u; };
        s.lanHost = [] { return htonl(0xC0A80102); };
        s.wallClock = [this] { return m_now; };
        return s;
    }

    void write(const std::string& rel, const std::string& text) {
        std::ofstream(m_root + rel) << text;
    }
    // user nice system idle iowait irq softirq; busy = u+n+s+irq+softirq.
    void writeStat(unsigned busy, unsigned idle) {
        write("/proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7\n");
    }
    // Received bytes and packets are values 0 and 1, sent ones 8 and 9.
    void writeNetDev(uint64_t inBytes,
                     uint64_t outBytes,
                     uint64_t inPk = 10,
                     uint64_t outPk = 10,
                     int values = 16) {
        std::vector<uint64_t> v(values, 0);
        v[0] = inBytes;
        if (values > 1)
            v[1] = inPk;
        if (values > 9) {
            v[8] = outBytes;
            v[9] = outPk;
        }
        std::string line = "  eth9:";
        for (uint64_t x : v)
            line += " " + std::to_string(x);
        write("/proc/net/dev",
              "Inter-|   Receive\n face |bytes\n   lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n" +
                  line + "\n");
    }
    // The log directory's disk with `words` words and this busy time.
    void writeDisk(size_t words, uint64_t ioMs) {
        std::vector<std::string> w = {std::to_string(m_major), std::to_string(m_minor), "vdz1"};
        while (w.size() < words)
            w.push_back("7");
        w[12] = std::to_string(ioMs);
        std::string line = "   1       0 ram0 0 0 0 0 0 0 0 0 0 0 0\n";
        for (const std::string& s : w)
            line += s + " ";
        write("/proc/diskstats", line + "\n");
    }
    void writeAll() {
        write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1200000\n");
        write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq", "400000\n");
        write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "800000\n");
        write("/proc/meminfo",
              "MemTotal:        2048000 kB\nMemFree:          300000 kB\n"
              "MemAvailable:     900000 kB\nBuffers:          100000 kB\n"
              "Cached:           624000 kB\nSwapCached:         0 kB\n");
        write("/proc/loadavg", "0.57 1.20 2.00 1/300 4242\n");
        write("/proc/uptime", "12345.67 54321.00\n");
        writeStat(1000, 9000);
        writeNetDev(1000000, 500000);
        writeDisk(20, 5000);
    }

    // The report fragments of the given getters, as one JSON object.
    json_object* parse(const std::string& fragments) {
        json_object* obj = json_tokener_parse(("{" + fragments + "}").c_str());
        m_parsed.push_back(obj);
        return obj;
    }
    static int64_t intOf(json_object* obj, const char* key) {
        json_object* v = nullptr;
        if (!json_object_object_get_ex(obj, key, &v))
            return -999999;
        return json_object_get_int64(v);
    }
    static std::string textOf(json_object* obj, const char* key) {
        json_object* v = nullptr;
        if (!json_object_object_get_ex(obj, key, &v))
            return "<missing>";
        return json_object_get_string(v);
    }
    void TearDownJson() {
        for (json_object* o : m_parsed)
            json_object_put(o);
    }
    ~CollectorFixture() override { TearDownJson(); }

    std::string m_root;
    unsigned m_major = 0;
    unsigned m_minor = 0;
    time_t m_now = 1700000000;
    BoxSources::Uname m_uname;
    std::vector<json_object*> m_parsed;
};

// The first call samples whatever the tick; rates, shares and peaks need a
// previous sample, so they are 0 however busy the box looks.
TEST_F(CollectorFixture, FirstSampleReadsTheBoxAndLeavesEveryRateAtZero) {
    writeAll();
    RouterSysStatMonitor mon(sources());
    mon.onTimeout(kStart);
    json_object* r = parse(
        mon.getCpuNum() + "," + mon.getMemTotal() + "," + mon.getMemAvailable() + "," +
        mon.getSysMemRate() + "," + mon.getCpuLoad() + "," + mon.getCpuUsage() + "," +
        mon.getCycleNetInBytes() + "," + mon.getCycleNetOutPackages() + "," + mon.getWanDownTop() +
        "," + mon.getWanUpTop() + "," + mon.getDiskIoutil() + "," + mon.getDevUptime() + "," +
        mon.getNICspeed() + "," + mon.getOsArch() + "," + mon.getOSType() + "," + mon.getOSVer() +
        "," + mon.getDevArch() + "," + mon.getLanIp() + "," + mon.getWanIp() + "," +
        mon.getDiskNum() + "," + mon.getCpuFreq() + "," + mon.getDiskDetails() + "," +
        mon.getBizName() + "," + mon.getBizVer() + "," + mon.getVer() + "," + mon.getMacAddr() +
        "," + mon.getDevName() + "," + mon.getNatType());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(intOf(r, "cpu_corenum"), 4);
    EXPECT_EQ(intOf(r, "mem_total"), 2000);      // 2048000 kB in MiB
    EXPECT_EQ(intOf(r, "mem_available"), 1000);  // free + buffers + cached
    EXPECT_EQ(intOf(r, "mem_rate"), 50);
    EXPECT_EQ(intOf(r, "cpu_load"), 57);  // the 1-minute load x 100
    EXPECT_EQ(intOf(r, "dev_uptime"), 12345);
    EXPECT_EQ(intOf(r, "NIC_speed"), 1000);
    EXPECT_EQ(intOf(r, "OS_arch"), 64);
    EXPECT_EQ(textOf(r, "OS_type"), "Linux");
    EXPECT_EQ(textOf(r, "OS_ver"), "6.1.0-lab");
    EXPECT_EQ(textOf(r, "dev_arch"), "x86_64");
    EXPECT_EQ(textOf(r, "lan_ip"), "192.168.1.2");
    EXPECT_EQ(textOf(r, "wan_ip"), "0.0.0.0");
    EXPECT_EQ(intOf(r, "disk_num"), 1);
    EXPECT_EQ(intOf(r, "cpu_freq"), 0);
    EXPECT_EQ(textOf(r, "biz_name"), "test_agent");
    EXPECT_EQ(intOf(r, "biz_ver"), 1111);
    EXPECT_EQ(intOf(r, "ver"), 10008);
    EXPECT_EQ(textOf(r, "mac"), "00:11:22:33:44:55");
    EXPECT_EQ(textOf(r, "dev_name"), "linux");
    EXPECT_EQ(intOf(r, "nat_type"), 0);  // no NAT manager yet
    for (const char* zero : {"cpu_usage", "NIC_wan_down_traffic", "NIC_wan_up_package_num",
                             "NIC_wan_down_top", "NIC_wan_up_top", "disk_IO_util"}) {
        EXPECT_EQ(intOf(r, zero), 0) << zero;
    }
    EXPECT_EQ(mon.getDiskDetails(), "\"disk_details\":{}");
}

// Five minutes later: the growth of every counter; one later than that with
// counters gone back (an interface reset) gives zeros and restarts from them.
TEST_F(CollectorFixture, CyclesAndSharesComeFromTwoSamplesAndCountersGoingBackGiveZero) {
    writeAll();
    RouterSysStatMonitor mon(sources());
    mon.onTimeout(kStart);
    writeStat(1000 + 300, 9000 + 700);
    writeNetDev(1000000 + 6000, 500000 + 3000, 10 + 6, 10 + 3);
    writeDisk(20, 5000 + 30000);
    m_now += 300;
    mon.onTimeout(kStart + 299999);  // not yet
    EXPECT_EQ(mon.cpuUsage(), 0);
    mon.onTimeout(kStart + 300000);
    json_object* r = parse(mon.getCpuUsage() + "," + mon.getCycleNetInBytes() + "," +
                           mon.getCycleNetOutBytes() + "," + mon.getCycleNetInPackages() + "," +
                           mon.getCycleNetOutPackages() + "," + mon.getDiskIoutil());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(intOf(r, "cpu_usage"), 30);
    EXPECT_EQ(intOf(r, "NIC_wan_down_traffic"), 6000);
    EXPECT_EQ(intOf(r, "NIC_wan_up_traffic"), 3000);
    EXPECT_EQ(intOf(r, "NIC_wan_down_package_num"), 6);
    EXPECT_EQ(intOf(r, "NIC_wan_up_package_num"), 3);
    EXPECT_EQ(intOf(r, "disk_IO_util"), 10);  // 30 s busy in 300 s

    writeNetDev(100, 100000000, 1, 100);  // received counters reset
    mon.onTimeout(kStart + 600000);
    EXPECT_EQ(mon.cycleNetInBytes(), 0);
    EXPECT_EQ(mon.getCycleNetOutBytes(), "\"NIC_wan_up_traffic\":0");
    writeNetDev(400, 100000100, 2, 101);
    mon.onTimeout(kStart + 900000);
    EXPECT_EQ(mon.cycleNetInBytes(), 300);
}

TEST_F(CollectorFixture, ATrafficLineWithFewerThanTenValuesChangesNothing) {
    writeAll();
    RouterSysStatMonitor mon(sources());
    mon.onTimeout(kStart);
    writeNetDev(1000000 + 6000, 500000 + 3000);
    mon.onTimeout(kStart + 300000);
    ASSERT_EQ(mon.cycleNetInBytes(), 6000);
    writeNetDev(9000000, 9000000, 10, 10, 9);
    mon.onTimeout(kStart + 600000);
    EXPECT_EQ(mon.cycleNetInBytes(), 6000);
    fs::remove(m_root + "/proc/net/dev");
    mon.onTimeout(kStart + 900000);
    EXPECT_EQ(mon.cycleNetInBytes(), 6000);
}

// The per-minute rates between two full samples give the peaks; a peak past
// 2^31 bytes per second goes out as its low 32 bits read as signed.
TEST_F(CollectorFixture, PeaksAreTheLargestMinuteAndAreWrittenAsSigned32Bits) {
    writeAll();
    RouterSysStatMonitor mon(sources());
    mon.onTimeout(kStart);  // full sample and the minute baseline
    uint64_t in = 1000000, out = 500000;
    const uint64_t perSecondIn[] = {10, 3000000000ull, 20, 5};
    for (int minute = 1; minute <= 4; ++minute) {
        in += perSecondIn[minute - 1] * 60;
        out += 7 * 60;
        writeNetDev(in, out);
        mon.onTimeout(kStart + minute * 60000);
    }
    mon.onTimeout(kStart + 300000);  // full sample: the peaks of the four minutes
    EXPECT_EQ(mon.wanDownTop(), 3000000000ull);
    EXPECT_EQ(mon.wanUpTop(), 7u);
    EXPECT_EQ(mon.getWanDownTop(), "\"NIC_wan_down_top\":-1294967296");
    EXPECT_EQ(mon.getWanUpTop(), "\"NIC_wan_up_top\":7");
    // The queues were emptied: the next full sample has only its own minutes.
    mon.onTimeout(kStart + 600000);
    EXPECT_EQ(mon.wanDownTop(), 0u);
}

// Kernels before 4.18 write 14 words, before 5.5 18, current ones 20: each is
// read (a 20-word line used to leave the share at 0 for ever); a share above
// 100 (a clock step) is stored as 100.
TEST_F(CollectorFixture, DiskBusyShareFromDiskstatsOfEveryKernelGeneration) {
    struct Case {
        size_t words;
        uint64_t busyMs;
        int share;
    } cases[] = {
        {13, 60000, 0}, {14, 60000, 20}, {18, 60000, 20}, {20, 60000, 20}, {20, 400000, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.words << " words, " << c.busyMs << " ms");
        writeAll();
        writeDisk(c.words, 1000);
        RouterSysStatMonitor mon(sources());
        mon.onTimeout(kStart);
        writeDisk(c.words, 1000 + c.busyMs);
        m_now += 300;
        mon.onTimeout(kStart + 300000);
        EXPECT_EQ(mon.diskIoUtil(), c.share);
    }
}

// uname and the identity are outside text: quotes, backslashes and control
// characters in them must not break the report's JSON.
TEST_F(CollectorFixture, TextFiguresAreEscapedSoTheDocumentStaysValid) {
    m_uname = {"Li\"nux\\", "arm\"v7", "5.10\n-\x01x"};
    writeAll();
    BoxSources s = sources();
    s.macAddr = [] { return std::string("aa\"bb\\cc"); };
    RouterSysStatMonitor mon(s);
    mon.onTimeout(kStart);
    json_object* r = parse(mon.getOSType() + "," + mon.getDevArch() + "," + mon.getOSVer() + "," +
                           mon.getMacAddr() + "," + mon.getOsArch());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(textOf(r, "OS_type"), "Li\"nux\\");
    EXPECT_EQ(textOf(r, "dev_arch"), "arm\"v7");
    EXPECT_EQ(textOf(r, "OS_ver"), "5.10\n-\x01x");
    EXPECT_EQ(textOf(r, "mac"), "aa\"bb\\cc");
    EXPECT_EQ(intOf(r, "OS_arch"), 32);  // no "64" in the machine name
}

// Without a result (or with one of the two at most 1.0) both speeds are -1;
// a result reaches exactly one report.
TEST_F(CollectorFixture, SpeedFiguresAreMinusOneWithoutAResult) {
    writeAll();
    EXPECT_EQ(RouterSysStatMonitor(sources()).getUpSpeedtest(),
              "\"upload_speed\":-1,\"upload_NIC_speed\":-1");
    StubSpeedtest test;
    {
        // The collector runs the test's thread on the WAN interface for its
        // own lifetime.
        RouterSysStatMonitor started(sources(), &test);
        EXPECT_EQ(test.startedOn, "eth9");
        EXPECT_EQ(test.stops, 0);
    }
    EXPECT_EQ(test.stops, 1);
    RouterSysStatMonitor mon(sources(), &test);
    struct Case {
        double upload, nic;
        const char* text;
    } cases[] = {
        {5432.9, 6100.2, "\"upload_speed\":5432,\"upload_NIC_speed\":6100"},
        {1.0, 6100.2, "\"upload_speed\":-1,\"upload_NIC_speed\":-1"},
        {5432.9, 0.5, "\"upload_speed\":-1,\"upload_NIC_speed\":-1"},
    };
    for (const Case& c : cases) {
        test.upload = c.upload;
        test.nic = c.nic;
        EXPECT_EQ(mon.getUpSpeedtest(), c.text);
        EXPECT_EQ(mon.getUpSpeedtest(), "\"upload_speed\":-1,\"upload_NIC_speed\":-1");
    }
    mon.startUpSpeedtest();
    EXPECT_EQ(test.requests, 1);
}

TEST_F(CollectorFixture, NatTypeFollowsTheNatManagerAndManufactureOnlyANonZeroCode) {
    writeAll();
    RouterSysStatMonitor mon(sources());
    NatMgr nat{NatMgr::Sources()};
    mon.setNatMgr(&nat);
    EXPECT_EQ(mon.getNatType(), "\"nat_type\":0");
    nat.setNatType(NAT_FULL_CONE);
    EXPECT_EQ(mon.getNatType(), "\"nat_type\":9");
    EXPECT_EQ(mon.getManufacture(), "\"manufacture\":0");
    mon.setManufacture(77);
    mon.setManufacture(0);
    EXPECT_EQ(mon.getManufacture(), "\"manufacture\":77");
    EXPECT_EQ(mon.getPid(), "\"pid\":" + std::to_string(getpid()));
}

TEST_F(CollectorFixture, MissingFilesLeaveTheirValuesAndTheOthersAreStillSampled) {
    writeAll();
    RouterSysStatMonitor mon(sources());
    mon.onTimeout(kStart);
    fs::remove(m_root + "/proc/meminfo");
    fs::remove(m_root + "/proc/loadavg");
    writeStat(1000 + 50, 9000 + 50);
    mon.onTimeout(kStart + 300000);
    EXPECT_EQ(mon.memRate(), 50);                   // kept
    EXPECT_EQ(mon.getCpuLoad(), "\"cpu_load\":0");  // set to 0 before the read
    EXPECT_EQ(mon.cpuUsage(), 50);                  // still sampled
}

// The offered busy-time reading: the first disk whose name occurs in the log
// directory's path, and its growth since the last reading.
TEST_F(CollectorFixture, BusyTimeOfTheDiskNamedInTheLogPath) {
    RouterSysStatMonitor mon(sources());
    write("/proc/diskstats",
          "   8 0 sda 1 2 3 4 5 6 7 8 9 900 11\n   8 1 logs 1 2 3 4 5 6 7 8 9 1000 11 12 13 14\n");
    mon.loadDiskIOtime();
    EXPECT_EQ(mon.diskIoTimeDelta(), 1000u);
    write("/proc/diskstats", "   8 1 logs 1 2 3 4 5 6 7 8 9 1250 11 12 13 14\n");
    mon.loadDiskIOtime();
    EXPECT_EQ(mon.diskIoTimeDelta(), 250u);
}

// The write test of the log directory's disk divides by its runs' length.
TEST(WriteSpeed, ARunTooShortForTheTickNeverDividesByZero) {
    EXPECT_EQ(RouterSysStatMonitor::writeSpeedOf(0), 40960u);
    EXPECT_EQ(RouterSysStatMonitor::writeSpeedOf(1), 40960u);
    EXPECT_EQ(RouterSysStatMonitor::writeSpeedOf(4096), 10u);
}

TEST(ToStr, SignedValuesAsPlainDecimals) {
    EXPECT_EQ(to_str<int>(-1), "-1");
    EXPECT_EQ(to_str<int>(0), "0");
    EXPECT_EQ(to_str<long>(-9000000000L), "-9000000000");
    EXPECT_EQ(to_str<long>(1234567890123L), "1234567890123");
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
