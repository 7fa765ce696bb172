#pragma once
// The start and stop machinery a daemon of this code base runs on: it creates
// the process-wide singletons, starts the shared threads in a fixed order
// (log writer, resolver, network thread, identity, protocol thread with its
// 10 ms and 1000 ms timers), holds the main thread in dispatch() until a stop
// is requested, and stops and releases everything again in a fixed order.
// It names no manager: a program brings its own parts (its identity, its log
// files) as RuntimeProgram and its managers as slots, rows of hooks that run
// at the steps of the process's life, ordered by a rank within each step.
//
// Start:   log writer (program) -> StartAfterLog -> resolver -> StartAfterDns
//          -> network thread -> identity (program) and application keys
//          -> StartAfterIdentity -> protocol thread (and the timers, unless
//          they are armed on that thread) -> StartAfterProtocolThread.
// Protocol thread: ProtocolThreadStart before its first pass (then the
//          timers, when armed there), TaskTimer every 10 ms while one of its
//          hooks has something to do on every tick (else when the earliest
//          hook's work is due, or not at all), Timeout every 1000 ms,
//          ProtocolThreadStop after its last pass (timers disarmed first,
//          when armed there).
// Stop:    StopFirst -> protocol thread -> StopLeave -> network thread
//          -> resolver -> StopAfterDns -> log writer (program) -> StopAfterLog
//          -> timers.
// Destroy: Destroy hooks, the protocol thread's singleton, the singletons.
//
// Main thread: construction, start, dispatch, stop, destruction. Protocol
// thread: onTaskTimer, onTimeout and the hooks of the protocol-thread steps
// (checked in debug builds). A signal handler touches only the static stop
// request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_checker.h"
#include "core/trans_thread.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

class DnsManager;
class Runtime;

// The steps of the process's life a slot can take part in, in the order they
// happen. Within a step, hooks run in ascending rank.
enum class SlotStep {
    Create,                    // construction, after the shared singletons
    StartAfterLog,             // the log writer runs
    StartAfterDns,             // the resolver runs
    StartAfterIdentity,        // identity and application keys set
    StartAfterProtocolThread,  // the protocol thread runs
    ProtocolThreadStart,       // on the protocol thread, before its first pass
    TaskTimer,                 // every 10 ms on the protocol thread, while needed
    Timeout,                   // every 1000 ms on the protocol thread
    ProtocolThreadStop,        // on the protocol thread, after its last pass
    StopFirst,                 // the protocol thread still runs
    StopLeave,                 // protocol thread stopped, network still up
    StopAfterDns,              // network and resolver stopped
    StopAfterLog,              // log writer stopped
    Destroy,                   // before the protocol thread's and the shared singletons
    kCount
};

// count and now are the timer's firing count and tick (Timeout; TaskTimer
// has only now); the other steps pass 0.
using SlotHook = std::function<void(Runtime& runtime, uint32_t count, uint32_t now)>;

// When a TaskTimer hook next has something to do: the milliseconds from the
// tick now until then, kEveryTick for every 10 ms tick, kNoTick for nothing
// until an event changes that. Asked on the protocol thread at the end of
// every pass (events, posted work and timers all arrive in passes). The 10 ms
// timer runs while some hook wants every tick; otherwise one tick comes when
// the earliest hook's work is due, and none while no hook has any, so an
// idle process does not wake every 10 ms. A tick runs every TaskTimer hook.
using SlotNextTick = std::function<uint32_t(uint32_t now)>;
constexpr uint32_t kEveryTick = 0;
constexpr uint32_t kNoTick = 0xFFFFFFFFu;

// rank orders the hooks of one step; a program names its ranks (an enum per
// step) beside its slot table. nextTick is read for TaskTimer entries only;
// unset, the hook wants every tick.
struct SlotEntry {
    SlotStep step;
    int rank;
    SlotHook hook;
    SlotNextTick nextTick = nullptr;
};

struct RuntimeSlot {
    std::string name;
    std::vector<SlotEntry> hooks;
};

// Where the two timers are armed.
enum class TimerArming {
    // By the main thread just before the protocol thread starts; disarmed at
    // the end of the stop.
    BeforeProtocolThread,
    // On the protocol thread after its ProtocolThreadStart hooks; disarmed
    // there before its ProtocolThreadStop hooks.
    OnProtocolThread,
};

// The program's own parts of the sequence. Each may be left unset.
struct RuntimeProgram {
    // The identity singleton, made after the object pools and before the
    // configuration store; released in the reverse order.
    std::function<void()> createIdentity;
    std::function<void()> releaseIdentity;
    // Makes and starts the log writer with the program's files; stops and
    // releases it.
    std::function<void()> startLog;
    std::function<void()> stopLog;
    // Fills the identity from the start-up record; false when the process
    // cannot run (start then ends; what ran is undone by stop).
    std::function<bool()> initIdentity;
    TimerArming timerArming = TimerArming::BeforeProtocolThread;
    // Makes the resolver (not started); unset: the shared one with its
    // one-hour cache.
    std::function<std::unique_ptr<DnsManager>()> makeResolver;
    // Objects each process-wide object pool holds ready from the start.
    int poolReadyObjects = 100;
    // How the links behave (ping timer, frame lines); set while the runtime
    // exists.
    LinkChoices linkChoices;
};

// Holds one manager whose type may be only declared where the holder is: make()
// is called where the type is complete and records how to delete it.
template <class T>
class ManagerSlot {
public:
    ManagerSlot() = default;
    ManagerSlot(const ManagerSlot&) = delete;
    ManagerSlot& operator=(const ManagerSlot&) = delete;

    // Replaces (deletes) any manager held with a new one built from args.
    template <class... Args>
    T* make(Args&&... args) {
        m_manager.reset();
        m_manager = Owned(new T(std::forward<Args>(args)...), &destroy);
        return m_manager.get();
    }
    // Deletes the manager; get() is null afterwards.
    void reset() { m_manager.reset(); }
    T* get() const { return m_manager.get(); }

private:
    static void destroy(T* manager) { delete manager; }
    using Owned = std::unique_ptr<T, void (*)(T*)>;
    // No deleter while empty: a deleter is only named where T is complete.
    Owned m_manager{nullptr, nullptr};
};

class Runtime : private ITransThreadOwner {
public:
    static const uint32_t kTaskTimerMs = 10;
    static const uint32_t kTimeoutTimerMs = 1000;

    // Creates the shared singletons (IP stack detection, timer pool, object
    // pools, the program's identity, configuration store) and runs the
    // Create hooks. Stop hooks run whether or not the matching start hook
    // ran (start can end early), so they check what they have.
    Runtime(RuntimeProgram program, std::vector<RuntimeSlot> slots);
    // Stops what still runs, runs the Destroy hooks and releases the
    // protocol thread's singleton and the shared singletons.
    ~Runtime() override;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the process; false when the identity cannot be made (the caller
    // then stops and destroys the runtime). A second call returns true at once.
    bool start(const std::map<uint32_t, uint32_t>& appKeys);
    // Sleeps in one-second steps until a stop is requested, then stop().
    void dispatch();
    void setStopThread() { m_stopThread.store(true); }
    // The stop signal's way in: async-signal-safe and touching nothing else,
    // so it may come before the runtime exists or while it is destroyed;
    // dispatch() obeys it like setStopThread().
    static void requestStop() { s_stopRequested.store(true); }
    static bool stopRequested() { return s_stopRequested.load(); }
    // Stops the threads in order; runs once, also after a start that ended early.
    void stop();

    void initTimer();
    void stopTimer();
    void onTaskTimer();
    void onTimeout();

    // The resolver, from the start of its thread until it is stopped.
    DnsManager* getDnsManager() const { return m_dnsManager.get(); }
    bool started() const { return m_started; }

private:
    void runStep(SlotStep step, uint32_t count = 0, uint32_t now = 0);

    // ---- ITransThreadOwner (protocol thread) ----
    void onTransThreadStart() override;
    void onTransThreadStop() override;
    // Arms the TaskTimer tick for what the hooks have to do (above).
    void onTransThreadPass(uint32_t now) override;
    // The earliest of the TaskTimer hooks' nextTick at now.
    uint32_t nextTaskTick(uint32_t now) const;

    const RuntimeProgram m_program;
    // The thread that made the runtime; start and stop run there.
    ThreadChecker m_mainThread;
    // Bound while the protocol thread runs.
    ThreadChecker m_protocolThread;

    std::unique_ptr<DnsManager> m_dnsManager;
    TimerHandler<Runtime> m_taskTimer;
    TimerHandler<Runtime> m_timeoutTimer;
    // Between initTimer and stopTimer: the TaskTimer tick follows what the
    // hooks have to do (protocol thread while it runs). Armed, the entry
    // repeats every 10 ms (m_taskTimerPeriodic) or is one tick due at
    // m_taskTimerDue.
    std::atomic<bool> m_timersOn{false};
    bool m_taskTimerPeriodic = true;
    uint32_t m_taskTimerDue = 0;
    std::atomic<uint32_t> m_timeoutCount{0};
    bool m_started = false;
    std::atomic<bool> m_stopThread{false};

    // What start reached, so that stop undoes exactly that.
    bool m_startCalled = false;
    bool m_stopped = false;
    bool m_logStarted = false;
    bool m_netStarted = false;

    // The slots' hooks sorted per step; fixed from construction on.
    std::vector<std::vector<SlotEntry>> m_steps;

    static std::atomic<bool> s_stopRequested;
};

}  // namespace zel_ru2d
