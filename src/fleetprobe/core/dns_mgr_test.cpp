// fleetprobe's resolver with its real thread and the system's lookup, its
// results handed back through a protocol thread whose passes the test drives
// (the thread itself is not started). Names come from the hosts file or fail
// without asking a name server, so no network is needed.

#include "fleetprobe/core/dns_mgr.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "base/utils.h"
#include "core/trans_thread.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

struct Callback : IDnsResolveCallBack {
    // Protocol thread (here the test thread, which drives the passes).
    std::vector<std::pair<std::string, std::deque<uint32_t>>> results;
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override {
        results.emplace_back(host, ips);
    }
};

class FleetprobeDnsMgr : public ::testing::Test {
protected:
    void SetUp() override {
        thread = TransThread::create();
        thread->setDnsManager(&dns);
        ASSERT_TRUE(dns.startThread());
    }
    void TearDown() override {
        dns.stopThread();
        thread->setDnsManager(nullptr);
        TransThread::release();
        Utils::setTickOffset(0);
    }
    // Drives protocol-thread passes until cond holds.
    bool deliverUntil(const std::function<bool()>& cond) {
        return support::waitUntil([&] {
            thread->onThreadRun(Utils::getTickCount());
            return cond();
        });
    }
    DnsMgr dns;
    TransThread* thread = nullptr;
};

// The first IPv4 address the system resolver gives for host (empty: none),
// in the resolver's byte order.
std::deque<uint32_t> systemAnswer(const char* host) {
    hostent* h = gethostbyname(host);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr)
        return {};
    uint32_t ip = 0;
    memcpy(&ip, h->h_addr_list[0], sizeof(ip));
    return {ip};
}

TEST_F(FleetprobeDnsMgr, EveryCallbackOfAHostHearsTheSameAnswerAndOnlySuccessesAreKeptForTheRun) {
    // An answer in the cache, then more than the shared resolver's hour: it
    // still answers without a lookup (the name would not resolve).
    dns.setHostIp("cached.lab.test", {1, 2});
    thread->onThreadRun(Utils::getTickCount());  // nobody registered: ignored
    Utils::setTickOffset(Utils::getTickOffset() + 2 * DnsManager::kCacheLifetimeSec * 1000u);

    struct Case {
        const char* host;
        std::deque<uint32_t> want;  // empty: the lookup fails
    };
    const Case cases[] = {
        {"10.1.2.3", {Utils::ipFromOctets(10, 1, 2, 3)}},
        // Whatever the system's own resolver says of it: a minimal machine may
        // have no hosts file, and then no answer is right too.
        {"localhost", systemAnswer("localhost")},
        {"cached.lab.test", {1, 2}},
        // An empty label: the system refuses it without asking a name server.
        {"bad..name.lab.test", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Callback a, b;
        dns.addTaskHosts(c.host, &a);
        dns.addTaskHosts(c.host, &b);
        dns.addTaskHosts(c.host, &a);  // registered once
        ASSERT_TRUE(deliverUntil([&] { return !a.results.empty() && !b.results.empty(); }));
        for (Callback* cb : {&a, &b}) {
            for (const auto& result : cb->results) {
                EXPECT_EQ(result.first, c.host);
                if (c.want.size() == 1 && result.second.size() > 1) {
                    // The hosts file may list more addresses for the name.
                    EXPECT_EQ(result.second.front(), c.want.front());
                } else {
                    EXPECT_EQ(result.second, c.want);
                }
            }
        }
        std::deque<uint32_t> cached;
        dns.getHostIps(c.host, cached);
        EXPECT_EQ(cached.empty(), c.want.empty()) << "only an answer is kept";
        dns.removeHandler(&a);
        dns.removeHandler(&b);
    }

    // A failure is not cached: the next request is looked up again and its
    // callback hears of the failure anew.
    Callback again;
    dns.addTaskHosts("bad..name.lab.test", &again);
    ASSERT_TRUE(deliverUntil([&] { return !again.results.empty(); }));
    EXPECT_TRUE(again.results.front().second.empty());
}

TEST_F(FleetprobeDnsMgr, TwoResultsForAHostBeforeAPassAreDeliveredOnceWithTheLater) {
    Callback cb;
    dns.registerHandler("svc.lab.test", &cb);
    thread->notifyDnsResolved("svc.lab.test", {1});
    thread->notifyDnsResolved("svc.lab.test", {2, 3});
    thread->onThreadRun(Utils::getTickCount());
    ASSERT_EQ(cb.results.size(), 1u);
    EXPECT_EQ(cb.results[0].second, std::deque<uint32_t>({2, 3}));
}

TEST(FleetprobeDnsMgrQueue, TheThirtySecondWaitingHostIsRefusedButItsCallbackStays) {
    DnsMgr dns;  // not started: the hosts stay queued
    Callback cb;
    for (int i = 0; i < 31; ++i) {
        dns.addTaskHosts("h" + std::to_string(i) + ".lab.test", nullptr);
    }
    dns.addTaskHosts("late.lab.test", &cb);
    EXPECT_EQ(dns.pendingCount(), 31u);
    dns.dispatchResult("late.lab.test", {9});
    ASSERT_EQ(cb.results.size(), 1u);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
