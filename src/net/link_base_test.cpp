// What a link does without a connection. Links on real sockets, driven by the
// protocol thread, are covered by the lab tests.

#include "net/link_base.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log_base_file.h"
#include "base/log_file.h"
#include "base/peer_stats_id.h"
#include "base/run_log_test_util.h"
#include "net/dns_manager.h"
#include "net/net_services.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "net/tcp_link_direct.h"
#include "net/udp_link.h"
#include "support/engine.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

struct Owner : ILinkHandler, IDataHandler {
    std::vector<std::string> events;
    std::vector<uint16_t> failed;
    void onChannelClosed(ILinkBase*) override { events.push_back("closed"); }
    void onChannelConnected(ILinkBase*) override { events.push_back("connected"); }
    void onChannelPing(ILinkBase*) override { events.push_back("ping"); }
    void onOpenTcpChannel(ILinkBase*, uint32_t) override { events.push_back("openTcp"); }
    void onThreeShakeHands(ILinkBase*) override { events.push_back("state"); }
    bool findFailPort(uint16_t port) override {
        for (uint16_t p : failed)
            if (p == port)
                return true;
        return false;
    }
    void addFailPort(uint16_t port) override { failed.push_back(port); }
    void handle(const char*, uint32_t, uint32_t, ILinkBase*, uint32_t) override {}
};

struct Msg {
    std::string bytes =
        std::string("\x02\0\0\0\x10\x01\x01\x05\x78", 9) + std::string(6, '\0') + "\x03";
    int encodeResult = 0;
    int encode() { return encodeResult; }
    const unsigned char* frame() const {
        return reinterpret_cast<const unsigned char*>(bytes.data());
    }
    int frameLength() const { return static_cast<int>(bytes.size()); }
};

TEST(LinkBase, KeepsAtMost255BytesOfTheNameAndTerminatesIt) {
    Owner owner;
    UdpLink link(&owner, &owner);
    link.setLinkName(std::string(300, 'n').c_str());
    EXPECT_EQ(std::string(link.getLinkName()), std::string(255, 'n'));
    link.setLinkName("StunUdpLink");
    EXPECT_STREQ(link.getLinkName(), "StunUdpLink");
}

TEST(LinkBase, OpenWithoutPortsFailsQuietly) {
    Owner owner;
    std::vector<std::unique_ptr<LinkBase>> links;
    links.emplace_back(new UdpLink(&owner, &owner));
    links.emplace_back(new TcpLink(&owner, &owner));
    links.emplace_back(new TcpLinkDirect(&owner, &owner));
    for (auto& link : links) {
        EXPECT_FALSE(link->open(0x0100007f, {}, false));
        EXPECT_EQ(link->getLinkStatus(), LINK_STATUS_CLOSED);
        EXPECT_FALSE(link->isValidLink());
        EXPECT_EQ(link->getConnId(), LinkBase::kInvalidConnId);
    }
    EXPECT_TRUE(owner.events.empty());
}

TEST(LinkBase, AClosedLinkSendsAndCountsNothing) {
    support::CountingStats counters;
    NetServices::setCounters(&counters);
    Owner owner;
    TcpLink link(&owner, &owner);
    EXPECT_EQ(link.send("abc", 3), -1);
    Msg msg;
    link.send(msg);
    link.send(msg, 1, 2);
    EXPECT_EQ(counters.get(PS_BYTES_SENT), 0u);
    // Without a statistics store nothing is counted and nothing breaks.
    NetServices::setCounters(nullptr);
    EXPECT_EQ(link.send("abc", 3), -1);
}

TEST(LinkBase, AMessageThatFailsToEncodeIsLoggedWithItsCommandCode) {
    logtest::RunLogCapture runLog;
    ASSERT_TRUE(runLog.ok());
    {
        Owner owner;
        UdpLink link(&owner, &owner);
        link.setLinkName("StunUdpLink");
        Msg msg;
        msg.encodeResult = -1;
        link.send(msg, 1, 2);
    }
    const std::string log = runLog.finish();
    // The command code sits big-endian in bytes 7 and 8 of the frame.
    EXPECT_NE(log.find("] [link] send bug! enode error, type 1400\n"), std::string::npos) << log;
}

TEST(LinkBase, CloseAndReadyOnAClosedLinkDoNothing) {
    Owner owner;
    TcpLink link(&owner, &owner);
    EXPECT_TRUE(link.close());
    EXPECT_TRUE(link.close());
    link.onReady();
    link.onConnected();
    EXPECT_EQ(link.getLinkStatus(), LINK_STATUS_CLOSED);
    EXPECT_TRUE(owner.events.empty());
}

struct PortsProbe : TcpLink {
    using TcpLink::TcpLink;
    void setPorts(const std::vector<uint16_t>& ports) { m_ports = ports; }
};

TEST(TcpLink, PutsThePortsTheOwnerMarkedFailedFirst) {
    struct Case {
        std::vector<uint16_t> ports, failed, expected;
    };
    const Case cases[] = {
        {{1, 2, 3}, {3, 1}, {1, 3, 2}},  // the next (last) port is marked: reorder
        {{1, 2, 3}, {1}, {1, 2, 3}},     // the next port is not marked: unchanged
        {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
        {{}, {1}, {}},
    };
    for (const Case& c : cases) {
        Owner owner;
        owner.failed = c.failed;
        PortsProbe link(&owner, &owner);
        link.setPorts(c.ports);
        link.processPorts();
        EXPECT_EQ(link.getPorts(), c.expected);
    }
}

// A protocol thread that routes nothing: it records, when a connection is
// routed to a link, whether the connection was already attempted (the
// listener holds it) and hands the engine's events to a recorder.
struct RoutingProbe : IProtocolThread {
    int listener = -1;
    support::RecordingHandler events;
    std::mutex mutex;
    std::vector<bool> attemptedBeforeRouting;  // guarded by mutex
    zelNetMod::INetEventHandler* netEventHandler() override { return &events; }
    void addConnection(uint32_t, ILinkBase*) override {
        pollfd p{listener, POLLIN, 0};
        bool pending = poll(&p, 1, 0) == 1;
        std::lock_guard<std::mutex> guard(mutex);
        attemptedBeforeRouting.push_back(pending);
    }
    void deleteConnection(uint32_t) override {}
    void notifyDnsResolved(const std::string&, const std::deque<uint32_t>&) override {}
};

TEST(LinkBase, AConnectionIsRoutedToItsLinkBeforeItIsAttempted) {
    // A connected event that came before the route would be dropped, and the
    // link would wait for its connect time-out.
    // Made before the engine, so that it outlives the engine's thread, which may still
    // report on the closed connection until it stops.
    RoutingProbe probe;
    support::EngineScope engine;
    ASSERT_TRUE(engine.ok);
    probe.listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe.listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(probe.listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(probe.listener, 4), 0);
    ASSERT_EQ(getsockname(probe.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    NetServices::setProtocolThread(&probe);
    {
        Owner owner;
        TcpLinkDirect link(&owner, &owner);
        ASSERT_TRUE(link.open(0x0100007f, {ntohs(addr.sin_port)}, false));
        EXPECT_TRUE(probe.events.waitType(static_cast<int>(link.getConnId()),
                                          zelNetMod::NET_EVENT_CONNECTED));
        link.close();
    }
    NetServices::setProtocolThread(nullptr);
    close(probe.listener);
    std::lock_guard<std::mutex> guard(probe.mutex);
    EXPECT_EQ(probe.attemptedBeforeRouting, std::vector<bool>{false});
}

// The protocol thread's objects in net check their caller against the
// protocol thread's binding of the timer pool: any thread before it starts
// and after it stops; only that thread while it runs.
struct ProtocolThreadCall {
    const char* what;
    std::function<void()> call;
};

std::vector<ProtocolThreadCall> protocolThreadCalls() {
    return {
        {"a link's event",
         [] {
             Owner owner;
             TcpLink link(&owner, &owner);
             link.onError();
         }},
        {"a link's open",
         [] {
             Owner owner;
             UdpLink link(&owner, &owner);
             link.open(0x0100007f, {}, false);
         }},
        {"a link's status query",
         [] {
             Owner owner;
             TcpLinkDirect link(&owner, &owner);
             (void)link.isLinkReady();
         }},
        {"the short-link helper",
         [] {
             ShortLinkHelper helper;
             helper.onIncrease();
         }},
        {"the resolver's result dispatch",
         [] {
             DnsManager dns;
             dns.dispatchResult("svc.lab.test", {});
         }},
    };
}

void runOnAnotherThread(const std::function<void()>& fn) {
    std::thread other(fn);
    other.join();
}

TEST(ProtocolThreadCheck, AnyThreadWhileNoneIsBound) {
    TimerPool::createInstance();
    for (const ProtocolThreadCall& c : protocolThreadCalls()) {
        SCOPED_TRACE(c.what);
        runOnAnotherThread(c.call);
    }
    TimerPool::releaseInstance();
}

#ifndef NDEBUG
TEST(ProtocolThreadCheckDeathTest, AnotherThreadIsCaughtWhileTheProtocolThreadRuns) {
    // Set by the cross-build test run.
    if (getenv("ZEL_QEMU_USER"))
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const ProtocolThreadCall& c : protocolThreadCalls()) {
        EXPECT_DEATH(
            {
                TimerPool::createInstance();
                TimerPool::getInstance()->setOwnerThread();
                runOnAnotherThread(c.call);
            },
            "Assertion")
            << c.what;
    }
}
#endif

}  // namespace
}  // namespace zel_ru2d
