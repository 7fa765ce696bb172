// The UPnP worker and manager against the gateway stand-in
// (tests/lab/upnp_gateway.py) in a namespace of their own: the search goes to
// the build's SSDP target, the multicast group, which the test routes to
// loopback where the stand-in has joined it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/config_mgr.h"
#include "support/sockets.h"
#include "support/source_dir.h"
#include "support/wait.h"
#include "upload/upnp/upnp_port_map_mgr.h"
#include "upload/upnp/upnp_port_map_operator.h"

namespace zel_ru2d {
namespace {

const uint16_t kHttpPort = 5000;

// The stand-in as a child process, stopped by its pid.
class GatewayProcess {
public:
    explicit GatewayProcess(std::vector<std::string> extra) {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
        // string literal.
        char dirTemplate[] = "/tmp/upnp_lab_XXXXXX";
        m_dir = mkdtemp(dirTemplate);
        m_log = m_dir + "/requests.jsonl";
        const std::string gateway =
            std::string(support::sourceDir()) + "/tests/lab/upnp_gateway.py";
        std::vector<std::string> args = {"python3", gateway,       "--log",
                                         m_log,     "--http-port", std::to_string(kHttpPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = fork();
        if (m_pid == 0) {
            std::vector<char*> argv;
            // argv points into the strings of args, which stay alive until execvp replaces the
            // child's image.
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
    }
    ~GatewayProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::remove(m_log.c_str());
        rmdir(m_dir.c_str());
    }
    bool ready() {
        return support::waitUntil([] {
            sockaddr_in a = support::loopbackAddr(kHttpPort);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            close(fd);
            return ok;
        });
    }
    // One JSON line per request, in arrival order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // The log is read again on every call, so each count covers every request logged so far.
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // A plain substring match on "kind": "<kind>", closing quote included, so of("GET") does not
    // also match a kind that only starts with GET.
    std::vector<std::string> of(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find("\"kind\": \"" + kind + "\"") != std::string::npos)
                out.push_back(l);
        return out;
    }
    // Takes the text of the first <name>…</name> element in a logged request, e.g. "31000" from
    // <NewExternalPort>31000</NewExternalPort>; an absent element gives "<missing>", which reads
    // clearly in a failed expectation.
    static std::string arg(const std::string& line, const std::string& name) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("<" + name + ">([^<]*)</" + name + ">")))
            return m[1];
        return "<missing>";
    }

private:
    std::string m_dir;
    std::string m_log;
    pid_t m_pid = -1;
};

void routeGroupToLoopback() {
    ASSERT_EQ(0, system("ip link set lo multicast on && "
                        "ip route replace 239.255.255.250/32 dev lo"));
}

class Owner : public IUpnpOperatorOwner {
public:
    // Success stores the local port and failure -1, leaving 0 as the "no answer yet" value the
    // test waits on.
    void upnpResultSearchAndMapping(bool ok, unsigned short lp, unsigned short) override {
        mapped.store(ok ? lp : -1);
    }
    void upnpResultSpecificPortMapping(bool) override {}
    void upnpResultGenericPortMapping(bool) override {}
    std::atomic<int> mapped{0};
};

TEST(UpnpLab, WorkerFindsTheGatewayThroughTheMulticastGroup) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string path;
        std::string service;
    } cases[] = {
        {"WANIPConnection, no URLBase", {}, "/ctl/WANIPConnection", "WANIPConnection"},
        {"WANPPPConnection only, URLBase",
         {"--service", "WANPPPConnection", "--url-base"},
         "/ctl/WANPPPConnection",
         "WANPPPConnection"},
    };
    routeGroupToLoopback();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayProcess gw(c.args);
        ASSERT_TRUE(gw.ready()) << "the gateway stand-in did not start";
        Owner owner;
        {
            // The worker lives in this block so it is stopped and destroyed before the log is
            // checked for the deletion of the mapping.
            UpnpPortMapOperator worker(&owner);  // the build's SSDP target
            ASSERT_TRUE(worker.startThread());
            // Asks for local port 31000 mapped to external 31000 for 127.0.0.1.
            worker.addMsg(UPNP_HANDLER_MAP, inet_addr("127.0.0.1"), 31000, 31000);
            ASSERT_TRUE(support::waitUntil([&] { return owner.mapped.load() != 0; }, 20000));
            EXPECT_EQ(31000, owner.mapped.load());
            worker.stopThread();
        }
        // The other counts are read only after the delete is logged, so every request of the run
        // is in the log by then.
        ASSERT_TRUE(support::waitUntil([&] { return gw.of("DeletePortMapping").size() == 1; }));
        // The worker waits a tenth of a second for an answer before it searches
        // again: a stand-in slowed down by a busy machine may be asked more than once.
        EXPECT_GE(gw.of("M-SEARCH").size(), 1u);
        EXPECT_LE(gw.of("M-SEARCH").size(),
                  static_cast<size_t>(UpnpPortMapOperator::kSearchAttempts));
        // Exactly one of each: no description fetch or SOAP call may be repeated.
        for (const char* k : {"GET", "AddPortMapping", "GetExternalIPAddress", "DeletePortMapping"})
            EXPECT_EQ(1u, gw.of(k).size()) << k;
        auto add = gw.of("AddPortMapping")[0];
        EXPECT_NE(std::string::npos, add.find("POST " + c.path + " HTTP/1.1")) << add;
        EXPECT_NE(std::string::npos,
                  add.find("urn:schemas-upnp-org:service:" + c.service + ":1#AddPortMapping"));
        EXPECT_EQ("DIZU [UDP: 31000]", GatewayProcess::arg(add, "NewPortMappingDescription"));
        EXPECT_EQ("31000", GatewayProcess::arg(gw.of("DeletePortMapping")[0], "NewExternalPort"));
    }
}

// A NAT detector that finds full cone as soon as it is started, and a STUN
// link that is wherever it was last reopened.
class FullConeDetector : public IUpnpNatDetector {
public:
    // The detector counts as done only between startNatDetect and the next reset, so the manager
    // has to start detection before it sees a result.
    void resetNatMgr() override { m_done = false; }
    void SetLocalNatPort(uint16_t) override {}
    void startNatDetect() override { m_done = true; }
    void checkGetNatType(uint32_t) override {}
    uint32_t getNatStatus() override { return m_done ? kNatStatusDone : 0; }
    // The manager test expects this 9 back from getUpnpNatType.
    uint32_t getNatType() override { return 9; }

private:
    bool m_done = false;
};

class MovableStun : public IUpnpStunLink {
public:
    bool hasUdpLink() override { return true; }
    uint16_t getLocalPort() override { return m_port; }
    bool isLinkReady() override { return true; }
    // Reopening moves the reported local port, which is how the manager's move of the STUN link
    // onto the mapped port shows up.
    void reopenWithLocalPort(uint16_t port, uint32_t) override { m_port = port; }

private:
    uint16_t m_port = 40000;
};

TEST(UpnpLab, ManagerMapsRenewsAndDeletesWhenSwitchedOff) {
    routeGroupToLoopback();
    GatewayProcess gw({"--lease", "40000"});
    ASSERT_TRUE(gw.ready()) << "the gateway stand-in did not start";
    // The manager reads setting 176 from this configuration: at 1 the next onTimeout starts
    // mapping, at 0 the next one removes the mapping.
    ConfigMgr::create();
    ServerConfig* config = ConfigMgr::instance()->getServerConfig();
    config->initConfigs();
    {
        UpnpMgrParts parts;
        parts.natDetector = std::make_unique<FullConeDetector>();
        parts.stunLink = std::make_unique<MovableStun>();
        parts.mainNatType = [] { return 5u; };
        parts.localIp = [] { return inet_addr("127.0.0.1"); };
        UpnpPortMapMgr mgr(std::move(parts), 1000);
        mgr.startThread();
        // A fake clock: the test supplies every tick to onTimeout and onTaskTimer, advancing it by
        // hand.
        uint32_t now = 1000;
        // Each poll of waitUntil runs the manager's task timer once at the current fake time, so
        // its queued work moves on while the test waits.
        auto pump = [&](const std::function<bool()>& until) {
            return support::waitUntil(
                [&] {
                    mgr.onTaskTimer(now);
                    return until();
                },
                20000);
        };

        mgr.onTimeout(0, now += 1000);  // off: nothing
        config->setConfig(176, 1);
        mgr.onTimeout(0, now += 1000);
        ASSERT_TRUE(pump([&] { return mgr.getMappedLocalPort() != 0; }));
        std::string port = std::to_string(mgr.getMappedLocalPort());
        mgr.onTimeout(0, now += 1000);  // STUN link moved onto the port
        mgr.onTimeout(0, now += 1000);  // ready there: usable
        ASSERT_EQ(1u, mgr.getUpnpResult());
        EXPECT_EQ(9u, mgr.getUpnpNatType());

        // The lease check at the end of the interval finds 40000 s left: a renew.
        mgr.onTimeout(0, now += mgr.getDurationInterval() + 1);
        ASSERT_TRUE(pump([&] { return gw.of("AddPortMapping").size() == 2; }));
        auto adds = gw.of("AddPortMapping");
        EXPECT_EQ(port, GatewayProcess::arg(adds[1], "NewExternalPort"));
        EXPECT_EQ(port, GatewayProcess::arg(adds[1], "NewInternalPort"));
        EXPECT_EQ(1u, gw.of("GetSpecificPortMappingEntry").size());

        config->setConfig(176, 0);
        mgr.onTimeout(0, now += 1000);
        ASSERT_TRUE(support::waitUntil([&] { return gw.of("DeletePortMapping").size() == 1; }));
        EXPECT_EQ(port, GatewayProcess::arg(gw.of("DeletePortMapping")[0], "NewExternalPort"));
        EXPECT_EQ(0u, mgr.getUpnpResult());
        mgr.stopThread();
    }
    // Stopping and destroying the manager after switching off sends no second delete.
    EXPECT_EQ(1u, gw.of("DeletePortMapping").size());
    ConfigMgr::release();
}

}  // namespace
}  // namespace zel_ru2d
