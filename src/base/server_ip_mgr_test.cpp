/*
 * Unit tests for ServerIPMgr. Each test builds its own list from NetAddr values made by addr(),
 * using IPv4 values from ipv4(), and checks order, marks and refusals through the public calls.
 * Most tests read the whole list back with the counted getUnused, which marks nothing and so
 * returns every unmarked entry. One test captures the run log to check the debug lines of add,
 * clear and reset. A debug-only death test checks that a second thread touching a bound list stops
 * the program.
 */
#include "base/server_ip_mgr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log_file.h"
#include "base/run_log_test_util.h"

namespace zel_ru2d {
namespace {

// IPv4 values hold the octets in the order they lie in a socket address.
uint32_t ipv4(uint32_t o1, uint32_t o2, uint32_t o3, uint32_t o4) {
    // Example: ipv4(10, 0, 0, 1) puts 10 in the lowest byte and 1 in the highest, giving
    // 0x0100000a; the shifts are done in uint32_t, so the fourth octet cannot overflow.
    return o1 | o2 << 8 | o3 << 16 | o4 << 24;
}

// Builds an unmarked candidate; udp defaults to empty, so most tests name only TCP ports.
NetAddr addr(uint32_t ip, std::vector<uint16_t> tcp, std::vector<uint16_t> udp = {}) {
    NetAddr a;
    a.ip = ip;
    a.tcpPorts = std::move(tcp);
    a.udpPorts = std::move(udp);
    return a;
}

const uint32_t kIp1 = ipv4(10, 0, 0, 1);
const uint32_t kIp2 = ipv4(10, 0, 0, 2);
const uint32_t kIp3 = ipv4(10, 0, 0, 3);
const uint32_t kIp4 = ipv4(10, 0, 0, 4);

// Reading back with a count above the size returns every unmarked entry, which shows that the
// second add of kIp1 neither appended a new entry nor replaced its ports.
TEST(ServerIPMgr, KnownIpAddedAgainKeepsItsPlaceAndPorts) {
    ServerIPMgr list;
    EXPECT_TRUE(list.add(addr(kIp1, {11762, 21762})));
    EXPECT_TRUE(list.add(addr(kIp2, {80})));
    EXPECT_FALSE(list.add(addr(kIp1, {1, 2, 3}, {4})));

    std::deque<NetAddr> all;
    list.getUnused(10, all);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], addr(kIp1, {11762, 21762}));
    EXPECT_EQ(all[1], addr(kIp2, {80}));
}

TEST(ServerIPMgr, HandsOutAddressesInInsertionOrderUntilAllAreUsed) {
    ServerIPMgr list;
    list.add(addr(kIp1, {11762}));
    list.add(addr(kIp2, {}, {8000}));

    NetAddr cur;
    ASSERT_TRUE(list.getUnused(cur));
    EXPECT_EQ(cur.ip, kIp1);
    ASSERT_TRUE(list.getUnused(cur));  // getUnused marks nothing
    EXPECT_EQ(cur.ip, kIp1);

    list.setUsed(kIp1, true);
    ASSERT_TRUE(list.getUnused(cur));
    EXPECT_EQ(cur, addr(kIp2, {}, {8000}));
    // The copy carries the entry's mark, and getUnused only picks an entry whose mark is false.
    EXPECT_FALSE(cur.used);

    list.setUsed(kIp2, true);
    NetAddr untouched = addr(kIp4, {9});
    // On failure the out parameter is left as it was, shown by comparing it with the value it held
    // before.
    EXPECT_FALSE(list.getUnused(untouched));
    EXPECT_EQ(untouched, addr(kIp4, {9}));

    // A fresh sighting of the first address makes it usable again, and only it.
    EXPECT_FALSE(list.add(addr(kIp1, {11762})));
    ASSERT_TRUE(list.getUnused(cur));
    EXPECT_EQ(cur.ip, kIp1);
    list.setUsed(kIp1, true);
    EXPECT_FALSE(list.getUnused(cur));

    // setAllUnused clears every mark, so the front entry is handed out first again.
    list.setAllUnused();
    ASSERT_TRUE(list.getUnused(cur));
    EXPECT_EQ(cur.ip, kIp1);
}

TEST(ServerIPMgr, RefusesAddressesWithoutIpOrPorts) {
    ServerIPMgr list;
    list.add(addr(kIp1, {1}));
    EXPECT_FALSE(list.add(addr(0, {80}, {81})));
    EXPECT_FALSE(list.add(addr(kIp2, {}, {})));
    std::deque<NetAddr> all;
    list.getUnused(10, all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ip, kIp1);
}

// Each case starts with one foreign entry in out, to show that the call appends behind it instead
// of emptying it. kIp2 is marked and must be skipped. With count 9 the scan stops at the list's
// end, giving three entries; with count 0 nothing is appended.
TEST(ServerIPMgr, CountedGetUnusedAppendsUnmarkedEntriesBehindTheCallers) {
    ServerIPMgr list;
    for (uint32_t ip : {kIp1, kIp2, kIp3, kIp4})
        list.add(addr(ip, {1}));
    list.setUsed(kIp2, true);

    struct Case {
        unsigned int count;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {3, {kIp1, kIp3, kIp4}}, {2, {kIp1, kIp3}}, {9, {kIp1, kIp3, kIp4}}, {0, {}}};
    for (const Case& c : cases) {
        std::deque<NetAddr> out{addr(ipv4(1, 2, 3, 4), {5})};
        list.getUnused(c.count, out);
        ASSERT_EQ(out.size(), c.expected.size() + 1) << c.count;
        EXPECT_EQ(out[0].ip, ipv4(1, 2, 3, 4));
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(out[i + 1].ip, c.expected[i]);
            EXPECT_FALSE(out[i + 1].used);
        }
    }
    // Nothing was marked by the scans.
    NetAddr cur;
    ASSERT_TRUE(list.getUnused(cur));
    EXPECT_EQ(cur.ip, kIp1);
}

// setUsed and remove on an ip the list does not hold, and remove of 0, leave the list unchanged:
// kIp1 is still handed out.
TEST(ServerIPMgr, UnknownIpChangesNothing) {
    ServerIPMgr list;
    list.add(addr(kIp1, {1}));
    list.setUsed(kIp2, true);
    list.remove(kIp2);
    list.remove(0u);
    EXPECT_EQ(list.find(kIp2), nullptr);
    NetAddr cur;
    EXPECT_TRUE(list.getUnused(cur));
    EXPECT_EQ(cur.ip, kIp1);
}

TEST(ServerIPMgr, FindRemoveAndClear) {
    ServerIPMgr list;
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.isNoProxyAddr());
    list.add(addr(kIp1, {1}, {2}));
    list.add(addr(kIp2, {3}));
    list.add(addr(kIp3, {4}));

    ASSERT_NE(list.find(kIp2), nullptr);
    EXPECT_EQ(list.find(kIp2)->tcpPorts, std::vector<uint16_t>{3});
    EXPECT_TRUE(list.find(addr(kIp1, {1}, {2})));
    EXPECT_FALSE(list.find(addr(kIp1, {1})));       // port lists differ
    EXPECT_FALSE(list.find(addr(kIp1, {2}, {1})));  // tcp and udp are not interchangeable
    NetAddr marked = addr(kIp1, {1}, {2});
    marked.used = true;
    EXPECT_TRUE(list.find(marked));  // the mark takes no part in equality

    // _setUsed works on the pointer that find returns; the pointer is still valid here because
    // nothing changed the list in between.
    list._setUsed(list.find(kIp1), true);
    EXPECT_TRUE(list.find(kIp1)->used);

    // The ports 999 differ from those stored, yet kIp2 goes. kIp1 was marked above, so the
    // read-back sees only kIp3.
    list.remove(addr(kIp2, {999}));  // by ip
    std::deque<NetAddr> all;
    list.getUnused(10, all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ip, kIp3);
    EXPECT_FALSE(list.empty());

    list.clear();
    EXPECT_TRUE(list.empty());
    // After clear the ip is unknown again, so add returns true.
    EXPECT_TRUE(list.add(addr(kIp1, {1})));
}

// The two refused adds, the explicit clear and the destructor's reset each leave a debug line. The
// log is taken only after the block ends, so the destructor has already run.
TEST(ServerIPMgr, LogsRefusalsClearAndReset) {
    logtest::RunLogCapture runLog;
    ASSERT_TRUE(runLog.ok());
    {
        ServerIPMgr list;
        list.add(addr(0, {80}));
        list.add(addr(kIp2, {}));
        list.clear();
    }
    const std::string log = runLog.finish();

    EXPECT_NE(log.find("\tDEBUG [add-"), std::string::npos) << log;
    // A refusal logs the ip as a decimal number, so a missing ip appears as 0.
    EXPECT_NE(log.find("] ServerIPMgr::add, NetAddr is invalid ip= 0\n"), std::string::npos);
    EXPECT_NE(log.find("] ServerIPMgr::add, NetAddr is invalid ip= " + std::to_string(kIp2) + "\n"),
              std::string::npos);
    EXPECT_NE(log.find("\tDEBUG [clear-"), std::string::npos);
    EXPECT_NE(log.find("] ServerIPMgr::clear\n"), std::string::npos);
    EXPECT_NE(log.find("\tDEBUG [reset-"), std::string::npos);  // from the destructor
    EXPECT_NE(log.find("] ServerIPMgr::reset\n"), std::string::npos);
}

#ifndef NDEBUG
// Binding on first use: the list binds to the first thread that uses it, and
// a second thread touching it (a link's addresses changed behind its back)
// stops the debug build.
TEST(ServerIPMgrDeathTest, ASecondThreadUsingTheListStopsTheDebugBuild) {
    if (getenv("ZEL_QEMU_USER")) {
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    }
    // The threadsafe style runs the statement in a freshly started copy of the test program, which
    // gtest advises once the process has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ServerIPMgr list;
    NetAddr addr;
    addr.ip = 0x0100007f;
    addr.tcpPorts = {80};
    std::thread maker([&] { EXPECT_TRUE(list.add(addr)); });  // the owner from here on
    maker.join();
    // getUnused on the test's own thread fails the assertion, and the assertion's message names
    // calledOnValidThread.
    EXPECT_DEATH(
        {
            NetAddr got;
            list.getUnused(got);
        },
        "calledOnValidThread");
}
#endif

}  // namespace
}  // namespace zel_ru2d
