/*
 * Tests of CLogBaseFile, each in a fresh temporary directory. A test builds files of chosen sizes
 * and modification times, queues lines with log(), writes them with writeLog(), then checks the
 * file names and contents left behind. The helpers read lines back with their stamp cut off, and
 * they make sparse files so that the rotation limits are reached without writing real data. The
 * failure cases block writing in four ways: a plain file in the directory path, /dev/full, a
 * file-size rlimit, or a directory at the log's name. Each then lifts the block and checks that
 * the queued lines arrive in order.
 */
#include "base/log_base_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zel_ru2d {
namespace {

namespace fs = std::filesystem;

// Returns the text after the first tab of each line, the separator that follows the default stamp.
// A line with no tab is kept whole behind a "<no stamp> " marker, so a missing stamp makes the
// comparison fail visibly.
std::vector<std::string> readTexts(const fs::path& path) {
    std::vector<std::string> texts;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        texts.push_back(tab == std::string::npos ? "<no stamp> " + line : line.substr(tab + 1));
    }
    return texts;
}

// Reads in binary mode so the bytes come back exactly, trailing newline included; the half-line
// and regex checks depend on that.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Sets both the access and the modification time to `when`, with zero microseconds. A failing
// ASSERT here records the failure but returns only from this helper.
void setMtime(const fs::path& path, time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Creates or truncates the file, then extends it to `size`. An mtime of 0 leaves the current time
// in place, so a file cannot be given time 0 this way.
void makeFile(const fs::path& path, uintmax_t size, time_t mtime = 0) {
    std::ofstream(path).close();
    fs::resize_file(path, size);  // sparse: no data is written
    if (mtime != 0) {
        setMtime(path, mtime);
    }
}

// Each test gets a directory unique to it through mkdtemp, and TearDown removes it with everything
// inside. m_log is the active log the tests expect for prefix "vos-" and name "seedNode": prefix +
// name + ".txt".
class LogBaseFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer that
        // std::string::data() gives.
        std::string templ = (fs::temp_directory_path() / "logbase-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        m_log = m_dir / "vos-seedNode.txt";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // All entry names in the directory, sorted. The count includes the active log, which is why
    // callers subtract one to count backups.
    std::set<std::string> names() const {
        std::set<std::string> all;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            all.insert(entry.path().filename().string());
        }
        return all;
    }

    fs::path m_dir;
    fs::path m_log;
};

// formatStamp renders the local date and time, then the milliseconds without zero padding: 7 gives
// ".7", not ".007". The expected prefix comes from the same localtime_r call, so the test holds in
// any time zone.
TEST(LogStamp, LocalTimeWithUnpaddedMilliseconds) {
    const time_t secs = 1767268800;  // an instant; its local rendering is checked below
    struct tm local;
    localtime_r(&secs, &local);
    char expected[32];
    strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M:%S", &local);
    struct Case {
        unsigned int millis;
        const char* tail;
    };
    for (const Case& c : {Case{0, ".0"}, Case{7, ".7"}, Case{45, ".45"}, Case{999, ".999"}}) {
        EXPECT_EQ(CLogBaseFile::formatStamp(secs, c.millis), std::string(expected) + c.tail);
    }
}

// The active log is one byte over kMaxFileSize, there are three backups modified 300, 200 and 100
// seconds ago, and there are two decoys that fail the prefix or suffix match. With maxFiles 3, the
// write renames the active log to a fresh backup, making four backups, and deletes the least
// recently modified one, -01. That leaves 2 old backups + 1 fresh + 2 decoys + the new log = 6
// names.
TEST_F(LogBaseFileTest, RotatesAboveTenMebibytesAndKeepsThreeNewestBackups) {
    const uintmax_t kFull = CLogBaseFile::kMaxFileSize + 1ull;
    const time_t now = time(nullptr);
    makeFile(m_log, kFull);
    makeFile(m_dir / "vos-seedNode.txt-01-01-00-00-01.bak", 10, now - 300);
    makeFile(m_dir / "vos-seedNode.txt-01-01-00-00-02.bak", 20, now - 200);
    makeFile(m_dir / "vos-seedNode.txt-01-01-00-00-03.bak", 30, now - 100);
    makeFile(m_dir / "other.bak", 1, now - 1000);             // not ours: other prefix
    makeFile(m_dir / "vos-seedNode.txt.old", 1, now - 1000);  // not ours: other suffix

    CLogBaseFile file(m_dir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
    file.log(TRANS_LOG_INFO, "after rotation");
    ASSERT_TRUE(file.writeLog());

    EXPECT_EQ(readTexts(m_log), std::vector<std::string>{"after rotation"});
    std::set<std::string> all = names();
    EXPECT_FALSE(all.count("vos-seedNode.txt-01-01-00-00-01.bak")) << "the oldest is deleted";
    EXPECT_TRUE(all.count("vos-seedNode.txt-01-01-00-00-02.bak"));
    EXPECT_TRUE(all.count("vos-seedNode.txt-01-01-00-00-03.bak"));
    EXPECT_TRUE(all.count("other.bak"));
    EXPECT_TRUE(all.count("vos-seedNode.txt.old"));
    // Backup names are the log name, "-", five two-digit fields and the suffix. The fresh one is
    // the only match not among the -01-01-00-00-0x files made above.
    const std::regex backupName(R"(vos-seedNode\.txt-\d\d-\d\d-\d\d-\d\d-\d\d\.bak)");
    std::vector<std::string> fresh;
    for (const std::string& name : all) {
        if (std::regex_match(name, backupName) &&
            name.find("-01-01-00-00-0") == std::string::npos) {
            fresh.push_back(name);
        }
    }
    ASSERT_EQ(fresh.size(), 1u);
    // The fresh backup has the old log's full size, kFull, so it is the file that was over the
    // limit.
    EXPECT_EQ(fs::file_size(m_dir / fresh[0]), kFull);
    EXPECT_EQ(all.size(), 6u);
}

// Checks the boundary: a file of exactly kMaxFileSize is appended to, and one byte more makes it
// rotate. The directory is emptied and made again between the two cases.
TEST_F(LogBaseFileTest, RotatesOnlyWhenLargerThanTheLimit) {
    struct Case {
        uintmax_t size;
        bool rotated;
    };
    for (const Case& c :
         {Case{CLogBaseFile::kMaxFileSize, false}, Case{CLogBaseFile::kMaxFileSize + 1ull, true}}) {
        makeFile(m_log, c.size);
        {
            // Scoped so that the file object is destroyed before the directory is counted and
            // removed.
            CLogBaseFile file(m_dir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
            file.log(TRANS_LOG_INFO, "x");
            ASSERT_TRUE(file.writeLog());
        }
        size_t backups = names().size() - 1;
        EXPECT_EQ(backups, c.rotated ? 1u : 0u) << c.size;
        // After a rotation the new log holds only the one short line, so it is smaller than the
        // old size. Without a rotation the line is appended and the size grows.
        EXPECT_EQ(fs::file_size(m_log) < c.size, c.rotated) << c.size;
        fs::remove_all(m_dir);
        fs::create_directory(m_dir);
    }
}

// A plain file named "blocker" makes blocker/logs impossible to create. Every writeLog() then
// fails and keeps the queue, and after the file is removed the directory is made and all three
// lines land in queue order.
TEST_F(LogBaseFileTest, LinesStayQueuedWhileTheDirectoryCannotBeMade) {
    fs::path blocker = m_dir / "blocker";
    std::ofstream(blocker) << "a file where the log directory should be";
    fs::path logDir = blocker / "logs";
    CLogBaseFile file(logDir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
    file.log(TRANS_LOG_INFO, "one");
    file.log(TRANS_LOG_INFO, "two");
    EXPECT_FALSE(file.writeLog());
    EXPECT_FALSE(file.writeLog());

    fs::remove(blocker);
    file.log(TRANS_LOG_INFO, "three");
    EXPECT_TRUE(file.writeLog());
    EXPECT_EQ(readTexts(logDir / "vos-seedNode.txt"),
              (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(LogBaseFileTest, LinesStayQueuedWhenTheWriteFails) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // /dev/full opens normally but fails every write for lack of space, so this exercises a failed
    // write after a successful open. Removing the symlink lets the next pass create a regular
    // file.
    fs::create_symlink("/dev/full", m_log);  // opens fine, every write fails
    CLogBaseFile file(m_dir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
    file.log(TRANS_LOG_INFO, "one");
    file.log(TRANS_LOG_INFO, "two");
    EXPECT_FALSE(file.writeLog());

    fs::remove(m_log);
    file.log(TRANS_LOG_INFO, "three");
    EXPECT_TRUE(file.writeLog());
    EXPECT_EQ(readTexts(m_log), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(LogBaseFileTest, PartlyWrittenLineIsCutOffAndWrittenWholeLater) {
    const std::string before = "2026-01-01 00:00:00.1\tearlier line\n";
    std::ofstream(m_log) << before;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. Ignoring it makes a write past the file-size
    // limit fail with an error instead, which writeLog() can then report.
    void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);

    CLogBaseFile file(m_dir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
    const std::string text(200, 'z');
    file.log(TRANS_LOG_INFO, text.c_str());
    // Room for a few more bytes only: the write stops inside the line.
    struct rlimit tight = saved;
    // Only 10 bytes beyond the existing content are allowed, so the 200-byte line plus its stamp
    // is cut inside the line. The expectation is that the file is truncated back to `before` and
    // the line is kept for the next pass.
    tight.rlim_cur = before.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    bool written = file.writeLog();
    // The limit is restored before any expectation runs, so later file writes in the test are not
    // cut short.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_FALSE(written);
    EXPECT_EQ(readAll(m_log), before) << "no half line left behind";

    EXPECT_TRUE(file.writeLog());
    signal(SIGXFSZ, savedHandler);
    EXPECT_EQ(readTexts(m_log), (std::vector<std::string>{"earlier line", text}));
}

// Makes the reopen after a rotation fail: a directory now stands where the
// log file is created.
class ReopenFails : public CLogBaseFile {
public:
    using CLogBaseFile::CLogBaseFile;
    // Calls the base rotation, then puts a directory at the log's path so that the reopen after
    // the rename fails.
    void rotateFileName() override {
        CLogBaseFile::rotateFileName();
        fs::create_directory(getLogFileName());
    }
};

// The oversized log forces a rotation on the first write. Standard output is captured to find the
// reopen failure message, and the line "kept" must survive the failure and be written once the
// directory is gone.
TEST_F(LogBaseFileTest, FailedReopenAfterRotationIsReportedAndTheLineKept) {
    makeFile(m_log, CLogBaseFile::kMaxFileSize + 1ull);
    ReopenFails file(m_dir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
    file.log(TRANS_LOG_INFO, "kept");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(file.writeLog());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cannot be opened after rotation"), std::string::npos) << out;

    fs::remove(m_log);  // the directory in the way
    EXPECT_TRUE(file.writeLog());
    EXPECT_EQ(readTexts(m_log), std::vector<std::string>{"kept"});
}

// Queues kMaxPendingLines + 5 lines while the directory cannot be made. The write reports dropping
// the 5 oldest, so once unblocked the file holds exactly kMaxPendingLines lines: n5 up to
// n(kMaxPendingLines + 4).
TEST_F(LogBaseFileTest, BacklogOfAnUnwritableFileIsBoundedKeepingTheNewest) {
    fs::path blocker = m_dir / "blocker";
    std::ofstream(blocker) << "x";
    fs::path logDir = blocker / "logs";
    CLogBaseFile file(logDir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
    const size_t extra = 5;
    for (size_t i = 0; i < CLogBaseFile::kMaxPendingLines + extra; ++i) {
        file.log(TRANS_LOG_INFO, ("n" + std::to_string(i)).c_str());
    }
    testing::internal::CaptureStdout();
    EXPECT_FALSE(file.writeLog());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dropped 5 oldest lines"), std::string::npos) << out;

    fs::remove(blocker);
    EXPECT_TRUE(file.writeLog());
    std::vector<std::string> texts = readTexts(logDir / "vos-seedNode.txt");
    ASSERT_EQ(texts.size(), CLogBaseFile::kMaxPendingLines);
    EXPECT_EQ(texts.front(), "n" + std::to_string(extra));
    EXPECT_EQ(texts.back(), "n" + std::to_string(CLogBaseFile::kMaxPendingLines + extra - 1));
}

// Long lines meet the byte bound before the line bound: new lines beyond it
// are dropped and said on standard output, and the queue keeps its bytes.
TEST_F(LogBaseFileTest, QueuedLinesAreBoundedByTheirBytes) {
    fs::path blocker = m_dir / "blocker";
    std::ofstream(blocker) << "x";
    fs::path logDir = blocker / "logs";
    CLogBaseFile file(logDir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
    const std::string body(1000, 'x');
    // Each queued line is about 1030 bytes: the number, the 1000-character body and the stamp.
    // `fit` therefore only approximates the count under kMaxQueuedBytes, and the size checks below
    // allow slack on both sides.
    const size_t fit = CLogBaseFile::kMaxQueuedBytes / 1030;  // each line ~1030 bytes stamped
    for (size_t i = 0; i < fit + 100; ++i) {
        file.log(TRANS_LOG_INFO, (std::to_string(i) + body).c_str());
    }
    fs::remove(blocker);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(file.writeLog());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lines dropped over the 524288-byte queue bound"), std::string::npos) << out;
    std::vector<std::string> texts = readTexts(logDir / "vos-seedNode.txt");
    EXPECT_GE(texts.size(), fit - 20);
    EXPECT_LT(texts.size(), fit + 100);
    // The first line queued, "0" + body, is still first: under the byte bound the later lines were
    // the ones dropped.
    EXPECT_EQ(texts.front(), "0" + body) << "the oldest are kept, the new dropped";
}

#ifndef NDEBUG
// Explicit binding: once the writer thread has bound the file, a second thread
// writing it (a race on the open file and the rotation) stops the debug build.
TEST(LogBaseFileDeathTest, AnotherThreadWritingABoundFileStopsTheDebugBuild) {
    // A death test starts the test program again, so the test is skipped when ZEL_QEMU_USER is set
    // in the environment.
    if (getenv("ZEL_QEMU_USER")) {
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    }
    // The "threadsafe" style runs the death statement in a newly started copy of the test program
    // instead of a plain fork, so the thread started inside the statement runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing is ever queued, so these writeLog() calls exercise only the thread check.
    CLogBaseFile file("", TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3);
    EXPECT_TRUE(file.writeLog());  // no writer bound yet: any thread may write
    file.bindWriterThread();
    EXPECT_TRUE(file.writeLog());
    EXPECT_DEATH(
        {
            std::thread t([&] { file.writeLog(); });
            t.join();
        },
        "calledOnValidThread");
}
#endif

// The options give a space as the stamp separator, a 150-byte file limit and a 3-line queue bound.
// Five lines against a bound of 3 drop "four" and "five", so droppedLines() reports 2 until the
// write resets it to 0. The WARN line about the drop is written ahead of the kept lines, and a
// regex checks the result because readTexts() splits on tabs.
TEST_F(LogBaseFileTest, OptionsGiveSeparatorSizeAndQueueBound) {
    CLogBaseFile::Options options;
    options.stampSeparator = ' ';
    options.maxFileSize = 150;
    options.maxQueuedLines = 3;
    CLogBaseFile file(m_dir.string(), TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3, options);
    for (const char* text : {"one", "two", "three", "four", "five"}) {
        file.log(TRANS_LOG_INFO, text);
    }
    EXPECT_EQ(file.droppedLines(), 2u);
    ASSERT_TRUE(file.writeLog());
    EXPECT_EQ(file.droppedLines(), 0u);
    std::string all = readAll(m_log);
    // The drop is said first, where the gap is; the bound kept the oldest.
    std::regex expected(
        "[0-9-]+ [0-9:]+\\.[0-9]+ WARN \\[writeLog-[0-9]+\\] log queue full, 2 lines dropped\n"
        "[0-9-]+ [0-9:]+\\.[0-9]+ one\n[^\n]+ two\n[^\n]+ three\n");
    EXPECT_TRUE(std::regex_match(all, expected)) << all;
    // Past 150 bytes the next line goes to a new file.
    file.log(TRANS_LOG_INFO, "next");
    // The WARN line and three short lines already pass 150 bytes, so this write rotates. That
    // leaves the new log holding one line and one backup beside it.
    ASSERT_TRUE(file.writeLog());
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(readTexts(m_log).size(), 1u);
}

// With offWhenDirectoryMissing, a directory missing at construction turns the log off for good.
// Making the directory later changes nothing: writeLog() still succeeds and writes no file.
TEST_F(LogBaseFileTest, LogMadeOffForAMissingDirectoryStaysOff) {
    CLogBaseFile::Options options;
    options.offWhenDirectoryMissing = true;
    fs::path later = m_dir / "later";
    CLogBaseFile file(later.string(), TRANS_LOG_DEBUG, "vos-", ".bak", "x", 3, options);
    EXPECT_FALSE(file.isOn());
    fs::create_directory(later);
    file.log(TRANS_LOG_ERROR, "lost");
    ASSERT_TRUE(file.writeLog());
    EXPECT_TRUE(fs::is_empty(later));
    // Without the option the directory is made when the first line comes.
    CLogBaseFile made((m_dir / "made").string(), TRANS_LOG_DEBUG, "vos-", ".bak", "x", 3);
    EXPECT_TRUE(made.isOn());
    made.log(TRANS_LOG_ERROR, "kept");
    ASSERT_TRUE(made.writeLog());
    EXPECT_TRUE(fs::exists(m_dir / "made" / "vos-x.txt"));
}

}  // namespace
}  // namespace zel_ru2d
