/*
 * Tests fleetprobe's Utils and the NetDevStatMonitor built on its counter reading. The interface
 * queries run over fixed IfaceEntry lists instead of the host's. The /proc/net/dev tests write a
 * fixture file into a fresh temporary directory, removed in TearDown, and pass its path, so no
 * real interface is read. The sleep test keeps signalling a sleeping thread until it returns and
 * checks that the whole pause elapsed.
 */
#include "fleetprobe/core/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fleetprobe/core/net_dev_stat_monitor.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

// Short form of the shared ipFromOctets so the cases read as dotted quads.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Utils::ipFromOctets(a, b, c, d);
}

TEST(FleetprobeUtils, InterfaceQueriesOnFixtureLists) {
    struct Case {
        std::vector<IfaceEntry> list;
        uint32_t lan;
        uint32_t wan;
        std::string wanName;
    };
    // Each case gives the list in system order, then the expected LAN address, first public
    // address and WAN interface name.
    const Case cases[] = {
        {{{"lo", ip(127, 0, 0, 1)}, {"eth0", ip(192, 168, 1, 5)}, {"eth1", ip(203, 0, 113, 7)}},
         ip(192, 168, 1, 5),
         ip(203, 0, 113, 7),
         "eth1"},
        // No LAN name matches: no fallback to the first interface; the WAN
        // name falls back to the LAN name, which is empty too.
        {{{"lo", ip(127, 0, 0, 1)}, {"docker0", ip(172, 17, 0, 1)}}, 0, 0, ""},
        // First public address, last public interface.
        {{{"eth0", ip(198, 51, 100, 1)}, {"eth1", ip(203, 0, 113, 7)}},
         ip(198, 51, 100, 1),
         ip(198, 51, 100, 1),
         "eth1"},
        // Link-local: skipped for the address, taken for the name; "eth"
        // comes before "ens" in the LAN preference.
        {{{"ens3", ip(10, 0, 0, 2)}, {"eth9", ip(169, 254, 7, 7)}}, ip(169, 254, 7, 7), 0, "eth9"},
        // Nothing public: the LAN interface's name.
        {{{"ens3", ip(10, 0, 0, 2)}}, ip(10, 0, 0, 2), 0, "ens3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::localHostOf(c.list), c.lan);
        // The WAN address is checked through IfaceList::firstPublicHost, the same call
        // GetLocalWanHost makes after reading the list.
        EXPECT_EQ(IfaceList::firstPublicHost(c.list), c.wan);
        EXPECT_EQ(Utils::wanIfNameOf(c.list), c.wanName);
    }
}

TEST(FleetprobeUtils, AddressTextHasNoBrackets) {
    EXPECT_EQ(Utils::ipToString(ip(203, 0, 113, 7)), "203.0.113.7");
    in6_addr v6;
    // In 2001:db8::1:0:c000:201 the last four bytes are c0 00 02 01, which give the tail
    // 192.0.2.1.
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1:0:c000:0201", &v6), 1);
    uint16_t w0;
    // The first word is taken from memory the same way the code takes it; the later words in the
    // expected text are written as a little-endian host lays them out.
    memcpy(&w0, v6.s6_addr, 2);
    char first[8];
    snprintf(first, sizeof(first), "%hx", w0);  // the word as it lies in memory
    EXPECT_EQ(Utils::ipToString(v6), std::string(first) + ".b80d.0.0.100.0.192.0.2.1");
}

TEST(FleetprobeUtils, TextAndByteConversions) {
    EXPECT_EQ(Utils::is_digital_string(""), 1);
    EXPECT_EQ(Utils::is_digital_string("0123"), 1);
    EXPECT_EQ(Utils::is_digital_string("12 "), 0);
    EXPECT_EQ(Utils::is_digital_string("-1"), 0);

    std::string text = "a b/c";
    Utils::escape(text);
    // The space becomes '+' and '/' (0x2f) becomes %2f.
    EXPECT_EQ(text, "a+b%2fc");
    text = "x&y-z.=_~\xff";
    Utils::escape(text);
    // Every kept punctuation mark passes through, and byte 0xff becomes lowercase %ff.
    EXPECT_EQ(text, "x&y-z.=_~%ff");
    text = std::string(2000, 'a');
    Utils::escape(text);
    // Only the first 1023 bytes are escaped, and letters stay as they are, so the output is
    // exactly 1023 bytes.
    EXPECT_EQ(text.size(), 1023u);

    EXPECT_EQ(Utils::hex2mem("0a1"), "");
    EXPECT_EQ(Utils::hex2mem("0a1b"), std::string("\x0a\x1b", 2));
    // "1z" stops at z and gives 1, "zz" gives 0, so the result is still two bytes.
    EXPECT_EQ(Utils::hex2mem("1zzz"), std::string("\x01\x00", 2));
    EXPECT_EQ(Utils::mem2hex(std::string("\x0a\xff", 2), true), "0AFF");
    EXPECT_EQ(Utils::mem2hex(std::string("\x0a\xff", 2), false), "0aff");

    for (auto c :
         {std::pair<std::string, std::string>{"  a b  ", "a b"}, {"   ", ""}, {"x", "x"}}) {
        std::string t = c.first;
        Utils::trim_string(t);
        EXPECT_EQ(t, c.second);
    }
    // The literal's first eight bytes are 01 through 08; the pntoh functions read them big-endian.
    const char be[] = "\x01\x02\x03\x04\x05\x06\x07\x08";
    EXPECT_EQ(Utils::pntohs(be), 0x0102u);
    EXPECT_EQ(Utils::pntohl(be), 0x01020304u);
    EXPECT_EQ(Utils::pntohll(be), 0x0102030405060708ull);
    EXPECT_EQ(Utils::ntohll(Utils::htonll(0x0102030405060708ull)), 0x0102030405060708ull);
    EXPECT_EQ(Utils::htonll(0x0102030405060708ull), 0x0807060504030201ull);
    // calcSafeSubtract(a, b) is b - a clamped at 0: (5, 3) gives 0 and (3, 5) gives 2.
    EXPECT_EQ(Utils::calcSafeSubtract(5, 3), 0u);
    EXPECT_EQ(Utils::calcSafeSubtract(3, 5), 2u);
    EXPECT_EQ(Utils::to_hex(0x3c), 'c');
}

// Each test gets its own mkdtemp directory holding a file named dev laid out like /proc/net/dev,
// starting with eth0 at 100 received and 200 sent bytes.
class NetDevFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "fp-netdev-XXXXXX").string();
        // mkdtemp replaces XXXXXX in place, so templ then holds the created path.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        m_path = (m_dir / "dev").string();
        write(100, 200);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    // eth0's received and sent bytes; veth0 (listed first) has other numbers.
    void write(uint64_t recv, uint64_t sent) {
        std::ofstream out(m_path);
        // recv is eth0's field 0 and sent its field 8; its packet counts are 2 and 4, and the two
        // header lines carry no colon.
        out << "Inter-|   Receive                            |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
               " veth0: 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9\n"
               "  eth0: "
            << recv << " 2 0 0 0 0 0 0 " << sent << " 4 0 0 0 0 0 0\n"
            << "    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
    }
    fs::path m_dir;
    std::string m_path;
};

TEST_F(NetDevFixture, TrafficCountersComeFromTheExactInterfaceLine) {
    std::vector<uint64_t> counters;
    Utils::getNICTrafficInfo("eth0", counters, m_path.c_str());
    ASSERT_EQ(counters.size(), 16u);
    EXPECT_EQ(counters[0], 100u);
    EXPECT_EQ(counters[8], 200u);

    // Absent interface or unreadable file: 16 entries, earlier values kept.
    std::vector<uint64_t> kept = {7, 8};
    Utils::getNICTrafficInfo("eth1", kept, m_path.c_str());
    // The miss keeps 7 and 8 and pads with zeros up to 16.
    EXPECT_EQ(kept, (std::vector<uint64_t>{7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Utils::getNICTrafficInfo("eth", kept, m_path.c_str());  // a prefix is no name
    EXPECT_EQ(kept[0], 7u);
    // A missing file returns right after the resize, so the values stay.
    Utils::getNICTrafficInfo("eth0", kept, (m_dir / "none").c_str());
    EXPECT_EQ(kept[0], 7u);
}

TEST_F(NetDevFixture, MonitorKeepsTheGrowthOfItsLastCycles) {
    NetDevStatMonitor monitor(2, 2, "eth0", m_path);
    monitor.onTimeout(1);  // not a multiple of the interval: no reading
    monitor.onTimeout(2);  // first reading: nothing to compare with
    EXPECT_TRUE(monitor.cycles().empty());
    write(150, 260);
    monitor.onTimeout(4);
    write(170, 300);
    monitor.onTimeout(6);
    write(180, 301);
    monitor.onTimeout(8);
    ASSERT_EQ(monitor.cycles().size(), 2u);
    // Each bracket holds the growth between consecutive readings: 170 - 150 = 20 received and 300
    // - 260 = 40 sent, then 10 and 1, with packet growth 0; the older 50/60 cycle has been
    // dropped.
    EXPECT_EQ(monitor.assembleNetInfoStr(), "[20,0,40,0][10,0,1,0]");
    netDevInfo info;
    EXPECT_TRUE(monitor.getNetDevInfo(info));
    // Matches the last written line: 180 received bytes and 4 sent packets.
    EXPECT_EQ(info.recvBytes, 180u);
    EXPECT_EQ(info.sendPackets, 4u);
    NetDevStatMonitor none(1, 1, "eth0", (m_dir / "none").string());
    // A monitor whose file does not exist reports false.
    EXPECT_FALSE(none.getNetDevInfo(info));
}

TEST(FleetprobeUtils, ListFilesAppendsEntriesButDots) {
    std::string templ = (fs::temp_directory_path() / "fp-list-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    std::ofstream(fs::path(templ) / "a").close();
    fs::create_directory(fs::path(templ) / "b");
    std::vector<std::string> names = {"kept"};
    Utils::list_files(templ.c_str(), names);
    // Only the appended names are sorted, since readdir order is not fixed and "kept" must stay
    // first.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "a", "b"}));
    // A null directory appends nothing, so the size stays 3.
    Utils::list_files(nullptr, names);
    EXPECT_EQ(names.size(), 3u);
    fs::remove_all(templ);
}

// Atomic because the handler runs on the sleeper thread while the main thread reads the count.
std::atomic<int> g_signalsTaken{0};
void takeSignal(int) {
    ++g_signalsTaken;
}

// The start-up pauses run their whole length even when stop signals land on
// the sleeping thread (each ends a plain select early).
TEST(FleetprobeUtils, SleepWholeOutlastsSignalsThatLandOnIt) {
    struct sigaction action = {};
    struct sigaction before = {};
    action.sa_handler = takeSignal;  // no SA_RESTART: the sleep is interrupted
    sigemptyset(&action.sa_mask);
    // The previous action is saved and restored after the join, so later tests see SIGUSR1 handled
    // as before.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    g_signalsTaken = 0;
    const uint32_t kPauseMs = 300;
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration slept{};
    // slept is written before done is set, and the main thread reads it only after join.
    std::thread sleeper([&] {
        const auto start = std::chrono::steady_clock::now();
        Utils::sleepWhole(kPauseMs);
        slept = std::chrono::steady_clock::now() - start;
        done = true;
    });
    // A signal to the sleeper on every check until it wakes.
    EXPECT_TRUE(support::waitUntil([&] {
        // pthread_kill aims at the sleeper alone, so the signal interrupts its sleep and not this
        // thread's wait.
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        return done.load();
    }));
    sleeper.join();
    sigaction(SIGUSR1, &before, nullptr);
    // At least two signals show the sleep was interrupted more than once; the elapsed time shows
    // it still ran the full 300 ms.
    EXPECT_GE(g_signalsTaken.load(), 2);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), kPauseMs);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
