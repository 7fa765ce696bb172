/*
 * Tests the run log against a real temporary directory that each test creates and removes. Each
 * test builds the LogFile there and inspects the written file after stopThread has flushed the
 * queue. The fixture's logEveryLevel writes one line per level through FP_LOG and through the
 * shared registry's ZEL_LOG with key 0, so one threshold is checked for both ways in. The other
 * tests cover lines dropped before start, the writer thread's name, the length cap, a directory
 * created too late, and rotation with pruning of old backups. TearDown releases the singleton, so
 * each test's create builds a fresh instance.
 */
#include "fleetprobe/core/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

// A file that does not exist gives no lines, because the stream simply fails on the first read.
std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The names of this process's threads.
std::set<std::string> threadNames() {
    std::set<std::string> names;
    // Each thread of the process has a directory under /proc/self/task whose comm file holds the
    // thread's name, so this works only on Linux.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

class FleetprobeRunLog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the template is built in a
        // writable string first.
        std::string templ = (fs::temp_directory_path() / "fp-runlog-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        m_file = LogFile::fileName(m_dir.string());
    }
    void TearDown() override {
        // Releasing here also covers tests that fail before their own release, so the next test's
        // create is not ignored.
        LogFile::release();
        fs::remove_all(m_dir);
    }
    // Logs one line per level through both ways in, stops and returns the file.
    std::vector<std::string> logEveryLevel(TransEngineLogLevel threshold) {
        LogFile::create(m_dir.string(), threshold);
        EXPECT_EQ(LogFile::instance()->startTread(), 0);
        // The loop runs up to TRANS_LOG_OFF, so the never-written level is also tried through both
        // ways in.
        for (int level = TRANS_LOG_DEBUG; level <= TRANS_LOG_OFF; ++level) {
            FP_LOG(static_cast<TransEngineLogLevel>(level), "own %d", level);
            ZEL_LOG(0, static_cast<TransEngineLogLevel>(level), "[shared]", "shared %d", level);
        }
        // Reading waits for stop and release, so every queued line is in the file when it is read.
        LogFile::instance()->stopThread();
        LogFile::release();
        return readLines(m_file);
    }
    fs::path m_dir;
    fs::path m_file;
};

TEST_F(FleetprobeRunLog, ThresholdDecidesForOwnAndSharedLines) {
    // With threshold OFF nothing passes, and the file is never even created.
    EXPECT_TRUE(logEveryLevel(TRANS_LOG_OFF).empty());
    EXPECT_FALSE(fs::exists(m_file));

    std::vector<std::string> lines = logEveryLevel(TRANS_LOG_INFO);
    // With threshold INFO, levels 1 to 4 pass both ways in: 4 × 2 = 8 lines, alternating own and
    // shared lines.
    ASSERT_EQ(lines.size(), 8u);
    // A date, a time and milliseconds without leading zeros, then the single space set by the
    // options; group 2 captures the rest of the line.
    const std::regex head(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,2}) (.*))");
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, head)) << line;
        texts.push_back(m[2]);
    }
    // texts[0] is the own line at level 1, which starts with the level word from FP_LOG's prefix.
    EXPECT_EQ(texts[0].substr(0, 5), "INFO ");
    EXPECT_NE(texts[0].find(" own 1"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("[shared] shared 1"), std::string::npos) << texts[1];
    // texts[7] is the shared line at level 4, carrying the ERROR word followed by a bracket.
    EXPECT_NE(texts[7].find("ERROR ["), std::string::npos) << texts[7];
}

TEST_F(FleetprobeRunLog, NothingBeforeTheWriterStartsOrWithoutALogFile) {
    // No instance exists yet, so mediaLog's threshold is OFF and this line is dropped before
    // formatting.
    FP_LOG(TRANS_LOG_ERROR, "before create");
    LogFile::create(m_dir.string(), TRANS_LOG_DEBUG);
    // The instance exists, but startTread has not run, so log drops this line.
    FP_LOG(TRANS_LOG_ERROR, "before start");
    ASSERT_EQ(LogFile::instance()->startTread(), 0);
    // Waits until a thread named log appears, which confirms the writer's name.
    EXPECT_TRUE(support::waitUntil([] { return threadNames().count("log") != 0; }));
    // 5000 characters plus the prefix exceed the buffer, so this line exercises the cut.
    FP_LOG(TRANS_LOG_ERROR, "after start %s", std::string(5000, 'x').c_str());
    LogFile::instance()->stopThread();
    std::vector<std::string> lines = readLines(m_file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after start"), std::string::npos);
    // The message is cut to 4094 characters.
    EXPECT_EQ(lines[0].size() - lines[0].find("ERROR"), 4094u);
}

TEST_F(FleetprobeRunLog, MissingDirectoryKeepsTheLogOffForGood) {
    fs::path later = m_dir / "later";
    // The directory is missing at creation, so the log stays off; creating the directory right
    // after does not turn it on.
    LogFile::create(later.string(), TRANS_LOG_DEBUG);
    fs::create_directory(later);
    // Starting still reports success even though nothing will be written.
    ASSERT_EQ(LogFile::instance()->startTread(), 0);
    FP_LOG(TRANS_LOG_ERROR, "lost");
    LogFile::instance()->stopThread();
    // is_empty shows that not even the file was created.
    EXPECT_TRUE(fs::is_empty(later));
}

TEST_F(FleetprobeRunLog, RotatesPastFiftyMebibytesKeepingThreeBackupsOfAnyProgram) {
    // A current file just over the rotation size makes the first write rotate it.
    std::ofstream(m_file).close();
    fs::resize_file(m_file, LogFile::kRotateSize + 1ull);  // sparse
    const time_t now = time(nullptr);
    // Four older backups, one under another program's name; the ages 400, 300, 200 and 100 seconds
    // set below make olds[0] the oldest.
    const char* olds[] = {
        "vos-fleetProbe.txt-01-01-00-00-01.bak", "vos-seedNode.txt-01-01-00-00-02.bak",
        "vos-fleetProbe.txt-01-01-00-00-03.bak", "vos-fleetProbe.txt-01-01-00-00-04.bak"};
    time_t age = 400;
    for (const char* name : olds) {
        fs::path p = m_dir / name;
        std::ofstream(p) << "old";
        // utimes sets both the access and the modification time, so each backup's age is explicit
        // rather than following creation order.
        struct timeval times[2] = {{now - age, 0}, {now - age, 0}};
        ASSERT_EQ(utimes(p.c_str(), times), 0);
        age -= 100;
    }
    LogFile::create(m_dir.string(), TRANS_LOG_DEBUG);
    ASSERT_EQ(LogFile::instance()->startTread(), 0);
    FP_LOG(TRANS_LOG_INFO, "fresh");
    LogFile::instance()->stopThread();

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir)) {
        names.insert(e.path().filename().string());
    }
    // Five backups with the new one: the two oldest went, whichever program
    // wrote them.
    EXPECT_EQ(names.size(), 4u);
    // Four names remain: the two younger old backups, the new backup and the current file. The
    // backups 400 and 300 seconds old are gone.
    EXPECT_FALSE(names.count(olds[0]));
    EXPECT_FALSE(names.count(olds[1]));
    EXPECT_TRUE(names.count(olds[2]) && names.count(olds[3]));
    const std::regex backup(R"(vos-fleetProbe\.txt-\d\d-\d\d-\d\d-\d\d-\d\d\.bak)");
    size_t fresh = 0;
    for (const std::string& n : names) {
        if (std::regex_match(n, backup) && n != olds[2] && n != olds[3]) {
            ++fresh;
            // The new backup keeps the full size of the rotated file.
            EXPECT_EQ(fs::file_size(m_dir / n), LogFile::kRotateSize + 1ull);
        }
    }
    EXPECT_EQ(fresh, 1u);
    // The current file then holds only the line written after rotation.
    std::vector<std::string> lines = readLines(m_file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fresh"), std::string::npos);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
