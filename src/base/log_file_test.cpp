#include "base/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace zel_ru2d {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The text of a run-log line after its time stamp and tab.
std::string textOf(const std::string& line) {
    size_t tab = line.find('\t');
    return tab == std::string::npos ? std::string() : line.substr(tab + 1);
}

// Keeps what the writer would write, so that the tests can read the queue
// without a file or a writer thread.
class CaptureFile : public CLogBaseFile {
public:
    explicit CaptureFile(TransEngineLogLevel threshold)
        : CLogBaseFile("", threshold, "", "", "capture", 0) {}
    bool writeLogToFile(const std::string& line) override {
        m_lines.push_back(textOf(line));
        return true;
    }
    std::vector<std::string> take() {
        m_lines.clear();
        writeLog();
        return m_lines;
    }

private:
    std::vector<std::string> m_lines;
};

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "logfile-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override {
        LogFile::release();
        fs::remove_all(m_dir);
    }
    CLogBaseFile* runLog(const std::string& name = "seedNode") {
        return new CLogBaseFile(m_dir.string(), TRANS_LOG_INFO, "vos-", ".bak", name, 3);
    }

    fs::path m_dir;
};

TEST_F(LogFileTest, RunLogLineIsDateTimeUnpaddedMillisTabText) {
    LogFile* logs = LogFile::create();
    ASSERT_TRUE(logs->putLog(0, runLog()));
    // Queued before the writer starts, written once it runs.
    mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] %s early", "INFO", "fn", 1, "[t]");
    ASSERT_EQ(logs->startTread(), 0);
    const int kLines = 200;
    for (int i = 0; i < kLines; ++i) {
        mediaLog(0, TRANS_LOG_WARN, "line %d", i);
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[thread]", "via macro %d", 5);
    // Everything queued when the stop is asked for is written by the last pass.
    logs->stopThread();
    mediaLog(0, TRANS_LOG_ERROR, "after stop");
    LogFile::release();

    std::vector<std::string> lines = readLines(m_dir / "vos-seedNode.txt");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 2));
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.(0|[1-9]\d{0,2})\t.*$)");
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    }
    EXPECT_EQ(textOf(lines[0]), "INFO [fn-1] [t] early");
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(textOf(lines[i + 1]), "line " + std::to_string(i));
    }
    EXPECT_TRUE(std::regex_match(textOf(lines.back()),
                                 std::regex(R"(ERROR \[\w+-\d+\] \[thread\] via macro 5)")))
        << lines.back();
}

TEST_F(LogFileTest, ThresholdDecidesAndLevelFiveIsNeverWritten) {
    mediaLog(0, TRANS_LOG_ERROR, "before create");  // no registry: nothing happens
    LogFile* logs = LogFile::create();
    CaptureFile* capture = new CaptureFile(TRANS_LOG_INFO);
    ASSERT_TRUE(logs->putLog(0, capture));

    struct Case {
        int setLevel;  // -2: leave the threshold as it is
        TransEngineLogLevel expectThreshold;
        TransEngineLogLevel level;
        bool written;
    };
    const Case cases[] = {
        {-2, TRANS_LOG_INFO, TRANS_LOG_DEBUG, false}, {-2, TRANS_LOG_INFO, TRANS_LOG_INFO, true},
        {-2, TRANS_LOG_INFO, TRANS_LOG_NOTICE, true}, {-2, TRANS_LOG_INFO, TRANS_LOG_OFF, false},
        {5, TRANS_LOG_INFO, TRANS_LOG_INFO, true},  // 5 cannot switch a log off
        {-1, TRANS_LOG_INFO, TRANS_LOG_DEBUG, false}, {4, TRANS_LOG_ERROR, TRANS_LOG_NOTICE, false},
        {4, TRANS_LOG_ERROR, TRANS_LOG_ERROR, true},  {0, TRANS_LOG_DEBUG, TRANS_LOG_DEBUG, true},
        {0, TRANS_LOG_DEBUG, TRANS_LOG_OFF, false},
    };
    for (const Case& c : cases) {
        if (c.setLevel != -2) {
            logs->setLogLevel(0, c.setLevel);
        }
        EXPECT_EQ(logs->getLogLevel(0), c.expectThreshold);
        mediaLog(0, c.level, "level %d", static_cast<int>(c.level));
        std::vector<std::string> lines = capture->take();
        if (c.written) {
            EXPECT_EQ(lines, std::vector<std::string>{"level " + std::to_string(c.level)});
        } else {
            EXPECT_TRUE(lines.empty()) << "level " << c.level;
        }
    }

    // An unknown key reads as threshold 0, and its messages go nowhere.
    EXPECT_EQ(logs->getLogLevel(7), TRANS_LOG_DEBUG);
    logs->setLogLevel(7, 3);
    mediaLog(7, TRANS_LOG_ERROR, "nobody");
    EXPECT_TRUE(capture->take().empty());

    LogFile::release();
    mediaLog(0, TRANS_LOG_ERROR, "after release");  // must not touch the freed registry
}

TEST_F(LogFileTest, LongMessagesAreCutTo2046Characters) {
    LogFile* logs = LogFile::create();
    CaptureFile* capture = new CaptureFile(TRANS_LOG_DEBUG);
    ASSERT_TRUE(logs->putLog(0, capture));
    for (size_t length : {2045u, 2046u, 2047u, 5000u}) {
        std::string text(length, 'x');
        mediaLog(0, TRANS_LOG_INFO, "%s", text.c_str());
        std::vector<std::string> lines = capture->take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].size(), std::min<size_t>(length, 2046)) << length;
    }
}

TEST_F(LogFileTest, EachKeyWritesItsOwnFileAndFirstRegistrationWins) {
    LogFile* logs = LogFile::create();
    ASSERT_TRUE(logs->putLog(0, runLog("seedNode")));
    ASSERT_TRUE(logs->putLog(1, runLog("second")));
    CLogBaseFile* late = runLog("late");
    EXPECT_FALSE(logs->putLog(1, late));  // stays ours
    delete late;
    ASSERT_EQ(logs->startTread(), 0);
    mediaLog(0, TRANS_LOG_INFO, "to zero");
    mediaLog(1, TRANS_LOG_INFO, "to one");
    logs->stopThread();
    LogFile::release();

    std::vector<std::string> zero = readLines(m_dir / "vos-seedNode.txt");
    std::vector<std::string> one = readLines(m_dir / "vos-second.txt");
    ASSERT_EQ(zero.size(), 1u);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(textOf(zero[0]), "to zero");
    EXPECT_EQ(textOf(one[0]), "to one");
    EXPECT_FALSE(fs::exists(m_dir / "vos-late.txt"));
}

// Worker threads started while the program is built log before the files
// are registered: they see a key empty or filled, never half-written (a
// race under ThreadSanitizer otherwise), and a key out of range is refused.
TEST_F(LogFileTest, ThreadsLogWhileTheFilesAreRegistered) {
    LogFile* logs = LogFile::create();
    std::atomic<bool> done{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i) {
        loggers.emplace_back([&done] {
            while (!done.load()) {
                mediaLog(0, TRANS_LOG_INFO, "early %d", 0);
                mediaLog(1, TRANS_LOG_INFO, "early %d", 1);
            }
        });
    }
    std::this_thread::yield();
    EXPECT_TRUE(logs->putLog(0, new CaptureFile(TRANS_LOG_INFO)));
    EXPECT_TRUE(logs->putLog(1, new CaptureFile(TRANS_LOG_INFO)));
    done.store(true);
    for (auto& t : loggers) {
        t.join();
    }
    CLogBaseFile* outside = runLog("outside");
    EXPECT_FALSE(logs->putLog(LogFile::kMaxKeys, outside));
    EXPECT_FALSE(logs->putLog(-1, outside));
    delete outside;
    EXPECT_EQ(logs->getLogLevel(LogFile::kMaxKeys), TRANS_LOG_DEBUG);
}

// The writer keeps lines it could not write and writes them, in order, once
// the file can be opened: the charge log's lines are billing records.
TEST_F(LogFileTest, WriterKeepsUnwrittenLinesUntilTheFileCanBeWritten) {
    fs::path blocker = m_dir / "blocker";
    std::ofstream(blocker) << "a file where the log directory should be";
    std::string logDir = (blocker / "logs").string();
    fs::path logPath = fs::path(logDir) / "vos-seedNode.txt";

    LogFile* logs = LogFile::create();
    ASSERT_TRUE(
        logs->putLog(0, new CLogBaseFile(logDir, TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3)));
    for (int i = 0; i < 5; ++i) {
        mediaLog(0, TRANS_LOG_INFO, "kept %d", i);
    }
    // The passes the writer thread would make every 50 ms, made here: each
    // fails and says so, and nothing is lost.
    testing::internal::CaptureStdout();
    const int kFailedPasses = 3;
    for (int pass = 0; pass < kFailedPasses; ++pass) {
        logs->writePass();
        mediaLog(0, TRANS_LOG_INFO, "kept %d", 5 + pass);
    }
    std::string reported = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int pass = 0; pass < kFailedPasses; ++pass) {
        expected += "write log failed key 0\n";
    }
    EXPECT_EQ(reported, expected);
    EXPECT_FALSE(fs::exists(logPath));

    fs::remove(blocker);
    logs->writePass();
    // What comes after the recovery follows, through the writer thread's last pass.
    mediaLog(0, TRANS_LOG_INFO, "kept %d", 5 + kFailedPasses);
    ASSERT_EQ(logs->startTread(), 0);
    logs->stopThread();
    LogFile::release();

    std::vector<std::string> lines = readLines(logPath);
    ASSERT_EQ(lines.size(), static_cast<size_t>(6 + kFailedPasses));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(textOf(lines[i]), "kept " + std::to_string(i));
    }
}

// A writer with nothing queued sleeps until a line comes: each burst, the
// first and one after the writer has gone back to sleep, reaches the file
// while the writer runs.
TEST_F(LogFileTest, TheSleepingWriterWakesForEachBurstOfLines) {
    LogFile* logs = LogFile::create();
    ASSERT_TRUE(logs->putLog(0, runLog()));
    ASSERT_EQ(logs->startTread(), 0);
    fs::path logPath = m_dir / "vos-seedNode.txt";
    for (int burst = 0; burst < 2; ++burst) {
        for (int i = 0; i < 3; ++i) {
            mediaLog(0, TRANS_LOG_INFO, "burst %d line %d", burst, i);
        }
        EXPECT_TRUE(support::waitUntil("the burst in the file", [&] {
            return readLines(logPath).size() == static_cast<size_t>(3 * (burst + 1));
        }));
    }
    logs->stopThread();
    std::vector<std::string> lines = readLines(logPath);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(textOf(lines[5]), "burst 1 line 2");
}

// The writer thread owns the files' writing steps while it runs, and only then.
TEST_F(LogFileTest, WriterThreadOwnsEveryFileWhileItRuns) {
    LogFile* logs = LogFile::create();
    CLogBaseFile* zero = runLog("seedNode");
    CLogBaseFile* one = runLog("second");
    ASSERT_TRUE(logs->putLog(0, zero));
    ASSERT_TRUE(logs->putLog(1, one));
    EXPECT_FALSE(zero->hasWriterThread());
    ASSERT_EQ(logs->startTread(), 0);
    support::waitUntil("the writer thread's hold on both files",
                       [&] { return zero->hasWriterThread() && one->hasWriterThread(); });
    EXPECT_TRUE(zero->hasWriterThread());
    EXPECT_TRUE(one->hasWriterThread());
    logs->stopThread();
    EXPECT_FALSE(zero->hasWriterThread());
    EXPECT_FALSE(one->hasWriterThread());
}

}  // namespace
}  // namespace zel_ru2d
