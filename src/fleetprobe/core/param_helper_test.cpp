/*
 * Tests ParamHelper from the outside: which command lines are refused with the usage or version
 * text, how accepted options land in the TransEngineConfig record and the key map, that values
 * count only when joined with "=", how parseAllInfo treats whole and broken JSON answers, the log
 * path that proccessParam settles on, and how getRpcPort reads the port file. Each case builds a
 * fresh helper through Parsed, and the platform cases work in a temporary directory of their own.
 */
#include "fleetprobe/core/param_helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_config.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

// Runs parseParam over argv (argv[0] added) and keeps the helper for checks.
struct Parsed {
    // The program name is inserted before any pointer is taken, since inserting later could move
    // the strings that argv points into.
    explicit Parsed(std::vector<std::string> args) : words(std::move(args)) {
        words.insert(words.begin(), "fleetprobe");
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        // A null entry after the last word, as a real argv has at argv[argc].
        argv.push_back(nullptr);
        helper = std::make_unique<ParamHelper>(static_cast<int>(words.size()), argv.data());
        // Both streams are captured so the cases stay quiet; only stdout is kept for checking.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ok = helper->parseParam();
        out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // prepareSdkParam runs even when parsing failed, so config and keys hold whatever the
        // options gave.
        helper->prepareSdkParam(config, keys);
    }
    std::vector<std::string> words;
    std::vector<char*> argv;
    std::unique_ptr<ParamHelper> helper;
    bool ok = false;
    std::string out;
    TransEngineConfig config;
    std::map<uint32_t, uint32_t> keys;
};

// The exact usage text that every refused command line must print.
const char* const kUsage =
    "./fleetprobe\n-v\n--mac=  --NIC= --directory= \n"
    "--billing_log_dir= (option string default empty)\n"
    "--debug_level= (option int 0-5 default 5)\n"
    "--enable_boce= (option int default 0)\n";

TEST(FleetprobeParamHelper, RefusedCommandLinesPrintUsageOrVersion) {
    struct Case {
        std::vector<std::string> args;
        const char* out;
    };
    // A bare word or an unknown option prints usage; -v, --version or an unambiguous prefix prints
    // the version even after other options, but --version with a value is refused.
    const Case cases[] = {
        {{}, kUsage},
        {{"stray"}, kUsage},  // a word that is no option is no option at all
        {{"-v"}, "10008\n"},
        {{"--version"}, "10008\n"},
        {{"--vers"}, "10008\n"},  // an unambiguous prefix
        {{"--directory=/x", "-v"}, "10008\n"},
        {{"--nosuch=1"}, kUsage},
        {{"--version=1"}, kUsage},
        {{"-x"}, kUsage},
    };
    for (const Case& c : cases) {
        Parsed p(c.args);
        EXPECT_FALSE(p.ok) << testing::PrintToString(c.args);
        EXPECT_EQ(p.out, c.out) << testing::PrintToString(c.args);
    }
}

TEST(FleetprobeParamHelper, AcceptedCommandLinesFillTheRecordAndTheKeys) {
    // Numbers are read per option: "12abc" still gives 12 for a bandwidth, while "12x" is refused
    // for appId, which then keeps its default; "-3" is stored as 4294967293 and "x" as 0.
    Parsed p({"--directory=/d", "--billing_log_dir=/b", "--mac=AA:bb:0C", "--NIC=eth1",
              "--debug_level=7", "--enable_boce=2", "--appId=12x", "--peerId=77",
              "--speedtest_up_bw=12abc", "--speedtest_down_bw=-3", "--up_bandwidth_limit=9",
              "--storage_size_limit=x", "--storage_percent_limit=50", "--cache_path=/c",
              "--conf_path=/f"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.config.directory, "/d");
    EXPECT_EQ(p.config.billingLogDir, "/b");
    EXPECT_EQ(p.config.macAddr, "aa:bb:0c");
    EXPECT_EQ(p.config.wanIfName, "eth1");
    EXPECT_EQ(p.config.debugLevel, 7);  // start clamps it
    EXPECT_EQ(p.config.enableBoce, 2);
    EXPECT_EQ(p.config.appId, 91407u);  // "12x" is no number
    EXPECT_EQ(p.config.peerId, 77u);
    EXPECT_EQ(p.keys, (std::map<uint32_t, uint32_t>{
                          {2, 12u}, {3, static_cast<uint32_t>(-3)}, {4, 9u}, {5, 0u}, {6, 50u}}));
}

TEST(FleetprobeParamHelper, ValuesOnlyCountWhenAttachedWithEquals) {
    struct Case {
        std::vector<std::string> args;
        std::string directory;
        int32_t level;
        uint32_t appId;
    };
    // 4294967297 is 2^32 + 1, so its low 32 bits give 1; appId=0 falls back to 91407, and --dir is
    // taken as a prefix of --directory.
    const Case cases[] = {
        {{"--directory", "x"}, "", -99, 91407},  // the word is ignored
        {{"--debug_level="}, "", -99, 91407},    // an empty level keeps the default
        {{"--debug_level"}, "", -99, 91407},
        {{"--appId=0"}, "", -99, 91407},
        {{"--appId=4294967297"}, "", -99, 1},  // the low 32 bits
        {{"--appId=5 "}, "", -99, 5},          // white space after the number
        {{"--dir=/y", "--debug_level=3"}, "/y", 3, 91407},
    };
    for (const Case& c : cases) {
        Parsed p(c.args);
        ASSERT_TRUE(p.ok) << testing::PrintToString(c.args);
        EXPECT_EQ(p.config.directory, c.directory) << testing::PrintToString(c.args);
        EXPECT_EQ(p.config.debugLevel, c.level) << testing::PrintToString(c.args);
        EXPECT_EQ(p.config.appId, c.appId) << testing::PrintToString(c.args);
    }
}

// Each test gets a fresh directory from mkdtemp, and TearDown removes it with everything inside.
class FleetprobePlatform : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "fp-param-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(FleetprobePlatform, LogPathIsTheDirectorysP2pLogWhateverTheAnswerSaid) {
    std::string dir = (m_dir / "box").string();
    Parsed p({"--directory=" + dir, "--log_path=/elsewhere"});
    ASSERT_TRUE(p.ok);
    // upload_bw 1.5 becomes 1.5 * 1048576 = 1572864; download_bw 4096 would be 2^32, above
    // INT32_MAX, so it is capped at 2147483647.
    p.helper->parseAllInfo(
        R"({"storage_log":"/plat","storage_limit":80,"upload_bw":1.5,"download_bw":4096,"wan":"ppp0"})");
    EXPECT_EQ(p.helper->logPath(), "/plat");
    EXPECT_EQ(p.helper->upBw(), 1572864);
    EXPECT_EQ(p.helper->downBw(), 2147483647);
    EXPECT_EQ(p.helper->storagePercentLimit(), 80);
    EXPECT_EQ(p.helper->wanIfName(), "ppp0");
    ASSERT_TRUE(p.helper->proccessParam());  // no install path: no lookup
    // Neither the answer's storage_log nor --log_path survives: the log path becomes the directory
    // plus "/p2p/log", and that directory is created.
    EXPECT_EQ(p.helper->logPath(), dir + "/p2p/log");
    EXPECT_TRUE(fs::is_directory(dir + "/p2p/log"));
}

TEST_F(FleetprobePlatform, AnswerPiecesThatAreNoWholeObjectChangeNothing) {
    Parsed p({"--NIC=eth0"});
    // These are empty text, an unclosed object, an array, an object with trailing text, and a
    // whole object whose members have the wrong types or a negative bandwidth; none of them may
    // change any field.
    for (const char* text : {"", "{\"wan\":\"ppp0\"", "[1,2]", "{\"wan\":\"x\"} trailing",
                             "{\"wan\":3,\"storage_limit\":\"80\",\"upload_bw\":-1}"}) {
        p.helper->parseAllInfo(text);
    }
    EXPECT_EQ(p.helper->wanIfName(), "eth0");
    EXPECT_EQ(p.helper->storagePercentLimit(), 100);
    EXPECT_EQ(p.helper->upBw(), 0);
}

TEST_F(FleetprobePlatform, PortFileCases) {
    struct Case {
        const char* name;
        std::string content;  // empty name: no file
        int port;
    };
    // The port file lives under the install path at etc/vire/vire_monitor/rpc_port.json; a body
    // padded past the size limit, a port of 0 or 65536, a port given as a string, or text that is
    // not JSON all give -1.
    const Case cases[] = {
        {"none", "", -1},
        {"good", R"({"rpc_port": 40001})", 40001},
        {"big", R"({"rpc_port": 40001})" + std::string(1100, ' '), -1},
        {"zero", R"({"rpc_port": 0})", -1},
        {"high", R"({"rpc_port": 65536})", -1},
        {"text", R"({"rpc_port": "40001"})", -1},
        {"junk", "rpc_port=1", -1},
    };
    for (const Case& c : cases) {
        fs::path install = m_dir / c.name;
        if (std::string(c.name) != "none") {
            fs::path file = install / "etc/vire/vire_monitor/rpc_port.json";
            fs::create_directories(file.parent_path());
            std::ofstream(file) << c.content;
        }
        Parsed p({"--install_path=" + install.string()});
        // stdout is captured so the "is too long" message for the padded file can be checked.
        testing::internal::CaptureStdout();
        EXPECT_EQ(p.helper->getRpcPort(), c.port) << c.name;
        std::string out = testing::internal::GetCapturedStdout();
        if (std::string(c.name) == "big") {
            EXPECT_NE(out.find("is too long"), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
