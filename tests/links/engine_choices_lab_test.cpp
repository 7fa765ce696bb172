// The engine as fleetprobe chooses it, on real loopback sockets and the real
// protocol thread: links without the ping timer that trace their frames in
// the run log, the UDP link's local address from the identity with its
// fallback to any address.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/run_log_test_util.h"
#include "lab_support.h"
#include "net/tcp_link.h"
#include "net/udp_link.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using lab::Owner;
using support::ProtocolThreadLab;

// Sets the links' choices for a scope and restores the defaults.
struct ChoicesScope {
    explicit ChoicesScope(const LinkChoices& choices) { NetServices::setLinkChoices(choices); }
    ~ChoicesScope() { NetServices::setLinkChoices(LinkChoices()); }
};

LinkChoices fleetprobeChoices() {
    LinkChoices choices;
    choices.pingTimer = false;
    choices.traceFrames = true;
    return choices;
}

TEST(EngineChoicesLab, ALinkWithoutThePingTimerPingsOnceAtReadyAndTracesItsFrames) {
    logtest::RunLogCapture log(TRANS_LOG_DEBUG, true);
    ASSERT_TRUE(log.ok());
    ChoicesScope choices(fleetprobeChoices());
    const std::string reply = support::frame(3402, "reply");
    // The lab ends (its threads stop) before the run log is read.
    {
        ProtocolThreadLab lab;
        int server = support::bindUdp(7501);
        ASSERT_GE(server, 0);
        Owner owner;
        std::unique_ptr<UdpLink> link;
        uint16_t localPort = 0;
        lab.run([&] {
            link.reset(new UdpLink(&owner, &owner));
            ASSERT_TRUE(link->open(support::loopbackIp(), {7501}, true));
            EXPECT_TRUE(link->isLinkReady());
            EXPECT_EQ(owner.count("ping"), 1);
            // Neither the connect timer nor a ping timer is left running.
            EXPECT_EQ(lab.timersBesidesTheLab(), 0u);
            localPort = link->getLocalPort();
            EXPECT_EQ(link->send("hello", 5), 0);
        });
        EXPECT_EQ(support::readWithin(server, 5), "hello");
        sockaddr_in to = support::loopbackAddr(localPort);
        sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(lab.waitUntil([&] { return owner.data.size() == 1; }));
        // Well past several ping intervals: still the one ping of the ready link.
        lab.advanceClock(4 * LinkBase::kPingIntervalMs);
        lab.run([] {});
        lab.run([] {});
        lab.run([&] {
            EXPECT_EQ(owner.count("ping"), 1);
            EXPECT_TRUE(link->isLinkReady());
            link.reset();
        });
        close(server);
    }
    const std::string text = log.finish();
    EXPECT_NE(text.find("doSend data_len:5 ip:[127.0.0.1] port:7501"), std::string::npos) << text;
    EXPECT_NE(
        text.find("onData data_len:" + std::to_string(reply.size()) + " ip:[127.0.0.1] port:7501"),
        std::string::npos)
        << text;
}

// The identity's answer for the UDP links' local address.
struct LocalIpIdentity : INodeIdentity {
    uint32_t localIp = 0;
    std::string getWanIfName() override { return "lo"; }
    uint32_t getUdpLocalIp() override { return localIp; }
};

TEST(EngineChoicesLab, TheUdpLinkTakesTheIdentitysAddressAndAnyPortAfterAHundredTakenOnes) {
    struct Case {
        const char* what;
        bool holdTheHundred;  // the 100 random ports it will try are taken
        uint32_t recordedIp;
        uint16_t low, high;
    };
    const uint32_t identityIp = Utils::ipFromOctets(10, 9, 8, 7);
    const Case cases[] = {
        {"a random port of 10000-44999 and the identity's address", false, identityIp, 10000,
         44999},
        {"all hundred taken: address and port 0", true, 0, 0, 0},
    };
    ProtocolThreadLab lab;
    LocalIpIdentity identity;
    identity.localIp = identityIp;
    NetServices::setIdentity(&identity);
    int server = support::bindUdp(7502);
    ASSERT_GE(server, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Owner owner;
        std::unique_ptr<UdpLink> link;
        std::vector<int> held;
        // The link draws its ports from rand(): the same seed gives the
        // hundred it will try.
        const unsigned seed = 20261214;
        if (c.holdTheHundred) {
            srand(seed);
            std::set<uint16_t> ports;
            for (int i = 0; i < UdpLink::kRandomPortTries; ++i)
                ports.insert(static_cast<uint16_t>(rand() % UdpLink::kWideRandomSpan +
                                                   UdpLink::kWideRandomBase));
            // The first of them is the one the last case's link bound: its
            // socket closes on the network thread, a moment after the link
            // is gone.
            for (uint16_t port : ports) {
                int fd = -1;
                ASSERT_TRUE(support::waitUntil([&] { return (fd = support::bindUdp(port)) >= 0; }))
                    << port;
                held.push_back(fd);
            }
        }
        lab.run([&] {
            srand(seed);
            link.reset(new UdpLink(&owner, &owner));
            ASSERT_TRUE(link->open(support::loopbackIp(), {7502}, true));
            EXPECT_TRUE(link->isLinkReady());
            EXPECT_EQ(link->getLocalIp(), c.recordedIp);
            EXPECT_GE(link->getLocalPort(), c.low);
            EXPECT_LE(link->getLocalPort(), c.high);
            // Whatever it bound, it sends.
            EXPECT_EQ(link->send("x", 1), 0);
        });
        EXPECT_EQ(support::readWithin(server, 1), "x");
        lab.run([&] { link.reset(); });
        for (int fd : held)
            close(fd);
    }
    NetServices::setIdentity(&lab.identity);
    close(server);
}

}  // namespace
}  // namespace zel_ru2d
