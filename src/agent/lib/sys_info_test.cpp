/*
 * Tests the system-information functions with gtest. File-system figures are checked against the
 * test's own statvfs calls, against a 1 MiB tmpfs where mounting is permitted, and through the
 * read-only probe. Mount-table parsing runs on a written file, counter parsing on in-memory text
 * in all three layouts, and live calls on the loopback interface. TempDir gives each test a fresh
 * directory under /tmp that is removed at scope exit. The interface tests end with
 * EthnetInfoDestroy, so g_sockFd is back to 0 for the next test.
 */
#include "agent/lib/sys_info.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace gosk_lib {
namespace {

// mkdtemp fills the template; on failure the path stays empty, which the tests assert against
// before using it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/gosk_sys_XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            m_path = tmpl;
    }
    ~TempDir() {
        if (m_path.empty())
            return;
        // Removal goes through the shell, with the path quoted as one argument. A failure is
        // recorded as a test failure and is not thrown.
        std::string cmd = "rm -rf '" + m_path + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << m_path;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// ---- File systems ----

TEST(LibSysInfoFs, SpaceOfATemporaryDirectoryIsInKiB) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct statvfs before, after;
    ASSERT_EQ(statvfs(dir.path().c_str(), &before), 0);
    unsigned long long total = 1, available = 1;
    ASSERT_EQ(GetFsSpace(total, available, dir.path()), 0);
    ASSERT_EQ(statvfs(dir.path().c_str(), &after), 0);

    // The expected figure uses f_frsize directly, which equals the exact result of the library's
    // overflow-safe conversion.
    const unsigned long long unit = before.f_frsize;
    EXPECT_EQ(total, static_cast<unsigned long long>(before.f_blocks) * unit / 1024);
    if (unit == 4096) {
        // With a 4096-byte unit each block is exactly 4 KiB.
        EXPECT_EQ(total, 4ull * before.f_blocks);
    }
    // The machine is shared: free space moves between the calls, so allow
    // 1 GiB of drift. A unit mistake is off by a factor of 4 or 1024.
    const unsigned long long lo = std::min(before.f_bavail, after.f_bavail) * unit / 1024;
    const unsigned long long hi = std::max(before.f_bavail, after.f_bavail) * unit / 1024;
    const unsigned long long drift = 1024ull * 1024;
    EXPECT_GE(available + drift, lo);
    EXPECT_LE(available, hi + drift);
    EXPECT_LE(available, total);

    int percent = -1;
    ASSERT_EQ(GetFsSpaceUsedPercent(percent, dir.path()), 0);
    // The "+1" in the formula puts the figure between 1 and 101 for any real file system.
    EXPECT_GE(percent, 1);
    EXPECT_LE(percent, 101);
}

TEST(LibSysInfoFs, RefusedPathsResetTheFigures) {
    TempDir dir;
    // An empty path, a missing path, and "/tmp" followed by a zero byte, which would otherwise
    // query the existing "/tmp".
    const std::string paths[] = {"", dir.path() + "/missing", std::string("/tmp\0x", 6)};
    for (const std::string& path : paths) {
        unsigned long long total = 7, available = 7;
        EXPECT_EQ(GetFsSpace(total, available, path), -1) << path;
        // Both figures are reset to 0 even when the path is refused.
        EXPECT_EQ(total, 0u);
        EXPECT_EQ(available, 0u);
        int percent = 7;
        EXPECT_EQ(GetFsSpaceUsedPercent(percent, path), -1) << path;
    }
}

TEST(LibSysInfoFs, UsedPercentTable) {
    struct Case {
        unsigned long long used, available;
        int percent;
    };
    // The last case checks large counts: 2^40 × 100 still fits in 64 bits, so the result is 50 +
    // 1.
    const Case cases[] = {
        {50, 50, 51},
        {0, 100, 1},
        {100, 0, 101},
        {1, 2, 34},
        {0, 0, 0},  // a pseudo file system: no division by zero
        {1ull << 40, 1ull << 40, 51},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FsUsedPercent(c.used, c.available), c.percent) << c.used << "/" << c.available;
    }
}

// A small tmpfs gives exact figures; it needs the right to mount.
TEST(LibSysInfoFs, ExactFiguresOfASmallTmpfs) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Mounting needs privileges the test host may lack; the test is skipped rather than failed.
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    // Declared after the mount and after TempDir, so the detach runs first at scope exit, before
    // the directory is removed.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.path()};

    unsigned long long total = 0, available = 0;
    ASSERT_EQ(GetFsSpace(total, available, dir.path()), 0);
    // "size=1m" on an empty tmpfs gives 1024 KiB total, all of it available.
    EXPECT_EQ(total, 1024u);
    EXPECT_EQ(available, 1024u);

    // Half of it used: 50 blocks in a hundred report 51 percent.
    {
        std::ofstream out(dir.path() + "/half", std::ios::binary);
        // Writing 512 KiB fills half of the space, so the used share is 50 percent and the report
        // is 51.
        out << std::string(512 * 1024, 'x');
    }
    ASSERT_EQ(GetFsSpace(total, available, dir.path()), 0);
    EXPECT_EQ(total, 1024u);
    EXPECT_EQ(available, 512u);
    int percent = 0;
    ASSERT_EQ(GetFsSpaceUsedPercent(percent, dir.path()), 0);
    EXPECT_EQ(percent, 51);

    int readOnly = -1;
    // The remount makes the probe's create fail, which reports 1.
    ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
    ASSERT_EQ(GetFsIsReadOnly(readOnly, dir.path()), 0);
    EXPECT_EQ(readOnly, 1);
}

TEST(LibSysInfoFs, ReadOnlyProbe) {
    TempDir dir;
    int readOnly = -1;
    ASSERT_EQ(GetFsIsReadOnly(readOnly, dir.path()), 0);
    EXPECT_EQ(readOnly, 0);
    // A successful probe deletes its file afterwards.
    EXPECT_FALSE(exists(dir.path() + "/gosk_lib_util.tmp"));  // the probe is removed

    readOnly = -1;
    ASSERT_EQ(GetFsIsReadOnly(readOnly, dir.path() + "/missing"), 0);
    EXPECT_EQ(readOnly, 1);

    readOnly = -1;
    // Creating a file in /proc fails, so it reports as read-only.
    ASSERT_EQ(GetFsIsReadOnly(readOnly, "/proc"), 0);
    EXPECT_EQ(readOnly, 1);

    // Refused without probing: empty, over-long, and a zero byte that would
    // make the probe land on (and delete) the file before it.
    const std::string victim = dir.path() + "/victim";
    std::ofstream(victim) << "keep";
    // The probe path would be 4095 + 1 + 17 bytes, over kMaxProbePath. The zero-byte case would
    // land the probe on "victim".
    const std::string refused[] = {"", std::string(kMaxProbePath, 'd'),
                                   victim + std::string(1, '\0')};
    for (const std::string& d : refused) {
        readOnly = -1;
        EXPECT_EQ(GetFsIsReadOnly(readOnly, d), -1);
        // A refused call leaves readOnly untouched.
        EXPECT_EQ(readOnly, -1);
    }
    EXPECT_TRUE(exists(victim));
}

TEST(LibSysInfoFs, MountTableFiltersByType) {
    TempDir dir;
    const std::string table = dir.path() + "/fstab";
    // Covers a header comment, a blank line, an indented comment, escaped blanks, a line missing
    // its numeric fields and a two-field line.
    std::ofstream(table) << "# <file system> <mount point> <type> <options> <dump> <pass>\n"
                            "/dev/sda1  /  ext4  errors=remount-ro  0  1\n"
                            "\n"
                            "proc /proc proc defaults 0 0\n"
                            "   # indented comment\n"
                            "LABEL=my\\040disk /mnt/my\\040disk vfat noauto\n"
                            "onlytwo fields\n"
                            "proc2 /proc2 proc rw 1 2\n";
    // The list starts with 3 elements to show it is cleared. Four entries are kept, and "onlytwo
    // fields" is dropped.
    std::vector<TdFs> list(3);
    ASSERT_EQ(GetAllFileSystemFrom(list, "", table), 0);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].fsName, "/dev/sda1");
    EXPECT_EQ(list[0].dir, "/");
    EXPECT_EQ(list[0].type, "ext4");
    EXPECT_EQ(list[0].options, "errors=remount-ro");
    EXPECT_EQ(list[0].passNo, 1);
    EXPECT_EQ(list[2].fsName, "LABEL=my disk");
    EXPECT_EQ(list[2].dir, "/mnt/my disk");
    EXPECT_EQ(list[2].freq, 0);
    EXPECT_EQ(list[2].passNo, 0);

    // Only the two entries with type "proc" remain, in file order.
    ASSERT_EQ(GetAllFileSystemFrom(list, "proc", table), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].dir, "/proc");
    EXPECT_EQ(list[1].dir, "/proc2");
    EXPECT_EQ(list[1].freq, 1);
    EXPECT_EQ(list[1].passNo, 2);

    EXPECT_EQ(GetAllFileSystemFrom(list, "", dir.path() + "/missing"), -1);
    EXPECT_TRUE(list.empty());
    // The result depends on whether the host has the file.
    EXPECT_EQ(GetAllFileSystem(list, ""), exists("/etc/fstab") ? 0 : -1);
}

// ---- Interface counters ----

const char kHeader3[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

TEST(LibSysInfoNet, ParsesTheCurrentFormat) {
    // "lo" comes before "eth0", and the alias line "eth0:1" must not match "eth0".
    std::istringstream in(std::string(kHeader3) +
                          "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
                          "  eth0: 5000000000 123 1 2 3 4 5 6 7000000000 456 7 8 9 10 11 12\n"
                          "eth0:1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
    IfconfigStat s;
    // No layout carries this counter, so it must keep its value.
    s.rxLengthErrors = 77;  // not in the file: must keep its value
    ASSERT_EQ(EthnetParseIfconfigStat(s, "eth0", in), 0);
    EXPECT_EQ(s.rxBytes, 5000000000ull);
    EXPECT_EQ(s.rxPackets, 123u);
    EXPECT_EQ(s.rxErrors, 1u);
    EXPECT_EQ(s.rxDropped, 2u);
    EXPECT_EQ(s.rxFifoErrors, 3u);
    EXPECT_EQ(s.rxFrameErrors, 4u);
    EXPECT_EQ(s.rxCompressed, 5u);
    EXPECT_EQ(s.rxMulticast, 6u);
    EXPECT_EQ(s.txBytes, 7000000000ull);
    EXPECT_EQ(s.txPackets, 456u);
    EXPECT_EQ(s.txErrors, 7u);
    EXPECT_EQ(s.txDropped, 8u);
    EXPECT_EQ(s.txFifoErrors, 9u);
    EXPECT_EQ(s.collisions, 10u);
    EXPECT_EQ(s.txCarrierErrors, 11u);
    EXPECT_EQ(s.txCompressed, 12u);
    EXPECT_EQ(s.rxLengthErrors, 77u);
}

TEST(LibSysInfoNet, AliasNamesAndGluedCounters) {
    const std::string text = std::string(kHeader3) +
                             "eth0:1: 11 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                             "  eth0:99 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"  // counter glued to ':'
                             "bad line without colon\n";
    struct Case {
        const char* name;
        int result;
        uint64_t rxBytes;
    };
    // "eth0" matches the glued line, reading 99 as its first counter. No line is named "eth0:99".
    // The colon-less line is never a name. An empty name is refused before reading.
    const Case cases[] = {{"eth0:1", 0, 11}, {"eth0", 0, 99}, {"eth0:99", 1, 0},
                          {"bad", 1, 0},     {"eth1", 1, 0},  {"", -1, 0}};
    for (const Case& c : cases) {
        std::istringstream in(text);
        IfconfigStat s;
        EXPECT_EQ(EthnetParseIfconfigStat(s, c.name, in), c.result) << c.name;
        // When nothing matches, rxBytes keeps its default of 0.
        EXPECT_EQ(s.rxBytes, c.rxBytes) << c.name;
    }
}

TEST(LibSysInfoNet, OlderFormats) {
    IfconfigStat s;
    // Preset values show which counters layout 2 zeroes (multicast) and which it keeps
    // (compressed).
    s.rxMulticast = 5;
    s.rxCompressed = 6;
    std::istringstream two(
        "Inter-|   Receive                  |  Transmit\n"
        " face |bytes    packets errs drop fifo frame|bytes    packets errs "
        "drop fifo colls carrier\n"
        "  eth0: 100 1 2 3 4 5 200 6 7 8 9 10 11\n");
    ASSERT_EQ(EthnetParseIfconfigStat(s, "eth0", two), 0);
    EXPECT_EQ(s.rxBytes, 100u);
    EXPECT_EQ(s.rxFrameErrors, 5u);
    EXPECT_EQ(s.txBytes, 200u);
    EXPECT_EQ(s.txPackets, 6u);
    EXPECT_EQ(s.txCarrierErrors, 11u);
    EXPECT_EQ(s.rxMulticast, 0u);
    EXPECT_EQ(s.rxCompressed, 6u);  // not carried: kept

    std::istringstream one(
        "Inter-|   Receive        |  Transmit\n"
        " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"
        "  eth0: 1 2 3 4 5 6 7 8 9 10 11\n");
    // The same struct is reused, so this also checks that layout 1 zeroes the byte counts set by
    // layout 2.
    ASSERT_EQ(EthnetParseIfconfigStat(s, "eth0", one), 0);
    EXPECT_EQ(s.rxPackets, 1u);
    EXPECT_EQ(s.rxFrameErrors, 5u);
    EXPECT_EQ(s.txPackets, 6u);
    EXPECT_EQ(s.collisions, 10u);
    EXPECT_EQ(s.txCarrierErrors, 11u);
    EXPECT_EQ(s.rxBytes, 0u);
    EXPECT_EQ(s.txBytes, 0u);
    EXPECT_EQ(s.rxMulticast, 0u);
}

TEST(LibSysInfoNet, ShortAndOversizedInput) {
    // A 32-bit counter past 2^32 wraps instead of spilling into its
    // neighbours; a short line sets only the counters it carries.
    IfconfigStat s;
    s.txCompressed = 9;
    // rxBytes 1, rxPackets 2, rxErrors 4294967301 mod 2^32 = 5, rxDropped 3; txCompressed keeps 9.
    std::istringstream in(std::string(kHeader3) + "eth0: 1 2 4294967301 3\n");
    ASSERT_EQ(EthnetParseIfconfigStat(s, "eth0", in), 0);
    EXPECT_EQ(s.rxErrors, 5u);
    EXPECT_EQ(s.rxDropped, 3u);
    EXPECT_EQ(s.txCompressed, 9u);

    std::istringstream headerOnly(kHeader3);
    EXPECT_EQ(EthnetParseIfconfigStat(s, "eth0", headerOnly), 1);
    std::istringstream empty("");
    // An empty stream ends without error, so the result is "not listed", not -1.
    EXPECT_EQ(EthnetParseIfconfigStat(s, "eth0", empty), 1);
    // The 2000 digits are consumed as one saturated counter, and the line still counts as found.
    std::istringstream longLine(std::string(kHeader3) + "eth0: " + std::string(2000, '7') + "\n");
    EXPECT_EQ(EthnetParseIfconfigStat(s, "eth0", longLine), 0);
}

TEST(LibSysInfoNet, LoopbackFromTheKernel) {
    IfconfigStat s;
    // Reads the kernel's file, which lists the loopback interface.
    EXPECT_EQ(EthnetGetIfconfigStat(s, "lo"), 0);
    EXPECT_EQ(EthnetGetIfconfigStat(s, "no-such-if"), 1);
    EXPECT_EQ(EthnetGetIfconfigStat(s, ""), -1);

    std::string ip = "unchanged";
    EXPECT_EQ(EthnetGetIpAddress(ip, "lo"), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    ip = "unchanged";
    // Every failing call below leaves ip unchanged.
    EXPECT_EQ(EthnetGetIpAddress(ip, "no-such-if"), -3);
    EXPECT_EQ(EthnetGetIpAddress(ip, ""), -1);
    EXPECT_EQ(EthnetGetIpAddress(ip, std::string(kMaxIfName + 1, 'x')), -1);
    EXPECT_EQ(ip, "unchanged");
    EthnetInfoDestroy();
    EXPECT_EQ(g_sockFd, 0);
}

TEST(LibSysInfoNet, EthtoolRequest) {
    // Zero-initialised, so only the command word set by the call is checked.
    EthtoolStat stat = {};
    EXPECT_EQ(EthnetGetEthtoolStat(stat, ""), -1);
    EXPECT_EQ(EthnetGetEthtoolStat(stat, std::string(kMaxIfName + 1, 'x')), -1);
    errno = 0;
    // The name passes the checks, so the socket is opened and the kernel rejects the unknown
    // interface.
    EXPECT_EQ(EthnetGetEthtoolStat(stat, "no-such-if"), -1);
    EXPECT_EQ(errno, ENODEV);
    // The call stores ETHTOOL_GSET, whose value is 1, before the request.
    EXPECT_EQ(stat.cmd, 1u);
    // The request created the shared socket, which stays open until EthnetInfoDestroy.
    EXPECT_NE(g_sockFd, 0);
    EthnetInfoDestroy();
    EXPECT_EQ(g_sockFd, 0);
}

}  // namespace
}  // namespace gosk_lib
