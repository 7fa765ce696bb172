/*
 * Unit tests for the library's free helpers: time-value arithmetic and clock texts, number reading
 * and printing, trimming, case and splitting, packed versions, IPv4 text and socket names, path
 * cutting, directory creation and file queries. Each test checks only return values and output
 * arguments. The LibUtilDirs fixture gives the directory tests a fresh temporary folder, and it
 * restores the working directory before that folder is removed.
 */
#include "agent/lib/util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace gosk_lib {
namespace {

// Zero-initialises the whole timeval so that only the two fields the tests care about carry
// values.
timeval tv(long s, long us) {
    timeval t{};
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

// Traces: 10.900000 to 11.100000 is 200 ms. (1, 500) to (3, 2500) is 3002500 - 1000500 = 2002000
// µs, which is 2002 ms. An end that is earlier by even 1 µs gives 0 rather than a wrapped unsigned
// value.
TEST(LibUtilTime, TimeValueArithmeticBorrowsCarriesAndNeverGoesNegative) {
    EXPECT_EQ(TimevalSubtract(tv(10, 900000), tv(11, 100000)), 200u);
    EXPECT_EQ(TimevalSubtract(tv(10, 900000), tv(10, 899999)), 0u);
    EXPECT_EQ(TimevalSubtract(tv(10, 0), tv(9, 999999)), 0u);
    EXPECT_EQ(TimevalSubtract(tv(1, 500), tv(3, 2500)), 2002u);

    timeval out{};
    // 600000 + 700000 µs is 1300000 µs, so one second carries: 1 + 2 + 1 = 4 s with 300000 µs left
    // over.
    TimevalAdd(out, tv(1, 600000), tv(2, 700000));
    EXPECT_EQ(out.tv_sec, 4);
    EXPECT_EQ(out.tv_usec, 300000);

    // 12345 ms splits into 12 whole seconds, and the remaining 345 ms become 345000 µs.
    ConvertMSecondToTimeVal(out, 12345);
    EXPECT_EQ(out.tv_sec, 12);
    EXPECT_EQ(out.tv_usec, 345000);
}

TEST(LibUtilTime, WallClockTextsHaveTheirFixedShape) {
    std::string ms = GetNowDateTimeMSecond();
    // 23 is the 19 characters of "YYYY-MM-DD hh:mm:ss" plus the '.' and three digits. It is an
    // ASSERT so that the index checks below stay within the string.
    ASSERT_EQ(ms.size(), 23u) << ms;
    EXPECT_EQ(ms[4], '-');
    EXPECT_EQ(ms[10], ' ');
    EXPECT_EQ(ms[19], '.');
    EXPECT_EQ(GetNowDateTime().size(), 19u);
    // The year of today is read as 20xx, never 19xx.
    EXPECT_EQ(ms.substr(0, 2), "20");

    // before is read first, so it cannot be later than the gettimeofday reading. The 1000 ms bound
    // allows for scheduling delay between the two calls.
    unsigned long long before = GetNowMilliSecond();
    timeval now{};
    gettimeofday(&now, nullptr);
    unsigned long long fromTv =
        static_cast<unsigned long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    EXPECT_LE(before, fromTv);
    EXPECT_LE(fromTv - before, 1000u);
    // Any text gives 0, including a well-formed one.
    EXPECT_EQ(ConvertUnixTimeToInt("2026-03-01 08:15:02"), 0);
}

// TZ is forced to UTC so that the local-time output does not depend on the machine. Afterwards the
// old TZ, or its absence, is put back and tzset is run again so that later tests see the original
// zone.
TEST(LibUtilTime, UnixTimeIsPrintedInLocalTime) {
    const char* oldTz = getenv("TZ");
    // The value is copied because setenv may overwrite the storage that getenv's pointer refers
    // to.
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(ConvertUnixTimeToStr(0), "1970-01-01 00:00:00");
    EXPECT_EQ(ConvertUnixTimeToStr(1772352902), "2026-03-01 08:15:02");
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Cases: "" and "abc" read nothing and give 0. " 42x" stops at 'x'. "\t 7 9" stops at the second
// blank. "-17" read as unsigned wraps to 2^32 - 17. "99999999999" fits neither type and is
// expected to give 0.
TEST(LibUtilText, NumbersAreReadByStreamExtraction) {
    struct Case {
        const char* text;
        int asInt;
        unsigned int asUInt;
    };
    const Case cases[] = {
        {"", 0, 0},   {"abc", 0, 0},    {" 42x", 42, 42},      {"-17", -17, 0xffffffefU},
        {"+8", 8, 8}, {"\t 7 9", 7, 7}, {"99999999999", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringToInt(c.text), c.asInt) << '"' << c.text << '"';
        EXPECT_EQ(StringToUInt(c.text), c.asUInt) << '"' << c.text << '"';
    }
    // -2147483647 - 1 is written this way because 2147483648 alone does not fit in an int.
    EXPECT_EQ(IntToString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(UIntToString(4294967295U), "4294967295");
    EXPECT_EQ(LongLongToString(-9000000000LL), "-9000000000");
    EXPECT_EQ(ULongLongToString(18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(IntToString(0), "0");
}

// The character set is applied at each end separately. A text made only of set characters trims to
// empty, and an empty set removes nothing. The lone byte 0xc3 shows that case conversion leaves
// non-ASCII bytes alone.
TEST(LibUtilText, TrimAndCase) {
    EXPECT_EQ(Trim("  a b \t", " \t"), "a b");
    EXPECT_EQ(TrimLeft("  a b \t", " \t"), "a b \t");
    EXPECT_EQ(TrimRight("  a b \t", " \t"), "  a b");
    EXPECT_EQ(Trim(" \t ", " \t"), "");
    EXPECT_EQ(TrimLeft("", " "), "");
    EXPECT_EQ(Trim("xyx", ""), "xyx");
    std::string s = "MiXed-9\xc3";
    StringToLower(s);
    EXPECT_EQ(s, "mixed-9\xc3");
    StringToUpper(s);
    EXPECT_EQ(s, "MIXED-9\xc3");
}

TEST(LibUtilText, SplitKeepsInnerAndLeadingEmptiesButNoTrailingOne) {
    struct Case {
        const char* data;
        const char* delimiters;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,", ",", {"a"}},
        {",", ",", {""}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"a;b,c", ",;", {"a", "b", "c"}},
        {"4.1.32", ".", {"4", "1", "32"}},
    };
    for (const Case& c : cases) {
        // out is pre-filled so the test can see that SplitDataToVector replaces earlier contents
        // rather than appending to them.
        std::vector<std::string> out = {"stale"};
        SplitDataToVector(out, c.data, c.delimiters);
        EXPECT_EQ(out, c.pieces) << '"' << c.data << '"';
    }
    // The separator goes only between items, so an empty middle item still has a separator on each
    // side.
    EXPECT_EQ(JoinDataToStr({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(JoinDataToStr({}, ","), "");
    EXPECT_EQ(JoinDataToStr({"x"}, ","), "x");
}

// Trace: 4 << 24 | 1 << 16 | 32 = 67174432, and "4.1" has build 0, giving 67174400. Too-wide parts
// are masked to their field: 300 keeps its low 8 bits (44) and 70000 keeps its low 16 bits (4464).
TEST(LibUtilVersion, PackedVersionsBothWays) {
    struct Case {
        const char* text;
        int rc;
        unsigned int value;
    };
    const Case cases[] = {
        {"4.1.32", 0, 67174432U},
        {"4.1", 0, 67174400U},
        {"4", -1, 0},
        {"4.1.2.3", -1, 0},
        {"1.300.70000", 0, (1U << 24) | (44U << 16) | 4464U},
        {"", -1, 0},
    };
    for (const Case& c : cases) {
        // The preset 12345 shows that a failed parse overwrites out with 0 instead of leaving it
        // alone.
        unsigned int out = 12345;
        EXPECT_EQ(VersionStringToInt(out, c.text), c.rc) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }

    std::string text = "stale";
    EXPECT_EQ(VersionIntToString(text, 67174432U, 3), 0);
    EXPECT_EQ(text, "4.1.32");
    // With parts 2, the build 3 of 0x01020003 is dropped. parts 4 fails and also clears the
    // earlier text.
    EXPECT_EQ(VersionIntToString(text, 0x01020003U, 2), 0);
    EXPECT_EQ(text, "1.2");
    EXPECT_EQ(VersionIntToString(text, 0x01020003U, 4), -1);
    EXPECT_EQ(text, "");
}

TEST(LibUtilIp, AddressesAreNetworkOrderNumbers) {
    unsigned int out = 7;
    ASSERT_EQ(IpStringToInt(out, "10.0.0.1"), 0);
    unsigned char bytes[4];
    // The bytes are read in memory order. Network order puts the first octet first on any host.
    memcpy(bytes, &out, 4);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 1);

    for (const char* bad : {"10.0.0", "", "1.2.3.256", "a.b.c.d", "::1"}) {
        EXPECT_EQ(IpStringToInt(out, bad), -1) << bad;
        EXPECT_EQ(IpStringToInt(std::string(bad)), 4294967295U) << bad;
        EXPECT_EQ(CheckIpValid(bad), -1) << bad;
    }
    EXPECT_EQ(CheckIpValid("192.168.1.20"), 0);
    EXPECT_EQ(IpIntToString(IpStringToInt(std::string("192.168.1.20"))), "192.168.1.20");
    std::string text;
    // htonl turns the host number 0x7f000001 into the network-order form that IpIntToString takes.
    EXPECT_EQ(IpIntToString(text, htonl(0x7f000001)), 0);
    EXPECT_EQ(text, "127.0.0.1");
}

TEST(LibUtilIp, SocketNamesOverLoopback) {
    // sin_port stays 0 from the zero initialisation, so bind picks a free port. GetSockName
    // reports that port in host order, and it is converted back with htons for connect.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::string ip = "stale";
    unsigned short port = 9;
    ASSERT_EQ(GetSockName(ip, port, listener), 0);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_NE(port, 0);

    // A listening socket has no peer; the query's errno comes back and the outputs are cleared.
    std::string peerIp = "stale";
    unsigned short peerPort = 9;
    EXPECT_EQ(GetPeerName(peerIp, peerPort, listener), ENOTCONN);
    EXPECT_EQ(peerIp, "");
    EXPECT_EQ(peerPort, 0);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = htons(port);
    // connect succeeds without accept because the backlog of 1 queues the connection. The client's
    // peer is then the listener's own address and port.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(GetPeerName(peerIp, peerPort, client), 0);
    EXPECT_EQ(peerIp, "127.0.0.1");
    EXPECT_EQ(peerPort, port);
    close(client);
    close(listener);
    // The sockets are already closed; -1 checks that the errno of the failed query comes back.
    EXPECT_EQ(GetSockName(ip, port, -1), EBADF);
}

// Paths are cut at the last '/' or '\'. "/x" gives an empty folder because the separator itself is
// dropped. A trailing separator gives an empty file, and no separator gives an empty folder.
TEST(LibUtilPath, FolderAndFile) {
    struct Case {
        const char* path;
        const char* folder;
        const char* file;
    };
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b", "c.txt"},
        {"c.txt", "", "c.txt"},
        {"a\\b\\c", "a\\b", "c"},
        {"/x", "", "x"},
        {"dir/", "dir", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathFolder(c.path), c.folder) << c.path;
        EXPECT_EQ(PathFile(c.path), c.file) << c.path;
    }
}

// mkdtemp creates a unique folder. The old working directory is saved because tests chdir into
// that folder to use relative paths. The results of chdir and system in TearDown are read and then
// ignored, so a failed cleanup does not fail the test.
class LibUtilDirs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gosk_util_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        ASSERT_NE(getcwd(m_oldCwd, sizeof(m_oldCwd)), nullptr);
    }
    void TearDown() override {
        if (chdir(m_oldCwd) != 0) {
        }
        std::string cmd = "rm -rf '" + m_root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string m_root;
    char m_oldCwd[4096];
};

// "a/b/c" is resolved against m_root after the chdir. A second call succeeds because levels that
// already exist are accepted, and "/" and "" also return 0.
TEST_F(LibUtilDirs, CreatesEveryMissingLevelAndAcceptsExistingOnes) {
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    EXPECT_EQ(CreateDirs("a/b/c"), 0);
    EXPECT_TRUE(IsDir(m_root + "/a"));
    EXPECT_TRUE(IsDir(m_root + "/a/b"));
    EXPECT_TRUE(IsDir(m_root + "/a/b/c"));
    EXPECT_EQ(CreateDirs("a/b/c"), 0);
    EXPECT_EQ(CreateDirs(m_root + "/x/y/"), 0);
    EXPECT_TRUE(IsDir(m_root + "/x/y"));
    EXPECT_EQ(CreateDirs("/"), 0);
    EXPECT_EQ(CreateDirs(""), 0);

    unsigned int bits = 0;
    ASSERT_EQ(GetFileAccessBit(bits, m_root + "/a/b/c"), 0);
    // Only the owner bits are checked, because the process umask may clear the group and other
    // bits of 0755.
    EXPECT_EQ(bits & 0700, 0700u);
}

TEST_F(LibUtilDirs, RefusesWhatItCannotCreate) {
    // A regular file in the way of a directory level.
    std::string file = m_root + "/plain";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // mkdir cannot create a level under a regular file, so the errno of that first failing mkdir
    // comes back.
    EXPECT_EQ(CreateDirs(file + "/sub/dir"), ENOTDIR);

    // Paths that do not fit the work area are refused whole, nothing created.
    std::string longPath = m_root + "/" + std::string(1100, 'd');
    EXPECT_EQ(CreateDirs(longPath), ENAMETOOLONG);
    std::string edge = m_root + "/e";
    // 1022 is one more than kMaxCreateDirsPath, the shortest length that is refused. The IsDir
    // check below shows that not even the first level was created.
    edge += std::string(1022 - edge.size(), 'e');
    ASSERT_EQ(edge.size(), 1022u);
    EXPECT_EQ(CreateDirs(edge), ENAMETOOLONG);
    EXPECT_FALSE(IsDir(m_root + "/e"));
}

TEST_F(LibUtilDirs, FileQueries) {
    std::string file = m_root + "/f";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // chmod is not masked by umask, so exactly 0640 is expected back from GetFileAccessBit.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    std::string link = m_root + "/l";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    unsigned int mode = 0;
    // The mode reported for the link is the target's mode (regular), so the query follows
    // symlinks.
    ASSERT_EQ(GetFileMode(mode, link), 0);  // follows the link
    EXPECT_TRUE(S_ISREG(mode));
    unsigned int bits = 0;
    ASSERT_EQ(GetFileAccessBit(bits, file), 0);
    EXPECT_EQ(bits, 0640u);
    EXPECT_TRUE(IsRegularFile(link));
    EXPECT_FALSE(IsDir(file));
    EXPECT_TRUE(IsDir(m_root));
    EXPECT_FALSE(IsRegularFile(m_root));
    EXPECT_EQ(GetFileMode(mode, m_root + "/missing"), ENOENT);
    EXPECT_EQ(GetFileAccessBit(bits, m_root + "/missing"), ENOENT);
    EXPECT_FALSE(IsRegularFile(m_root + "/missing"));
}

}  // namespace
}  // namespace gosk_lib
