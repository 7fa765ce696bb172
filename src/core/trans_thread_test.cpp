// The protocol thread's pass, driven with explicit ticks on the test thread
// (the thread itself is not started, so the test thread plays its part), and
// as a real thread to show that posting wakes it and that what was queued
// before its first pass is delivered.

#include "core/trans_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/run_log_test_util.h"
#include "base/utils.h"
#include "net/dns_manager.h"
#include "net/net_mem_pool.h"
#include "net/timer_pool.h"
#include "net/udp_link.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

struct RecordingOwner : ILinkHandler, IDataHandler {
    std::vector<std::string> events;
    std::vector<std::string> data;
    uint32_t lastRecvTick = 0;
    uint32_t lastNowTick = 0;
    void onChannelClosed(ILinkBase*) override { events.push_back("closed"); }
    void onChannelConnected(ILinkBase*) override { events.push_back("connected"); }
    void onChannelPing(ILinkBase*) override { events.push_back("ping"); }
    void onOpenTcpChannel(ILinkBase*, uint32_t) override { events.push_back("openTcp"); }
    void onThreeShakeHands(ILinkBase*) override { events.push_back("state"); }
    bool findFailPort(uint16_t) override { return false; }
    void addFailPort(uint16_t) override {}
    void handle(const char* d,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase*,
                uint32_t nowTick) override {
        data.emplace_back(d, len);
        lastRecvTick = recvTick;
        lastNowTick = nowTick;
    }
};

struct RecordingDns : IDnsResolveCallBack {
    std::vector<std::pair<std::string, std::deque<uint32_t>>> results;
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override {
        results.emplace_back(host, ips);
    }
};

struct CountingTimer : ITimerHandler {
    int fired = 0;
    void onTimeout() override { ++fired; }
};

class TransThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TimerPool::createInstance();
        thread = TransThread::create();
    }
    void TearDown() override {
        TransThread::release();
        TimerPool::releaseInstance();
        Utils::setTickOffset(0);
    }
    void post(int connId, int type, zelNetMod::NetPacket* packet, int32_t param1 = -1) {
        zelNetMod::CNetEvent ev;
        ev.connId = connId;
        ev.type = type;
        ev.param1 = param1;
        thread->OnEvent(&ev, packet);
    }
    // A datagram as the engine hands it over: offered to be taken where it
    // lies, else posted as a packet.
    void datagram(int connId, const std::string& bytes, uint32_t ip, uint16_t port) {
        if (!thread->TakeDatagram(connId, bytes.data(), static_cast<uint32_t>(bytes.size()), ip,
                                  port))
            post(connId, zelNetMod::NET_EVENT_FRAME, packet(bytes, ip, port, 0),
                 zelNetMod::kDatagramFrame);
    }
    static zelNetMod::NetPacket* packet(const std::string& bytes,
                                        uint32_t ip,
                                        uint16_t port,
                                        uint32_t recvTick) {
        zelNetMod::NetPacket* p = zelNetMod::PacketAlloc(bytes.data(), bytes.size());
        p->addr.setsockaddrsv46(ip, port);
        p->recvTick = recvTick;
        return p;
    }
    TransThread* thread = nullptr;
};

TEST_F(TransThreadTest, IsTheLinksProtocolThreadWhileItExists) {
    EXPECT_EQ(NetServices::protocolThread(), thread);
    EXPECT_EQ(TransThread::create(), thread);
    EXPECT_EQ(thread->netEventHandler(), static_cast<zelNetMod::INetEventHandler*>(thread));
    TransThread::release();
    EXPECT_EQ(TransThread::instance(), nullptr);
    EXPECT_EQ(NetServices::protocolThread(), nullptr);
    thread = TransThread::create();
    EXPECT_EQ(NetServices::protocolThread(), thread);
}

TEST_F(TransThreadTest, RoutesEachEventTypeByConnectionIdAndDropsUnmappedOnes) {
    RecordingOwner owner;
    UdpLink link(&owner, &owner);
    thread->addConnection(7, &link);
    EXPECT_EQ(thread->getConnById(7), &link);
    const uint32_t peer = Utils::ipFromOctets(10, 0, 0, 9);

    post(7, zelNetMod::NET_EVENT_FRAME, packet("frame", peer, 4567, 1234));
    post(7, zelNetMod::NET_EVENT_RAW, packet("raw", peer, 4568, 1235));
    post(7, zelNetMod::NET_EVENT_FRAME, nullptr);  // nothing to deliver
    post(8, zelNetMod::NET_EVENT_FRAME, packet("lost", peer, 1, 1));
    post(7, zelNetMod::NET_EVENT_STATE4, nullptr);
    post(7, zelNetMod::NET_EVENT_STATE, nullptr);  // not delivered
    post(7, zelNetMod::NET_EVENT_FAILED, nullptr);
    thread->onThreadRun(5000);

    EXPECT_EQ(owner.data, (std::vector<std::string>{"frame", "raw"}));
    EXPECT_EQ(owner.lastRecvTick, 1235u);
    EXPECT_EQ(owner.lastNowTick, 5000u);
    // A UDP link learns each datagram's sender before it gets the data.
    EXPECT_EQ(link.getRemoteIp(), peer);
    EXPECT_EQ(link.getRemotePort(), 4568);
    // The error of a link without ports left reaches its owner as closed.
    EXPECT_EQ(owner.events, (std::vector<std::string>{"state", "closed"}));

    thread->deleteConnection(7);
    thread->deleteConnection(7);
    EXPECT_EQ(thread->getConnById(7), nullptr);
    post(7, zelNetMod::NET_EVENT_FRAME, packet("late", peer, 1, 1));
    thread->onThreadRun(5010);
    EXPECT_EQ(owner.data.size(), 2u);
}

// Takes the datagrams that begin with "take" on the calling thread.
struct TakingOwner : RecordingOwner {
    std::vector<std::string> taken;
    bool takesOnNetworkThread() const override { return true; }
    bool takeOnNetworkThread(const char* d, uint32_t len, uint32_t, uint16_t) override {
        std::string bytes(d, len);
        if (bytes.rfind("take", 0) != 0)
            return false;
        taken.push_back(bytes);
        return true;
    }
};

TEST_F(TransThreadTest, ALinkTakesItsDatagramsOnTheNetworkThreadUntilItsRouteIsDeleted) {
    TakingOwner owner;
    UdpLink link(&owner, &owner);
    thread->addConnection(7, &link);
    const uint32_t peer = Utils::ipFromOctets(10, 0, 0, 9);

    // Taken in the network thread's call itself, before any pass; the link's
    // remote address stays what the protocol thread last set.
    datagram(7, "take 1", peer, 4567);
    EXPECT_EQ(owner.taken, std::vector<std::string>{"take 1"});
    EXPECT_EQ(link.getRemoteIp(), 0u);
    // What the handler leaves, and a stream's frames, go the usual way.
    datagram(7, "keep", peer, 4567);
    post(7, zelNetMod::NET_EVENT_FRAME, packet("take as a stream", peer, 4567, 3));
    EXPECT_EQ(owner.taken.size(), 1u);
    thread->onThreadRun(5000);
    EXPECT_EQ(owner.data, (std::vector<std::string>{"keep", "take as a stream"}));

    // A connection routed to a link that takes nothing replaces the route.
    RecordingOwner plain;
    UdpLink other(&plain, &plain);
    thread->addConnection(7, &other);
    datagram(7, "take 2", peer, 4567);
    thread->onThreadRun(5010);
    EXPECT_EQ(owner.taken.size(), 1u);
    EXPECT_EQ(plain.data, std::vector<std::string>{"take 2"});

    // Routed again, then deleted: nothing reaches the link any more.
    thread->addConnection(7, &link);
    datagram(7, "take 3", peer, 4567);
    thread->deleteConnection(7);
    datagram(7, "take 4", peer, 4567);
    thread->onThreadRun(5020);
    EXPECT_EQ(owner.taken, (std::vector<std::string>{"take 1", "take 3"}));
    EXPECT_EQ(owner.data.size(), 2u);
}

TEST_F(TransThreadTest, ADuplicatedConnectionIdIsReplacedByTheNewLink) {
    RecordingOwner first, second;
    UdpLink a(&first, &first), b(&second, &second);
    thread->addConnection(3, &a);
    thread->addConnection(3, &b);
    post(3, zelNetMod::NET_EVENT_FRAME, packet("x", 1, 1, 1));
    thread->onThreadRun(100);
    EXPECT_TRUE(first.data.empty());
    EXPECT_EQ(second.data.size(), 1u);
}

TEST_F(TransThreadTest, ThreeThousandEventsAreDeliveredInOnePassInOrder) {
    RecordingOwner owner;
    UdpLink link(&owner, &owner);
    thread->addConnection(1, &link);
    for (int i = 0; i < 3000; ++i) {
        post(1, zelNetMod::NET_EVENT_FRAME, packet(std::to_string(i), 1, 1, 1));
    }
    thread->onThreadRun(100);
    ASSERT_EQ(owner.data.size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(owner.data[i], std::to_string(i));
    }
}

TEST_F(TransThreadTest, DatagramsBeyondTheQueueBoundAreDroppedAndCountedStreamFramesKept) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    RecordingOwner owner;
    UdpLink link(&owner, &owner);
    thread->addConnection(1, &link);
    const size_t limit = TransThread::kNetMsgLimit;
    for (size_t i = 0; i < limit + 5; ++i) {
        post(1, zelNetMod::NET_EVENT_FRAME, packet(std::to_string(i), 1, 1, 1),
             zelNetMod::kDatagramFrame);
    }
    // A stream's frame is never dropped.
    post(1, zelNetMod::NET_EVENT_FRAME, packet("stream", 1, 1, 1));
    EXPECT_EQ(thread->droppedDatagrams(), 5u);
    thread->onThreadRun(100);
    ASSERT_EQ(owner.data.size(), limit + 1);
    EXPECT_EQ(owner.data[limit - 1], std::to_string(limit - 1));
    EXPECT_EQ(owner.data[limit], "stream");
    std::string text = log.finish();
    EXPECT_NE(text.find("event queue full (1024 events), dropped 1 datagrams (1 since start)"),
              std::string::npos)
        << "the first drop is logged at once, the next ones a second later";
    EXPECT_EQ(text.find("dropped 2 datagrams"), std::string::npos);
}

TEST_F(TransThreadTest, OnlyTheLatestPendingResultOfAHostIsDelivered) {
    DnsManager dns;  // not started: only its registry is used
    RecordingDns a, b;
    dns.addTaskHosts("b.lab.test", &b);
    dns.addTaskHosts("a.lab.test", &a);
    thread->setDnsManager(&dns);

    thread->notifyDnsResolved("b.lab.test", {1});
    thread->notifyDnsResolved("a.lab.test", {2});
    thread->notifyDnsResolved("b.lab.test", {3, 4});
    thread->notifyDnsResolved("nobody.lab.test", {5});
    thread->onThreadRun(100);

    ASSERT_EQ(a.results.size(), 1u);
    EXPECT_EQ(a.results[0].second, std::deque<uint32_t>({2}));
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.results[0].second, std::deque<uint32_t>({3, 4}));
    thread->setDnsManager(nullptr);
}

// What other threads post (the disk-write thread's results among it) before
// the thread's first pass runs in that pass, in posting order; what is still
// queued when the thread stops is dropped unrun.
TEST_F(TransThreadTest, WorkPostedBeforeTheFirstPassRunsThereAndAStopDropsTheRest) {
    std::mutex lock;
    std::vector<int> ran;  // guarded by lock
    for (int i : {11, 12, 13}) {
        thread->post([&, i] {
            std::lock_guard<std::mutex> g(lock);
            ran.push_back(i);
        });
    }
    ASSERT_TRUE(thread->startThread());
    ASSERT_TRUE(support::waitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return ran.size() == 3;
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(ran, (std::vector<int>{11, 12, 13}));
    }
    thread->stopThread();

    // Work queued behind the pass that sees the stop is dropped unrun.
    ASSERT_TRUE(thread->startThread());
    std::atomic<bool> blocking{false};
    std::atomic<bool> dropped{false};
    thread->post([&] {
        thread->post([&] { dropped = true; });
        blocking = true;
        support::waitUntil([&] { return thread->isQuit(); });
    });
    ASSERT_TRUE(support::waitUntil([&] { return blocking.load(); }));
    thread->stopThread();
    thread->onThreadRun(100);
    EXPECT_FALSE(dropped.load());
}

TEST_F(TransThreadTest, DrivesTheTimerPoolAtMostOncePerTenMillisecondsAcrossTheWrap) {
    // The real clock, and the clock 5 ms before the 32-bit tick wraps.
    for (bool nearWrap : {false, true}) {
        SCOPED_TRACE(nearWrap);
        Utils::setTickOffset(0);
        if (nearWrap)
            Utils::setTickOffset(0u - Utils::getTickCount() - 5);
        // A fresh pool and thread for each clock: real clocks never jump.
        TransThread::release();
        TimerPool::releaseInstance();
        TimerPool::createInstance();
        thread = TransThread::create();
        CountingTimer timer;
        TimerPool::getInstance()->addTimeout(1, &timer);
        const uint32_t t = Utils::getTickCount() + 1;  // the timer is due here
        thread->onThreadRun(t);                        // the first pass only records
        EXPECT_EQ(timer.fired, 0);
        thread->onThreadRun(t + 5);  // too soon after the last drive
        EXPECT_EQ(timer.fired, 0);
        thread->onThreadRun(t + 10);
        EXPECT_GE(timer.fired, 1);
        int fired = timer.fired;
        thread->onThreadRun(t + 14);
        EXPECT_EQ(timer.fired, fired);
        thread->onThreadRun(t + 9);  // a tick behind the last drive
        EXPECT_EQ(timer.fired, fired);
        thread->onThreadRun(t + 20);
        EXPECT_GT(timer.fired, fired);
        TimerPool::getInstance()->deleteTimeout(&timer);
    }
}

// Between passes the thread sleeps until its earliest timer is due (here: no
// timer, or one ten minutes away); a timer posted by another thread wakes it,
// and fires no earlier than its interval.
TEST_F(TransThreadTest, SleepsUntilItsEarliestTimerAndWakesForOnesArmedElsewhere) {
    struct StampingTimer : ITimerHandler {
        std::atomic<uint32_t> firstAt{0};
        std::atomic<int> fired{0};
        void onTimeout() override {
            if (fired.fetch_add(1) == 0)
                firstAt = Utils::getTickCount();
        }
    };
    TransThread::release();
    TimerPool::releaseInstance();
    TimerPool::createInstance();
    thread = TransThread::create();
    TimerPool* pool = TimerPool::getInstance();
    CountingTimer far;
    pool->addTimeout(600000, &far);
    ASSERT_TRUE(thread->startThread());
    for (uint32_t interval : {150u, 60u}) {
        StampingTimer timer;
        const uint32_t armed = Utils::getTickCount();
        pool->postAddTimeout(interval, &timer);
        EXPECT_TRUE(support::waitUntil("the timer armed elsewhere",
                                       [&] { return timer.fired.load() > 0; }));
        EXPECT_GE(timer.firstAt.load() - armed, interval);
        // The pool is the running thread's own.
        std::atomic<bool> deleted{false};
        thread->post([&] {
            pool->deleteTimeout(&timer);
            deleted = true;
        });
        ASSERT_TRUE(support::waitUntil([&] { return deleted.load(); }));
    }
    thread->stopThread();
    EXPECT_EQ(far.fired, 0);
    pool->deleteTimeout(&far);
}

// Results of the resolver, counted so that the test
// thread can wait for the protocol thread's deliveries.
struct CountingDns : IDnsResolveCallBack {
    std::atomic<int> count{0};
    std::mutex lock;
    std::deque<uint32_t> last;  // guarded by lock
    void onDnsResolved(const std::string&, const std::deque<uint32_t>& ips) override {
        {
            std::lock_guard<std::mutex> g(lock);
            last = ips;
        }
        ++count;
    }
};

struct CountingOwner : ILinkHandler, IDataHandler {
    std::atomic<int> frames{0};
    void onChannelClosed(ILinkBase*) override {}
    void onChannelConnected(ILinkBase*) override {}
    void onChannelPing(ILinkBase*) override {}
    void onOpenTcpChannel(ILinkBase*, uint32_t) override {}
    void onThreeShakeHands(ILinkBase*) override {}
    bool findFailPort(uint16_t) override { return false; }
    void addFailPort(uint16_t) override {}
    void handle(const char* data, uint32_t len, uint32_t, ILinkBase*, uint32_t) override {
        ++frames;
    }
};

// Hears of the thread's start and stop; onStart runs on the protocol thread.
struct RecordingThreadOwner : ITransThreadOwner {
    std::function<void()> onStart;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<std::thread::id> startedOn{};
    std::atomic<std::thread::id> stoppedOn{};
    void onTransThreadStart() override {
        startedOn = std::this_thread::get_id();
        if (onStart)
            onStart();
        ++starts;
    }
    void onTransThreadStop() override {
        stoppedOn = std::this_thread::get_id();
        ++stops;
    }
};

TEST_F(TransThreadTest, AResolverAnswerQueuedBeforeTheFirstPassIsDelivered) {
    // The start-up race: the resolver answers the login name before the new
    // thread's first pass. The answer must not wait for the client's retry.
    DnsManager dns;  // not started: only its registry is used
    CountingDns client;
    dns.addTaskHosts("login.lab.test", &client);
    thread->setDnsManager(&dns);
    thread->notifyDnsResolved("login.lab.test", {Utils::ipFromOctets(127, 0, 0, 1)});
    ASSERT_TRUE(thread->startThread());
    EXPECT_TRUE(support::waitUntil([&] { return client.count.load() == 1; }));
    thread->stopThread();
    {
        std::lock_guard<std::mutex> g(client.lock);
        EXPECT_EQ(client.last, std::deque<uint32_t>({Utils::ipFromOctets(127, 0, 0, 1)}));
    }
    thread->setDnsManager(nullptr);
}

TEST_F(TransThreadTest, ASleepingThreadWakesForEachOfItsQueues) {
    RecordingThreadOwner threadOwner;
    TransThread::release();
    thread = TransThread::create(&threadOwner);
    // No period: the thread passes only when a producer wakes it, so a queue
    // that forgot to wake it would leave its item undelivered.
    thread->resetInterval(0);
    CountingOwner owner;
    UdpLink link(&owner, &owner);
    // The connection map belongs to the running thread: map the link there.
    threadOwner.onStart = [&] { thread->addConnection(1, &link); };
    DnsManager dns;  // not started: only its registry is used
    CountingDns client;
    dns.addTaskHosts("a.lab.test", &client);
    thread->setDnsManager(&dns);
    ASSERT_TRUE(thread->startThread());
    ASSERT_TRUE(support::waitUntil([&] { return threadOwner.starts.load() == 1; }));
    EXPECT_NE(threadOwner.startedOn.load(), std::this_thread::get_id());

    post(1, zelNetMod::NET_EVENT_FRAME, packet("x", 1, 1, 1));
    EXPECT_TRUE(support::waitUntil([&] { return owner.frames.load() == 1; })) << "network events";
    thread->notifyDnsResolved("a.lab.test", {7});
    EXPECT_TRUE(support::waitUntil([&] { return client.count.load() == 1; })) << "resolver results";
    std::atomic<int> posted{0};
    thread->post([&] { ++posted; });
    EXPECT_TRUE(support::waitUntil([&] { return posted.load() == 1; })) << "posted work";

    thread->stopThread();
    EXPECT_EQ(threadOwner.stops.load(), 1);
    EXPECT_EQ(threadOwner.stoppedOn.load(), threadOwner.startedOn.load());
    // The stop forgets the connections of the run.
    EXPECT_EQ(thread->getConnById(1), nullptr);
    thread->setDnsManager(nullptr);
}

TEST_F(TransThreadTest, PostedWorkWakesTheThreadAndRunsOnItInPostingOrder) {
    // No period: only the post's own wake-up makes the thread pass.
    thread->resetInterval(0);
    ASSERT_TRUE(thread->startThread());
    constexpr int kProducers = 3;
    constexpr int kEach = 200;
    std::mutex lock;
    std::vector<std::vector<int>> seen(kProducers);  // guarded by lock
    std::atomic<int> ran{0};
    std::atomic<int> offThread{0};
    const std::thread::id testThread = std::this_thread::get_id();
    {
        std::vector<std::unique_ptr<support::JoiningThread>> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back(new support::JoiningThread([&, p] {
                for (int i = 0; i < kEach; ++i) {
                    thread->post([&, p, i] {
                        if (std::this_thread::get_id() == testThread)
                            ++offThread;
                        std::lock_guard<std::mutex> g(lock);
                        seen[p].push_back(i);
                        ++ran;
                    });
                }
            }));
        }
    }
    ASSERT_TRUE(support::waitUntil([&] { return ran.load() == kProducers * kEach; }));
    EXPECT_EQ(offThread.load(), 0);
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& v : seen) {
            ASSERT_EQ(v.size(), static_cast<size_t>(kEach));
            for (int i = 0; i < kEach; ++i)
                EXPECT_EQ(v[i], i);
        }
    }
    thread->stopThread();

    // Work posted while the thread is stopped waits; a pass runs it.
    int late = 0;
    thread->post([&] { ++late; });
    thread->onThreadRun(100);
    EXPECT_EQ(late, 1);
    EXPECT_EQ(late, 1);
}

#ifndef NDEBUG
TEST(TransThreadDeathTest, TouchingTheConnectionMapFromAnotherThreadWhileItRunsIsCaught) {
    // Set by the cross-build test run.
    if (getenv("ZEL_QEMU_USER"))
        GTEST_SKIP() << "a death test starts the test program anew, which qemu-user cannot";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TimerPool::createInstance();
            RecordingThreadOwner threadOwner;
            TransThread* thread = TransThread::create(&threadOwner);
            thread->startThread();
            support::waitUntil([&] { return threadOwner.starts.load() == 1; });
            thread->getConnById(1);
        },
        "Assertion");
}
#endif

}  // namespace
}  // namespace zel_ru2d
