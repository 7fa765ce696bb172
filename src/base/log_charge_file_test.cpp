/*
 * Tests of CLogChargeFile driven by a fake clock: setClock points the charge log at fakeNow, which
 * returns g_now. Each test moves the local date and time by assigning g_now between log() and
 * writeLog(). The fixture starts every test at noon of one local day in a fresh /tmp directory,
 * and afterwards it releases the LogFile registry and restores time(). Old charge files are made
 * with chosen modification times, so the keep-three clean-up can be checked through the names that
 * files() finds.
 */
#include "base/log_charge_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_file.h"

namespace zel_ru2d {
namespace {

// Read through fakeNow both when a charge log is constructed, which fixes its starting day, and at
// every log() and writeLog().
time_t g_now = 0;
time_t fakeNow() {
    return g_now;
}

// Local wall-clock time of the given date, so the test holds in any time zone.
time_t localTime(int year, int month, int day, int hour, int minute) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // -1 lets mktime work out daylight saving itself, so the wall-clock hour given is the one
    // returned.
    t.tm_isdst = -1;
    return mktime(&t);
}

class ChargeLog : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/charge_log_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Noon of the fixed start day; every charge log made later takes this day as its starting
        // m_day.
        g_now = localTime(2025, 1, 2, 12, 0);
        CLogChargeFile::setClock(&fakeNow);
    }
    void TearDown() override {
        // Released before the clock is reset; the registry deletes the files put into it.
        LogFile::release();
        CLogChargeFile::setClock(nullptr);
        (void)system(("rm -rf '" + m_dir + "'").c_str());
    }

    CLogChargeFile* make(const std::string& dir) {
        // Files become dizu_charging_YYYYMMDD.log, threshold INFO, three kept. The caller owns the
        // result, either through a unique_ptr or through the registry after putLog.
        return new CLogChargeFile(dir, TRANS_LOG_INFO, "dizu_", ".log", "charging_", 3);
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    static std::string day(const char* date) {
        return std::string("dizu_charging_") + date + ".log";
    }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A file of an earlier run, modified at the given time.
    void oldFile(const std::string& name, time_t mtime, const std::string& content = "x\n") {
        std::ofstream(path(name)) << content;
        struct utimbuf times = {mtime, mtime};
        ASSERT_EQ(utime(path(name).c_str(), &times), 0);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        // Only these six names are checked, in this fixed order, so the result compares directly
        // against a vector. Other files such as notes.log are never listed.
        for (const char* n : {"dizu_charging_20241230.log", "dizu_charging_20241231.log",
                              "dizu_charging_20250101.log", "dizu_charging_20250102.log",
                              "dizu_charging_20250103.log", "dizu_other.log"})
            if (exists(n))
                out.push_back(n);
        return out;
    }

    std::string m_dir;
};

TEST_F(ChargeLog, WritesTimedLinesToTheFileOfTheDayAtOnce) {
    std::unique_ptr<CLogChargeFile> log(make(m_dir));
    EXPECT_EQ(log->getLogFileName(), path(day("20250102")));
    g_now = localTime(2025, 1, 2, 9, 5);
    log->log(TRANS_LOG_INFO, "7\t0\taa:bb\t0\t100\t200\t0");
    EXPECT_TRUE(log->writeLog());
    // On disk without closing: every line reaches the file when it is written.
    EXPECT_EQ(read(day("20250102")), "09:05\t7\t0\taa:bb\t0\t100\t200\t0\n");
    g_now = localTime(2025, 1, 2, 21, 40);
    log->log(TRANS_LOG_INFO, "second");
    EXPECT_TRUE(log->writeLog());
    EXPECT_EQ(read(day("20250102")), "09:05\t7\t0\taa:bb\t0\t100\t200\t0\n21:40\tsecond\n");
    EXPECT_EQ(CLogChargeFile("", TRANS_LOG_INFO, "dizu_", ".log", "charging_", 3).getLogFileName(),
              "");
}

// "late" is stamped 23:59 when queued but written after midnight. The file is chosen by the date
// at write time, so it lands in the 20250103 file with its 23:59 stamp.
TEST_F(ChargeLog, LineQueuedBeforeMidnightGoesToTheNewDaysFile) {
    std::unique_ptr<CLogChargeFile> log(make(m_dir));
    log->log(TRANS_LOG_INFO, "noon");
    ASSERT_TRUE(log->writeLog());
    g_now = localTime(2025, 1, 2, 23, 59);
    log->log(TRANS_LOG_INFO, "late");
    g_now = localTime(2025, 1, 3, 0, 0);
    ASSERT_TRUE(log->writeLog());
    EXPECT_EQ(read(day("20250102")), "12:00\tnoon\n");
    EXPECT_EQ(read(day("20250103")), "23:59\tlate\n");
}

// The log starts on 20250102 but first writes on 20250103. The date is checked before opening, so
// no empty file for the start day is made.
TEST_F(ChargeLog, FirstLineOnALaterDayLeavesNoEmptyFileForTheStartDay) {
    std::unique_ptr<CLogChargeFile> log(make(m_dir));
    g_now = localTime(2025, 1, 3, 8, 0);
    log->log(TRANS_LOG_INFO, "rec");
    ASSERT_TRUE(log->writeLog());
    EXPECT_FALSE(exists(day("20250102")));
    EXPECT_EQ(read(day("20250103")), "08:00\trec\n");
}

// Before the day change there are four dizu_ files: 20241230 (base+300), 20241231 (base+100),
// dizu_other (base+200) and today's. The new day adds a fifth, so two must go: the least recently
// modified, 20241231 and dizu_other. notes.log lacks the prefix and is never counted.
TEST_F(ChargeLog, DayChangeKeepsTheThreeMostRecentlyModifiedChargeFiles) {
    const time_t base = time(nullptr) - 10 * 86400;
    // Modification times, not the dates in the names, decide; any dizu_*.log counts.
    oldFile(day("20241230"), base + 300);
    oldFile(day("20241231"), base + 100);
    oldFile("dizu_other.log", base + 200);
    oldFile("notes.log", base);
    std::unique_ptr<CLogChargeFile> log(make(m_dir));
    log->log(TRANS_LOG_INFO, "a");
    ASSERT_TRUE(log->writeLog());
    // Nothing is deleted except at a day change.
    EXPECT_EQ(files().size(), 4u);

    g_now = localTime(2025, 1, 3, 0, 1);
    log->log(TRANS_LOG_INFO, "b");
    ASSERT_TRUE(log->writeLog());
    EXPECT_EQ(files(),
              (std::vector<std::string>{day("20241230"), day("20250102"), day("20250103")}));
    EXPECT_TRUE(exists("notes.log"));
    EXPECT_EQ(read(day("20250103")), "00:01\tb\n");
}

TEST_F(ChargeLog, FilesModifiedInTheSameSecondAreAllCounted) {
    const time_t same = time(nullptr) - 5 * 86400;
    // All three files share one mtime. Appending on 20250101 makes that file recent, so at the day
    // change the tie between 20241230 and 20241231 is broken by name and 20241230 goes.
    for (const char* d : {"20241230", "20241231", "20250101"})
        oldFile(day(d), same);
    g_now = localTime(2025, 1, 1, 23, 0);
    std::unique_ptr<CLogChargeFile> started(make(m_dir));
    started->log(TRANS_LOG_INFO, "old day");
    ASSERT_TRUE(started->writeLog());  // appends to 20250101, now the newest old file
    g_now = localTime(2025, 1, 2, 0, 30);
    started->log(TRANS_LOG_INFO, "new day");
    ASSERT_TRUE(started->writeLog());
    // Four charge files; the oldest by time, then by name, goes and no stray one stays.
    EXPECT_EQ(files(),
              (std::vector<std::string>{day("20241231"), day("20250101"), day("20250102")}));

    // Three old files of one second and the new day's file: exactly one goes.
    g_now = localTime(2025, 1, 3, 0, 5);
    // The three older files again share one second and 20250103 is new. Of four files one goes,
    // the first by name among the tied ones: 20241231.
    for (const char* d : {"20241231", "20250101", "20250102"})
        oldFile(day(d), same);
    started->log(TRANS_LOG_INFO, "third day");
    ASSERT_TRUE(started->writeLog());
    EXPECT_EQ(files(),
              (std::vector<std::string>{day("20250101"), day("20250102"), day("20250103")}));
}

TEST_F(ChargeLog, ClockSetBackAppendsToTheEarlierDaysFile) {
    // The run log at key 0 receives the NOTICE that isNewDay() sends when the date goes back. The
    // registry owns runLog once it is put there.
    LogFile::create();
    CLogBaseFile* runLog = new CLogBaseFile(m_dir, TRANS_LOG_DEBUG, "vos-", ".bak", "seedNode", 3);
    ASSERT_TRUE(LogFile::instance()->putLog(0, runLog));

    std::unique_ptr<CLogChargeFile> log(make(m_dir));
    log->log(TRANS_LOG_INFO, "first");
    ASSERT_TRUE(log->writeLog());
    g_now = localTime(2025, 1, 3, 10, 0);
    log->log(TRANS_LOG_INFO, "next day");
    ASSERT_TRUE(log->writeLog());
    g_now = localTime(2025, 1, 2, 23, 0);
    log->log(TRANS_LOG_INFO, "set back");
    ASSERT_TRUE(log->writeLog());

    EXPECT_EQ(read(day("20250102")), "12:00\tfirst\n23:00\tset back\n");
    EXPECT_EQ(read(day("20250103")), "10:00\tnext day\n");
    ASSERT_TRUE(runLog->writeLog());
    EXPECT_NE(read("vos-seedNode.txt").find("local date went back from 20250103 to 20250102"),
              std::string::npos);
}

TEST_F(ChargeLog, LineThatCannotBeWrittenIsKeptForTheNextPass) {
    // The log directory cannot be made while a plain file stands in its way.
    const std::string dir = m_dir + "/logs";
    std::ofstream(dir) << "in the way";
    std::unique_ptr<CLogChargeFile> log(make(dir));
    log->log(TRANS_LOG_INFO, "one");
    log->log(TRANS_LOG_INFO, "two");
    // Both lines stay queued while the directory cannot be made. After the file is removed they
    // are written with their queue-time stamps, 12:00.
    EXPECT_FALSE(log->writeLog());
    ASSERT_EQ(unlink(dir.c_str()), 0);
    EXPECT_TRUE(log->writeLog());
    std::ifstream in(dir + "/" + day("20250102"));
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "12:00\tone\n12:00\ttwo\n");
}

// The day's file cannot be opened because a directory stands at its name. The line stays queued
// and the clean-up stays pending, so 20241230 survives. Once it opens, both lines go in order and
// the clean-up removes 20241230, the oldest of four.
TEST_F(ChargeLog, NewDaysFileThatCannotBeOpenedLosesNoLineAndStillCleansUp) {
    const time_t base = time(nullptr) - 10 * 86400;
    oldFile(day("20241230"), base);
    oldFile(day("20241231"), base + 1);
    std::unique_ptr<CLogChargeFile> log(make(m_dir));
    log->log(TRANS_LOG_INFO, "today");
    ASSERT_TRUE(log->writeLog());

    // A directory where the new day's file should be.
    ASSERT_EQ(mkdir(path(day("20250103")).c_str(), 0755), 0);
    g_now = localTime(2025, 1, 3, 0, 10);
    log->log(TRANS_LOG_INFO, "after midnight");
    EXPECT_FALSE(log->writeLog());
    EXPECT_FALSE(log->writeLog());
    EXPECT_TRUE(exists(day("20241230")));  // no clean-up before the new file exists

    ASSERT_EQ(rmdir(path(day("20250103")).c_str()), 0);
    g_now = localTime(2025, 1, 3, 0, 20);
    log->log(TRANS_LOG_INFO, "later");
    EXPECT_TRUE(log->writeLog());
    EXPECT_EQ(read(day("20250103")), "00:10\tafter midnight\n00:20\tlater\n");
    EXPECT_EQ(read(day("20250102")), "12:00\ttoday\n");
    EXPECT_EQ(files(),
              (std::vector<std::string>{day("20241231"), day("20250102"), day("20250103")}));
}

TEST_F(ChargeLog, WrittenByTheLogWriterThroughKeyOne) {
    LogFile::create();
    // The charge log goes to key 1 of the registry with the writer thread running. mediaLog
    // formats the record, and the DEBUG line is filtered against the INFO threshold before it is
    // queued.
    ASSERT_TRUE(LogFile::instance()->putLog(1, make(m_dir)));
    ASSERT_EQ(LogFile::instance()->startTread(), 0);
    mediaLog(1, TRANS_LOG_INFO, "%u\t0\t%s\t0\t%llu\t%llu\t0", 7u, "00:11:22:33:44:55", 10ull,
             20ull);
    mediaLog(1, TRANS_LOG_DEBUG, "below the threshold");
    // Joins the writer after its final pass, so the line is on disk before the file is read.
    LogFile::instance()->stopThread();
    EXPECT_EQ(read(day("20250102")), "12:00\t7\t0\t00:11:22:33:44:55\t0\t10\t20\t0\n");
}

}  // namespace
}  // namespace zel_ru2d
