// fleetprobe's identity: where the peer id comes from (option, peer-id file,
// none), the file's bytes, the MAC and WAN interface settled in init, and
// what the run log says (never the access token).

#include "fleetprobe/core/sdk_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fleetprobe/core/log_file.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class FleetprobeSdkInfo : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "fp-sdkinfo-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        fs::create_directories(dir / "logdir");
        LogFile::create((dir / "logdir").string(), TRANS_LOG_DEBUG);
        ASSERT_EQ(LogFile::instance()->startTread(), 0);
        info = SdkInfo::create();
    }
    void TearDown() override {
        SdkInfo::release();
        if (LogFile::instance() != nullptr) {
            LogFile::instance()->stopThread();
            LogFile::release();
        }
        fs::remove_all(dir);
    }
    // Stops the run log and gives what it wrote.
    std::string runLog() {
        LogFile::instance()->stopThread();
        LogFile::release();
        std::ifstream in(LogFile::fileName((dir / "logdir").string()));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    TransEngineConfig config(uint64_t peerId) {
        TransEngineConfig c;
        c.appId = 91407;
        c.peerId = peerId;
        c.directory = (dir / "work").string();
        c.billingLogDir = (dir / "billing").string();
        c.macAddr = "00:11:22:aa:bb:cc";
        c.wanIfName = "wan9";
        c.debugLevel = 2;
        c.enableBoce = 1;
        return c;
    }
    fs::path idFile() const { return dir / "work" / SdkInfo::kPeeridFileName; }

    fs::path dir;
    SdkInfo* info = nullptr;
};

TEST_F(FleetprobeSdkInfo, PeerIdComesFromTheOptionElseTheFileElseIsZeroWithTheFileWritten) {
    struct Case {
        const char* what;
        uint64_t option;
        bool file;
        Bytes content;  // the file before init
        uint64_t peerId;
        Bytes after;  // the file after init; empty: no file
    };
    const Bytes zeros(8, 0);
    const Bytes id{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const Case cases[] = {
        {"option 42: the file is neither read nor written", 42, true, id, 42, id},
        {"option 42, no file", 42, false, {}, 42, {}},
        {"no file: written with 8 zero bytes", 0, false, {}, 0, zeros},
        {"8 bytes in file order 08..01", 0, true, id, 0x0102030405060708ull, id},
        // A short file gives 0 and is overwritten in place, not truncated.
        {"5 bytes", 0, true, {1, 2, 3, 4, 5}, 0, zeros},
        {"12 bytes: the tail is kept",
         0,
         true,
         {0, 0, 0, 0, 0, 0, 0, 0, 'W', 'X', 'Y', 'Z'},
         0,
         {0, 0, 0, 0, 0, 0, 0, 0, 'W', 'X', 'Y', 'Z'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "work");
        if (c.file) {
            fs::create_directories(dir / "work");
            std::ofstream(idFile(), std::ios::binary)
                .write(reinterpret_cast<const char*>(c.content.data()), c.content.size());
        }
        TransEngineConfig cfg = config(c.option);
        info->init(cfg);
        EXPECT_EQ(info->getPeerid(), c.peerId);
        EXPECT_EQ(info->getToken().peerId, c.peerId);
        if (c.after.empty()) {
            EXPECT_FALSE(fs::exists(idFile()));
        } else {
            EXPECT_EQ(readBytes(idFile()), c.after);
        }
    }
    // Not writable by others, whatever the umask.
    fs::remove(idFile());
    TransEngineConfig cfg = config(0);
    mode_t oldMask = umask(0);
    info->init(cfg);
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(stat(idFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const std::string log = runLog();
    EXPECT_NE(log.find("read peerid file failed, filePath: " + idFile().string() +
                       ", len: 5, readLen: 8"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("read peerid file success, peerid: 72623859790382856"), std::string::npos);
}

TEST_F(FleetprobeSdkInfo, InitCopiesTheRecordAndSettlesMacAndWanInterface) {
    EXPECT_EQ(info->getWanIfName(), "eth0");
    EXPECT_EQ(info->getSdkVersion(), 502020u);
    EXPECT_EQ(info->getWorkMode(), 4);
    EXPECT_EQ(info->getDevType(), 8);
    EXPECT_STREQ(info->getDevName(), "linux");
    EXPECT_EQ(info->getNetType(), 2);

    TransEngineConfig cfg = config(7);
    info->init(cfg);
    EXPECT_EQ(info->getAppid(), 91407u);
    EXPECT_EQ(info->getMacAddr(), "00:11:22:aa:bb:cc");
    EXPECT_EQ(info->getWanIfName(), "wan9");
    EXPECT_EQ(info->getLogPath(), (dir / "work").string());
    EXPECT_EQ(info->getBillingLogPath(), (dir / "billing").string());
    EXPECT_EQ(info->getDebugLevel(), 2);
    EXPECT_EQ(info->getEnableBoce(), 1);
    EXPECT_EQ(info->getToken().appId, 91407u);
    EXPECT_EQ(info->getToken().loginText1, "null");
    EXPECT_EQ(info->getToken().loginText2, "null");

    // Without the options both are looked up in init, once: whatever the
    // host has (the MAC may be unreadable here), later reads change nothing.
    cfg.macAddr.clear();
    cfg.wanIfName.clear();
    info->init(cfg);
    const std::string mac = info->getMacAddr();
    const std::string wan = info->getWanIfName();
    EXPECT_EQ(info->getMacAddr(), mac);
    EXPECT_EQ(info->getWanIfName(), wan);
    if (!mac.empty()) {
        EXPECT_EQ(mac.size(), 17u);
        EXPECT_EQ(mac.find_first_not_of("0123456789abcdef:"), std::string::npos) << mac;
    }

    info->setAccessToken("s3cr3t-t0ken");
    info->generateSession();
    EXPECT_EQ(info->getSession().accessToken, "s3cr3t-t0ken");
    EXPECT_EQ(info->getSession().peerId, 7u);
    EXPECT_EQ(info->getSession().sdkVersion, 502020u);

    const std::string log = runLog();
    // One interface query: the init without the "mac" option.
    size_t first = log.find("get mac addr, if_name");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("get mac addr, if_name", first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("set access token, old len: 0, new len: 12"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    EXPECT_NE(log.find("sdkInfo appid:91407, peerid:7, sdkVer:502020, workMode:4, devType:8, "
                       "mac:00:11:22:aa:bb:cc, now: "),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
