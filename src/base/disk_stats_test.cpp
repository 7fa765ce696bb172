/*
 * Tests the device-number split, the word splitter and the diskstats lookup against temporary
 * files holding lines of each kernel form, plus deviceOf on a real path and a missing one.
 */
#include "base/disk_stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zel_ru2d {
namespace {

// NVMe disks (major 259) and partitions past minor 255 are where the old
// "dev >> 8, dev & 0xff" split names a device that no diskstats line has.
TEST(DiskStatsSplit, DeviceNumbersSplitAsTheKernelWritesThem) {
    struct Case {
        unsigned maj, min;
    } cases[] = {{8, 1}, {259, 3}, {8, 300}, {253, 4096}};
    for (const Case& c : cases) {
        uint64_t maj = 0;
        uint64_t min = 0;
        DiskStats::splitDevice(makedev(c.maj, c.min), maj, min);
        EXPECT_EQ(maj, c.maj);
        EXPECT_EQ(min, c.min);
    }
}

TEST(DiskStatsSplit, SplitsAtRunsOfWhiteSpace) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    } cases[] = {
        {"", {}},
        {" \t \n", {}},
        {"a", {"a"}},
        {"  8   0 sda 1\t2\n", {"8", "0", "sda", "1", "2"}},
    };
    for (const Case& c : cases) {
        // Seeded with stale text so each case also checks that out is emptied first.
        std::vector<std::string> out = {"stale"};
        DiskStats::splitWords(c.text, out);
        EXPECT_EQ(out, c.fields) << '"' << c.text << '"';
    }
}

// A line of `words` words for 8:300 with the counters at their places.
std::string line(size_t words, const char* name = "sdq12") {
    std::vector<std::string> w = {"8", "300", name};
    while (w.size() < words)
        w.push_back(std::to_string(w.size() * 1000));
    std::string out = "  ";
    for (const std::string& s : w)
        out += s + " ";
    return out;
}

// Every kernel generation's line (14, 18, 20 words) is read with the same
// counters; a short line never; the first matching device wins.
TEST(DiskStatsRead, FindsTheDeviceInLinesOfEveryKernelGeneration) {
    char tmpl[] = "/tmp/disk_stats_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/diskstats";
    struct Case {
        size_t words;
        bool found;
    } cases[] = {{13, false}, {14, true}, {18, true}, {20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // The first two lines have 14 words but name 8:0 and 8:44, so they must be skipped. The
        // line for 8:300 comes third, followed by a second 8:300 line named again.
        std::ofstream(path) << "   8       0 sdq 1 2 3 4 5 6 7 8 9 10 11\n"
                            << "   8     44 sdq44 1 2 3 4 5 6 7 8 9 10 11\n"
                            << line(c.words) << "\n"
                            << line(c.words, "again") << "\n";
        DiskStatLine got;
        EXPECT_EQ(DiskStats::readDevice(path, 8, 300, got), c.found);
        if (c.found) {
            EXPECT_EQ(got.sectorsRead, 5000u);
            EXPECT_EQ(got.sectorsWritten, 9000u);
            EXPECT_EQ(got.ioTicks, 12000u);
        }
    }
    DiskStatLine got;
    // A file that cannot be opened gives false.
    EXPECT_FALSE(DiskStats::readDevice(std::string(tmpl) + "/missing", 8, 300, got));
    std::filesystem::remove_all(tmpl);
}

TEST(DiskStatsRead, DeviceOfADirectoryIsItsFilesystems) {
    uint64_t maj = 99, min = 99;
    EXPECT_FALSE(DiskStats::deviceOf("/no/such/dir", maj, min));
    EXPECT_FALSE(DiskStats::deviceOf("", maj, min));
    struct stat st;
    // The expected numbers come from stat on the same path, so the check holds on any machine.
    ASSERT_EQ(stat("/tmp", &st), 0);
    ASSERT_TRUE(DiskStats::deviceOf("/tmp", maj, min));
    EXPECT_EQ(maj, major(st.st_dev));
    EXPECT_EQ(min, minor(st.st_dev));
}

}  // namespace
}  // namespace zel_ru2d
