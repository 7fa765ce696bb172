/*
 * Tests the Utils header parsers and number-list splitter against tables of inputs, the IfaceList
 * name-preference and public-address rules on hand-built interface lists, the live interface read
 * on this host, and the file clean-up helpers inside a fresh temporary directory. Each table case
 * streams its input text with any failing expectation. The UtilsFiles fixture creates the
 * directory in SetUp and removes it, with everything left in it, in TearDown, so each file test
 * starts from an empty directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/iface_list.h"
#include "base/utils.h"

namespace zel_ru2d {
namespace {

TEST(UtilsParse, ContentRangeTakesStartEndAndTotal) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t start, end, total;
    };
    // Outputs start at 1, 2 and 3 so the false cases prove they stay untouched. "bytes 5-/10"
    // shows an empty end read as 0. "bytes  7 - 9/x" shows blanks before digits skipped and
    // letters giving 0.
    const Case cases[] = {
        {"bytes 0-1023/4096", true, 0, 1023, 4096},
        {"bytes 4096-8191/10000", true, 4096, 8191, 10000},
        {"bytes 5-/10", true, 5, 0, 10},
        {"bytes  7 - 9/x", true, 7, 9, 0},
        {"bytes */4096", false, 1, 2, 3},
        {"bytes 0-1023", false, 1, 2, 3},
        {"0-1023/4096", false, 1, 2, 3},
        {"", false, 1, 2, 3},
    };
    for (const auto& c : cases) {
        uint64_t start = 1, end = 2, total = 3;
        EXPECT_EQ(Utils::ParseContentRange(c.text, start, end, total), c.ok) << c.text;
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
        EXPECT_EQ(total, c.total) << c.text;
    }
}

TEST(UtilsParse, RangeRequestTakesTheFirstRangeAndAnOpenEndAsZero) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t start, end;
    };
    // The comma case shows that only the first range is read, and the 2^32 case shows that values
    // above 32 bits come through whole.
    const Case cases[] = {
        {"bytes=0-1023", true, 0, 1023},
        {"bytes=100-", true, 100, 0},
        {"bytes=0-99,200-299", true, 0, 99},
        {"bytes=4294967296-4294967300", true, 4294967296ull, 4294967300ull},
        {"bytes=5", false, 7, 8},
        {"items=0-5", false, 7, 8},
    };
    for (const auto& c : cases) {
        uint64_t start = 7, end = 8;
        EXPECT_EQ(Utils::ParseRangeRequest(c.text, start, end), c.ok) << c.text;
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
    }
}

TEST(UtilsParse, NumberListsSkipEmptyFieldsAndCountBadOnesAsZero) {
    struct Case {
        std::string text;
        std::string separator;
        std::vector<uint32_t> values;
        std::string textAfter;
    };
    // "4294967296" does not fit 32 bits and gives 0. ",7," shows leading, trailing and doubled
    // separators skipped. The two-character separator shows fields advancing by the separator's
    // full length.
    const Case cases[] = {
        {"1,,2", ",", {1, 2}, "1,,2,"},
        {"1,x,2", ",", {1, 0, 2}, "1,x,2,"},
        {",7,", ",", {7}, ",7,,"},
        {"4294967296,3", ",", {0, 3}, "4294967296,3,"},
        {"10 20  30", " ", {10, 20, 30}, "10 20  30 "},
        {"5::6", "::", {5, 6}, "5::6::"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // Preset to {99} so each case proves the list is cleared before filling.
        std::vector<uint32_t> list = {99};
        EXPECT_TRUE(Utils::split2array(text, c.separator, list)) << c.text;
        EXPECT_EQ(list, c.values) << c.text;
        EXPECT_EQ(text, c.textAfter) << c.text;
    }
    std::string empty;
    std::string some = "1,2";
    std::vector<uint32_t> untouched = {42};
    // An empty text or separator fails before anything changes, so untouched and some keep their
    // values.
    EXPECT_FALSE(Utils::split2array(empty, ",", untouched));
    EXPECT_FALSE(Utils::split2array(some, "", untouched));
    EXPECT_EQ(untouched, std::vector<uint32_t>{42});
    EXPECT_EQ(some, "1,2");

    // The 64-bit form reads the largest uint64 value and 2^32 exactly, and the non-number "eth0:"
    // gives 0.
    std::string wide = "eth0: 18446744073709551615 4294967296";
    std::vector<uint64_t> list64;
    EXPECT_TRUE(Utils::split2array64(wide, " ", list64));
    EXPECT_EQ(list64, (std::vector<uint64_t>{0, 18446744073709551615ull, 4294967296ull}));
}

// Short alias so the tables read like dotted addresses.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Utils::ipFromOctets(a, b, c, d);
}

TEST(IfaceList, RouterInterfacesArePickedByNamePreference) {
    const std::vector<IfaceEntry> router = {
        {"lo", ip(127, 0, 0, 1)},
        {"eth0.2", ip(10, 0, 0, 2)},
        {"br-lan", ip(192, 168, 1, 1)},
        {"pppoe-wan", ip(100, 64, 3, 9)},
    };
    const auto& lan = IfaceList::IFNAME_ARR;
    const auto& wan = IfaceList::WAN_IFNAME_ARR;
    // The LAN list prefers br-lan and the WAN list pppoe-wan. hostByName matches "eth0" as a
    // prefix of "eth0.2", and "wlan" matches nothing, giving 0.
    EXPECT_EQ(IfaceList::hostByPrefixes(router, lan, 4, true), ip(192, 168, 1, 1));
    EXPECT_EQ(IfaceList::hostByPrefixes(router, wan, 4, false), ip(100, 64, 3, 9));
    EXPECT_EQ(IfaceList::nameByPrefixes(router, lan, 4), "br-lan");
    EXPECT_EQ(IfaceList::hostByName(router, "eth0"), ip(10, 0, 0, 2));
    EXPECT_EQ(IfaceList::hostByName(router, "wlan"), 0u);

    // wlan0 wins over everything; the first match without an address hands
    // over to the next prefix, not to the next interface of the same prefix.
    const std::vector<IfaceEntry> wifi = {
        {"br-lan", 0},
        {"br-lan2", ip(192, 168, 2, 1)},
        {"ens3", ip(172, 16, 0, 3)},
        {"wlan0", ip(192, 168, 9, 9)},
    };
    // wlan0 is last in the list yet wins, so list order does not decide between prefixes.
    EXPECT_EQ(IfaceList::hostByPrefixes(wifi, lan, 4, true), ip(192, 168, 9, 9));
    const std::vector<IfaceEntry> noAddr = {
        {"br-lan", 0}, {"br-lan2", ip(1, 2, 3, 4)}, {"ens3", ip(172, 16, 0, 3)}};
    EXPECT_EQ(IfaceList::hostByPrefixes(noAddr, lan, 4, true), ip(172, 16, 0, 3));
    // The name does not care about the address.
    EXPECT_EQ(IfaceList::nameByPrefixes(noAddr, lan, 4), "br-lan");
}

TEST(IfaceList, NoPreferredNameFallsBackToTheFirstInterfaceOnTheLanSideOnly) {
    const std::vector<IfaceEntry> odd = {{"lo", ip(127, 0, 0, 1)}, {"veth7", ip(10, 9, 8, 7)}};
    // When no name matches, the LAN side returns the first entry's address, even loopback, the WAN
    // side returns 0, and the name lookup returns empty. An empty list gives 0 even with the
    // fallback flag.
    EXPECT_EQ(IfaceList::hostByPrefixes(odd, IfaceList::IFNAME_ARR, 4, true), ip(127, 0, 0, 1));
    EXPECT_EQ(IfaceList::hostByPrefixes(odd, IfaceList::WAN_IFNAME_ARR, 4, false), 0u);
    EXPECT_EQ(IfaceList::nameByPrefixes(odd, IfaceList::IFNAME_ARR, 4), "");
    EXPECT_EQ(IfaceList::hostByPrefixes({}, IfaceList::IFNAME_ARR, 4, true), 0u);
}

TEST(IfaceList, PublicRulesSkipTheirOwnRanges) {
    struct Case {
        uint32_t ip;
        const char* name;
        bool forAddress;
        bool forInterface;
    };
    const Case cases[] = {
        {ip(203, 0, 113, 7), "eth1", true, true},
        {ip(0, 0, 0, 0), "eth0", false, false},
        {ip(0, 1, 2, 3), "eth0", false, true},  // only 0.0.0.0 of 0/8 for the interface
        {ip(10, 1, 2, 3), "eth0", false, false},
        {ip(100, 64, 0, 1), "eth0", false, false},
        {ip(100, 128, 0, 1), "eth0", true, true},  // just past 100.64/10
        {ip(127, 0, 0, 1), "eth0", false, false},
        {ip(169, 254, 3, 4), "eth0", false, true},
        {ip(172, 16, 0, 1), "eth0", false, false},
        {ip(172, 31, 255, 255), "eth0", false, false},
        {ip(172, 32, 0, 1), "eth0", true, true},
        {ip(192, 168, 1, 5), "eth0", false, false},
        {ip(255, 255, 255, 255), "eth0", false, false},
        {ip(1, 0, 0, 2), "eth0", false, true},
        {ip(6, 6, 6, 6), "eth0", false, true},
        {ip(8, 8, 8, 8), "lo1", false, true},  // loopback names only for the address
    };
    for (const Case& c : cases) {
        IfaceEntry e{c.name, c.ip};
        EXPECT_EQ(IfaceList::isPublicForAddress(e), c.forAddress) << Utils::ipToStringV2(c.ip);
        EXPECT_EQ(IfaceList::isPublicForInterface(e), c.forInterface) << Utils::ipToStringV2(c.ip);
    }
}

TEST(IfaceList, FirstPublicAddressAndLastPublicInterface) {
    const std::vector<IfaceEntry> box = {{"lo", ip(127, 0, 0, 1)},
                                         {"eth0", ip(192, 168, 1, 5)},
                                         {"eth1", ip(203, 0, 113, 7)},
                                         {"eth2", ip(198, 51, 100, 9)},
                                         {"eth3", ip(169, 254, 1, 1)}};
    // firstPublicHost takes the first entry that passes the address rule, and lastPublicName the
    // last that passes the interface rule, which admits eth3's link-local address.
    EXPECT_EQ(IfaceList::firstPublicHost(box), ip(203, 0, 113, 7));
    EXPECT_EQ(IfaceList::lastPublicName(box), "eth3");  // link-local counts for the name
    const std::vector<IfaceEntry> inside = {{"lo", ip(127, 0, 0, 1)},
                                            {"docker0", ip(172, 17, 0, 1)}};
    EXPECT_EQ(IfaceList::firstPublicHost(inside), 0u);
    EXPECT_EQ(IfaceList::lastPublicName(inside), "");
}

TEST(IfaceList, ReadsThisHostsInterfacesIncludingLoopback) {
    std::vector<IfaceEntry> list;
    ASSERT_TRUE(IfaceList::read(list));
    auto lo =
        std::find_if(list.begin(), list.end(), [](const IfaceEntry& e) { return e.name == "lo"; });
    ASSERT_NE(lo, list.end());
    EXPECT_EQ(lo->ip, ip(127, 0, 0, 1));
    EXPECT_EQ(Utils::GetIfNameHost("lo"), ip(127, 0, 0, 1));
    EXPECT_EQ(Utils::GetIfNameHost("nosuchif"), 0u);
    EXPECT_NE(Utils::GetLocalHost(), 0u);
}

class UtilsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/utils_files_XXXXXX";
        // mkdtemp replaces the XXXXXX in place with a unique name and creates that directory.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // rm -rf removes whatever a test left, subdirectories included.
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    // The temporary ofstream writes one byte and closes at the end of the statement.
    void touch(const std::string& name) { std::ofstream(dir + "/" + name) << "x"; }
    bool exists(const std::string& name) { return Utils::accessPath(dir + "/" + name); }

    std::string dir;
};

TEST_F(UtilsFiles, UnlinkReportsWhetherTheFileWasReallyDeleted) {
    touch("a.log");
    EXPECT_TRUE(Utils::unlinkFile(dir + "/a.log"));
    EXPECT_FALSE(exists("a.log"));
    // The file is gone now, so the existence test fails first and nothing is logged.
    EXPECT_FALSE(Utils::unlinkFile(dir + "/a.log"));
    // A directory exists but unlink() refuses it.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    EXPECT_FALSE(Utils::unlinkFile(dir + "/sub"));
    EXPECT_TRUE(exists("sub"));
}

TEST_F(UtilsFiles, ClearDirDeletesSuffixedFilesAndSparesHiddenShortAndKeptOnes) {
    // The names cover each clearDir rule: two plain matches, one kept stem, a hidden file, a name
    // equal to the suffix, the suffix not at the end, and another suffix.
    for (const char* name :
         {"a.log", "b.log", "keep.log", ".hidden.log", ".log", "x.log.bak", "c.txt"}) {
        touch(name);
    }
    EXPECT_TRUE(Utils::clearDirFile(dir, ".log", {"keep"}));
    for (const char* gone : {"a.log", "b.log"}) {
        EXPECT_FALSE(exists(gone)) << gone;
    }
    for (const char* kept : {"keep.log", ".hidden.log", ".log", "x.log.bak", "c.txt"}) {
        EXPECT_TRUE(exists(kept)) << kept;
    }
    // Without the keep set keep.log goes too, while the hidden file still stays.
    EXPECT_TRUE(Utils::clearDirFile(dir, ".log"));
    EXPECT_FALSE(exists("keep.log"));
    EXPECT_TRUE(exists(".hidden.log"));
    // opendir fails on a missing directory, which is the only false result.
    EXPECT_FALSE(Utils::clearDirFile(dir + "/missing", ".log"));
}

}  // namespace
}  // namespace zel_ru2d
