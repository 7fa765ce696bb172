#pragma once
// fleetprobe's transport manager: owner of the process. It creates the
// shared singletons, reads or creates the agent id file, starts the threads
// in a fixed order (run log, resolver, network, protocol thread), drives the
// NAT detector and the managers of the higher libraries from the protocol
// thread's 10 ms and 1000 ms timers, holds the main thread in dispatch()
// until a stop is asked for, and stops and releases everything in a fixed
// order.
//
// The managers of the higher libraries (statistics, HTTP client, billing-log
// upload, probe tasks) cannot be linked from here: each joins through a slot,
// a row of hooks registered with addSlot() before create(), one hook per step
// it takes part in, ordered by rank within the step. The program's slot table
// (apps/fleetprobe) is the one place such a manager is added.
//
// Main thread: create, start, dispatch, stop, release. Protocol thread:
// onTransThreadStart, onTransThreadStop, onTaskTimer, onTimeout and the hooks
// they run. A signal handler touches only the static stop request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_checker.h"
#include "core/trans_thread.h"
#include "fleetprobe/core/trans_engine_config.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

class DnsManager;
class NatMgr;

namespace fleetprobe {

class TransMgr;

// The steps of the process's life a slot can take part in, in the order
// they happen; within a step, hooks run in ascending rank.
enum class SlotStep {
    StartAfterLog,        // the run log writes (probe-task thread)
    StartAfterTransThread,  // the protocol thread runs (billing-log upload)
    ProtocolThreadStart,  // on the protocol thread after its pause, before the NAT
                          // detector exists (HTTP client, statistics)
    ProtocolThreadReady,  // on the protocol thread, NAT detector made and timers armed
    Timeout,              // every 1000 ms on the protocol thread, after the NAT detector
    ProtocolThreadStop,   // on the protocol thread after its last pass, NAT detector gone
    StopFirst,            // before the protocol thread stops (billing-log upload)
    StopAfterLog,         // run log stopped (probe-task thread)
    kCount
};

// count and now are the 1000 ms timer's firing count and tick (Timeout);
// other steps pass 0.
using SlotHook = std::function<void(TransMgr& mgr, uint32_t count, uint32_t now)>;

struct SlotEntry {
    SlotStep step;
    int rank;
    SlotHook hook;
};

struct TransMgrSlot {
    std::string name;
    std::vector<SlotEntry> hooks;
};

class TransMgr : private ITransThreadOwner {
public:
    static const uint32_t kTaskTimerMs = 10;
    static const uint32_t kTimeoutTimerMs = 1000;
    // The protocol thread's pause before it makes its managers.
    static const uint32_t kThreadStartPauseMs = 3000;
    static const char* const kIdFileName;  // "fleetprobe.id"

    // Before create(): the program's slots.
    static void addSlot(TransMgrSlot slot);
    static void clearSlots();

    static void create();
    // Null before create and after release.
    static TransMgr* instance();
    // Stops what still runs and destroys everything.
    static void release();

    // The whole start sequence; a second call returns at once.
    void start(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys);
    // Sleeps in one-second steps until a stop is asked for, then stop().
    void dispatch();
    void setStopThread() { m_stopThread.store(true); }
    // The stop signals' way in: async-signal-safe and touching no object, so
    // it may come before create() or after release(); dispatch() obeys it
    // like setStopThread().
    static void requestStop() { s_stopRequested.store(true); }
    static bool stopRequested() { return s_stopRequested.load(); }
    // Runs once, after start.
    void stop();

    void onTaskTimer();
    void onTimeout();
    void printRunStatus(uint32_t count, uint32_t now) {}

    DnsManager* getDnsMgr() const { return m_dnsMgr.get(); }
    NatMgr* getNatMgr() const { return m_natMgr.get(); }
    int32_t getAgentId() const { return m_agentId; }
    // The start-up record as start received it (level clamped).
    const TransEngineConfig& getConfig() const { return m_config; }
    const std::string& getIdDir() const { return m_idDir; }

    // The agent id of the file's first line: digits only (an empty line
    // counts) whose value, capped at 2147483647, is above 0. `fallback` when
    // the file is missing, unreadable or its line is anything else.
    static int32_t readAgentId(const std::string& path, int32_t fallback);
    // Writes id and a newline over the file; false when it cannot.
    static bool writeAgentId(const std::string& path, int32_t id);

private:
    TransMgr();
    ~TransMgr() override;
    TransMgr(const TransMgr&) = delete;
    TransMgr& operator=(const TransMgr&) = delete;

    void runStep(SlotStep step, uint32_t count = 0, uint32_t now = 0);
    std::string idFilePath() const { return m_idDir + "/" + kIdFileName; }

    // ---- ITransThreadOwner (protocol thread) ----
    void onTransThreadStart() override;
    void onTransThreadStop() override;

    ThreadChecker m_mainThread;
    ThreadChecker m_protocolThread;

    // Protocol thread, from onTransThreadStart to onTransThreadStop.
    std::unique_ptr<NatMgr> m_natMgr;
    // Main thread, from start to stop.
    std::unique_ptr<DnsManager> m_dnsMgr;
    TimerHandler<TransMgr> m_taskTimer;
    TimerHandler<TransMgr> m_secondTimer;
    uint32_t m_timeoutCount = 0;  // protocol thread
    bool m_started = false;
    bool m_stopped = false;
    bool m_logStarted = false;
    bool m_netStarted = false;
    std::atomic<bool> m_stopThread{false};
    // Final before the protocol thread starts.
    int32_t m_agentId = 0;
    std::string m_idDir;
    TransEngineConfig m_config;

    std::vector<std::vector<SlotEntry>> m_steps;

    static std::atomic<TransMgr*> s_instance;
    static std::atomic<bool> s_stopRequested;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
