#pragma once
// The links' test lab: the real socket engine, the real protocol thread and
// its timer pool, with a 10 ms timer of the lab that runs the test's closures
// on the protocol thread (as a manager's timer would). The far ends are the
// support library's loopback sockets and servers. Runs inside a network
// namespace of its own, so fixed ports are free and names come from the
// lab's hosts file. Test code only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mem_pool_mgr.h"
#include "base/utils.h"
#include "core/trans_thread.h"
#include "net/dns_manager.h"
#include "net/link_base.h"
#include "net/net_mod.h"
#include "net/net_services.h"
#include "net/timer_pool.h"
#include "stats/store/peer_stats_id.h"
#include "support/engine.h"

namespace zel_ru2d {
namespace lab {

// The WAN interface name the links see; set it on the protocol thread.
struct Identity : INodeIdentity {
    std::string wanIfName = "lo";
    std::string getWanIfName() override { return wanIfName; }
};

class ProtocolThreadLab {
public:
    explicit ProtocolThreadLab(bool withDns = false) {
        MemPoolMgr::create();
        NetServices::setCounters(&counters);
        NetServices::setIdentity(&identity);
        zelNetMod::NetModStart();
        TimerPool::createInstance();
        thread = TransThread::create();
        if (withDns) {
            dns = new DnsManager();
            thread->setDnsManager(dns);
            dns->startThread();
        }
        // Armed before the protocol thread runs: the pool has no lock.
        TimerPool::getInstance()->addTimeout(10, &m_tick);
        thread->startThread();
    }

    ~ProtocolThreadLab() {
        thread->stopThread();
        TimerPool::getInstance()->deleteTimeout(&m_tick);
        if (dns != nullptr) {
            dns->stopThread();
            thread->setDnsManager(nullptr);
            delete dns;
        }
        zelNetMod::NetModStop();
        TransThread::release();
        TimerPool::releaseInstance();
        NetServices::setCounters(nullptr);
        NetServices::setIdentity(nullptr);
        MemPoolMgr::release();
        Utils::setTickOffset(0);
    }

    // Runs fn on the protocol thread and waits for it.
    void run(std::function<void()> fn) {
        std::unique_lock<std::mutex> lock(m_mutex);
        uint64_t ticket = ++m_posted;
        m_work.push_back(std::move(fn));
        m_cond.wait(lock, [&] { return m_done >= ticket; });
    }

    // Moves the clock on by `ms` for every thread, so that timers due within
    // it fire at the protocol thread's next pass; run() twice afterwards to
    // be sure that pass is over. Undone when the lab ends.
    void advanceClock(uint32_t ms) { Utils::setTickOffset(Utils::getTickOffset() + ms); }

    // Timers in the pool besides the lab's own tick; protocol thread only.
    size_t timersBesidesTheLab() const { return TimerPool::getInstance()->size() - 1; }

    // Polls cond on the protocol thread until it holds or the time is up.
    bool waitUntil(std::function<bool()> cond, int timeoutMs = 15000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            bool ok = false;
            run([&] { ok = cond(); });
            if (ok)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    support::CountingStats counters;
    Identity identity;
    TransThread* thread = nullptr;
    DnsManager* dns = nullptr;

private:
    struct Tick : ITimerHandler {
        ProtocolThreadLab* lab;
        explicit Tick(ProtocolThreadLab* l) : lab(l) {}
        void onTimeout() override { lab->onTick(); }
    };

    void onTick() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            work.swap(m_work);
        }
        for (auto& fn : work) {
            fn();
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_done;
            m_cond.notify_all();
        }
    }

    Tick m_tick{this};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::function<void()>> m_work;
    uint64_t m_posted = 0;
    uint64_t m_done = 0;
};

// Owner and protocol handler of a link under test. Protocol thread only.
struct Owner : ILinkHandler, IDataHandler {
    struct Event {
        std::string what;
        uint16_t port;
        uint32_t tick;
    };
    bool autoReady = true;
    // The order in which the owner wants ports tried: every other port counts
    // as failed for findFailPort, so the link takes the front one next.
    std::deque<uint16_t> order;
    std::vector<Event> events;
    std::vector<std::string> data;
    uint32_t lastRemoteIp = 0;
    uint16_t lastRemotePort = 0;

    void note(const char* what, ILinkBase* link) {
        events.push_back(
            {what, link != nullptr ? link->getServerPort() : uint16_t(0), Utils::getTickCount()});
    }
    int count(const std::string& what) const {
        int n = 0;
        for (const Event& e : events)
            n += e.what == what;
        return n;
    }
    std::vector<std::string> sequence() const {
        std::vector<std::string> s;
        for (const Event& e : events)
            s.push_back(e.what + ":" + std::to_string(e.port));
        return s;
    }

    void onChannelClosed(ILinkBase* link) override { note("closed", link); }
    void onChannelConnected(ILinkBase* link) override {
        note("connected", link);
        if (autoReady)
            static_cast<LinkBase*>(link)->onReady();
    }
    void onChannelPing(ILinkBase* link) override { note("ping", link); }
    void onOpenTcpChannel(ILinkBase*, uint32_t) override {}
    void onThreeShakeHands(ILinkBase* link) override { note("state", link); }
    bool findFailPort(uint16_t port) override { return !order.empty() && port != order.front(); }
    void addFailPort(uint16_t port) override {
        events.push_back({"failed", port, Utils::getTickCount()});
        if (!order.empty() && order.front() == port)
            order.pop_front();
    }
    void handle(const char* d, uint32_t len, uint32_t, ILinkBase* link, uint32_t) override {
        data.emplace_back(d, len);
        lastRemoteIp = link->getRemoteIp();
        lastRemotePort = link->getRemotePort();
    }
};

}  // namespace lab
}  // namespace zel_ru2d
