/*
 * Tests of CXmlFile against files written into a temporary folder. They cover nesting and path
 * building, the "\n" escape, key lookup edges, every negative load code together with what
 * survives it, empty names, and failed opens. Each test rewrites the same f.conf through the
 * fixture's write helper.
 */
#include "agent/lib/xml_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace gosk_lib {
namespace {

typedef std::vector<std::string> Strings;

// Each test gets a fresh mkdtemp folder, which TearDown removes. The temporary ofstream is opened
// in binary mode so that "\r\n" reaches the parser unchanged, and it is closed at the end of the
// statement, before Load reads the file.
class LibXmlFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gosk_xml_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string& text) {
        const std::string path = m_dir + "/f.conf";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string m_dir;
};

// Checked here: the CRLF ending is trimmed. The '#' line is skipped, but a '#' inside a value is
// kept. The reopened "sub" is listed twice, and its second "name" replaces the first in the pairs
// while both lines stay in the domains. The bare word "flag" appears in the domains only, so the
// pairs of "sub" hold one entry.
TEST_F(LibXmlFile, NestedSectionsPairsAndPaths) {
    CXmlFile xml;
    ASSERT_EQ(xml.Load(write("<root>\n"
                             "  agent_port 49927\r\n"
                             "\t<sub>\n"
                             "    name = a b\n"
                             "    # a comment line\n"
                             "    flag\n"
                             "  </sub>\n"
                             "  <sub>\n"
                             "    name\t=\tagain # not a comment\n"
                             "  </sub>\n"
                             "</root>\n"
                             "<second>\n"
                             "</second>\n")),
              0);
    EXPECT_EQ(xml["root\\agent_port"], "49927");
    EXPECT_EQ(xml["root\\sub\\name"], "again # not a comment");
    EXPECT_EQ(xml.GetSubPath(""), (Strings{"root", "second"}));
    EXPECT_EQ(xml.GetSubPath("root"), (Strings{"sub", "sub"}));  // reopened: listed twice
    EXPECT_EQ(xml.GetDomains("root"), (Strings{"agent_port 49927"}));
    EXPECT_EQ(xml.GetDomains("root\\sub"),
              (Strings{"name = a b", "flag", "name\t=\tagain # not a comment"}));
    EXPECT_EQ(xml.GetPairs("root\\sub").size(), 1u);
    EXPECT_TRUE(xml.GetPairs("nowhere").empty());
    EXPECT_TRUE(xml.GetSubPath("nowhere").empty());
    EXPECT_TRUE(xml.GetDomains("second").empty());
}

TEST_F(LibXmlFile, BackslashNBecomesANewline) {
    CXmlFile xml;
    // The file holds msg = one\ntwo\\n. The lone "\n" becomes a newline, and in "\\n" the first
    // backslash stays while the second joins the 'n'.
    ASSERT_EQ(xml.Load(write("<a>\nmsg = one\\ntwo\\\\n\n</a>\n")), 0);
    EXPECT_EQ(xml["a\\msg"], "one\ntwo\\\n");
}

TEST_F(LibXmlFile, KeyLookupEdges) {
    CXmlFile xml;
    ASSERT_EQ(xml.Load(write("<a>\nk v\n<b>\nk w\n</b>\n</a>\n")), 0);
    // Each key gives empty for a different reason: "" is empty; "k" has no backslash; "\k" has its
    // only backslash at position 0; "a\" and "a\b\" end with a backslash; "a\missing" names no
    // pair; "b\k" fails because paths start at the top level, not at the innermost section.
    const char* empties[] = {"", "k", "\\k", "a\\", "a\\missing", "b\\k", "a\\b\\"};
    for (const char* key : empties)
        EXPECT_EQ(xml[key], "") << key;
    EXPECT_EQ(xml["a\\k"], "v");
    EXPECT_EQ(xml["a\\b\\k"], "w");
}

TEST_F(LibXmlFile, ErrorsStopTheLoadAndKeepWhatWasRead) {
    struct Case {
        const char* text;
        int result;
    };
    // Every case reads "k 1" inside <a> before it fails, so the lookup below shows that the maps
    // keep what was read. A bare "<" fails with -6 before the missing end tag could give -7.
    const Case cases[] = {
        {"<a>\nk 1\n<b>\n</a>\n", -3},   // closes a section that is not innermost
        {"<a>\nk 1\n</a>\n</a>\n", -3},  // nothing left open
        {"<a>\nk 1\n</a>\nx = 2\n", -4},
        {"<a>\nk 1\n</a>\nword\n", -5},
        {"<a>\nk 1\n<b\n</a>\n", -6},
        {"<a>\nk 1\n<\n", -6},
        {"<a>\nk 1\n", -7},
        {"<a>\nk 1\n</a>\n", 0},
    };
    for (const Case& c : cases) {
        CXmlFile xml;
        EXPECT_EQ(xml.Load(write(c.text)), c.result) << c.text;
        EXPECT_EQ(xml["a\\k"], "1") << c.text;
    }
}

TEST_F(LibXmlFile, EmptyNamesDoNotFailTheLoad) {
    CXmlFile xml;
    // "= orphan" has an empty name, so it shows up only through the domains. "<>" opens a section
    // named "", whose path is "a" joined with an empty name, that is "a\". "</>" closes it because
    // StopPath gives "".
    ASSERT_EQ(xml.Load(write("<a>\n= orphan\n<>\nk v\n</>\n</a>\n")), 0);
    EXPECT_EQ(xml.GetDomains("a"), (Strings{"= orphan"}));
    EXPECT_EQ(xml.GetSubPath("a"), (Strings{""}));
    EXPECT_EQ(xml.GetPairs("a\\").at("k"), "v");
}

TEST_F(LibXmlFile, FailedOpenChangesNothing) {
    CXmlFile xml;
    const std::string path = write("<a>\nk 1\n</a>\n");
    ASSERT_EQ(xml.Load(path), 0);
    // An empty path, a missing file and a folder all fail before the maps are cleared, so both the
    // old content and the old file name stay.
    EXPECT_EQ(xml.Load(""), -1);
    EXPECT_EQ(xml.Load(m_dir + "/missing"), -2);
    EXPECT_EQ(xml.Load(m_dir), -2);  // opens, but cannot be read
    EXPECT_EQ(xml["a\\k"], "1");
    EXPECT_EQ(xml.GetFileName(), path);

    // A new load replaces everything read before.
    ASSERT_EQ(xml.Load(write("<b>\nk 2\n</b>\n")), 0);
    EXPECT_EQ(xml["a\\k"], "");
    EXPECT_EQ(xml.GetSubPath(""), (Strings{"b"}));
}

// A line counts as a tag only when it starts with '<'. StartPath and StopPath keep inner blanks,
// and tags that are too short give an empty name.
TEST(LibXmlEntry, TypeTableAndTagNames) {
    struct Case {
        const char* line;
        int type;
    };
    const Case cases[] = {
        {"", CXmlFile::kEntryEmpty},      {"<a>", CXmlFile::kEntryStartTag},
        {"<>", CXmlFile::kEntryStartTag}, {"</a>", CXmlFile::kEntryEndTag},
        {"</>", CXmlFile::kEntryEndTag},  {"<a", CXmlFile::kEntryBadTag},
        {"<", CXmlFile::kEntryBadTag},    {"word", CXmlFile::kEntryBareWord},
        {"a>", CXmlFile::kEntryBareWord}, {"a b", CXmlFile::kEntryPair},
        {"a\tb", CXmlFile::kEntryPair},   {"a=b", CXmlFile::kEntryPair},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CXmlFile::GetEntryType(c.line), c.type) << c.line;

    EXPECT_EQ(CXmlFile::StartPath("<a b>"), "a b");
    EXPECT_EQ(CXmlFile::StopPath("</a b>"), "a b");
    EXPECT_EQ(CXmlFile::StartPath("<"), "");
    EXPECT_EQ(CXmlFile::StopPath("<>"), "");
}

}  // namespace
}  // namespace gosk_lib
