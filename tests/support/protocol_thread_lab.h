#pragma once
// The protocol-thread harness for the tests of clients that run on it (links,
// resolver, tracker, STUN, dispatcher): the real socket engine, the real
// protocol thread and its timer pool, with a 10 ms timer of the lab that runs
// the test's closures on the protocol thread (as a manager's timer would),
// and a clock the test moves on. The far ends are the support library's
// loopback sockets and servers. Needs the core library: its own target,
// test_support_core. Test code only.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/trans_thread.h"
#include "net/dns_manager.h"
#include "net/net_services.h"
#include "net/timer_pool.h"
#include "support/engine.h"

namespace zel_ru2d {
namespace support {

// The WAN interface name the links see; set it on the protocol thread.
struct LabIdentity : INodeIdentity {
    std::string wanIfName = "lo";
    std::string getWanIfName() override { return wanIfName; }
};

// Starts the engine, the timer pool and the protocol thread (with a started
// resolver when asked) for a scope, and undoes all of it, the clock included,
// at its end. Any thread; run() and waitUntil() from the test thread only.
class ProtocolThreadLab {
public:
    explicit ProtocolThreadLab(bool withDns = false);
    ~ProtocolThreadLab();
    ProtocolThreadLab(const ProtocolThreadLab&) = delete;
    ProtocolThreadLab& operator=(const ProtocolThreadLab&) = delete;

    // Runs fn on the protocol thread and waits for it.
    void run(std::function<void()> fn);

    // Queues fn as the protocol thread's posted work (TransThread::post):
    // it runs after everything posted before it. Any thread.
    void post(std::function<void()> fn) { thread->post(std::move(fn)); }
    // The same, and waits until fn ran (or was dropped at the thread's stop).
    void runPosted(std::function<void()> fn);

    // Moves the clock on by `ms` for every thread, so that timers due within
    // it fire at the protocol thread's next pass; run() twice afterwards to
    // be sure that pass is over. Undone when the lab ends.
    void advanceClock(uint32_t ms);

    // Timers in the pool besides the lab's own tick; protocol thread only.
    size_t timersBesidesTheLab() const;

    // Polls cond on the protocol thread until it holds or the time is up.
    bool waitUntil(std::function<bool()> cond, int timeoutMs = 15000);

    CountingStats counters;
    LabIdentity identity;
    TransThread* thread = nullptr;
    DnsManager* dns = nullptr;

private:
    struct Tick : ITimerHandler {
        ProtocolThreadLab* lab;
        explicit Tick(ProtocolThreadLab* l) : lab(l) {}
        void onTimeout() override { lab->onTick(); }
    };

    void onTick();

    Tick m_tick{this};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    // Guarded by m_mutex:
    std::deque<std::function<void()>> m_work;
    uint64_t m_posted = 0;
    uint64_t m_done = 0;
};

}  // namespace support
}  // namespace zel_ru2d
