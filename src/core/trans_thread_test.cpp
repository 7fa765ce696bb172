// The protocol thread's pass, driven with explicit ticks on the test thread
// (the thread itself is not started, so the test thread plays its part), and
// once as a real thread to show that posting wakes it.

#include "core/trans_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "net/dns_manager.h"
#include "net/net_mem_pool.h"
#include "net/timer_pool.h"
#include "net/udp_link.h"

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

struct RecordingDisk : IDiskWriteResultHandler {
    std::vector<std::pair<uint32_t, int32_t>> results;
    std::atomic<int> count{0};
    void onSuccess(uint32_t taskId) override {
        results.emplace_back(taskId, 0);
        ++count;
    }
    void onError(uint32_t taskId, int32_t error) override {
        results.emplace_back(taskId, error);
        ++count;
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
    void post(int connId, int type, zelNetMod::NetPacket* packet) {
        zelNetMod::CNetEvent ev;
        ev.connId = connId;
        ev.type = type;
        thread->OnEvent(&ev, packet);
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

TEST_F(TransThreadTest, DiskResultsReachTheirHandlerInOrder) {
    RecordingDisk disk;
    thread->setDiskWriteResultHandler(&disk);
    thread->notifyWriteDisk({11, 0});
    thread->notifyWriteDisk({12, -20051});
    thread->notifyWriteDisk({13, 0});
    thread->onThreadRun(100);
    EXPECT_EQ(disk.results,
              (std::vector<std::pair<uint32_t, int32_t>>{{11, 0}, {12, -20051}, {13, 0}}));
    thread->setDiskWriteResultHandler(nullptr);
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

TEST_F(TransThreadTest, ARunningThreadWakesForEachQueueAndDropsWhatCameBeforeItStarted) {
    RecordingOwner owner;
    UdpLink link(&owner, &owner);
    RecordingDisk disk;
    thread->setDiskWriteResultHandler(&disk);
    thread->addConnection(1, &link);
    post(1, zelNetMod::NET_EVENT_FRAME, packet("early", 1, 1, 1));
    thread->notifyWriteDisk({1, 0});
    ASSERT_TRUE(thread->startThread());

    // The start discards the early event and the mapping; disk results survive.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (disk.count.load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread->stopThread();
    EXPECT_EQ(disk.results.size(), 1u);
    EXPECT_TRUE(owner.data.empty());
    EXPECT_EQ(thread->getConnById(1), nullptr);
    thread->setDiskWriteResultHandler(nullptr);
}

}  // namespace
}  // namespace zel_ru2d
