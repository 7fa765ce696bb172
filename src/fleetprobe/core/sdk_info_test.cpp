// fleetprobe's identity: where the peer id comes from (option, peer-id file,
// none), the file's bytes, the MAC and WAN interface taken from the options
// or looked up on first read until the host has them (from several threads
// at once), and what the run log says (never the access token).

#include "fleetprobe/core/sdk_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <errno.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "fleetprobe/core/log_file.h"
#include "support/wait.h"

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

TEST_F(FleetprobeSdkInfo, InitCopiesTheRecordAndLooksUpNothingTheOptionsGive) {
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

    // Given by the options, neither is looked up.
    EXPECT_EQ(info->getMacAddr(), "00:11:22:aa:bb:cc");
    EXPECT_EQ(info->getWanIfName(), "wan9");

    info->setAccessToken("s3cr3t-t0ken");
    info->generateSession();
    EXPECT_EQ(info->getSession().accessToken, "s3cr3t-t0ken");
    EXPECT_EQ(info->getSession().peerId, 7u);
    EXPECT_EQ(info->getSession().sdkVersion, 502020u);

    const std::string log = runLog();
    EXPECT_EQ(log.find("get mac addr, if_name"), std::string::npos) << log;
    EXPECT_NE(log.find("set access token, old len: 0, new len: 12"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    EXPECT_NE(log.find("sdkInfo appid:91407, peerid:7, sdkVer:502020, workMode:4, devType:8, "
                       "mac:00:11:22:aa:bb:cc, now: "),
              std::string::npos)
        << log;
}

// The host's interface table as the test changes it: a box whose LAN
// interface has no address at start, and gets one later.
class HostTable {
public:
    void set(std::vector<IfaceEntry> list) {
        MutexLock lock(m_lock);
        m_list = std::move(list);
    }
    HostSources sources() {
        HostSources s;
        s.interfaces = [this](std::vector<IfaceEntry>& out) {
            MutexLock lock(m_lock);
            out = m_list;
            ++m_reads;
            return true;
        };
        // Only eth0 has a hardware address; an unnamed interface has none.
        s.hardwareAddress = [](const std::string& name, unsigned char* out6) {
            if (name != "eth0") {
                return ENODEV;
            }
            const unsigned char mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x2b};
            memcpy(out6, mac, 6);
            return 0;
        };
        return s;
    }
    int reads() {
        MutexLock lock(m_lock);
        return m_reads;
    }

private:
    Mutex m_lock;
    std::vector<IfaceEntry> m_list GUARDED_BY(m_lock);
    int m_reads GUARDED_BY(m_lock) = 0;
};

// Without the options, the MAC text and the WAN interface are looked up on
// every read while they are empty: two threads reading them see nothing
// while the interface has no address, then the whole text once it has one,
// and the host is not asked again after that.
TEST_F(FleetprobeSdkInfo, MacAndWanInterfaceAreLookedUpUntilTheInterfaceHasAnAddress) {
    HostTable host;
    host.set({{"lo", htonl(0x7F000001)}});
    info->setHostSources(host.sources());
    TransEngineConfig cfg = config(7);
    cfg.macAddr.clear();
    cfg.wanIfName.clear();
    info->init(cfg);
    EXPECT_EQ(info->getMacAddr(), "");
    EXPECT_EQ(info->getWanIfName(), "");

    const std::string mac = "02:42:ac:11:00:2b";
    std::atomic<bool> stop{false};
    std::atomic<int> seenWhole{0};
    std::atomic<int> torn{0};
    auto reader = [&] {
        bool whole = false;
        while (!stop.load()) {
            const std::string m = info->getMacAddr();
            const std::string w = info->getWanIfName();
            if ((!m.empty() && m != mac) || (!w.empty() && w != "eth0")) {
                ++torn;
            }
            if (!whole && m == mac && w == "eth0") {
                whole = true;
                ++seenWhole;
            }
        }
    };
    std::thread a(reader);
    std::thread b(reader);
    ASSERT_TRUE(support::waitUntil([&] { return host.reads() >= 4; }));
    host.set({{"lo", htonl(0x7F000001)}, {"eth0", htonl(0xC0A80102)}});
    const bool both = support::waitUntil([&] { return seenWhole.load() == 2; });
    const int readsAfter = host.reads();
    // Filled: later reads do not ask the host again.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(info->getMacAddr(), mac);
        EXPECT_EQ(info->getWanIfName(), "eth0");
    }
    stop = true;
    a.join();
    b.join();
    ASSERT_TRUE(both);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(host.reads(), readsAfter);

    const std::string log = runLog();
    EXPECT_NE(log.find("get mac addr, if_name: eth0"), std::string::npos) << log;
    EXPECT_NE(log.find("mac addr: 02:42:ac:11:00:2b"), std::string::npos) << log;
    // The failing asks before the address came logged once per failing
    // interface, not once per ask.
    size_t failures = 0;
    for (size_t at = log.find("get mac failed"); at != std::string::npos;
         at = log.find("get mac failed", at + 1))
        ++failures;
    EXPECT_LE(failures, 2u) << log;
}

// The probe thread starts before init and may read the MAC text first: a
// look-up it began before init ends after it. Whatever init set meanwhile
// (the "mac" option) stays; without the option the look-up's text is kept.
TEST_F(FleetprobeSdkInfo, AMacLookUpRacingInitKeepsTheOptionsText) {
    struct Case {
        const char* option;
        const char* want;
    };
    const Case cases[] = {
        {"00:11:22:aa:bb:cc", "00:11:22:aa:bb:cc"},
        {"", "02:42:ac:11:00:2b"},
    };
    for (const Case& c : cases) {
        SdkInfo::release();
        info = SdkInfo::create();
        HostTable host;
        host.set({{"eth0", htonl(0xC0A80102)}});
        HostSources sources = host.sources();
        std::atomic<bool> entered{false};
        std::atomic<bool> go{false};
        auto hardware = sources.hardwareAddress;
        // The first look-up holds until the test lets it go.
        sources.hardwareAddress = [&, hardware](const std::string& name, unsigned char* out6) {
            if (!entered.exchange(true)) {
                EXPECT_TRUE(support::waitUntil([&] { return go.load(); }));
            }
            return hardware(name, out6);
        };
        info->setHostSources(sources);
        std::string early;
        std::thread probe([&] { early = info->getMacAddr(); });
        ASSERT_TRUE(support::waitUntil([&] { return entered.load(); }));
        TransEngineConfig cfg = config(7);
        cfg.macAddr = c.option;
        info->init(cfg);
        go = true;
        probe.join();
        EXPECT_EQ(early, c.want) << c.option;
        EXPECT_EQ(info->getMacAddr(), c.want) << c.option;
    }
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
