/*
 * Tests drive CFileConfig through Init on files written into a fresh temporary directory per test,
 * then check lookups, getters and the exact texts of the exceptions. The helpers loadError and
 * lookupError turn a caught exception into its what() text, or "(no exception)", so table-driven
 * cases compare plain strings. Several tests reuse one object across loads to show which failures
 * leave the tables untouched and which leave a partial result.
 */
#include "agent/config/file_config.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace pello {
namespace base {
namespace {

typedef std::vector<std::string> Lines;

// A temporary directory with the files a test writes, removed afterwards.
class FileConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/file_config_test.XXXXXX";
        // mkdtemp fills in the XXXXXX in place and returns null on failure; a fatal failure here
        // skips the test body, so nothing is written under an unset directory.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }

    void TearDown() override {
        // Files go first, then "sub", then the directory, because rmdir removes only empty
        // directories; a missing "sub" or a path recorded twice just fails quietly.
        for (const auto& f : m_files) {
            unlink(f.c_str());
        }
        rmdir((m_dir + "/sub").c_str());
        rmdir(m_dir.c_str());
    }

    // Binary mode keeps "\r\n" cases byte for byte, and trunc lets a repeated name be rewritten;
    // the stream closes on return, so the content is on disk before the caller loads it.
    std::string write(const std::string& content, const std::string& name = "agent.conf") {
        const std::string path = m_dir + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        m_files.push_back(path);
        return path;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
};

// Only conf_load_error is caught; any other exception escapes and fails the test.
std::string loadError(CFileConfig& conf, const std::string& file) {
    try {
        conf.Init(file);
    } catch (const conf_load_error& e) {
        return e.what();
    }
    return "(no exception)";
}

std::string lookupError(const CFileConfig& conf, const std::string& path) {
    try {
        conf[path];
    } catch (const conf_not_find& e) {
        return e.what();
    }
    return "(no exception)";
}

// One pair line is seen four ways: by path, as a pair map, as the only top-level section and as
// the section's sole domain line.
TEST_F(FileConfigTest, ReadsTheAgentClientsSection) {
    CFileConfig conf;
    conf.Init(write("<root>\nstat_report_mark 73_43_agent_stat\n</root>\n"));

    EXPECT_EQ(conf["root\\stat_report_mark"], "73_43_agent_stat");
    const CConfig::PairMap pairs{{"stat_report_mark", "73_43_agent_stat"}};
    EXPECT_EQ(conf.GetPairs("root"), pairs);
    EXPECT_EQ(conf.GetSubPath(""), Lines{"root"});
    EXPECT_EQ(conf.GetDomains("root"), Lines{"stat_report_mark 73_43_agent_stat"});
}

TEST_F(FileConfigTest, NestedSectionsJoinTheirNamesWithBackslashes) {
    CFileConfig conf;
    conf.Init(write("<a>\n<b>\nx 1\n</b>\n<c>\n</c>\n</a>\n<d>\n</d>"));

    EXPECT_EQ(conf["a\\b\\x"], "1");
    EXPECT_EQ(conf.GetPairs("a\\b").size(), 1u);
    EXPECT_EQ(conf.GetSubPath("a"), (Lines{"b", "c"}));
    EXPECT_EQ(conf.GetSubPath(""), (Lines{"a", "d"}));
    EXPECT_TRUE(conf.GetPairs("a").empty());
    // Section "a" holds only subsections, so m_mapPairs has no "a" entry and the lookup fails at
    // the section step.
    EXPECT_EQ(lookupError(conf, "a\\x"), "CFileConfig::[a\\x] is not find");
}

// Each file holds one section "s" whose key k must read as the value given.
TEST_F(FileConfigTest, LineFormsThatGiveTheSamePair) {
    struct Case {
        const char* what;
        const char* content;
        const char* value;
    };
    const Case cases[] = {
        {"blank separator", "<s>\nk v\n</s>\n", "v"},
        {"equals sign", "<s>\nk=v\n</s>\n", "v"},
        {"equals with blanks and tabs", "<s>\nk \t= \tv\n</s>\n", "v"},
        {"indented, CRLF line ends", "  \t<s>\r\n\t k v \t\r\n </s>\r\n", "v"},
        {"last line without newline", "<s>\nk v\n</s>", "v"},
        {"blank-only and comment lines", "<s>\n   \t\n  # k bad\n#\nk v\n</s>\n", "v"},
        {"value keeps blanks, = and #", "<s>\nk a b=c # d\n</s>\n", "a b=c # d"},
        {"escaped newline", "<s>\nk one\\ntwo\\n\n</s>\n", "one\ntwo\n"},
        {"backslash not before n stays", "<s>\nk c:\\dir\\x\n</s>\n", "c:\\dir\\x"},
        {"empty value", "<s>\nk=\n</s>\n", ""},
        {"later line replaces", "<s>\nk 1\nk 2\n</s>\n", "2"},
        {"reopened section adds to it", "<s>\nj 1\n</s>\n<s>\nk v\n</s>\n", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CFileConfig conf;
        conf.Init(write(c.content));
        EXPECT_EQ(conf["s\\k"], c.value);
    }
}

TEST_F(FileConfigTest, DomainsKeepEveryProcessedLineInFileOrder) {
    CFileConfig conf;
    // "esc\\n" becomes "esc" plus a newline with no separator in it, so it is filed as a bare
    // word.
    conf.Init(write("<s>\n  k = v \nword\n# note\nk 2\nesc\\n\n</s>\n<s>\nj 1\n</s>\n"));

    EXPECT_EQ(conf.GetDomains("s"), (Lines{"k = v", "word", "k 2", "esc\n", "j 1"}));
    const CConfig::PairMap pairs{{"j", "1"}, {"k", "2"}};
    EXPECT_EQ(conf.GetPairs("s"), pairs);
    // A bare word is no key.
    EXPECT_EQ(lookupError(conf, "s\\word"), "CFileConfig::[s\\word] is not find");
    // The section opened twice is listed twice.
    EXPECT_EQ(conf.GetSubPath(""), (Lines{"s", "s"}));
}

TEST_F(FileConfigTest, LoadRefusalsCarryTheirTexts) {
    struct Case {
        const char* content;
        const char* text;
    };
    // Each refusal is checked by its full what() text, including the name or line it quotes.
    const Case cases[] = {
        {"<a>\n</b>\n", "CFileConfig::Load: path not match: b"},
        {"<a>\n<b>\n</a>\n", "CFileConfig::Load: path not match: a"},
        {"</a>\n", "CFileConfig::Load: path not match: a"},
        {"<a>\n</>\n", "CFileConfig::Load: path not match: "},
        {"<a>\n<b>\n</b>\n", "CFileConfig::Load: path havenot over"},
        {"<a>\n<b\n</a>\n", "CFileConfig::Load: invalid:<b"},
        {"<a>\n  <\\n  \n</a>\n", "CFileConfig::Load: invalid:<\n"},
        {"<\n", "CFileConfig::Load: invalid:<"},
        {"k v\n<a>\n</a>\n", "CFileConfig::Load: path is null"},
        {"<a>\n</a>\nword\n", "CFileConfig::Load: path is null"},
        {"<a>\n = v\n</a>\n", "CFileConfig::Load:can not find name: = v"},
        {"<a>\n==\n</a>\n", "CFileConfig::Load:can not find name: =="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        CFileConfig conf;
        EXPECT_EQ(loadError(conf, write(c.content)), c.text);
    }
}

TEST_F(FileConfigTest, UnreadableFilesAreRefusedAndKeepTheTablesAsTheyWere) {
    CFileConfig conf;
    // A fresh object with no name throws before any table exists.
    EXPECT_EQ(loadError(conf, ""), "CFileConfig::Load: filename is null");
    EXPECT_TRUE(conf.GetSubPath("").empty());

    conf.Init(write("<root>\nk v\n</root>\n"));
    const std::string missing = m_dir + "/missing.conf";
    // Opening fails before the tables are cleared, so the earlier load stays readable.
    EXPECT_EQ(loadError(conf, missing), "CFileConfig::Load: can not open " + missing);
    EXPECT_EQ(conf["root\\k"], "v");

    // A directory opens like a file but cannot be read: not an empty config.
    const std::string dir = m_dir + "/sub";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(loadError(conf, dir), "CFileConfig::Load: can not open " + dir);
    EXPECT_EQ(conf["root\\k"], "v");

    EXPECT_EQ(loadError(conf, ""), "CFileConfig::Load: filename is null");
    EXPECT_EQ(conf["root\\k"], "v");
}

// Init clears all three tables only after the file opens, so a parse error midway leaves just the
// lines before it.
TEST_F(FileConfigTest, ASecondLoadReplacesTheFirstAndAFailedOneKeepsItsPrefix) {
    CFileConfig conf;
    conf.Init(write("<old>\nk v\n</old>\n", "old.conf"));
    conf.Init(write("<new>\nk w\n</new>\n", "new.conf"));
    EXPECT_EQ(conf["new\\k"], "w");
    EXPECT_EQ(lookupError(conf, "old\\k"), "CFileConfig::[old\\k] is not find");
    EXPECT_EQ(conf.GetSubPath(""), Lines{"new"});

    // The lines before the faulty one stay loaded; those after it do not.
    EXPECT_EQ(loadError(conf, write("<a>\nk 1\n<b\nj 2\n</a>\n", "bad.conf")),
              "CFileConfig::Load: invalid:<b");
    EXPECT_EQ(conf["a\\k"], "1");
    EXPECT_EQ(lookupError(conf, "a\\j"), "CFileConfig::[a\\j] is not find");
    EXPECT_EQ(lookupError(conf, "new\\k"), "CFileConfig::[new\\k] is not find");
}

TEST_F(FileConfigTest, LookupRefusalsCarryTheirTexts) {
    CFileConfig conf;
    conf.Init(write("<a>\nx 1\n<b>\ny 2\n</b>\n</a>\n"));
    struct Case {
        const char* path;
        const char* text;
    };
    // The parent is everything before the last backslash, so "a\\b\\y" succeeds while "b\\y" and
    // "a\\\\x" (parent "a\\") name no section.
    const Case cases[] = {
        {"", "CFileConfig::[] is not find"},
        {"a", "CFileConfig::[] path is null:a"},
        {"ax", "CFileConfig::[] path is null:ax"},
        {"a\\", "CFileConfig::[] path is null:a\\"},
        {"a\\b\\", "CFileConfig::[] path is null:a\\b\\"},
        {"\\x", "CFileConfig::[] path is null:\\x"},
        {"\\", "CFileConfig::[] path is null:\\"},
        {"a\\z", "CFileConfig::[a\\z] is not find"},
        {"c\\x", "CFileConfig::[c\\x] is not find"},
        {"b\\y", "CFileConfig::[b\\y] is not find"},
        {"a\\\\x", "CFileConfig::[a\\\\x] is not find"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lookupError(conf, c.path), c.text);
    }
    EXPECT_EQ(conf["a\\x"], "1");
    EXPECT_EQ(conf["a\\b\\y"], "2");
}

// Before any load every getter returns the shared empty members, not a new entry.
TEST_F(FileConfigTest, GettersAnswerUnknownSectionsWithEmptyResults) {
    CFileConfig conf;
    EXPECT_TRUE(conf.GetPairs("none").empty());
    EXPECT_TRUE(conf.GetDomains("").empty());
    EXPECT_TRUE(conf.GetSubPath("none").empty());

    conf.Init(write("<a>\nx 1\n</a>\n"));
    EXPECT_TRUE(conf.GetPairs("a\\b").empty());
    EXPECT_TRUE(conf.GetPairs("").empty());
    EXPECT_TRUE(conf.GetDomains("b").empty());
    EXPECT_TRUE(conf.GetSubPath("a").empty());
}

TEST_F(FileConfigTest, ConfigMapHoldsEveryValueUnderItsFullPath) {
    CFileConfig conf;
    conf.Init(write("<a>\nx 1\n<b>\ny 2\n</b>\nword\n</a>\n<c>\nz=\n</c>\n"));
    // Keys already present are overwritten, and keys the config lacks stay as they were.
    std::map<std::string, std::string> all{{"a\\x", "old"}, {"other", "kept"}};
    conf.GetConfigMap(&all);
    const std::map<std::string, std::string> expected{
        {"a\\x", "1"}, {"a\\b\\y", "2"}, {"c\\z", ""}, {"other", "kept"}};
    // The bare word adds nothing, and the empty value of z is kept.
    EXPECT_EQ(all, expected);
    conf.GetConfigMap(nullptr);
}

// The agent client reads through the interface and catches the two exception
// types, both of them runtime errors with the message as what().
TEST_F(FileConfigTest, WorksThroughTheInterface) {
    static_assert(std::is_base_of<std::runtime_error, conf_load_error>::value, "");
    static_assert(std::is_base_of<std::runtime_error, conf_not_find>::value, "");
    CFileConfig file;
    file.Init(write("<root>\nagent_port 9000\n</root>\n"));
    CConfig& conf = file;
    EXPECT_EQ(conf["root\\agent_port"], "9000");
    EXPECT_THROW(conf["root\\stat_data_report_gap_sec"], conf_not_find);
    // Load through the base reference reparses the file name kept by Init, giving the same values.
    EXPECT_NO_THROW(conf.Load());
    EXPECT_EQ(conf["root\\agent_port"], "9000");
}

}  // namespace
}  // namespace base
}  // namespace pello
