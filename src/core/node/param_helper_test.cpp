/*
 * Table-driven checks of ParamHelper. Each case builds a fresh argument vector and helper, runs
 * parseParam, and reads the outcome back through prepareSdkParam, because ParamInfo is private.
 * The platform table feeds JSON straight to parseAllInfo with no local API running, and the
 * directory test works inside a fresh mkdtemp directory. A new helper per case works only because
 * parseParam resets getopt_long's position.
 */
#include "core/node/param_helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/utils.h"

namespace {

// Keeps the argument texts alive for getopt_long, which may permute them.
struct Argv {
    // The program name is inserted before any pointer is taken, because inserting later would move
    // the strings and leave earlier pointers dangling. texts must not grow after this loop.
    explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
        texts.insert(texts.begin(), "seednode");
        for (auto& t : texts) {
            ptrs.push_back(&t[0]);
        }
        // The null entry ends argv like a real one, and argc does not count it.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(ptrs.size()) - 1; }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
};

TEST(ParamHelper, CommandLineTable) {
    struct Case {
        std::vector<std::string> args;
        bool ok = false;
        std::string cache = "", log = "", wan = "", mac = "";
        uint32_t appId = 0;  // as the start-up record gets it
        uint64_t peerId = 0;
    };
    // The expected appId is 5114 wherever the parsed id is 0, because prepareSdkParam puts
    // kDefaultAppId in its place. 12abc parses to 0, while 7 followed by a blank is taken as 7.
    const Case cases[] = {
        {{"--cache_path=/c", "--log_path=/l", "--mac=00:11:22:33:44:55", "--wanIfName=lo"},
         true,
         "/c",
         "/l",
         "lo",
         "00:11:22:33:44:55",
         5114,
         0},
        {{"--conf_path=x"}, true, "", "", "", "", 5114, 0},
        {{"--appId=0"}, true, "", "", "", "", 5114, 0},
        {{"--appId=12abc"}, true, "", "", "", "", 5114, 0},
        {{"--appId=7 "}, true, "", "", "", "", 7, 0},
        {{"--peerId=99", "--appId=42"}, true, "", "", "", "", 42, 99},
        {{"--peerId=9x"}, true, "", "", "", "", 5114, 0},
        {{"--wanIfName=eth1", "--NIC=eth2"}, true, "", "", "eth2", "", 5114, 0},
        {{"--NIC=eth2", "--wanIfName=eth1"}, true, "", "", "eth1", "", 5114, 0},
        // Unambiguous abbreviations are long options too; other words are ignored.
        {{"--cache=/c", "stray", "--log_p=/l"}, true, "/c", "/l", "", "", 5114, 0},
        {{"--cache_path=/a", "--cache_path=/b"}, true, "/b", "", "", "", 5114, 0},
        {{"--mac="}, true, "", "", "", "", 5114, 0},
        // Usage errors.
        {{}, false},
        {{"stray"}, false},
        {{"--nosuch=1"}, false},
        {{"-x"}, false},
        {{"--version=1"}, false},
        {{"--mac"}, false},
        {{"--cache_path", "/c"}, false},
        {{"--mac=00:11:22:33:44"}, false},
        {{"--mac=00:11:22:33:44:5g"}, false},
        {{"--mac=0:11:22:33:44:55:"}, false},
        {{"--mac=00-11-22-33-44-55"}, false},
        {{"--up_bandwidth_limit=-1"}, false},
        {{"--storage_size_limit=99999999999"}, false},
        // Version.
        {{"-v"}, false},
        {{"--version"}, false},
    };
    for (const auto& c : cases) {
        Argv a(c.args);
        std::string joined;
        for (const auto& s : c.args) {
            joined += s + " ";
        }
        ParamHelper helper(a.argc(), a.argv());
        // A false result ends the case, so nothing else is checked for a refused line.
        ASSERT_EQ(helper.parseParam(), c.ok) << joined;
        if (!c.ok) {
            continue;
        }
        zel_ru2d::TransEngineConfig config;
        std::map<uint32_t, uint32_t> keys;
        helper.prepareSdkParam(config, keys);
        EXPECT_EQ(config.cachePath, c.cache) << joined;
        EXPECT_EQ(config.logPath, c.log) << joined;
        EXPECT_EQ(config.wanIfName, c.wan) << joined;
        EXPECT_EQ(config.macAddr, c.mac) << joined;
        EXPECT_EQ(config.appId, c.appId) << joined;
        EXPECT_EQ(config.peerId, c.peerId) << joined;
    }
}

// The second half gives each limit option a distinct value and shows the order of keys 2 to 6:
// speedtest up, speedtest down, upload limit, storage size limit and storage percent limit.
TEST(ParamHelper, KeyMapHoldsTheFiveStartUpKeys) {
    Argv plain({"--conf_path=x"});
    ParamHelper defaults(plain.argc(), plain.argv());
    ASSERT_TRUE(defaults.parseParam());
    zel_ru2d::TransEngineConfig config;
    // Entries 2 and 6 start with other values, which shows that prepareSdkParam overwrites keys
    // already present.
    std::map<uint32_t, uint32_t> keys = {{2, 77}, {6, 1}};
    defaults.prepareSdkParam(config, keys);
    std::map<uint32_t, uint32_t> expected = {{2, 0}, {3, 0}, {4, 104857600}, {5, 0}, {6, 100}};
    EXPECT_EQ(keys, expected);

    Argv given({"--speedtest_up_bw=11", "--speedtest_down_bw=12", "--up_bandwidth_limit=13",
                "--storage_size_limit=14", "--storage_percent_limit=15abc"});
    ParamHelper helper(given.argc(), given.argv());
    ASSERT_TRUE(helper.parseParam());
    keys.clear();
    helper.prepareSdkParam(config, keys);
    expected = {{2, 11}, {3, 12}, {4, 13}, {5, 14}, {6, 15}};
    EXPECT_EQ(keys, expected);
}

// Each case starts from --log_path=/opt, so /opt in the expected log means the answer did not
// replace it.
TEST(ParamHelper, PlatformAnswerTable) {
    struct Case {
        const char* json;
        std::string log, wan;
        uint32_t nat;
        uint32_t key2, key3, key6;
    };
    // Bandwidths arrive in MiB and become bytes: 1.5 gives 1572864 and 2 gives 2097152. 4096 MiB
    // would be 4294967296, above the 32-bit limit, so it stops at 2147483647. The lower-case
    // "fullcone" finds no NAT entry and leaves 0.
    const Case cases[] = {
        {R"({"storage_log":"/a","wan":"eth9","nat":"Symmetric","upload_bw":1.5,"storage_limit":80})",
         "/a", "eth9", 3, 1572864, 0, 80},
        {R"({"nat":"fullcone","download_bw":2})", "/opt", "", 0, 0, 2097152, 100},
        {R"({"nat":"FullCone"})", "/opt", "", 9, 0, 0, 100},
        // Not one whole object: nothing changes.
        {R"({"storage_log":"/a")", "/opt", "", 0, 0, 0, 100},
        {R"("storage_log")", "/opt", "", 0, 0, 0, 100},
        {R"({"storage_log":"/a"} trailing)", "/opt", "", 0, 0, 0, 100},
        // Wrong types are not read.
        {R"({"storage_log":5,"storage_limit":"80","wan":1})", "/opt", "", 0, 0, 0, 100},
        // Large bandwidths stop at the largest 32-bit value; negative ones are refused.
        {R"({"upload_bw":4096,"download_bw":1e300})", "/opt", "", 0, 2147483647, 2147483647, 100},
        {R"({"upload_bw":-1,"storage_limit":-5})", "/opt", "", 0, 0, 0, 100},
    };
    for (const auto& c : cases) {
        Argv a({"--log_path=/opt"});
        ParamHelper helper(a.argc(), a.argv());
        ASSERT_TRUE(helper.parseParam());
        helper.parseAllInfo(c.json);
        zel_ru2d::TransEngineConfig config;
        std::map<uint32_t, uint32_t> keys;
        helper.prepareSdkParam(config, keys);
        EXPECT_EQ(config.logPath, c.log) << c.json;
        EXPECT_EQ(config.wanIfName, c.wan) << c.json;
        EXPECT_EQ(config.outsideNatType, c.nat) << c.json;
        EXPECT_EQ(keys[2], c.key2) << c.json;
        EXPECT_EQ(keys[3], c.key3) << c.json;
        EXPECT_EQ(keys[6], c.key6) << c.json;
    }
}

// Checks the order inside proccessParam: the cache directory is made even when the missing log
// path then fails the run.
TEST(ParamHelper, MissingDirectoriesEndStartUp) {
    char tmpl[] = "/tmp/param_dirs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    Argv noLog({"--cache_path=" + top + "/c/d"});
    ParamHelper first(noLog.argc(), noLog.argv());
    ASSERT_TRUE(first.parseParam());
    EXPECT_FALSE(first.proccessParam());
    EXPECT_TRUE(zel_ru2d::Utils::accessPath(top + "/c/d"));

    Argv both({"--cache_path=" + top + "/c/d", "--log_path=" + top + "/l"});
    ParamHelper second(both.argc(), both.argv());
    ASSERT_TRUE(second.parseParam());
    EXPECT_TRUE(second.proccessParam());
    EXPECT_TRUE(zel_ru2d::Utils::accessPath(top + "/l"));

    Argv noCache({"--log_path=" + top + "/l"});
    ParamHelper third(noCache.argc(), noCache.argv());
    ASSERT_TRUE(third.parseParam());
    EXPECT_FALSE(third.proccessParam());
    // rmdir removes only empty directories, so the children go first and the top directory, the
    // empty suffix, goes last.
    for (const char* d : {"/c/d", "/c", "/l", ""}) {
        rmdir((top + d).c_str());
    }
}

}  // namespace
