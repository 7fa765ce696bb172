/*
 * Drives a program's life. The constructor creates the process-wide singletons and groups the
 * slots' hooks by step. start brings up the log, resolver, network and protocol thread, with a
 * hook step after each; stop and the destructor undo this in reverse order. Hooks of one step run
 * in rank order. On the protocol thread, one timer runs the TaskTimer hooks and is re-armed each
 * pass from the hooks' next wanted tick, and another passes a running count to the Timeout hooks.
 */
#include "core/runtime.h"

#include <algorithm>
#include <cstdlib>

#include "base/log_file.h"
#include "base/mem_pool_mgr.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/trans_thread.h"
#include "net/dns_manager.h"
#include "net/ipstackdetect.h"
#include "net/net_mod.h"

namespace zel_ru2d {

std::atomic<bool> Runtime::s_stopRequested{false};

Runtime::Runtime(RuntimeProgram program, std::vector<RuntimeSlot> slots)
    : m_program(std::move(program)), m_steps(static_cast<size_t>(SlotStep::kCount)) {
    m_mainThread.bind();
    for (RuntimeSlot& slot : slots) {
        for (SlotEntry& entry : slot.hooks) {
            // Hooks are moved out of the slots into one list per step, indexed by the step's enum
            // value.
            m_steps[static_cast<size_t>(entry.step)].push_back(std::move(entry));
        }
    }
    for (auto& step : m_steps) {
        // stable_sort keeps the slots' order among equal ranks, so ranks only need to differ where
        // order matters.
        std::stable_sort(step.begin(), step.end(),
                         [](const SlotEntry& a, const SlotEntry& b) { return a.rank < b.rank; });
    }

    ipstackdetect::create();
    TimerPool::createInstance();
    MemPoolMgr::create(m_program.poolReadyObjects);
    NetServices::setLinkChoices(m_program.linkChoices);
    if (m_program.createIdentity) {
        m_program.createIdentity();
    }
    ConfigMgr::create();
    runStep(SlotStep::Create);
}

Runtime::~Runtime() {
    // stop runs first, so a Runtime destroyed without a call to stop still shuts its threads down
    // before the singletons go. The releases then run in the reverse of the constructor's creation
    // order.
    stop();
    runStep(SlotStep::Destroy);
    // The managers' links are gone: nothing registers connections any more.
    TransThread::release();
    stopTimer();
    ConfigMgr::release();
    if (m_program.releaseIdentity) {
        m_program.releaseIdentity();
    }
    NetServices::setLinkChoices(LinkChoices());
    MemPoolMgr::release();
    TimerPool::releaseInstance();
    ipstackdetect::release();
}

void Runtime::runStep(SlotStep step, uint32_t count, uint32_t now) {
    for (const SlotEntry& entry : m_steps[static_cast<size_t>(step)]) {
        entry.hook(*this, count, now);
    }
}

void Runtime::onTransThreadStart() {
    m_protocolThread.bind();
    // Names queued here are resolved after this point, so their answers
    // cannot be lost to the start of the thread.
    runStep(SlotStep::ProtocolThreadStart);
    if (m_program.timerArming == TimerArming::OnProtocolThread) {
        initTimer();
    }
}

uint32_t Runtime::nextTaskTick(uint32_t now) const {
    uint32_t next = kNoTick;
    for (const SlotEntry& entry : m_steps[static_cast<size_t>(SlotStep::TaskTimer)]) {
        // A hook without nextTick wants every tick. Once the minimum reaches kEveryTick, the scan
        // stops there.
        const uint32_t wanted = entry.nextTick ? entry.nextTick(now) : kEveryTick;
        next = std::min(next, wanted);
        if (next == kEveryTick) {
            break;
        }
    }
    return next;
}

void Runtime::onTransThreadPass(uint32_t) {
    ZEL_CHECK_THREAD(m_protocolThread);
    TimerPool* pool = TimerPool::getInstance();
    // Nothing is armed before initTimer has set m_timersOn, or after stopTimer has cleared it.
    if (!m_timersOn.load() || pool == nullptr) {
        return;
    }
    const uint32_t now = Utils::getTickCount();
    const uint32_t next = nextTaskTick(now);
    if (next == kNoTick) {
        if (m_taskTimer.isArmed()) {
            m_taskTimer.setArmed(false);
            pool->deleteTimeout(&m_taskTimer);
        }
        return;
    }
    // Work due within kTaskTimerMs is served by the periodic timer rather than a one-shot.
    if (next <= kTaskTimerMs) {
        // Every tick: a running 10 ms timer keeps its phase.
        if (m_taskTimer.isArmed() && m_taskTimerPeriodic) {
            return;
        }
        m_taskTimerPeriodic = true;
        m_taskTimer.setArmed(true);
        // deleteTimeout comes before addTimeout so that a timer still queued is not added a second
        // time.
        pool->deleteTimeout(&m_taskTimer);
        pool->addTimeout(kTaskTimerMs, &m_taskTimer);
        return;
    }
    // For example, now 1000 and next 250 give due 1250. A later pass at now 1100 with next 150
    // gives 1250 again, and the armed timer is left alone.
    const uint32_t due = now + next;
    if (m_taskTimer.isArmed() && !m_taskTimerPeriodic && m_taskTimerDue == due) {
        return;
    }
    // One tick when the earliest work is due; the pass after it arms the next.
    m_taskTimerPeriodic = false;
    m_taskTimerDue = due;
    m_taskTimer.setArmed(true);
    pool->deleteTimeout(&m_taskTimer);
    pool->addTimeout(next, &m_taskTimer);
}

void Runtime::onTransThreadStop() {
    if (m_program.timerArming == TimerArming::OnProtocolThread) {
        stopTimer();
    }
    runStep(SlotStep::ProtocolThreadStop);
    m_protocolThread.detach();
}

bool Runtime::start(const std::map<uint32_t, uint32_t>& appKeys) {
    ZEL_CHECK_THREAD(m_mainThread);
    // Later calls do nothing and return true. m_startCalled is set at once, so stop knows start
    // ran even if it returned early.
    if (m_startCalled) {
        return true;
    }
    m_startCalled = true;
    srand(Utils::getSrandSeed());

    if (m_program.startLog) {
        m_program.startLog();
        m_logStarted = true;
    }
    runStep(SlotStep::StartAfterLog);
    // The program may supply its own resolver; otherwise a DnsManager is made.
    m_dnsManager =
        m_program.makeResolver ? m_program.makeResolver() : std::make_unique<DnsManager>();
    m_dnsManager->startThread();
    runStep(SlotStep::StartAfterDns);
    int netResult = zelNetMod::NetModStart();
    ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "network thread started, result %d", netResult);
    m_netStarted = true;

    // A failing identity step returns false with the log, resolver and network already running.
    // stop takes them down because m_startCalled is set.
    if (m_program.initIdentity && !m_program.initIdentity()) {
        return false;
    }
    ConfigMgr::instance()->getAppConfig()->setConfigs(appKeys);
    runStep(SlotStep::StartAfterIdentity);

    TransThread* thread = TransThread::create(this);
    thread->setDnsManager(m_dnsManager.get());
    if (m_program.timerArming == TimerArming::BeforeProtocolThread) {
        // The timer pool belongs to the protocol thread: arm the two
        // timers before that thread runs.
        initTimer();
    }
    thread->startThread();
    runStep(SlotStep::StartAfterProtocolThread);

    m_started = true;
    return true;
}

void Runtime::dispatch() {
    ZEL_CHECK_THREAD(m_mainThread);
    while (!m_stopThread.load() && !s_stopRequested.load()) {
        Utils::selectSleep(1000);
    }
    stop();
}

void Runtime::stop() {
    ZEL_CHECK_THREAD(m_mainThread);
    // Runs once, and only after start was called, which lets the destructor call stop
    // unconditionally.
    if (!m_startCalled || m_stopped) {
        return;
    }
    m_stopped = true;
    ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "transport manager stopping");
    runStep(SlotStep::StopFirst);
    if (TransThread* thread = TransThread::instance()) {
        thread->stopThread();
    }
    // Exit and leave notices while the network thread and the identity still exist.
    runStep(SlotStep::StopLeave);
    if (m_netStarted) {
        zelNetMod::NetModStop();
        ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "network thread stopped");
        m_netStarted = false;
    }
    if (m_dnsManager != nullptr) {
        m_dnsManager->stopThread();
        // The protocol thread's pointer is cleared before the resolver is destroyed, so the thread
        // never refers to a freed object.
        if (TransThread* thread = TransThread::instance()) {
            thread->setDnsManager(nullptr);
        }
        m_dnsManager.reset();
    }
    runStep(SlotStep::StopAfterDns);
    if (m_logStarted) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "transport manager stopped");
        if (m_program.stopLog) {
            m_program.stopLog();
        }
        m_logStarted = false;
    }
    runStep(SlotStep::StopAfterLog);
    stopTimer();
}

void Runtime::initTimer() {
    TimerPool* pool = TimerPool::getInstance();
    m_taskTimer.bind(this, &Runtime::onTaskTimer);
    m_taskTimer.setArmed(true);
    m_taskTimerPeriodic = true;
    pool->deleteTimeout(&m_taskTimer);
    pool->addTimeout(kTaskTimerMs, &m_taskTimer);
    // Resets the firing count so that the first Timeout step after arming gets 1.
    m_timeoutCount.store(0);
    m_timeoutTimer.bind(this, &Runtime::onTimeout);
    m_timeoutTimer.setArmed(true);
    pool->deleteTimeout(&m_timeoutTimer);
    pool->addTimeout(kTimeoutTimerMs, &m_timeoutTimer);
    // Set last, so onTransThreadPass manages the task timer only once both timers are armed.
    m_timersOn.store(true);
}

void Runtime::stopTimer() {
    m_timersOn.store(false);
    m_timeoutCount.store(0);
    TimerPool* pool = TimerPool::getInstance();
    // The armed flag is cleared even when the pool is gone, so a repeated stopTimer skips these
    // timers.
    for (TimerHandler<Runtime>* timer : {&m_timeoutTimer, &m_taskTimer}) {
        if (timer->isArmed()) {
            timer->setArmed(false);
            if (pool != nullptr) {
                pool->deleteTimeout(timer);
            }
        }
    }
}

void Runtime::onTaskTimer() {
    ZEL_CHECK_THREAD(m_protocolThread);
    uint32_t now = Utils::getTickCount();
    runStep(SlotStep::TaskTimer, 0, now);
}

void Runtime::onTimeout() {
    ZEL_CHECK_THREAD(m_protocolThread);
    uint32_t now = Utils::getTickCount();
    // fetch_add returns the old value, so the first firing after initTimer passes a count of 1.
    uint32_t count = m_timeoutCount.fetch_add(1) + 1;
    runStep(SlotStep::Timeout, count, now);
}

}  // namespace zel_ru2d
