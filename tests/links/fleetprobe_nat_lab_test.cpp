// fleetprobe's NAT detection end to end in the lab's network: the transport
// manager started in this process as the program starts it (its resolver,
// engine, identity), the detection started from the protocol thread as
// the statistics manager will start it, against the stand-in NAT service
// (tests/lab/nat_server.py) on the two addresses the lab's hosts file gives
// the service's name.

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/nat_mgr.h"
#include "fleetprobe/core/trans_mgr.h"
#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

bool inTheLab() {
    return gethostbyname(ZEL_NAT_SERVER_DOMAIN) != nullptr;
}

// The NAT stand-in as a child process with the given step policies ("2=ignore").
class NatService {
public:
    NatService(const fs::path& dir, const std::vector<std::string>& policies)
        : m_log(dir / "nat_server.log"), m_ready(dir / "ready") {
        std::vector<std::string> args = {
            "python3", std::string(support::sourceDir()) + "/tests/lab/nat_server.py",
            "--ready-file", m_ready.string()};
        for (const std::string& p : policies) {
            args.push_back("--policy");
            args.push_back(p);
        }
        m_pid = fork();
        if (m_pid == 0) {
            if (freopen(m_log.c_str(), "w", stdout) == nullptr)
                _exit(126);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
    }
    ~NatService() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Every socket listens. (Binding a port to see whether it is taken would
    // take it from the stand-in if that came to bind it meanwhile.)
    bool ready() const {
        return support::waitUntil(
            "the NAT stand-in's sockets", [this] { return fs::exists(m_ready); }, 20000);
    }
    // The source ports of the probes it saw.
    std::set<int> probePorts() const {
        std::ifstream in(m_log);
        std::stringstream text;
        text << in.rdbuf();
        std::set<int> ports;
        std::string all = text.str();
        std::regex from(R"(step \d from 127\.0\.0\.1:(\d+))");
        for (std::sregex_iterator it(all.begin(), all.end(), from), end; it != end; ++it)
            ports.insert(std::stoi((*it)[1]));
        return ports;
    }

private:
    fs::path m_log;
    fs::path m_ready;
    pid_t m_pid = -1;
};

// The detector of the running transport manager, as the protocol thread
// hands it over; null outside its life.
std::atomic<NatMgr*> g_detector{nullptr};
// Its detected type, read on the protocol thread as that stops, after the
// detection's last step. Read from here while it runs, the status and the
// type are two loads that the result can fall between: a type from before
// the result could be paired with the finished status.
std::atomic<uint32_t> g_typeAtStop{0};

// Runs fleetprobe's transport manager, with a slot that starts the detection
// once the detector exists, until the detection ends; gives the detected type
// (0: none in time).
uint32_t detectWithFleetprobe(const fs::path& dir) {
    g_typeAtStop.store(0);
    RuntimeSlot slot;
    slot.name = "nat starter";
    slot.hooks = {
        {SlotStep::ProtocolThreadStart, kRankNatMgr + 1,
         [](Runtime&, uint32_t, uint32_t) {
             NatMgr* nat = TransMgr::instance()->getNatMgr();
             g_detector.store(nat);
             nat->startNatDetect();
         }},
        {SlotStep::ProtocolThreadStop, kRankNatRelease - 1,
         [](Runtime&, uint32_t, uint32_t) {
             NatMgr* nat = g_detector.exchange(nullptr);
             g_typeAtStop.store(nat != nullptr ? nat->getDetectedNatType() : 0);
         }},
    };
    TransMgr::addSlot(slot);
    TransMgr::create();
    TransEngineConfig config;
    config.appId = 91407;
    config.peerId = 77;
    config.directory = dir.string();
    config.macAddr = "00:11:22:33:44:55";
    config.wanIfName = "lo";
    config.debugLevel = 0;
    std::map<uint32_t, uint32_t> keys;
    TransMgr::instance()->start(config, keys);
    support::waitUntil(
        "the NAT detection's end",
        [] {
            NatMgr* nat = g_detector.load();
            return nat != nullptr && nat->getNatStatus() == NatMgr::kStatusDone;
        },
        30000);
    TransMgr::release();
    TransMgr::clearSlots();
    return g_typeAtStop.load();
}

TEST(FleetprobeNatLab, DetectsTheTypeThroughItsResolverAndARandomPort) {
    if (!inTheLab())
        GTEST_SKIP() << "needs the lab's hosts file (run through ctest)";
    struct Case {
        std::vector<std::string> policies;
        uint32_t type;
    };
    const Case cases[] = {
        {{}, 9},                        // full cone
        {{"2=ignore", "3=alter"}, 3},   // symmetric
        {{"2=ignore", "4=ignore"}, 5},  // port restricted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.policies));
        std::string templ = (fs::temp_directory_path() / "fp-nat-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        fs::path dir = templ;
        std::set<int> ports;
        {
            NatService nat(dir, c.policies);
            ASSERT_TRUE(nat.ready());
            EXPECT_EQ(detectWithFleetprobe(dir), c.type);
            ports = nat.probePorts();
        }
        // One probe socket for the whole detection, on a random port of
        // 10000-44999.
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_GE(*ports.begin(), 10000);
        EXPECT_LE(*ports.begin(), 44999);
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
