/*
 * Tests of the agent log. Each test runs in a fresh temporary directory and starts and ends with
 * the process's initial settings: Info threshold, standard output, and 10 files of 10 MiB. The
 * tests therefore do not depend on their order. Standard output is captured with gtest's capture
 * helpers and matched against regular expressions built from kStamp, while file output is read
 * back whole. The tests cover level filtering and level names, switching between file and standard
 * output, failed opens, the path length limit, size rotation, concurrent writers and the clamping
 * of the size setting.
 */
#include "agent/lib/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace gosk_lib {
namespace {

using zel_ru2d::support::JoiningThread;

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Returns -1 when stat fails, for example once rotation has moved the file away.
long long sizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Every test starts from the process's initial settings and leaves them so.
class LibLog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so tmpl holds the created directory's name
        // afterwards.
        char tmpl[] = "/tmp/gosk_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        restore();
    }
    void TearDown() override {
        restore();
        // The return value is tested only so that it is not discarded; a failed removal does not
        // fail the test.
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Puts back the initial threshold, switches file output off and sets the initial 10 files of
    // 10 MiB each.
    static void restore() {
        LogLevel(kLogInfo);
        LogFile("");
        SetLogInfo(10, 10);
    }
    std::string m_dir;
};

// Matches the "(date time.milliseconds):" part of every line; the level name before it is matched
// literally, padded to 7 columns.
const char* const kStamp = "\\(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\):";

TEST_F(LibLog, InitialSettingsPrintInfoAndAboveToStandardOutput) {
    EXPECT_EQ(g_nLogLevel.load(), kLogInfo);
    EXPECT_FALSE(g_bLogUseFile);
    EXPECT_EQ(g_nLogMaxSize, 10 * 1048576);
    EXPECT_EQ(g_nLogMaxNum, 10u);

    ::testing::internal::CaptureStdout();
    // The Debug line and levels 7 and 200 are filtered out yet still return 0; only the Info,
    // Warning and Error lines appear, in call order.
    EXPECT_EQ(Log(kLogDebug, "hidden %d", 1), 0);
    EXPECT_EQ(Log(kLogInfo, "x"), 0);
    EXPECT_EQ(Log(kLogWarning, "w=%d", 5), 0);
    EXPECT_EQ(Log(kLogError, "%s", "bad"), 0);
    EXPECT_EQ(Log(7, "never"), 0);
    EXPECT_EQ(Log(200, "never"), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::regex expected(std::string("Info   ") + kStamp + "x\n" + "Warning" + kStamp + "w=5\n" +
                        "Error  " + kStamp + "bad\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(LibLog, LevelsByNumberAndByName) {
    struct Case {
        const char* name;
        int rc;
        unsigned int level;
    };
    // The cases run in order and share one threshold: "NONE" sets it to 100, and each refused name
    // after it must leave it at 100.
    const Case cases[] = {
        {"ALL", 0, 0},     {"LOWEST", 0, 1},  {"OBJDBG", 0, 2}, {"DEBUG", 0, 3},
        {"INFO", 0, 4},    {"WARNING", 0, 5}, {"ERROR", 0, 6},  {"NONE", 0, 100},
        {"none", -1, 100}, {"Info", -1, 100}, {"", -1, 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogLevel(std::string(c.name)), c.rc) << c.name;
        EXPECT_EQ(g_nLogLevel.load(), c.level) << c.name;
    }
    // 101 is the first refused number, while 100 is still accepted.
    EXPECT_EQ(LogLevel(101u), -1);
    EXPECT_EQ(g_nLogLevel.load(), 100u);
    EXPECT_EQ(LogLevel(100u), 0);

    // "NONE" silences every level, "ALL" lets even level 0 through.
    ::testing::internal::CaptureStdout();
    // At threshold 100 this line is not written; "ALL" then lets levels 0 to 2 through.
    Log(kLogError, "silenced");
    LogLevel(std::string("ALL"));
    Log(kLogAll, "all");
    Log(kLogLowest, "lowest");
    Log(kLogObjDbg, "objdbg");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::regex expected(std::string("All    ") + kStamp + "all\nLowest " + kStamp +
                        "lowest\nObjDbg " + kStamp + "objdbg\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(LibLog, FileOutputAndBackToStandardOutput) {
    std::string base = m_dir + "/a";
    LogFile(base);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Log(kLogInfo, "to file %d", 1), 0);
    // The empty line goes to the same file between the two Info lines, which gives the "\n\n" in
    // fileLines.
    EXPECT_EQ(LogEmptyLine(), 0);
    EXPECT_EQ(Log(kLogInfo, "to file %d", 2), 0);
    // Switching off sends the next line to standard output, while B.log keeps its two lines.
    LogFile("");
    EXPECT_EQ(Log(kLogInfo, "to stdout"), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::regex fileLines(std::string("Info   ") + kStamp + "to file 1\n\nInfo   " + kStamp +
                         "to file 2\n");
    std::string content = readFile(base + ".log");
    EXPECT_TRUE(std::regex_match(content, fileLines)) << content;
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string("Info   ") + kStamp + "to stdout\n")))
        << out;
    EXPECT_EQ(g_strLogFile, base);  // switching off keeps the stored path
}

TEST_F(LibLog, AMissingDirectoryLosesTheLineWithEnoent) {
    LogFile(m_dir + "/missing/a");
    ::testing::internal::CaptureStdout();
    // With the directory missing, the open fails with ENOENT and the line is lost, with nothing
    // sent to standard output instead; a filtered line still returns 0 because it never reaches
    // the open.
    EXPECT_EQ(Log(kLogInfo, "lost"), ENOENT);
    EXPECT_EQ(LogEmptyLine(), ENOENT);
    EXPECT_EQ(Log(kLogDebug, "filtered"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(LibLog, AnOverlongBasePathIsRefusedAndChangesNothing) {
    std::string good = m_dir + "/g";
    LogFile(good);
    // m_dir plus a slash plus 251 characters is longer than kMaxLogPath, whatever m_dir is.
    std::string tooLong = m_dir + "/" + std::string(kMaxLogPath, 'p');
    ::testing::internal::CaptureStdout();
    LogFile(tooLong);
    EXPECT_EQ(Log(kLogInfo, "still here"), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_strLogFile, good);
    EXPECT_TRUE(g_bLogUseFile);
    // The refusal itself went to the file in use.
    std::string content = readFile(good + ".log");
    EXPECT_NE(content.find("Error  "), std::string::npos) << content;
    EXPECT_NE(content.find("LogFile(base path of"), std::string::npos) << content;
    EXPECT_NE(content.find("still here"), std::string::npos) << content;
    EXPECT_EQ(out, "");

    // The longest accepted base path still names its files whole.
    std::string longest = m_dir + "/";
    // Pads the path to exactly kMaxLogPath characters, so "B.log" plus its terminator is 251 + 4 +
    // 1 = 256 bytes, the whole name buffer.
    longest += std::string(kMaxLogPath - longest.size(), 'q');
    LogFile(longest);
    EXPECT_EQ(g_strLogFile, longest);
    EXPECT_EQ(Log(kLogInfo, "edge"), 0);
    EXPECT_NE(readFile(longest + ".log").find("edge"), std::string::npos);
}

TEST_F(LibLog, RotationMovesTheFullFileDownAndDropsTheOldest) {
    std::string base = m_dir + "/a";
    {
        std::ofstream(base + "1.log") << "was one\n";
        std::ofstream(base + "2.log") << "was two\n";
    }
    LogFile(base);
    // Three files means B.log, B1.log and B2.log; 1 MiB is 1048576 bytes.
    SetLogInfo(3, 1);
    EXPECT_EQ(g_nLogMaxSize, 1048576);
    // Each line is 7 level columns, a 26-character stamp, a 998-character message and a newline,
    // 1032 bytes in all; about 1017 lines therefore reach 1 MiB, well under the 2000 guard.
    const std::string payload(991, 'x');
    int lines = 0;
    long long lastSize = 0;
    // Stops after the first line following which B.log no longer exists, that is, the line after
    // which rotation moved it; lastSize is the file's size just before that line.
    while (exists(base + ".log") || lines == 0) {
        lastSize = sizeOf(base + ".log");
        ASSERT_EQ(Log(kLogInfo, "%06d %s", lines, payload.c_str()), 0);
        ++lines;
        ASSERT_LT(lines, 2000);
    }
    // The line that made the file reach the limit was written whole before the move.
    std::string rotated = readFile(base + "1.log");
    EXPECT_GE(static_cast<long long>(rotated.size()), 1048576);
    EXPECT_LT(lastSize, 1048576);
    ASSERT_FALSE(rotated.empty());
    EXPECT_EQ(rotated.back(), '\n');
    char last[16];
    snprintf(last, sizeof(last), "%06d ", lines - 1);
    EXPECT_NE(rotated.find(std::string(last) + payload + "\n"), std::string::npos);
    // The old B1.log moved to B2.log, and the old B2.log was dropped rather than moved to a
    // B3.log.
    EXPECT_EQ(readFile(base + "2.log"), "was one\n");
    EXPECT_FALSE(exists(base + "3.log"));

    // The next line creates a new B.log that holds only itself.
    ASSERT_EQ(Log(kLogInfo, "fresh"), 0);
    std::string fresh = readFile(base + ".log");
    EXPECT_TRUE(std::regex_match(fresh, std::regex(std::string("Info   ") + kStamp + "fresh\n")))
        << fresh;
}

TEST_F(LibLog, BelowTwoFilesNothingMoves) {
    std::string base = m_dir + "/b";
    LogFile(base);
    // With one file there is no B1.log to rotate into, and a 0 MiB limit means every line reaches
    // the size.
    SetLogInfo(1, 0);  // every line is over the size
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Log(kLogInfo, "line %d", i), 0);
    // An explicit ShiftFile also returns 0 and moves nothing, so all three lines stay in B.log.
    EXPECT_EQ(ShiftFile(), 0);
    EXPECT_FALSE(exists(base + "1.log"));
    std::string content = readFile(base + ".log");
    EXPECT_NE(content.find("line 2"), std::string::npos);
    EXPECT_NE(content.find("line 0"), std::string::npos);
}

TEST_F(LibLog, ShiftFileReportsAMissingCurrentFile) {
    LogFile(m_dir + "/none");
    // No line has been written to this base path, so B.log does not exist and ShiftFile reports
    // ENOENT.
    EXPECT_EQ(ShiftFile(), ENOENT);
}

TEST_F(LibLog, LinesOfManyThreadsNeverInterleave) {
    std::string base = m_dir + "/t";
    LogFile(base);
    const int kThreads = 4;
    const int kLines = 200;
    {
        // The threads are owned by this inner scope's vector, which is gone before the file is
        // read.
        std::vector<std::unique_ptr<JoiningThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::make_unique<JoiningThread>([t] {
                std::string body(100, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    Log(kLogWarning, "%d:%s", t, body.c_str());
            }));
        }
    }
    std::istringstream in(readFile(base + ".log"));
    // Every line must be one whole Warning line whose 100-letter body is the letter of the thread
    // digit it names; a torn or mixed line fails the match.
    std::regex line(std::string("Warning") + kStamp + "([0-3]):([a-d]{100})");
    std::string text;
    int count = 0;
    while (std::getline(in, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        EXPECT_EQ(m[2].str(), std::string(100, static_cast<char>('a' + std::stoi(m[1].str()))));
        ++count;
    }
    // 4 threads × 200 lines gives 800 lines; a lost line would lower the count.
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LibLog, SizesPastTheIntAreHeldAtItsLimit) {
    // 4096 MiB is 2^32 bytes, which is past INT_MAX, so the size is held at 2147483647 while the
    // file count is taken as given.
    SetLogInfo(5, 4096);
    EXPECT_EQ(g_nLogMaxSize, 2147483647);
    EXPECT_EQ(g_nLogMaxNum, 5u);
}

}  // namespace
}  // namespace gosk_lib
