/*
 * Tests the node identity singleton: its defaults, how the peer id is made from a MAC text or an
 * interface, the peer-id file layout, init from a start-up record and the session block. Each test
 * gets the instance from SdkInfo::create and its own temporary directory. The instance is released
 * after each test, so every test starts from a new identity. The interface tests expect the host
 * to have a loopback interface named lo.
 */
#include "core/node/sdk_info.h"

#include "base/log_file.h"
#include "base/run_log_test_util.h"
#include "base/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace zel_ru2d {
namespace {

class SdkInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        info = SdkInfo::create();
        char tmpl[] = "/tmp/sdkinfo_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Release first so the next create builds a new identity; the peer-id file is unlinked
        // before rmdir because rmdir removes only an empty directory.
        SdkInfo::release();
        unlink((dir + "/" + SdkInfo::kPeeridFileName).c_str());
        rmdir(dir.c_str());
    }
    // The whole file as bytes; a path that cannot be opened gives an empty vector.
    std::vector<unsigned char> readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }

    SdkInfo* info = nullptr;
    std::string dir;
};

TEST_F(SdkInfoTest, NewIdentityHoldsItsDefaults) {
    // A second create hands back the instance made in SetUp, not a new one.
    EXPECT_EQ(SdkInfo::create(), info);
    EXPECT_EQ(SdkInfo::instance(), info);
    EXPECT_EQ(info->getWanIfName(), "eth0");
    EXPECT_EQ(info->getSdkVersion(), 5050011u);
    EXPECT_EQ(info->getWorkMode(), 4);
    EXPECT_EQ(info->getDevType(), 10);
    EXPECT_EQ(info->getNetType(), 2);
    EXPECT_EQ(info->getPeerid(), 0u);
    EXPECT_EQ(info->getAppid(), 0u);
    EXPECT_TRUE(info->getAccessToken().empty());
    EXPECT_TRUE(info->getUuid().empty());
    EXPECT_EQ(info->getToken().peerId, 0u);
    info->setAccessToken("tok");
    EXPECT_EQ(info->getAccessToken(), "tok");
}

TEST_F(SdkInfoTest, PeeridTakesTheFirstMacByteAsLeastSignificant) {
    struct Case {
        const char* mac;
        uint64_t peerId;
    };
    // Worked case: "00:11:22:33:44:55" puts 0x00 in bits 0 to 7 and 0x55 in bits 40 to 47, giving
    // 0x0000554433221100 with the top two bytes zero; letter case does not change the bytes.
    const Case cases[] = {
        {"00:11:22:33:44:55", 0x0000554433221100ull},
        {"AA:bb:CC:dd:EE:ff", 0x0000ffeeddccbbaaull},
        {"00:00:00:00:00:00", 0},
        // A text that is not six two-digit hex bytes gives no peer id at all,
        // not one made partly of zeros.
        {"not a mac", 0},
        {"01:02:03", 0},
        {"01:02:03:04:05:06:07", 0},
        {"1:2:3:4:5:6", 0},
        {"01:02:03:04:05:0x", 0},
    };
    for (const auto& c : cases) {
        // setMacAddr replaces the text on the same identity, so each case is parsed on its own.
        info->setMacAddr(c.mac);
        EXPECT_EQ(info->generatePeerid(0), c.peerId) << c.mac;
    }
}

TEST_F(SdkInfoTest, MacOfAnInterfaceThatDoesNotExistGivesNoPeerid) {
    // With no MAC text set, the MAC is read from the WAN interface; a name no interface has leaves
    // the MAC text empty.
    info->setWanIfName("nosuchif0");
    EXPECT_EQ(info->generatePeerid(0), 0u);
    EXPECT_TRUE(info->getMacAddr().empty());
    // The loopback interface answers, with an all-zero address.
    info->setWanIfName("lo");
    EXPECT_EQ(info->getMacAddr(), "00:00:00:00:00:00");
    // An all-zero MAC counts as no MAC, so the peer id stays 0 even though the interface answered.
    EXPECT_EQ(info->generatePeerid(0), 0u);
}

TEST_F(SdkInfoTest, InterfaceLookupWritesItsRunLogLinesAsWritten) {
    logtest::RunLogCapture runLog(TRANS_LOG_INFO, true);
    ASSERT_TRUE(runLog.ok());
    info->setWanIfName("nosuchif0");
    EXPECT_EQ(info->generatePeerid(0), 0u);
    info->setWanIfName("lo");
    EXPECT_EQ(info->getMacAddr(), "00:00:00:00:00:00");
    // finish ends the capture and returns what was written; lines are matched by substring, so the
    // error text after "err: " may be anything.
    const std::string log = runLog.finish();
    EXPECT_NE(log.find("[sdkInfo], get mac addr, if_name: nosuchif0"), std::string::npos) << log;
    EXPECT_NE(log.find("[sdkInfo] get mac failed, ioctl SIOCGIFHWADDR failed, err: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[sdkInfo], get mac addr, if_name: lo"), std::string::npos) << log;
    EXPECT_NE(log.find("[sdkInfo] mac addr: 00:00:00:00:00:00, macNumber 0"), std::string::npos)
        << log;
}

TEST_F(SdkInfoTest, WithoutWanInterfaceTheMacComesFromThePreferredLanInterface) {
    // An empty WAN name makes getMacAddr use Utils::GetLocalIfName instead; on a host without such
    // an interface nothing can be read.
    info->setWanIfName("");
    const std::string lan = Utils::GetLocalIfName();
    if (lan.empty()) {
        EXPECT_TRUE(info->getMacAddr().empty());
        return;
    }
    SdkInfo* other = info;
    other->setWanIfName(lan);
    unsigned char direct[6];
    ASSERT_TRUE(other->getMacAddr(direct));
    const std::string expected = other->getMacAddr();
    // The MAC text is kept once read, so only a new identity shows the fallback reading the
    // interface itself rather than returning the text kept above.
    SdkInfo::release();
    info = SdkInfo::create();
    info->setWanIfName("");
    EXPECT_EQ(info->getMacAddr(), expected);
}

TEST_F(SdkInfoTest, PeeridFileOverwritesOnlyItsFirstEightBytes) {
    const std::string path = dir + "/" + SdkInfo::kPeeridFileName;
    {
        std::ofstream out(path, std::ios::binary);
        // Twelve bytes, so the test can see that the four after the first eight survive the write.
        out << "ABCDEFGHWXYZ";
    }
    info->setPeerid(0x0000554433221100ull);
    ASSERT_TRUE(info->writePeeridFile(path));
    // The peer id, least significant byte first, then the untouched tail.
    std::vector<unsigned char> expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                           0x00, 0x00, 'W',  'X',  'Y',  'Z'};
    EXPECT_EQ(readFile(path), expected);
    uint64_t back = 0;
    ASSERT_TRUE(info->readPeeridFile(path, back));
    EXPECT_EQ(back, 0x0000554433221100ull);

    unlink(path.c_str());
    // With no file present, the write creates one holding only the 8 id bytes.
    ASSERT_TRUE(info->writePeeridFile(path));
    EXPECT_EQ(readFile(path).size(), 8u);

    // Writing into a directory that does not exist fails, and so does reading a file that is not
    // there.
    EXPECT_FALSE(info->writePeeridFile(dir + "/missing/dir/file"));
    EXPECT_FALSE(info->readPeeridFile(dir + "/missing", back));
}

TEST_F(SdkInfoTest, InitDerivesThePeeridAndWritesItsFile) {
    TransEngineConfig config;
    config.appId = 5114;
    config.peerId = 42;  // replaced by the id from the MAC
    config.outsideNatType = 3;
    config.logPath = dir + "/logs";
    config.cachePath = dir + "/cache";
    // No WAN interface but a MAC text: the peer id comes from the text alone, and the empty name
    // is kept as given.
    config.wanIfName = "";
    config.macAddr = "00:11:22:33:44:55";
    const uint32_t before = Utils::getTickCount();
    // Only dir exists, so init has to make the logs directory itself; the test removes it at the
    // end.
    ASSERT_EQ(info->init(config), 0);
    EXPECT_EQ(info->getPeerid(), 0x0000554433221100ull);
    EXPECT_EQ(info->getAppid(), 5114u);
    EXPECT_EQ(info->getWanIfName(), "");
    // init adds the trailing slash the cache path is kept with.
    EXPECT_EQ(info->getCachePath(), dir + "/cache/");
    EXPECT_EQ(info->getOutSideNatType(), 3u);
    EXPECT_EQ(info->getToken().appId, 5114u);
    EXPECT_EQ(info->getToken().peerId, 0x0000554433221100ull);
    EXPECT_GE(info->getToken().startTick - before, 0u);
    // With no login yet, both login texts hold the literal text "null".
    EXPECT_EQ(info->getToken().loginText1, "null");
    EXPECT_EQ(info->getToken().loginText2, "null");

    const std::string path = config.logPath + "/" + SdkInfo::kPeeridFileName;
    std::vector<unsigned char> expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00};
    EXPECT_EQ(readFile(path), expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // not writable by others whatever the umask
    unlink(path.c_str());
    rmdir(config.logPath.c_str());
}

TEST_F(SdkInfoTest, InitWithoutAUsableMacFailsAndWritesNothing) {
    // An all-zero MAC and a three-byte text both give no peer id, and the WAN interface named here
    // does not exist, so no fallback can supply one.
    for (const char* mac : {"00:00:00:00:00:00", "00:11:22"}) {
        TransEngineConfig config;
        config.logPath = dir + "/logs";
        config.macAddr = mac;
        config.wanIfName = "nosuchif0";
        EXPECT_EQ(info->init(config), -1) << mac;
        EXPECT_EQ(info->getPeerid(), 0u) << mac;
        // init fails before the peer-id file would be written, so the logs directory never gets
        // one.
        EXPECT_FALSE(Utils::accessPath(config.logPath + "/" + SdkInfo::kPeeridFileName)) << mac;
    }
}

TEST_F(SdkInfoTest, SessionIsEmptyUntilGeneratedAfterALoginAnswer) {
    // The session block is not filled by construction; only generateSession copies the identity
    // into it.
    EXPECT_EQ(info->getSession().sdkVersion, 0u);
    EXPECT_EQ(info->getSession().appId, 0u);
    EXPECT_EQ(info->getSession().peerId, 0u);
    EXPECT_TRUE(info->getSession().accessToken.empty());
    info->setAppid(5114);
    info->setPeerid(7);
    info->setAccessToken("tok");
    info->generateSession();
    // The version comes from the default, not from anything set here.
    EXPECT_EQ(info->getSession().sdkVersion, 5050011u);
    EXPECT_EQ(info->getSession().appId, 5114u);
    EXPECT_EQ(info->getSession().peerId, 7u);
    EXPECT_EQ(info->getSession().accessToken, "tok");
}

}  // namespace
}  // namespace zel_ru2d
