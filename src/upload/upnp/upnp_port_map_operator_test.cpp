/*
 * Runs the real worker against a FakeGateway on loopback, which answers SSDP, serves a device
 * description and takes SOAP calls, then checks the requests it received and what the worker
 * reported to a recording owner. CountingOperator counts finished actions, so run() can post an
 * action and block until it is done, even for actions that report nothing. Each fixture points the
 * worker's search at its gateway before starting the thread, as setSsdpTarget requires. Tests
 * without the fixture check subnet matching and that a post from another thread is never left
 * waiting for a wake-up.
 */
#include "upload/upnp/upnp_port_map_operator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait.h"
#include "upload/upnp/upnp_gateway_test_util.h"

namespace zel_ru2d {
namespace {

using support::waitUntil;
using test::FakeGateway;

// One upnpResultSearchAndMapping call as the owner received it.
struct MapResult {
    bool ok;
    unsigned localPort;
    unsigned mappingPort;
};

// Records what the worker reports, from the worker thread.
class RecordingOwner : public IUpnpOperatorOwner {
public:
    // Called on the worker thread while the test thread reads through maps(), hence the lock.
    void upnpResultSearchAndMapping(bool ok,
                                    unsigned short localPort,
                                    unsigned short mappingPort) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_maps.push_back({ok, localPort, mappingPort});
    }
    void upnpResultSpecificPortMapping(bool ok) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_leaseResults.push_back(ok);
        // The lease is read inside the callback, the only point where getLeaseDuration() holds the
        // value just read; with no worker set it records 0.
        m_leases.push_back(m_worker != nullptr ? m_worker->getLeaseDuration() : 0);
    }
    void upnpResultGenericPortMapping(bool) override {}

    // Returns a copy taken under the lock, so the test can index it while the worker keeps
    // appending.
    std::vector<MapResult> maps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maps;
    }
    std::vector<bool> leaseResults() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_leaseResults;
    }
    std::vector<uint32_t> leases() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_leases;
    }
    // Set by the fixture to op before any action runs, so lease results can be read back.
    IUpnpWorker* m_worker = nullptr;

private:
    std::mutex m_mutex;
    std::vector<MapResult> m_maps;
    std::vector<bool> m_leaseResults;
    std::vector<uint32_t> m_leases;
};

// The real worker, counting the actions it has finished so that a test can
// wait for an action that reports nothing.
class CountingOperator : public UpnpPortMapOperator {
public:
    using UpnpPortMapOperator::UpnpPortMapOperator;
    // Incremented on the worker thread and read on the test thread.
    std::atomic<int> done{0};

protected:
    // The count rises only after the base action has returned, so a waiter sees its requests and
    // reports.
    void runAction(const UpnpOperatorMsg& msg) override {
        UpnpPortMapOperator::runAction(msg);
        ++done;
    }
};

class UpnpOperatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One good SSDP answer whose location is this gateway's description, offering
        // WANIPConnection at /ctl/IPConn.
        gw.setSsdpAnswers({FakeGateway::ssdpAnswer(gw.locationUrl())});
        gw.setDescription(
            FakeGateway::description("", FakeGateway::service("WANIPConnection", "/ctl/IPConn")));
        op.setSsdpTarget(FakeGateway::loopbackIp(), gw.ssdpPort());
        // Lets upnpResultSpecificPortMapping read the lease back from this worker.
        owner.m_worker = &op;
    }
    // Posts an action and waits until the worker has finished it.
    void run(UpnpHandlerIndex index,
             unsigned ip = 0,
             unsigned short lp = 0,
             unsigned short mp = 0,
             bool recorded = false) {
        // Taken before posting, so the wait ignores actions that finished earlier.
        int before = op.done.load();
        // With recorded set, the one-argument post makes the worker use its recorded mapping; ip,
        // lp and mp are ignored.
        if (recorded)
            op.addMsg(index);
        else
            op.addMsg(index, ip, lp, mp);
        // A wide bound: one map action may run up to ten searches and ten AddPortMapping
        // exchanges, each with its fixed waits.
        ASSERT_TRUE(waitUntil([&] { return op.done.load() > before; }, 20000));
    }
    void start() { ASSERT_TRUE(op.startThread()); }
    // inet_addr gives network byte order, as the worker's local address expects.
    static unsigned lanIp() { return inet_addr("192.168.1.20"); }

    FakeGateway gw;
    RecordingOwner owner;
    // Members are destroyed in reverse order, so op goes before owner and gw, which it reports to
    // and talks to.
    CountingOperator op{&owner};
};

TEST_F(UpnpOperatorTest, MapsAfterDiscoveryAndDeletesAtStop) {
    start();
    run(UPNP_HANDLER_MAP, lanIp(), 20000, 20000);
    ASSERT_EQ(1u, owner.maps().size());
    EXPECT_TRUE(owner.maps()[0].ok);
    EXPECT_EQ(20000u, owner.maps()[0].localPort);
    EXPECT_EQ(20000u, owner.maps()[0].mappingPort);

    auto reqs = gw.requests();
    // The worker searches again when no answer came within its wait, as on
    // a loaded machine: one search or more, then the description.
    size_t searches = 0;
    // Counts the leading M-SEARCH requests, one per try that got no usable answer.
    while (searches < reqs.size() && reqs[searches].action == "M-SEARCH") {
        EXPECT_EQ(0u, reqs[searches].text.find("M-SEARCH * HTTP/1.1\r\n"));
        ++searches;
    }
    ASSERT_GE(searches, 1u);
    ASSERT_LE(searches, static_cast<size_t>(UpnpPortMapOperator::kSearchAttempts));
    // The description request, AddPortMapping and GetExternalIPAddress all follow the searches: at
    // least three more requests.
    ASSERT_GE(reqs.size(), searches + 3);
    EXPECT_EQ(
        "GET /desc.xml HTTP/1.1\r\nHOST: " + gw.hostPort() + "\r\nACCEPT-LANGUAGE: en\r\n\r\n",
        reqs[searches].text);
    auto adds = gw.requestsFor("AddPortMapping");
    ASSERT_EQ(1u, adds.size());
    EXPECT_EQ(0u, adds[0].text.find("POST /ctl/IPConn HTTP/1.1\r\nHOST: " + gw.hostPort()));
    EXPECT_EQ("20000", FakeGateway::arg(adds[0].text, "NewExternalPort"));
    EXPECT_EQ("20000", FakeGateway::arg(adds[0].text, "NewInternalPort"));
    EXPECT_EQ("192.168.1.20", FakeGateway::arg(adds[0].text, "NewInternalClient"));
    EXPECT_EQ("DIZU [UDP: 20000]", FakeGateway::arg(adds[0].text, "NewPortMappingDescription"));
    EXPECT_EQ("86400", FakeGateway::arg(adds[0].text, "NewLeaseDuration"));
    EXPECT_EQ(1u, gw.requestsFor("GetExternalIPAddress").size());

    // The same mapping again: nothing is sent, nothing reported.
    size_t before = gw.requests().size();
    // A map action for the mapping already recorded sends nothing and reports nothing.
    run(UPNP_HANDLER_MAP, lanIp(), 20000, 20000);
    EXPECT_EQ(before, gw.requests().size());
    EXPECT_EQ(1u, owner.maps().size());

    // Stopping deletes the recorded mapping, keyed by external port and UDP.
    op.stopThread();
    ASSERT_TRUE(waitUntil([&] { return gw.requestsFor("DeletePortMapping").size() == 1; }));
    auto del = gw.requestsFor("DeletePortMapping")[0].text;
    EXPECT_EQ("20000", FakeGateway::arg(del, "NewExternalPort"));
    EXPECT_EQ("UDP", FakeGateway::arg(del, "NewProtocol"));
}

TEST_F(UpnpOperatorTest, DescriptionGivesControlUrlAndServiceType) {
    struct Case {
        const char* name;
        std::string description;
        std::string path;     // of the POST request line
        std::string service;  // in SOAPAction
    } cases[] = {
        {"no URLBase, relative control URL",
         FakeGateway::description("", FakeGateway::service("WANIPConnection", "/ctl/IPConn")),
         "/ctl/IPConn", "WANIPConnection"},
        {"WANPPPConnection only",
         FakeGateway::description("", FakeGateway::service("WANPPPConnection", "/ctl/PPP")),
         "/ctl/PPP", "WANPPPConnection"},
        {"absolute control URL",
         FakeGateway::description(
             "http://127.0.0.1:1/base",
             FakeGateway::service("WANIPConnection", "http://" + gw.hostPort() + "/abs/IPConn")),
         "/abs/IPConn", "WANIPConnection"},
        {"URLBase without a trailing slash",
         FakeGateway::description("http://" + gw.hostPort() + "/base",
                                  FakeGateway::service("WANIPConnection", "/ctl")),
         "/base/ctl", "WANIPConnection"},
    };
    // A fresh gateway and worker per case keep each case's requests apart; the cases were built
    // with the fixture gateway's address.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway;
        gateway.setSsdpAnswers({FakeGateway::ssdpAnswer(gateway.locationUrl())});
        // The absolute URLs above name the fixture's gateway: rebuild them for this one.
        std::string d = c.description;
        // Replaces each occurrence, since an absolute control URL and a URLBase can both name the
        // host.
        for (size_t at; (at = d.find(gw.hostPort())) != std::string::npos;)
            d.replace(at, gw.hostPort().size(), gateway.hostPort());
        gateway.setDescription(d);
        RecordingOwner o;
        CountingOperator w(&o);
        w.setSsdpTarget(FakeGateway::loopbackIp(), gateway.ssdpPort());
        ASSERT_TRUE(w.startThread());
        w.addMsg(UPNP_HANDLER_MAP, lanIp(), 21000, 21000);
        // The fresh worker's first finished action is this map action.
        ASSERT_TRUE(waitUntil([&] { return w.done.load() == 1; }, 20000));
        auto adds = gateway.requestsFor("AddPortMapping");
        ASSERT_EQ(1u, adds.size());
        EXPECT_EQ(0u, adds[0].text.find("POST " + c.path + " HTTP/1.1\r\n")) << adds[0].text;
        EXPECT_NE(std::string::npos,
                  adds[0].text.find("SOAPAction: \"urn:schemas-upnp-org:service:" + c.service +
                                    ":1#AddPortMapping\""));
        w.stopThread();
    }
}

TEST_F(UpnpOperatorTest, TenRefusalsReportOneFailureWithRandomRetryPorts) {
    // Refuses more times than the worker tries, so every AddPortMapping fails.
    gw.refuseAddPortMapping(100);
    start();
    run(UPNP_HANDLER_MAP, lanIp(), 22000, 22000);
    ASSERT_EQ(1u, owner.maps().size());
    EXPECT_FALSE(owner.maps()[0].ok);
    // A failed mapping reports ports 0 and 0, not the ports asked for.
    EXPECT_EQ(0u, owner.maps()[0].localPort);
    EXPECT_EQ(0u, owner.maps()[0].mappingPort);
    auto adds = gw.requestsFor("AddPortMapping");
    ASSERT_EQ(10u, adds.size());
    EXPECT_EQ("22000", FakeGateway::arg(adds[0].text, "NewExternalPort"));
    // The first try uses the asked external port; each retry takes an external port in
    // 6000..15999, while the internal port stays 22000.
    for (size_t i = 0; i < adds.size(); ++i) {
        EXPECT_EQ("22000", FakeGateway::arg(adds[i].text, "NewInternalPort")) << i;
        int external = std::stoi(FakeGateway::arg(adds[i].text, "NewExternalPort"));
        if (i > 0) {
            EXPECT_GE(external, 6000) << i;
            EXPECT_LE(external, 15999) << i;
        }
    }
    // No external address is asked for after a failed mapping.
    EXPECT_EQ(0u, gw.requestsFor("GetExternalIPAddress").size());
    // No mapping recorded: neither a delete action nor the stop sends anything.
    run(UPNP_HANDLER_DELETE, 0, 0, 0, true);
    op.stopThread();
    EXPECT_EQ(0u, gw.requestsFor("DeletePortMapping").size());
}

TEST_F(UpnpOperatorTest, SearchSkipsBadAnswersAndForeignLocations) {
    // Each answer is served to one search in turn. Only the last is accepted, so the count of
    // searches shows how many answers were skipped.
    gw.setSsdpAnswers({
        "",                                      // silence
        "HTTP/1.1 200\r\nST: x\r\n\r\n",         // no reason phrase
        "HTTP/1.1 200 OK\r\nST: other\r\n\r\n",  // not the gateway type
        FakeGateway::ssdpAnswer("http://10.9.9.9:" + std::to_string(gw.httpPort()) + "/d.xml"),
        "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "location:    " +
            gw.locationUrl() + "  \r\n\r\n",  // lower case, blanks around
    });
    start();
    run(UPNP_HANDLER_MAP, lanIp(), 23000, 23000);
    ASSERT_EQ(1u, owner.maps().size());
    EXPECT_TRUE(owner.maps()[0].ok);
    // Four rejected answers plus the accepted one: five searches.
    EXPECT_EQ(5, gw.searches());
}

TEST_F(UpnpOperatorTest, ControlUrlOnAnotherHostIsRefused) {
    gw.setDescription(FakeGateway::description(
        "", FakeGateway::service("WANIPConnection",
                                 "http://127.0.0.2:" + std::to_string(gw.httpPort()) + "/ctl")));
    start();
    run(UPNP_HANDLER_MAP, lanIp(), 24000, 24000);
    EXPECT_TRUE(owner.maps().empty());  // a failed discovery reports nothing
    EXPECT_EQ(0u, gw.requestsFor("AddPortMapping").size());
    // The next map action searches again.
    int searches = gw.searches();
    run(UPNP_HANDLER_MAP, lanIp(), 24001, 24001);
    // The refused gateway is not kept, so the next map action starts with a new search.
    EXPECT_GT(gw.searches(), searches);
}

TEST_F(UpnpOperatorTest, NoGatewayEndsAfterTenSearches) {
    gw.setSsdpAnswers({""});
    start();
    run(UPNP_HANDLER_MAP, lanIp(), 25000, 25000);
    // Silence on every try ends the search after kSearchAttempts, with no report.
    EXPECT_EQ(10, gw.searches());
    EXPECT_TRUE(owner.maps().empty());
}

TEST_F(UpnpOperatorTest, LeaseCheckRenewAndDeleteUseTheRecordedMapping) {
    start();
    // Nothing recorded: lease check and renew send nothing and report nothing.
    run(UPNP_HANDLER_LEASE_CHECK, 0, 0, 0, true);
    run(UPNP_HANDLER_RENEW, 0, 0, 0, true);
    EXPECT_TRUE(gw.requests().empty());
    EXPECT_TRUE(owner.leaseResults().empty());

    run(UPNP_HANDLER_MAP, lanIp(), 26000, 26000);
    ASSERT_EQ(1u, owner.maps().size());

    gw.setLease("40000");
    run(UPNP_HANDLER_LEASE_CHECK, 0, 0, 0, true);
    ASSERT_EQ(1u, gw.requestsFor("GetSpecificPortMappingEntry").size());
    EXPECT_EQ("26000", FakeGateway::arg(gw.requestsFor("GetSpecificPortMappingEntry")[0].text,
                                        "NewExternalPort"));
    // A 2xx answer without a lease is a failure and keeps the last lease.
    gw.setLease("");
    run(UPNP_HANDLER_LEASE_CHECK, 0, 0, 0, true);
    gw.setNoSuchEntry(true);
    run(UPNP_HANDLER_LEASE_CHECK, 0, 0, 0, true);
    EXPECT_EQ((std::vector<bool>{true, false, false}), owner.leaseResults());
    EXPECT_EQ((std::vector<uint32_t>{40000, 40000, 40000}), owner.leases());

    // A renew of the recorded mapping resends the same AddPortMapping text.
    run(UPNP_HANDLER_RENEW, 0, 0, 0, true);
    auto adds = gw.requestsFor("AddPortMapping");
    ASSERT_EQ(2u, adds.size());
    EXPECT_EQ(adds[0].text, adds[1].text);
    EXPECT_EQ(1u, owner.maps().size());  // a renew reports nothing
    // A renew for another mapping is not sent.
    run(UPNP_HANDLER_RENEW, lanIp(), 26001, 26001);
    EXPECT_EQ(2u, gw.requestsFor("AddPortMapping").size());

    // The delete is awaited, then the stop finds nothing recorded and sends no second delete.
    run(UPNP_HANDLER_DELETE, 0, 0, 0, true);
    EXPECT_TRUE(waitUntil([&] { return gw.requestsFor("DeletePortMapping").size() == 1; }));
    op.stopThread();  // nothing left to delete
    EXPECT_EQ(1u, gw.requestsFor("DeletePortMapping").size());
}

TEST_F(UpnpOperatorTest, UnknownActionIsSkipped) {
    start();
    // run() still returns for index 77, so an unknown action finishes without blocking the queue;
    // the map after it works.
    run(static_cast<UpnpHandlerIndex>(77));
    run(UPNP_HANDLER_MAP, lanIp(), 27000, 27000);
    EXPECT_EQ(1u, owner.maps().size());
}

TEST(UpnpOperatorLan, OnlySendersOnADirectlyConnectedSubnetCount) {
    using Net = UpnpPortMapOperator::ConnectedSubnet;
    // A LAN in a documentation range, a carrier-grade uplink, loopback and a
    // point-to-point uplink with its far end.
    const std::vector<Net> nets = {
        {inet_addr("192.0.2.1"), inet_addr("255.255.255.0")},
        {inet_addr("100.72.9.14"), inet_addr("255.192.0.0")},
        {inet_addr("127.0.0.1"), inet_addr("255.0.0.0")},
        {inet_addr("10.64.0.5"), inet_addr("255.255.255.255")},
        {inet_addr("10.64.0.1"), inet_addr("255.255.255.255")},
    };
    struct Case {
        const char* ip;
        bool lan;
    } cases[] = {
        {"192.0.2.1", true},
        {"192.0.2.254", true},
        {"192.0.3.1", false},
        {"100.64.0.1", true},
        {"100.127.255.254", true},
        {"100.128.0.1", false},
        {"127.0.0.1", true},
        {"10.64.0.1", true},
        {"10.64.0.2", false},
        // A private range that is not connected here is as far away as any.
        {"192.168.1.1", false},
        {"172.16.0.1", false},
        {"8.8.8.8", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.lan, UpnpPortMapOperator::isOnConnectedSubnet(inet_addr(c.ip), nets)) << c.ip;
    // The host's own list: loopback is always connected.
    EXPECT_TRUE(UpnpPortMapOperator::isLanAddress(inet_addr("127.0.0.1")));
    // An address in a documentation range that this host is not expected to have as a connected
    // subnet.
    EXPECT_FALSE(UpnpPortMapOperator::isLanAddress(inet_addr("203.0.113.250")));
}

// Posts from another thread while the worker is busy: every action must be
// run without a further wake-up (a wake-up drained after the run would be
// lost and leave the action waiting).
class ActionCounter : public UpnpPortMapOperator {
public:
    // No owner: runAction is replaced and never runs a real action that would report.
    ActionCounter() : UpnpPortMapOperator(nullptr) {}
    std::atomic<int> done{0};
    std::function<void()> during;

protected:
    void runAction(const UpnpOperatorMsg&) override {
        if (during)
            during();
        ++done;
    }
};

// During the first run another thread posts a second action; both must run with no further post.
TEST(UpnpOperatorWakeUp, ActionPostedDuringARunIsNotLost) {
    ActionCounter w;
    std::atomic<bool> posted{false};
    w.during = [&] {
        // exchange lets only the first run post; without it every run would post again.
        if (!posted.exchange(true)) {
            support::JoiningThread t([&] { w.addMsg(UPNP_HANDLER_LIST); });
        }
    };
    ASSERT_TRUE(w.startThread());
    w.addMsg(UPNP_HANDLER_LIST);
    EXPECT_TRUE(waitUntil([&] { return w.done.load() == 2; }, 5000));
    w.stopThread();
}

TEST(UpnpOperatorWakeUp, EveryPostFromAnotherThreadIsRun) {
    ActionCounter w;
    ASSERT_TRUE(w.startThread());
    const int kRounds = 300;
    support::JoiningThread poster([&] {
        for (int i = 0; i < kRounds; ++i) {
            w.addMsg(UPNP_HANDLER_LIST);
            // One at a time: each post relies on its own wake-up.
            if (!waitUntil([&] { return w.done.load() > i; }, 5000))
                return;
        }
    });
    // Joined before the count is read, so all posts have been made.
    poster.join();
    EXPECT_EQ(kRounds, w.done.load());
    w.stopThread();
}

}  // namespace
}  // namespace zel_ru2d
