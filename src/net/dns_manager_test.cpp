// The resolver's registry, queue and cache, without lookups (the thread is not
// started). Lookups through the system resolver are covered by the lab tests.

#include "net/dns_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

struct Callback : IDnsResolveCallBack {
    DnsManager* dns = nullptr;
    std::vector<Callback*> removeOnCall;  // removed from inside the callback
    int calls = 0;
    std::deque<uint32_t> last;
    void onDnsResolved(const std::string&, const std::deque<uint32_t>& ips) override {
        ++calls;
        last = ips;
        for (Callback* c : removeOnCall)
            dns->removeHandler(c);
    }
};

TEST(DnsManager, RefusesTheThirtySecondWaitingHostAndEmptyNames) {
    DnsManager dns;
    Callback cb;
    for (int i = 0; i < 31; ++i) {
        dns.addTaskHosts("h" + std::to_string(i) + ".lab.test", nullptr);
    }
    EXPECT_EQ(dns.pendingCount(), 31u);
    dns.addTaskHosts("late.lab.test", &cb);
    dns.addTaskHosts("", &cb);
    EXPECT_EQ(dns.pendingCount(), 31u);
    // The refused request's callback stays registered for later results.
    dns.dispatchResult("late.lab.test", {1});
    EXPECT_EQ(cb.calls, 1);
}

TEST(DnsManager, ADottedLiteralNeedsNoLookup) {
    DnsManager dns;
    std::deque<uint32_t> ips{99};
    dns.getHostIps("10.1.2.3", ips);
    EXPECT_EQ(ips, std::deque<uint32_t>({Utils::ipFromOctets(10, 1, 2, 3)}));
    dns.getHostIps("not.cached.lab.test", ips);
    EXPECT_TRUE(ips.empty());
}

TEST(DnsManager, ACachedAnswerExpiresAfterItsLifetime) {
    DnsManager dns;
    dns.setHostIp("svc.lab.test", {1, 2});
    std::deque<uint32_t> ips;
    dns.getHostIps("svc.lab.test", ips);
    EXPECT_EQ(ips, std::deque<uint32_t>({1, 2}));
    dns.eraseFrontHostIp("svc.lab.test");
    dns.getHostIps("svc.lab.test", ips);
    EXPECT_EQ(ips, std::deque<uint32_t>({2}));

    Utils::setTickOffset(Utils::getTickOffset() + (DnsManager::kCacheLifetimeSec - 5) * 1000u);
    dns.getHostIps("svc.lab.test", ips);
    EXPECT_EQ(ips, std::deque<uint32_t>({2}));
    Utils::setTickOffset(Utils::getTickOffset() + 10 * 1000u);
    dns.getHostIps("svc.lab.test", ips);
    EXPECT_TRUE(ips.empty());
    // A fresh answer is handed out again.
    dns.setHostIp("svc.lab.test", {3});
    dns.getHostIps("svc.lab.test", ips);
    EXPECT_EQ(ips, std::deque<uint32_t>({3}));
    Utils::setTickOffset(0);
}

TEST(DnsManager, DispatchSurvivesCallbacksThatRemoveThemselvesOrOthers) {
    DnsManager dns;
    Callback a, b, c;
    for (Callback* cb : {&a, &b, &c}) {
        cb->dns = &dns;
        dns.addTaskHosts("svc.lab.test", cb);
        dns.addTaskHosts("svc.lab.test", cb);  // registered once
    }
    // Each removes itself: every one is called once, then none.
    for (Callback* cb : {&a, &b, &c})
        cb->removeOnCall = {cb};
    dns.dispatchResult("svc.lab.test", {7});
    EXPECT_EQ(a.calls + b.calls + c.calls, 3);
    EXPECT_EQ(a.last, std::deque<uint32_t>({7}));
    dns.dispatchResult("svc.lab.test", {8});
    EXPECT_EQ(a.calls + b.calls + c.calls, 3);

    // The first one called removes all three: the others are not called.
    Callback d, e, f;
    for (Callback* cb : {&d, &e, &f}) {
        cb->dns = &dns;
        cb->removeOnCall = {&d, &e, &f};
        dns.addTaskHosts("svc.lab.test", cb);
    }
    dns.dispatchResult("svc.lab.test", {9});
    EXPECT_EQ(d.calls + e.calls + f.calls, 1);
}

TEST(DnsManager, RemoveHandlerTakesTheCallbackOffEveryHost) {
    DnsManager dns;
    Callback a, b;
    dns.addTaskHosts("one.lab.test", &a);
    dns.addTaskHosts("two.lab.test", &a);
    dns.addTaskHosts("two.lab.test", &b);
    dns.removeHandler(&a);
    dns.dispatchResult("one.lab.test", {1});
    dns.dispatchResult("two.lab.test", {2});
    dns.dispatchResult("three.lab.test", {3});
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(b.calls, 1);
}

// A callback runs without the resolver's lock, yet removeHandler from another
// thread does not return while a call of the removed callback is running, and
// nothing calls it afterwards.
TEST(DnsManager, RemovalFromAnotherThreadWaitsForTheCallInProgress) {
    DnsManager dns;
    struct Slow : IDnsResolveCallBack {
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> removerStarted{false};
        std::atomic<bool> removerReturned{false};
        bool returnedDuringCall = false;
        bool othersGotIn = false;
        DnsManager* dns = nullptr;
        std::atomic<bool> registered{false};
        std::unique_ptr<support::JoiningThread> registrar;  // joined after the dispatch
        void onDnsResolved(const std::string&, const std::deque<uint32_t>&) override {
            ++calls;
            // The registry is free while a callback runs.
            registrar = std::make_unique<support::JoiningThread>([this] {
                dns->registerHandler("other.lab.test", this);
                registered = true;
            });
            othersGotIn = support::waitUntil([&] { return registered.load(); });
            inside = true;
            EXPECT_TRUE(support::waitUntil("the remover", [&] { return removerStarted.load(); }));
            // The remover is in removeHandler (or about to be): it must not
            // come back while this call lasts.
            returnedDuringCall = !support::staysFalse([&] { return removerReturned.load(); }, 200);
            inside = false;
        }
    } slow;
    slow.dns = &dns;
    Callback other;
    dns.registerHandler("svc.lab.test", &slow);
    dns.registerHandler("svc.lab.test", &other);

    bool insideAtReturn = true;
    support::JoiningThread remover([&] {
        if (!support::waitUntil("the call", [&] { return slow.inside.load(); })) {
            slow.removerStarted = true;
            return;
        }
        slow.removerStarted = true;
        dns.removeHandler(&slow);
        insideAtReturn = slow.inside.load();
        slow.removerReturned = true;
    });
    dns.dispatchResult("svc.lab.test", {1});
    remover.join();
    slow.registrar.reset();
    EXPECT_TRUE(slow.othersGotIn);
    EXPECT_FALSE(slow.returnedDuringCall);
    EXPECT_FALSE(insideAtReturn);
    EXPECT_EQ(other.calls, 1);

    dns.dispatchResult("svc.lab.test", {2});
    EXPECT_EQ(slow.calls, 1);
    EXPECT_EQ(other.calls, 2);
}

}  // namespace
}  // namespace zel_ru2d
