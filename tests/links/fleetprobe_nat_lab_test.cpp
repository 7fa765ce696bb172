// fleetprobe's NAT detection end to end in the lab's network: the transport
// manager started in this process as the program starts it (its resolver,
// engine, identity), the detection started from the protocol thread as
// the statistics manager will start it, against the stand-in NAT service
// (tests/lab/nat_server.py) on the two addresses the lab's hosts file gives
// the service's name.
//
// On a loaded machine the stand-in may answer after the detection has given
// up on a step, and the detection then rightly concludes otherwise. A wrong
// type fails the test when every answer the detection needed left in time;
// when one did not, the case runs again (a few times at most).

#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/nat_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/trans_mgr.h"
#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;

// How often a case runs while the stand-in answers too late to judge it.
const int kAttempts = 3;
// The detector gives up on a step no earlier than this after its first send
// of it: two resends, then the last wait.
const double kStepWaitS = (2 * NatMgr::kResendMs + NatMgr::kLastWaitMs) / 1000.0;

bool inTheLab() {
    return gethostbyname(ZEL_NAT_SERVER_DOMAIN) != nullptr;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One probe as the stand-in logged it once handled, its times in seconds on
// the monotonic clock. The arrival is the kernel's receive stamp: on loopback,
// the moment the node sent it.
struct Probe {
    int step = 0;
    int port = 0;  // the sender's
    bool ignored = false;
    double arrived = 0;
    double answered = -1;  // when the answer left; < 0: none did
};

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
    ~NatService() { stop(); }
    // Every socket listens. (Binding a port to see whether it is taken would
    // take it from the stand-in if that came to bind it meanwhile.)
    bool ready() const {
        return support::waitUntil(
            "the NAT stand-in's sockets", [this] { return fs::exists(m_ready); }, 20000);
    }
    // Ends the stand-in; its log is then complete.
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    std::string log() const { return readFile(m_log); }
    // The probes it handled, from its log.
    std::vector<Probe> probes() const {
        std::string all = log();
        std::regex line(R"(step (\d) from 127\.0\.0\.1:(\d+) on \S+: (\w+), )"
                        R"(arrived ([\d.]+)(, answered ([\d.]+))?)");
        std::vector<Probe> probes;
        for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) {
            const std::smatch& m = *it;
            Probe p;
            p.step = std::stoi(m[1]);
            p.port = std::stoi(m[2]);
            p.ignored = m[3] == "ignore";
            p.arrived = std::stod(m[4]);
            if (m[6].matched)
                p.answered = std::stod(m[6]);
            probes.push_back(p);
        }
        return probes;
    }

private:
    fs::path m_log;
    fs::path m_ready;
    pid_t m_pid = -1;
};

// The steps the detector sent, from the run log (complete once it stopped).
std::set<int> stepsSent(const fs::path& dir) {
    std::string all = readFile(LogFile::fileName(dir.string()));
    std::regex send(R"(sendNatTypeReq to stun:.*cmd:(\d))");
    std::set<int> steps;
    for (std::sregex_iterator it(all.begin(), all.end(), send), end; it != end; ++it)
        steps.insert(std::stoi((*it)[1]));
    return steps;
}

// Why the detection may rightly have concluded otherwise: a step it sent that
// the stand-in did not handle, or answered later than half the detector's
// wait after the step's first probe came. Empty when every answer it needed
// left in time: the other half of the wait is far more than a loaded
// sanitizer run needs to take an answer in, so a wrong type is then the
// detection's.
std::string lateAnswer(const std::vector<Probe>& probes, std::set<int> steps) {
    for (const Probe& p : probes)
        steps.insert(p.step);
    for (int step : steps) {
        double first = -1;
        double answer = -1;
        bool ignored = true;
        for (const Probe& p : probes) {
            if (p.step != step)
                continue;
            if (first < 0 || p.arrived < first)
                first = p.arrived;
            ignored = ignored && p.ignored;
            if (p.answered >= 0 && (answer < 0 || p.answered < answer))
                answer = p.answered;
        }
        std::string name = "step " + std::to_string(step);
        if (first < 0)
            return name + " was sent but not handled by the stand-in";
        if (ignored)
            continue;
        if (answer < 0)
            return name + " was not answered";
        if (answer - first > kStepWaitS / 2)
            return name + " was answered " + std::to_string(std::lround((answer - first) * 1000)) +
                   " ms after its first probe";
    }
    return std::string();
}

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
        bool judged = false;
        for (int attempt = 1; attempt <= kAttempts && !judged; ++attempt) {
            std::string templ = (fs::temp_directory_path() / "fp-nat-XXXXXX").string();
            ASSERT_NE(mkdtemp(templ.data()), nullptr);
            fs::path dir = templ;
            NatService nat(dir, c.policies);
            ASSERT_TRUE(nat.ready());
            uint32_t type = detectWithFleetprobe(dir);
            nat.stop();
            std::vector<Probe> probes = nat.probes();
            // One probe socket for the whole detection, on a random port of
            // 10000-44999.
            std::set<int> ports;
            for (const Probe& p : probes)
                ports.insert(p.port);
            ASSERT_EQ(ports.size(), 1u);
            EXPECT_GE(*ports.begin(), 10000);
            EXPECT_LE(*ports.begin(), 44999);
            std::string late = lateAnswer(probes, stepsSent(dir));
            judged = type == c.type || late.empty();
            if (judged) {
                EXPECT_EQ(type, c.type) << "every answer left in time; the stand-in's log:\n"
                                        << nat.log();
            } else {
                std::fprintf(stderr, "attempt %d gave type %u, but %s: not judged\n", attempt, type,
                             late.c_str());
            }
            fs::remove_all(dir);
        }
        EXPECT_TRUE(judged) << "the stand-in answered too late in all " << kAttempts << " attempts";
    }
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
