// The NAT detector against two scripted detection servers on 127.0.0.1 and
// 127.0.0.2 (the same port), over the real socket engine and protocol
// thread. The test thread plays the protocol thread and the servers: it
// moves the detector's clock on in 10 ms ticks, reads each probe the
// detector sent and answers, ignores or alters it as the step's policy says.

#include "core/nat_mgr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/nat_link.h"
#include "core/trans_thread.h"
#include "net/net_mod.h"
#include "net/net_services.h"
#include "net/timer_pool.h"
#include "net/udp_link.h"
#include "protocol/nat_msgs.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

const uint32_t kServer1 = Utils::ipFromOctets(127, 0, 0, 1);
const uint32_t kServer2 = Utils::ipFromOctets(127, 0, 0, 2);
const uint32_t kStranger = Utils::ipFromOctets(127, 0, 0, 3);

struct LoIdentity : INodeIdentity {
    std::string getWanIfName() override { return "lo"; }
};

int bindUdpOn(uint32_t ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// One probe as a server received it.
struct Probe {
    int server;  // 1 or 2
    PtlCmdNatTypeReq req;
    uint32_t fromIp;
    uint16_t fromPort;
    uint32_t at;  // the detector's clock when it was sent
};

enum class Policy { Answer, Ignore, AlterPort };

class NatDetection : public ::testing::Test {
protected:
    void SetUp() override {
        TimerPool::createInstance();
        ConfigMgr::create();
        NetServices::setIdentity(&m_identity);
        ASSERT_EQ(zelNetMod::NetModStart(), 0);
        m_trans = TransThread::create();
        // Both servers on one port, as the service listens on all six.
        for (int tries = 0; tries < 20 && m_fd2 < 0; ++tries) {
            if (m_fd1 >= 0)
                close(m_fd1);
            m_fd1 = bindUdpOn(kServer1, 0);
            ASSERT_GE(m_fd1, 0);
            m_port = portOf(m_fd1);
            m_fd2 = bindUdpOn(kServer2, m_port);
        }
        ASSERT_GE(m_fd2, 0);
        m_stranger = bindUdpOn(kStranger, 0);
        ASSERT_GE(m_stranger, 0);
    }
    void TearDown() override {
        m_mgr.reset();
        zelNetMod::NetModStop();
        TransThread::release();
        NetServices::setIdentity(nullptr);
        for (int fd : {m_fd1, m_fd2, m_stranger})
            if (fd >= 0)
                close(fd);
        ConfigMgr::release();
        TimerPool::releaseInstance();
    }

    // A detector whose resolver hands back `ips` at once (on this thread).
    void makeMgr(std::deque<uint32_t> ips, uint32_t wanHost = Utils::ipFromOctets(10, 9, 8, 7)) {
        NatMgr::Sources s;
        s.resolve = [this, ips](const std::string& host, IDnsResolveCallBack* cb) {
            ++m_lookups;
            m_pendingDns = [cb, host, ips] { cb->onDnsResolved(host, ips); };
        };
        s.wanHost = [wanHost] { return wanHost; };
        s.clock = [this] { return m_now; };
        s.appId = [] { return 5114u; };
        s.peerId = [] { return 0x554433221100ull; };
        s.outsideNatType = [this] { return m_outside; };
        s.useOutsideNatType = [this] { return m_useOutside; };
        m_mgr.reset(new NatMgr(s, "nat.test", {m_port}));
    }
    void start() {
        m_mgr->startNatDetect();
        ASSERT_TRUE(m_pendingDns);
        auto answer = m_pendingDns;
        m_pendingDns = nullptr;
        answer();
    }
    void pass() { m_trans->onThreadRun(Utils::getTickCount()); }
    bool pumpUntil(const std::function<bool()>& cond) {
        return support::waitUntil([&] {
            pass();
            return cond();
        });
    }

    // Reads what reached the servers: waits (up to a bound) until `expected`
    // probes came, or `graceMs` when none is expected, then takes all there is.
    // A send may leave through the network thread, so it is waited for.
    std::vector<Probe> drain(size_t expected = 0, int graceMs = 0) {
        std::vector<Probe> got;
        const int bound = expected > 0 ? 5000 : graceMs;
        const uint32_t start = Utils::getTickCount();
        while (true) {
            bool any = false;
            for (int server : {1, 2}) {
                int fd = server == 1 ? m_fd1 : m_fd2;
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0)
                    continue;
                unsigned char buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                ssize_t n =
                    recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0)
                    continue;
                any = true;
                Probe probe{server, {}, from.sin_addr.s_addr, ntohs(from.sin_port), m_now};
                EXPECT_EQ(probe.req.decode(buf, static_cast<int>(n)), 0);
                got.push_back(probe);
            }
            if (any)
                continue;
            bool waitedEnough = static_cast<int>(Utils::getTickCount() - start) >= bound;
            if ((expected > 0 && got.size() >= expected) || waitedEnough)
                return got;
            pollfd both[2] = {{m_fd1, POLLIN, 0}, {m_fd2, POLLIN, 0}};
            poll(both, 2, 5);
        }
    }

    static void sendFrom(int fd,
                         uint32_t toIp,
                         uint16_t toPort,
                         uint8_t step,
                         uint32_t natIp,
                         uint16_t natPort) {
        PtlCmdNatTypeRsp rsp;
        rsp.m_cmd = step;
        rsp.natIp = natIp;
        rsp.natPort = natPort;
        ASSERT_EQ(rsp.encode(), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = toIp;
        to.sin_port = htons(toPort);
        ASSERT_EQ(sendto(fd, rsp.frame(), rsp.frameLength(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to)),
                  rsp.frameLength());
    }

    // Runs the detection in 10 ms ticks until it finishes (or 5 s of its
    // clock), each step's probes served by its policy (missing: ignore).
    void run(const std::map<int, Policy>& policy) {
        start();
        ASSERT_TRUE(pumpUntil([&] { return m_mgr->getLink()->getUdpLink()->isLinkReady(); }));
        for (int tick = 0; tick < 500 && m_mgr->getNatStatus() != NatMgr::kStatusDone; ++tick) {
            tickOnce(policy);
            m_now += 10;
        }
    }
    // One tick of the detector's clock; the probe it sent (if any) is served.
    void tickOnce(const std::map<int, Policy>& policy) {
        uint32_t status = m_mgr->getNatStatus();
        uint32_t retry = m_mgr->getRetryCount();
        m_mgr->checkGetNatType(m_now);
        uint32_t nowStatus = m_mgr->getNatStatus();
        bool sent = (nowStatus != status || m_mgr->getRetryCount() != retry) &&
                    nowStatus != NatMgr::kStatusDone && m_mgr->getRetryCount() != 3;
        serve(policy, sent ? 1 : 0);
    }
    void serve(const std::map<int, Policy>& policy, size_t expected) {
        while (expected > 0) {
            std::vector<Probe> probes = drain(expected);
            ASSERT_GE(probes.size(), expected);
            expected = 0;
            for (const Probe& probe : probes) {
                m_probes.push_back(probe);
                auto it = policy.find(probe.req.m_cmd);
                Policy p = it == policy.end() ? Policy::Ignore : it->second;
                if (p == Policy::Ignore)
                    continue;
                uint16_t mapped = p == Policy::AlterPort ? probe.fromPort + 1 : probe.fromPort;
                // Step 2 asks the second server to answer from its own address.
                int fd = probe.req.m_cmd == 2 ? m_fd2 : (probe.server == 1 ? m_fd1 : m_fd2);
                uint32_t status = m_mgr->getNatStatus();
                sendFrom(fd, probe.fromIp, probe.fromPort, probe.req.m_cmd, probe.fromIp, mapped);
                // Every answered step moves the detector on; the next step goes out at once.
                ASSERT_TRUE(pumpUntil([&] { return m_mgr->getNatStatus() != status; }));
                if (m_mgr->getNatStatus() != NatMgr::kStatusDone)
                    ++expected;
            }
        }
    }
    std::vector<Probe> probesOfStep(uint8_t step) {
        std::vector<Probe> out;
        for (const Probe& p : m_probes)
            if (p.req.m_cmd == step)
                out.push_back(p);
        return out;
    }
    uint16_t probeSourcePort() { return m_mgr->getLink()->getUdpLink()->getLocalPort(); }

    LoIdentity m_identity;
    TransThread* m_trans = nullptr;
    int m_fd1 = -1, m_fd2 = -1, m_stranger = -1;
    uint16_t m_port = 0;
    uint32_t m_now = 100000;
    uint32_t m_outside = 0;
    bool m_useOutside = false;
    int m_lookups = 0;
    std::function<void()> m_pendingDns;
    std::vector<Probe> m_probes;
    std::unique_ptr<NatMgr> m_mgr;
};

TEST_F(NatDetection, EachPolicyGivesItsTypeAndTheOpenFormWhenTheMappedAddressIsTheWan) {
    const Policy A = Policy::Answer, I = Policy::Ignore, P = Policy::AlterPort;
    struct Case {
        const char* name;
        std::map<int, Policy> policy;
        uint32_t closed;  // mapped address differs from the WAN address
        uint32_t open;    // mapped address is the WAN address
    };
    const std::vector<Case> cases = {
        {"step 1 unanswered", {{1, I}}, NAT_UDP_BLOCKED, NAT_UDP_BLOCKED},
        {"step 2 answered", {{1, A}, {2, A}}, NAT_FULL_CONE, NAT_OPEN_FULL_CONE},
        {"step 3 maps another port", {{1, A}, {2, I}, {3, P}}, NAT_SYMMETRIC, NAT_OPEN_SYMMETRIC},
        {"step 4 answered",
         {{1, A}, {2, I}, {3, A}, {4, A}},
         NAT_IP_RESTRICT,
         NAT_OPEN_IP_RESTRICT},
        {"step 4 unanswered",
         {{1, A}, {2, I}, {3, A}, {4, I}},
         NAT_PORT_RESTRICT,
         NAT_OPEN_PORT_RESTRICT},
        // The open flag takes one off every result: a step 3 time-out gives 0.
        {"step 3 unanswered", {{1, A}, {2, I}, {3, I}}, NAT_UDP_BLOCKED, NAT_UNKOWN},
    };
    for (const Case& c : cases) {
        for (bool open : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (open ? ", open" : ", closed"));
            m_probes.clear();
            makeMgr({kServer1, kServer2}, open ? kServer1 : Utils::ipFromOctets(10, 9, 8, 7));
            run(c.policy);
            EXPECT_EQ(m_mgr->getNatStatus(), NatMgr::kStatusDone);
            EXPECT_EQ(m_mgr->getDetectedNatType(), open ? c.open : c.closed);
            EXPECT_EQ(m_mgr->isOpen(), open && c.policy.at(1) == Policy::Answer);
            // The probe socket is closed with the result.
            EXPECT_FALSE(m_mgr->getLink()->getUdpLink()->isValidLink());
            // Every probe went to the right server with the right second address.
            for (const Probe& p : m_probes) {
                EXPECT_EQ(p.server, p.req.m_cmd == 3 ? 2 : 1) << "step " << int(p.req.m_cmd);
                EXPECT_EQ(p.req.stunIp2, p.req.m_cmd == 2 ? kServer2 : 0u);
                EXPECT_EQ(p.req.appId, 5114u);
                EXPECT_EQ(p.req.peerId, 0x554433221100ull);
            }
        }
    }
}

TEST_F(NatDetection, AnUnansweredStepIsSentThreeTimes100MsApartAndTimesOut800MsAfterTheThird) {
    makeMgr({kServer1, kServer2});
    uint32_t first = 0;
    start();
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->getLink()->getUdpLink()->isLinkReady(); }));
    uint32_t finishedAt = 0;
    for (int tick = 0; tick < 300 && finishedAt == 0; ++tick) {
        tickOnce({});
        if (m_mgr->getNatStatus() == NatMgr::kStatusDone)
            finishedAt = m_now;
        m_now += 10;
    }
    auto step1 = probesOfStep(1);
    ASSERT_EQ(step1.size(), 3u);
    first = step1[0].at;
    EXPECT_EQ(step1[1].at - first, 100u);
    EXPECT_EQ(step1[2].at - first, 200u);
    EXPECT_EQ(finishedAt - first, 1000u);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_UDP_BLOCKED);
    EXPECT_STREQ(NatMgr::getNatTypeString(m_mgr->getDetectedNatType()), "UDP_BLOCKED");
}

TEST_F(NatDetection, AnswersFromStrangersLateAnswersAndAnswersWhenNoStepWaitsAreIgnored) {
    makeMgr({kServer1, kServer2});
    start();
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->getLink()->getUdpLink()->isLinkReady(); }));
    m_mgr->checkGetNatType(m_now);
    auto probes = drain(1);
    ASSERT_EQ(probes.size(), 1u);
    const Probe p1 = probes[0];
    // A stranger answers step 1 first, claiming another mapping; then the
    // service answers. Only the service's answer counts.
    sendFrom(m_stranger, p1.fromIp, p1.fromPort, 1, kStranger, 1);
    sendFrom(m_fd1, p1.fromIp, p1.fromPort, 1, p1.fromIp, p1.fromPort);
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->getNatStatus() == 2; }));
    probes = drain(1);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].req.m_cmd, 2);

    EXPECT_EQ(m_mgr->getMappedIp(), p1.fromIp);
    EXPECT_EQ(m_mgr->getMappedPort(), p1.fromPort);

    // A late step-1 answer while step 2 waits, then step 2's own answer: the
    // late one neither sends step 2 again nor replaces the mapping.
    sendFrom(m_fd1, p1.fromIp, p1.fromPort, 1, kStranger, 7);
    sendFrom(m_fd2, p1.fromIp, p1.fromPort, 2, p1.fromIp, p1.fromPort);
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->getNatStatus() == NatMgr::kStatusDone; }));
    EXPECT_TRUE(drain(0, 300).empty()) << "the late answer was taken for step 1";
    EXPECT_EQ(m_mgr->getMappedIp(), p1.fromIp);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_FULL_CONE);

    // Finished: any later answer changes nothing.
    for (uint8_t step : {0, 1, 2, 3, 4, 5}) {
        PtlCmdNatTypeRsp rsp;
        rsp.m_cmd = step;
        m_mgr->onNatTypeRsp(rsp);
    }
    EXPECT_EQ(m_mgr->getNatStatus(), NatMgr::kStatusDone);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_FULL_CONE);

    // Before the first probe, no answer is taken either (status 0, step 0).
    makeMgr({kServer1, kServer2});
    PtlCmdNatTypeRsp early;
    early.m_cmd = 0;
    m_mgr->onNatTypeRsp(early);
    EXPECT_EQ(m_mgr->getNatStatus(), NatMgr::kStatusIdle);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_UNKOWN);
}

TEST_F(NatDetection, OneAddressEndsWithUnknownAndAnAnswerNotAskedForLeavesAFinishedDetectionAlone) {
    makeMgr({kServer1});
    start();
    EXPECT_EQ(m_mgr->getNatStatus(), NatMgr::kStatusDone);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_UNKOWN);
    EXPECT_FALSE(m_mgr->getLink()->getUdpLink()->isValidLink());

    // A finished detection that was open, hearing the other detector's
    // lookup (two or one address): it neither reopens nor wraps below 0.
    makeMgr({kServer1, kServer2}, kServer1);
    run({{1, Policy::Answer}, {2, Policy::Answer}});
    ASSERT_EQ(m_mgr->getDetectedNatType(), NAT_OPEN_FULL_CONE);
    m_mgr->onDnsResolved("nat.test", {kServer1});
    m_mgr->onDnsResolved("nat.test", {kServer1, kServer2});
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_OPEN_FULL_CONE);
    EXPECT_EQ(m_mgr->getNatStatus(), NatMgr::kStatusDone);
    EXPECT_FALSE(m_mgr->getLink()->getUdpLink()->isValidLink());

    // Finishing with 1 while open gives 0; 0 stays 0 (no wrap).
    m_mgr->setNatType(NAT_UDP_BLOCKED);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_UNKOWN);
    m_mgr->setNatType(NAT_UNKOWN);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_UNKOWN);
    m_mgr->setNatType(NAT_FULL_CONE);

    // After a reset the same detector looks the name up again and runs anew.
    m_mgr->resetNatMgr();
    EXPECT_EQ(m_mgr->getNatStatus(), NatMgr::kStatusIdle);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_UNKOWN);
    m_probes.clear();
    run({{1, Policy::Answer}, {2, Policy::Ignore}, {3, Policy::AlterPort}});
    EXPECT_EQ(m_lookups, 3);
    EXPECT_EQ(m_mgr->getDetectedNatType(), NAT_OPEN_SYMMETRIC);
}

TEST_F(NatDetection, TheStartUpTypeWinsOnlyWhenTheSettingSaysSoAndItIsKnown) {
    makeMgr({kServer1, kServer2});
    struct Case {
        bool use;
        uint32_t outside;
        bool detect;  // a detection ended with FULL_CONE
        uint32_t expected;
    };
    const Case cases[] = {
        {true, 9, false, 9},  {true, 5, true, 5},  {true, 0, true, 9},   {false, 5, true, 9},
        {false, 5, false, 5}, {true, 0, false, 0}, {false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.use << " " << c.outside << " " << c.detect);
        makeMgr({kServer1, kServer2});
        if (c.detect)
            run({{1, Policy::Answer}, {2, Policy::Answer}});
        m_useOutside = c.use;
        m_outside = c.outside;
        EXPECT_EQ(m_mgr->getNatType(), c.expected);
    }
    EXPECT_STREQ(NatMgr::getNatTypeString(0), "UNKOWN");
    EXPECT_STREQ(NatMgr::getNatTypeString(8), "OPEN_FULL_CONE");
    EXPECT_STREQ(NatMgr::getNatTypeString(10), "ERROR");
    EXPECT_STREQ(NatMgr::getNatTypeString(0xFFFFFFFFu), "ERROR");
}

TEST_F(NatDetection, TheProbeLeavesFromTheLocalPortItWasGiven) {
    makeMgr({kServer1, kServer2});
    int probe = bindUdpOn(kServer1, 0);
    uint16_t free = portOf(probe);
    close(probe);
    m_mgr->SetLocalNatPort(free);
    start();
    ASSERT_TRUE(pumpUntil([&] { return m_mgr->getLink()->getUdpLink()->isLinkReady(); }));
    m_mgr->checkGetNatType(m_now);
    auto probes = drain(1);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].fromPort, free);
    EXPECT_EQ(m_lookups, 1);
}

}  // namespace
}  // namespace zel_ru2d
