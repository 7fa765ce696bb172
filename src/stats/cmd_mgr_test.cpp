/*
 * Tests the command manager. The ping-summary and bar-field parsers are called directly. A fixture
 * creates the manager singleton with a temporary directory, a file log and the ping tool under
 * tests/lab, then drives cycles through onThreadRun(0) or the real thread and checks the figures
 * and the run log. Environment variables set before a cycle choose what the lab ping prints and
 * where it records its arguments. The debug-log fixture adds a node identity and a working
 * directory, so the upload's refusals and its tar and curl command lines can be read back from the
 * log.
 */
#include "stats/cmd_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log_base_file.h"
#include "base/log_file.h"
#include "base/utils.h"
#include "core/node/sdk_info.h"
#include "core/node/trans_engine_config.h"
#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

// Directory of the test tools under the source tree; the fixture's ping tool is taken from here.
std::string labDir() {
    return std::string(support::sourceDir()) + "/tests/lab";
}

// Returns the whole file as one string. A file that cannot be opened reads as empty, which the
// thread test's wait relies on while the ping log does not exist yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts lines holding what anywhere, not occurrences: a line with two matches counts once, and a
// last line without '\n' is still counted.
size_t countOfLines(const std::string& text, const std::string& what) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.find(what) != std::string::npos ? 1 : 0;
    return n;
}

TEST(PingOutput, LossAndAverageRoundTripAreReadFromTheSummary) {
    struct Case {
        const char* name;
        const char* output;
        bool hasLoss;
        uint32_t loss;
        bool hasRtt;
        uint32_t rtt;
    };
    // The last cases show how a figure without '%' is read. A leading number scales like a
    // percentage, so 50 gives 5000, and a value over 100 is capped at 10000. A negative number,
    // nan, or a number glued to letters gives 0 with hasLoss still true.
    const Case cases[] = {
        {"10 % lost",
         "10 packets transmitted, 9 received, 10% packet loss, time 9012ms\n"
         "rtt min/avg/max/mdev = 21.004/23.912/30.100/2.310 ms\n",
         true, 1000, true, 23},
        {"none lost, fast",
         "10 packets transmitted, 10 received, 0% packet loss, time 9ms\n"
         "rtt min/avg/max/mdev = 0.045/0.057/0.070/0.010 ms\n",
         true, 0, true, 0},
        {"all lost, no times",
         "10 packets transmitted, 0 received, 100% packet loss, time 9207ms\n", true, 10000, false,
         0},
        // The error count is not the loss.
        {"+10 errors",
         "10 packets transmitted, 0 received, +10 errors, 100% packet loss, time 9100ms\n", true,
         10000, false, 0},
        {"+2 errors, 30 %",
         "10 packets transmitted, 7 received, +2 errors, 30% packet loss\n"
         "rtt min/avg/max/mdev = 1.0/2.5/4.0/0.5 ms\n",
         true, 3000, true, 2},
        {"fractional loss", "3 packets transmitted, 2 received, 33.3333% packet loss\n", true, 3333,
         false, 0},
        {"busybox",
         "10 packets transmitted, 10 received, 0% packet loss\n"
         "round-trip min/avg/max = 0.1/12.7/40.3 ms\n",
         true, 0, true, 12},
        {"no summary", "ping: unknown host\n", false, 0, false, 0},
        {"nothing", "", false, 0, false, 0},
        // Without a "%" the whole rest after "received, " is the figure: a text
        // that does not start with a number is 0, which replaces the old loss.
        {"no percent sign", "1 packets transmitted, 1 received, time 0ms\n", true, 0, false, 0},
        {"no percent sign, times",
         "3 packets transmitted, 3 received, time 2003ms\n"
         "rtt min/avg/max/mdev = 4.1/7.6/9.0/1.2 ms\n",
         true, 0, true, 7},
        {"no percent sign, a bare figure", "10 packets transmitted, 5 received, 50 lost\n", true,
         5000, false, 0},
        {"no percent sign, figure alone", "4 packets transmitted, 3 received, 25", true, 2500,
         false, 0},
        {"no percent sign, not a figure", "4 packets transmitted, 3 received, 25lost", true, 0,
         false, 0},
        {"no percent sign, nan", "4 packets transmitted, 3 received, nan lost\n", true, 0, false,
         0},
        {"no percent sign, negative", "4 packets transmitted, 3 received, -30 lost\n", true, 0,
         false, 0},
        {"no percent sign, over all", "4 packets transmitted, 3 received, 250 lost\n", true, 10000,
         false, 0},
    };
    // Each expectation carries the case name, so a failing row is named in the output.
    for (const Case& c : cases) {
        CmdMgr::PingResult r = CmdMgr::parsePingOutput(c.output);
        EXPECT_EQ(r.hasLoss, c.hasLoss) << c.name;
        EXPECT_EQ(r.lossRate, c.loss) << c.name;
        EXPECT_EQ(r.hasRtt, c.hasRtt) << c.name;
        EXPECT_EQ(r.rtt, c.rtt) << c.name;
    }
}

// A bar ends a field, so empty fields in the middle and after a trailing bar are kept: 'a||b|'
// gives four fields, the last one empty. A text with no bar is a single field.
TEST(CmdFields, EveryBarEndsAField) {
    EXPECT_EQ(CmdMgr::splitFields("1|http://x|log|arc"),
              (std::vector<std::string>{"1", "http://x", "log", "arc"}));
    EXPECT_EQ(CmdMgr::splitFields("a||b|"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(CmdMgr::splitFields("2"), (std::vector<std::string>{"2"}));
}

// A command thread whose ping is the lab's stand-in, with its run log.
class CmdThreadTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array. The two
    // variables are set before any cycle runs the ping tool.
    void SetUp() override {
        char tmpl[] = "/tmp/cmd_mgr_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pingLog = dir + "/ping.log";
        setenv("ZEL_PING_LOG", pingLog.c_str(), 1);
        setenv("ZEL_PING_MODE", "loss10", 1);
        // The file log gets a writer for the temporary directory with prefix 'vos-' and name
        // 'seedNode'; runLog reads the file these give, vos-seedNode.txt.
        LogFile::create();
        LogFile::instance()->putLog(
            0, new CLogBaseFile(dir, TRANS_LOG_DEBUG, "vos-", ".bak", "seedNode", 3));
        // The ping tool is set to the lab tool before any cycle runs.
        cmd = CmdMgr::create();
        cmd->setPingTool(labDir() + "/ping");
    }
    // Undoes SetUp in reverse order, then deletes the temporary directory with both logs in it, so
    // each test starts from an empty directory and a fresh singleton.
    void TearDown() override {
        CmdMgr::release();
        LogFile::release();
        unsetenv("ZEL_PING_LOG");
        unsetenv("ZEL_PING_MODE");
        std::filesystem::remove_all(dir);
    }
    // Returns the whole run log after writePass. The debug-log tests remember its size before a
    // cycle and keep only the text after that point.
    std::string runLog() {
        LogFile::instance()->writePass();
        return readFile(dir + "/vos-seedNode.txt");
    }
    std::string dir;
    std::string pingLog;
    CmdMgr* cmd = nullptr;
};

// onThreadRun(0) runs one cycle on the test thread, so the ping's arguments and the figures can be
// checked right after it. A second create must return the same singleton.
TEST_F(CmdThreadTest, ACyclePingsTheTrackerAndKeepsTheFigures) {
    EXPECT_EQ(CmdMgr::create(), cmd);
    cmd->setTrackerAddr(Utils::ipFromOctets(10, 1, 2, 3));
    cmd->onThreadRun(0);
    // An argument vector, not a shell line.
    EXPECT_EQ(readFile(pingLog), "-c\t10\t10.1.2.3\n");
    // The loss10 output yields 10% loss, stored as 1000, and an average round trip of 23.
    EXPECT_EQ(cmd->getSysLossRate(), 1000u);
    EXPECT_EQ(cmd->getSysRtt(), 23u);
    EXPECT_NE(runLog().find("getIpRttLossInfo ip 10.1.2.3 lossRate 1000 rtt 23"),
              std::string::npos);

    // Every reply lost: the loss changes, the round trip stays.
    setenv("ZEL_PING_MODE", "loss100", 1);
    cmd->onThreadRun(0);
    EXPECT_EQ(cmd->getSysLossRate(), 10000u);
    EXPECT_EQ(cmd->getSysRtt(), 23u);

    // Errors before the loss: the loss, not the error count.
    setenv("ZEL_PING_MODE", "loss10", 1);
    // Returning to loss10 first sets the loss back to 1000. That way the 10000 after the errors
    // run comes from that output and not from the earlier loss100 cycle.
    cmd->onThreadRun(0);
    setenv("ZEL_PING_MODE", "errors", 1);
    cmd->onThreadRun(0);
    EXPECT_EQ(cmd->getSysLossRate(), 10000u);

    // A tool that prints no summary (or is missing) changes nothing.
    setenv("ZEL_PING_MODE", "missing", 1);
    // The figures stay as they were: 10000 from the errors run and the round trip of 23 from the
    // first cycle.
    cmd->onThreadRun(0);
    EXPECT_EQ(cmd->getSysLossRate(), 10000u);
    EXPECT_EQ(cmd->getSysRtt(), 23u);
    // A tool path that does not exist also gives a run without a summary, and the loss stays
    // unchanged.
    cmd->setPingTool(dir + "/no-such-ping");
    cmd->onThreadRun(0);
    EXPECT_EQ(cmd->getSysLossRate(), 10000u);
}

// Without setTrackerAddr the cycle skips the ping: its argument log is never created and both
// figures keep their starting value of 0.
TEST_F(CmdThreadTest, WithoutATrackerAddressNothingIsPinged) {
    cmd->onThreadRun(0);
    EXPECT_FALSE(std::filesystem::exists(pingLog));
    EXPECT_EQ(cmd->getSysLossRate(), 0u);
    EXPECT_EQ(cmd->getSysRtt(), 0u);
    EXPECT_NE(runLog().find("no tracker address, nothing pinged"), std::string::npos);
}

// Four refusals are queued for one cycle. They are an empty text, type 2, a type that is not a
// number and reads as 0, and type 1 with a URL holding ';' and a space.
TEST_F(CmdThreadTest, CommandsOtherThanKnownTypesAreRefused) {
    cmd->addCmdTask("");
    cmd->addCmdTask("2|x");
    cmd->addCmdTask("abc|x");
    cmd->addCmdTask("1|http://h/u;rm -rf /|log|a`id`");
    cmd->onThreadRun(0);
    const std::string log = runLog();
    EXPECT_NE(log.find("addCmdTask cmdStr is empty"), std::string::npos);
    EXPECT_NE(log.find("cmdType 2 not define"), std::string::npos);
    EXPECT_NE(log.find("cmdType 0 not define"), std::string::npos);
    EXPECT_NE(log.find("reportDebugLog url is not http"), std::string::npos);
    // The queue was emptied by the cycle.
    cmd->onThreadRun(0);
    // The second cycle logs no further refusal, so the count over the whole log stays at the first
    // cycle's two.
    EXPECT_EQ(countOfLines(runLog(), "not define"), 2u);
}

// A queued command is logged as one line whatever bytes it holds: line ends,
// an escape sequence, a tab, a NUL and DEL escaped (and '%', so the text
// reads back), commas left as they are, the URL's user information hidden.
TEST_F(CmdThreadTest, AQueuedCommandIsLoggedOnOneLineEscaped) {
    // CR LF followed by text in the log's own line format, to check that it cannot start a line of
    // its own.
    const std::string forged = "\r\n2026-01-01 00:00:00.0\tERROR [x-1] forged";
    // The explicit length 8 keeps the NUL inside the first command. The expected texts show CR as
    // %0D, LF as %0A, tab as %09, ESC as %1B, NUL as %00, DEL as %7F, '%' as %25, and the URL's
    // 'up:s3cret' as '(hidden)'.
    const struct {
        std::string cmd;
        std::string shown;
    } cases[] = {
        {"7|a" + forged + "\x1b[2J" + std::string("\0b\x7f|c,d%", 8),
         "7|a%0D%0A2026-01-01 00:00:00.0%09ERROR [x-1] forged%1B[2J%00b%7F|c,d%25"},
        {"1|http://up:s3cret@h/u\n" + forged + "|vos-\x01|box",
         "1|http://(hidden)@h/u%0A%0D%0A2026-01-01 00:00:00.0%09ERROR [x-1] forged|vos-%01|box"},
    };
    // The commands are only queued and no cycle runs, so the checked lines are logged by
    // addCmdTask itself.
    for (const auto& c : cases)
        cmd->addCmdTask(c.cmd);
    const std::string log = runLog();
    for (const auto& c : cases)
        EXPECT_NE(log.find("addCmdTask cmdStr " + c.shown + "\n"), std::string::npos)
            << c.shown << "\n"
            << log;
    // Exactly two command lines and two lines holding 'forged' mean each command stayed on one
    // line. No raw ESC byte and no password may reach the file.
    EXPECT_EQ(countOfLines(log, "addCmdTask cmdStr"), 2u);
    EXPECT_EQ(countOfLines(log, "forged"), 2u) << "no line of its own";
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// Uses the real thread: queuing any command, even the undefined type 7, wakes it, and its cycle
// pings the tracker. The wait polls until the ping log is non-empty, with a limit of 20000.
TEST_F(CmdThreadTest, AQueuedCommandWakesTheThreadWhichPingsAgain) {
    cmd->setTrackerAddr(Utils::ipFromOctets(127, 0, 0, 1));
    ASSERT_TRUE(cmd->startThread());
    cmd->addCmdTask("7");
    EXPECT_TRUE(support::waitUntil(
        "the ping command's run", [&] { return !readFile(pingLog).empty(); }, 20000));
    cmd->stopThread();
    // After stopThread the ping log holds one run's arguments, and the figures are those of the
    // loss10 output.
    EXPECT_EQ(readFile(pingLog), "-c\t10\t127.0.0.1\n");
    EXPECT_EQ(cmd->getSysLossRate(), 1000u);
    EXPECT_NE(runLog().find("cmdType 7 not define"), std::string::npos);
}

// The debug-log upload's refusals: a node identity gives the log directory and
// the MAC, the archive would land in a working directory of the test's own.
class DebugLogRefusalTest : public CmdThreadTest {
protected:
    // SdkInfo supplies the upload's log directory and MAC; the MAC reappears without colons, as
    // 02005e102030, in the archive name. The working directory is switched to work so any archive
    // would be created there, and the previous one is kept for TearDown.
    void SetUp() override {
        CmdThreadTest::SetUp();
        logDir = dir + "/logs";
        work = dir + "/work";
        TransEngineConfig config;
        config.logPath = logDir;
        config.cachePath = dir + "/cache";
        config.macAddr = "02:00:5e:10:20:30";
        ASSERT_EQ(SdkInfo::create()->init(config), 0);
        // This file in the log directory is the one a 'vos-' log prefix picks.
        std::ofstream(logDir + "/vos-seedNode.txt") << "run log\n";
        std::filesystem::create_directories(work);
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
        home = here;
        ASSERT_EQ(chdir(work.c_str()), 0);
    }
    void TearDown() override {
        // The working directory is restored first, since the base TearDown removes the tree that
        // holds work.
        EXPECT_EQ(chdir(home.c_str()), 0);
        SdkInfo::release();
        CmdThreadTest::TearDown();
    }
    std::string logDir;
    std::string work;
    std::string home;
};

// Each case runs in its own cycle, and only the log text that cycle added is checked, so every
// case must give exactly one refusal line and one 'dropped' line. After all cases no tar or curl
// line may have been logged, and the working directory must still be empty.
TEST_F(DebugLogRefusalTest, AFieldMissingOrUnfitRunsNothing) {
    struct Case {
        std::string cmd;
        const char* line;
    };
    const std::string url = "http://127.0.0.1:8/up";
    const Case cases[] = {
        // Fields that are not there are not read.
        {"1", "needs url, log prefix and archive prefix: 1 fields"},
        {"1|" + url + "|vos-", "needs url, log prefix and archive prefix: 3 fields"},
        // Only an http(s) URL, whole: no other scheme, no option, no second word.
        {"1||vos-|box", "url is not http:// or https://"},
        {"1|ftp://h/up|vos-|box", "url is not http:// or https://"},
        {"1|file:///etc/passwd|vos-|box", "url is not http:// or https://"},
        {"1|-K/etc/passwd|vos-|box", "url is not http:// or https://"},
        {"1|http://h/u;touch " + std::string("/tmp/m") + "|vos-|box", "url is not http://"},
        {"1|http://h/u\tx|vos-|box", "url is not http://"},
        {"1|http://h/u\r\nX: y|vos-|box", "url is not http://"},
        {std::string("1|http://h/u\0x|vos-|box", 24), "url is not http://"},
        // The log file prefix picks files of the log directory only: not
        // every file, not the dot entries or hidden files, nothing further.
        {"1|" + url + "||box", "log file prefix is empty"},
        {"1|" + url + "|../|box", "log file prefix starts with '.'"},
        {"1|" + url + "|.|box", "log file prefix starts with '.'"},
        {"1|" + url + "|vos-/../../etc/|box", "log file prefix holds '/'"},
        {"1|" + url + "|vos$(touch /tmp/m)|box", "log file prefix holds '/'"},
        {"1|" + url + "|vos\n|box", "log file prefix holds a NUL or a control character"},
        {"1|" + url + "|" + std::string("vo\0s", 4) + "|box",
         "log file prefix holds a NUL or a control character"},
        // The archive prefix stays part of one file name.
        {"1|" + url + "|vos-|../box", "archive prefix holds '/'"},
        {"1|" + url + "|vos-|a`touch /tmp/m`", "archive prefix holds '/'"},
        {"1|" + url + "|vos-|box\x7f", "archive prefix holds a NUL or a control character"},
        {"1|" + url + "|vos-|" + std::string("\0box", 4),
         "archive prefix holds a NUL or a control character"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // The log size before the cycle marks where this case's lines start.
        const size_t before = runLog().size();
        cmd->addCmdTask(cases[i].cmd);
        cmd->onThreadRun(0);
        const std::string added = runLog().substr(before);
        EXPECT_EQ(countOfLines(added, std::string("reportDebugLog ") + cases[i].line), 1u)
            << "case " << i << ": " << added;
        EXPECT_EQ(countOfLines(added, "dropped"), 1u) << "case " << i;
    }
    const std::string log = runLog();
    EXPECT_EQ(countOfLines(log, "reportDebugLog tar"), 0u);
    EXPECT_EQ(countOfLines(log, "reportDebugLog curl"), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

// Prefixes that read like options or hidden names, where they stay names: the
// log files reach tar as the log directory's path, "/" and the name, the
// archive as "./" and its name, and curl inside filename=@"...". Each command
// runs tar and curl once, with exactly these arguments, and the archive is
// removed.
TEST_F(DebugLogRefusalTest, PrefixesThatStayNamesAreNotRefused) {
    // Three more log files whose names begin with '-', so prefixes starting with '-' match them.
    for (const char* name : {"-vos-dump.txt", "--checkpoint=1", "--checkpoint-action=exec=sh"})
        std::ofstream(logDir + "/" + name) << "log\n";
    struct Case {
        const char* logPrefix;
        const char* archivePrefix;
        // The archive prefix as the query escapes it.
        const char* query;
        // The files tar gets, in the order it gets them.
        std::vector<std::string> files;
    };
    // Files are matched by prefix and passed in byte order. With prefix '-',
    // '--checkpoint-action=exec=sh' comes before '--checkpoint=1' because '-' sorts before '=',
    // and both come before '-vos-dump.txt'. An empty archive prefix is accepted and leaves the
    // name starting with '_'.
    const Case cases[] = {
        {"-vos", "box", "box", {"-vos-dump.txt"}},
        {"--checkpoint", "box", "box", {"--checkpoint-action=exec=sh", "--checkpoint=1"}},
        {"vos-", "", "", {"vos-seedNode.txt"}},
        {"vos-", "-", "-", {"vos-seedNode.txt"}},
        {"vos-", "--to-command=sh", "--to-command%3Dsh", {"vos-seedNode.txt"}},
        {"vos-", ".box", ".box", {"vos-seedNode.txt"}},
        {"vos-", "..", "..", {"vos-seedNode.txt"}},
        {"-", "-", "-", {"--checkpoint-action=exec=sh", "--checkpoint=1", "-vos-dump.txt"}},
    };
    // The rest of a line from "reportDebugLog "; every such line of text.
    auto toolLines = [](const std::string& text, const std::string& tool) {
        // Keeps the text from the tool's name on, so the checks compare whole command lines
        // without the log line's head.
        std::vector<std::string> lines;
        std::istringstream in(text);
        const std::string mark = "reportDebugLog " + tool + " ";
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(mark);
            if (at != std::string::npos)
                lines.push_back(line.substr(at + strlen("reportDebugLog ")));
        }
        return lines;
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.logPrefix) + "|" + c.archivePrefix;
        const size_t before = runLog().size();
        cmd->addCmdTask("1|http://127.0.0.1:8/up|" + what);
        cmd->onThreadRun(0);
        const std::string added = runLog().substr(before);
        EXPECT_EQ(countOfLines(added, "dropped"), 0u) << what << ": " << added;
        const std::vector<std::string> tar = toolLines(added, "tar");
        const std::vector<std::string> curl = toolLines(added, "curl");
        ASSERT_EQ(tar.size(), 1u) << what << ": " << added;
        ASSERT_EQ(curl.size(), 1u) << what << ": " << added;
        // The archive's name: the prefix, the MAC, the seconds.
        const std::string head = "tar zcvf ./";
        // The archive name runs from just after 'tar zcvf ./' to the next space.
        ASSERT_EQ(tar[0].compare(0, head.size(), head), 0) << tar[0];
        const std::string archive =
            tar[0].substr(head.size(), tar[0].find(' ', head.size()) - head.size());
        // The name's layout is archive prefix, '_', MAC without colons, '_', digits, '.tar.gz'.
        // For prefix 'box' that is box_02005e102030_<digits>.tar.gz.
        const std::string stem = std::string(c.archivePrefix) + "_02005e102030_";
        ASSERT_EQ(archive.compare(0, stem.size(), stem), 0) << what << ": " << archive;
        const std::string rest = archive.substr(stem.size());
        // The first non-digit of the rest must be where '.tar.gz' starts, so only digits come
        // before the suffix.
        EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.size() - strlen(".tar.gz")) << archive;
        EXPECT_EQ(rest.substr(rest.size() - strlen(".tar.gz")), ".tar.gz") << archive;
        std::string wantTar = head + archive;
        for (const std::string& f : c.files)
            wantTar += " " + logDir + "/" + f;
        EXPECT_EQ(tar[0], wantTar) << what;
        // curl gets the archive inside filename=@"..." and the query repeats the name with its
        // prefix part escaped; for example, '--to-command=sh' becomes '--to-command%3Dsh'.
        EXPECT_EQ(curl[0], "curl -g -F 'filename=@\"" + archive +
                               "\"' 'http://127.0.0.1:8/up?filename=" + c.query +
                               archive.substr(strlen(c.archivePrefix)) + "'")
            << what;
        // The archive is gone after each command, so the working directory is empty again.
        EXPECT_TRUE(std::filesystem::is_empty(work)) << what;
    }
}

}  // namespace
}  // namespace zel_ru2d
