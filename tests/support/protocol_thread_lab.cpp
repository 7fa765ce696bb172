/*
 * Builds the lab's world in order: the memory pools, the network services' counters and identity,
 * the socket engine, the timer pool and the protocol thread, then tears it down again in reverse.
 * A 10 ms timer on the protocol thread drains closures queued by run(), which waits for its own
 * closure by a ticket number. runPosted() goes through the thread's post queue instead and waits
 * on a signal of its own.
 */
#include "support/protocol_thread_lab.h"

#include <chrono>
#include <memory>
#include <thread>

#include "base/mem_pool_mgr.h"
#include "base/utils.h"
#include "net/net_mod.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace support {

ProtocolThreadLab::ProtocolThreadLab(bool withDns) {
    MemPoolMgr::create();
    NetServices::setCounters(&counters);
    NetServices::setIdentity(&identity);
    zelNetMod::NetModStart();
    TimerPool::createInstance();
    thread = TransThread::create(nullptr);
    if (withDns) {
        dns = new DnsManager();
        thread->setDnsManager(dns);
        dns->startThread();
    }
    // Armed before the protocol thread binds itself: until then any thread may arm it.
    TimerPool::getInstance()->addTimeout(10, &m_tick);
    thread->startThread();
}

ProtocolThreadLab::~ProtocolThreadLab() {
    // The protocol thread stops first, before its tick is removed and the resolver, engine and
    // pools it uses are released.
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
    // Undoes every advanceClock() of the scope; the lab's test checks that the offset is back at
    // 0.
    Utils::setTickOffset(0);
}

void ProtocolThreadLab::run(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The ticket is this closure's place in the queue: after three run() calls it is 4, and the
    // wait ends once m_done reaches 4.
    uint64_t ticket = ++m_posted;
    m_work.push_back(std::move(fn));
    m_cond.wait(lock, [&] { return m_done >= ticket; });
}

void ProtocolThreadLab::runPosted(std::function<void()> fn) {
    struct Done {
        std::mutex lock;
        std::condition_variable cond;
        bool done = false;
    };
    // Signals when the posted closure goes, run or dropped unrun at a stop.
    struct Signal {
        std::shared_ptr<Done> state;
        ~Signal() {
            std::lock_guard<std::mutex> guard(state->lock);
            state->done = true;
            state->cond.notify_all();
        }
    };
    auto state = std::make_shared<Done>();
    // The local copy is dropped at once below, so the signal fires only when the closure lets go
    // of its copy: right after fn ran, or when the closure is destroyed unrun at the thread's
    // stop.
    std::shared_ptr<Signal> signal(new Signal{state});
    thread->post([fn = std::move(fn), signal]() mutable {
        fn();
        signal.reset();
    });
    signal.reset();
    std::unique_lock<std::mutex> lock(state->lock);
    state->cond.wait(lock, [&] { return state->done; });
}

void ProtocolThreadLab::advanceClock(uint32_t ms) {
    Utils::setTickOffset(Utils::getTickOffset() + ms);
}

size_t ProtocolThreadLab::timersBesidesTheLab() const {
    // One timer in the pool is the lab's own tick, which stays armed.
    return TimerPool::getInstance()->size() - 1;
}

bool ProtocolThreadLab::waitUntil(std::function<bool()> cond, int timeoutMs) {
    // The deadline and the checks are those of support::waitUntil; each check runs on the
    // protocol thread.
    return support::waitUntil(
        [&] {
            bool ok = false;
            // Each check is a run(), so cond reads protocol-thread state on that thread and every
            // check waits for the next tick.
            run([&] { ok = cond(); });
            return ok;
        },
        timeoutMs);
}

void ProtocolThreadLab::onTick() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The queue is swapped out so the closures run without m_mutex; closures queued meanwhile
        // wait for the next tick.
        work.swap(m_work);
    }
    for (auto& fn : work) {
        fn();
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_done counts up after each closure, so a run() returns as soon as its own closure is
        // done, not the whole batch.
        ++m_done;
        m_cond.notify_all();
    }
}

}  // namespace support
}  // namespace zel_ru2d
