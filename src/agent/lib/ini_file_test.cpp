/*
 * Tests the INI line parser against a table of lines, and CIniFile against real files. The fixture
 * makes a fresh directory under /tmp per test, writes files into it byte for byte and removes it
 * with rm -rf afterwards; read returns a file's exact bytes so saved output can be compared whole.
 * Tests cover duplicate keys and section lines, loads that fail without changing state, Reload
 * dropping in-memory changes, key-ordered saving and unwritable targets.
 */
#include "agent/lib/ini_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace gosk_lib {
namespace {

class LibIniFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place and creates the directory with mode 0700; tmpl
        // then holds its path.
        char tmpl[] = "/tmp/gosk_ini_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // The name comes from mkdtemp, so single quotes are enough to pass it to the shell intact.
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string m_dir;
};

TEST(LibIniParse, LineTable) {
    struct Case {
        const char* line;
        int result;
        const char* key;
        const char* value;
    };
    // Each row starts key and value at "old", so rows returning -1 or -2 also check that nothing
    // was written.
    const Case cases[] = {
        {"  port = 8080  ", 0, "port", "8080"},
        {"a==b", 0, "a", "=b"},
        {"\tk = v", 0, "\tk", "v"},  // only blanks are trimmed
        {"k = v\t", 0, "k", "v\t"},
        {"k = v \r\r", 0, "k", "v"},  // CRs first, then blanks
        {"k=", 0, "k", ""},
        {" = v", 0, "", "v"},  // the key may be empty
        {"a b = c d", 0, "a b", "c d"},
        {"#x=1", -2, "old", "old"},
        {";x=1", -2, "old", "old"},
        {"   # x=1", -2, "old", "old"},
        {"", -2, "old", "old"},
        {"   \r", -2, "old", "old"},
        {"[section]", -1, "old", "old"},
        {"no equals", -1, "old", "old"},
    };
    for (const Case& c : cases) {
        std::string key = "old", value = "old";
        EXPECT_EQ(ParseIniSingleConfig(key, value, c.line), c.result) << c.line;
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST_F(LibIniFile, LoadKeepsLastValueAndIgnoresSections) {
    // k ends as "second" because later lines overwrite earlier ones; "[one]", "[two]" and "bare
    // line" have no '=' and are dropped, and the CR of the CRLF line is trimmed.
    const std::string path =
        write("a.ini", "[one]\nk = first\r\n# comment\n[two]\nk = second\nother=x\nbare line\n");
    CIniFile ini;
    ASSERT_EQ(ini.Load(path), 0);
    EXPECT_EQ(ini["k"], "second");
    EXPECT_EQ(ini["other"], "x");
    // ini[] returns "" for an absent key, the same as for a key stored with an empty value.
    EXPECT_EQ(ini["[one]"], "");
    EXPECT_EQ(ini.GetIni("missing", "dflt"), "dflt");
    EXPECT_EQ(ini.GetFileName(), path);
}

TEST_F(LibIniFile, FailedLoadKeepsEntriesAndName) {
    const std::string path = write("a.ini", "k = v\n");
    CIniFile ini;
    ASSERT_EQ(ini.Load(path), 0);
    EXPECT_EQ(ini.Load(m_dir + "/missing.ini"), -2);
    EXPECT_EQ(ini.Load(""), -1);
    // The directory opens, but reading it fails, so ReadFileLines returns -2 before the entries
    // are touched.
    EXPECT_EQ(ini.Load(m_dir), -2);  // opens, but cannot be read
    EXPECT_EQ(ini["k"], "v");
    EXPECT_EQ(ini.GetFileName(), path);
}

TEST_F(LibIniFile, ReloadReplacesEntriesWithTheFilesContent) {
    const std::string path = write("a.ini", "k = v\n");
    CIniFile ini;
    // Reload passes the empty stored name to Load, which returns -1.
    EXPECT_EQ(ini.Reload(), -1);  // nothing loaded yet
    ASSERT_EQ(ini.Load(path), 0);
    ASSERT_EQ(ini.SetIni("memory", "only"), 0);
    write("a.ini", "k = w\n");
    ASSERT_EQ(ini.Reload(), 0);
    EXPECT_EQ(ini["k"], "w");
    // Reload cleared the map, so the entry set only in memory is gone.
    EXPECT_EQ(ini.GetIni("memory", "gone"), "gone");
}

TEST_F(LibIniFile, SaveWritesKeysInByteOrderAndRoundTrips) {
    CIniFile ini;
    EXPECT_EQ(ini.SetIni("", "x"), -1);
    ASSERT_EQ(ini.SetIni("b", "2"), 0);
    ASSERT_EQ(ini.SetIni("a", "1 = one"), 0);
    ASSERT_EQ(ini.SetIni("B", "3"), 0);
    ASSERT_EQ(ini.SetIni("a", "1"), 0);
    EXPECT_EQ(ini.Save(""), -1);  // no name given nor loaded

    const std::string path = m_dir + "/out.ini";
    ASSERT_EQ(ini.Save(path), 0);
    // std::map orders keys by byte value, so "B" (0x42) comes before "a" and "b"; the second
    // SetIni of "a" replaced "1 = one".
    EXPECT_EQ(read(path), "B = 3\na = 1\nb = 2\n");
    EXPECT_EQ(ini.GetFileName(), "");  // saving does not adopt the name

    CIniFile back;
    // Load splits at the first '=' and trims blanks, so each " = " that Save wrote reads back to
    // the original value.
    ASSERT_EQ(back.Load(path), 0);
    EXPECT_EQ(back["B"], "3");
    EXPECT_EQ(back["a"], "1");
    EXPECT_EQ(back["b"], "2");

    // An empty path saves over the loaded file, truncating it.
    ASSERT_EQ(back.SetIni("b", "changed"), 0);
    ASSERT_EQ(back.Save(""), 0);
    EXPECT_EQ(read(path), "B = 3\na = 1\nb = changed\n");
}

TEST_F(LibIniFile, SaveRefusesAnUnwritablePath) {
    CIniFile ini;
    ASSERT_EQ(ini.SetIni("k", "v"), 0);
    EXPECT_EQ(ini.Save(m_dir + "/no/such/dir/x.ini"), -2);
    // /dev/full opens but fails every write with ENOSPC; the access check skips systems without
    // it.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(ini.Save("/dev/full"), -2);  // a failed write is not success
    }
}

}  // namespace
}  // namespace gosk_lib
