#pragma once
// fleetprobe's transport manager: owner of the process. It creates the
// shared singletons, reads or creates the agent id file, starts the threads
// in a fixed order (run log, resolver, network, protocol thread), drives the
// NAT detector and the managers of the higher libraries from the protocol
// thread's 10 ms and 1000 ms timers, holds the main thread in dispatch()
// until a stop is asked for, and stops and releases everything in a fixed
// order.
//
// The order of start and stop is the shared runtime's (core/runtime.h);
// fleetprobe brings its run log, its timers armed on the protocol thread and
// its own slot (the pause, the NAT detector). The managers of the higher
// libraries (statistics, HTTP client, billing-log upload, probe tasks) join
// through slots of their own, registered with addSlot() before create(); the
// program's slot table (apps/fleetprobe) is the one place such a manager is
// added.
//
// Main thread: create, start, dispatch, stop, release. Protocol thread: the
// hooks of the protocol-thread steps. A signal handler touches only the
// static stop request.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "fleetprobe/core/dns_mgr.h"
#include "fleetprobe/core/trans_engine_config.h"

namespace zel_ru2d {

class NatMgr;

namespace fleetprobe {

// The ranks of the transport manager's own hooks; a program's slots place
// theirs around them.
enum CoreRank : int {
    // ProtocolThreadStart: the pause first, the NAT detector after the
    // program's managers that come before it (HTTP client, statistics); a
    // hook that needs the detector ranks above kRankNatMgr.
    kRankThreadPause = -1000,
    kRankNatMgr = 100,
    // Timeout: the NAT detector first, the status line last.
    kRankNatTimeout = -1000,
    kRankRunStatus = 1000,
    // ProtocolThreadStop: the NAT detector goes before the program's managers.
    kRankNatRelease = -1000,
};

class TransMgr {
public:
    // The protocol thread's pause before it makes its managers.
    static const uint32_t kThreadStartPauseMs = 3000;
    static const char* const kIdFileName;  // "fleetprobe.id"
    static constexpr int kPoolReadyObjects = 10;

    // Before create(): the program's slots (see Runtime for the steps).
    static void addSlot(RuntimeSlot slot);
    static void clearSlots();

    static void create();
    // Null before create and after release.
    static TransMgr* instance();
    // Stops what still runs and destroys everything.
    static void release();

    // The whole start sequence; a second call returns at once.
    void start(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys);
    // Sleeps in one-second steps until a stop is asked for, then stop().
    void dispatch() { m_runtime->dispatch(); }
    void setStopThread() { m_runtime->setStopThread(); }
    // The stop signals' way in: async-signal-safe and touching no object, so
    // it may come before create() or after release(); dispatch() obeys it.
    static void requestStop() { Runtime::requestStop(); }
    static bool stopRequested() { return Runtime::stopRequested(); }
    // Runs once, after start.
    void stop() { m_runtime->stop(); }

    void printRunStatus(uint32_t count, uint32_t now) {}

    // The resolver, from the start of its thread until it is stopped (the
    // runtime makes it with program()'s maker, so it is a DnsMgr).
    DnsMgr* getDnsMgr() const { return static_cast<DnsMgr*>(m_runtime->getDnsManager()); }
    // Protocol thread: the NAT detector, after its pause until the thread stops.
    NatMgr* getNatMgr() const { return m_natMgr.get(); }
    int32_t getAgentId() const { return m_agentId; }
    // The start-up record as start received it (level clamped).
    const TransEngineConfig& getConfig() const { return m_config; }

    // The agent id of the file's first line: digits only (an empty line
    // counts) whose value, capped at 2147483647, is above 0. `fallback` when
    // the file is missing, unreadable or its line is anything else.
    static int32_t readAgentId(const std::string& path, int32_t fallback);
    // Writes id and a newline over the file; false when it cannot.
    static bool writeAgentId(const std::string& path, int32_t id);

private:
    TransMgr();
    ~TransMgr();
    TransMgr(const TransMgr&) = delete;
    TransMgr& operator=(const TransMgr&) = delete;

    RuntimeProgram program();
    RuntimeSlot coreSlot();
    std::string idFilePath() const { return m_idDir + "/" + kIdFileName; }
    // Main thread: the run log, with the start-up record's directory and level.
    void startLog();
    // Protocol-thread steps of the core slot.
    void pauseThreadStart();
    void makeNatMgr();
    void releaseNatMgr();

    // Protocol thread, from its start (after the pause) to its stop.
    std::unique_ptr<NatMgr> m_natMgr;
    // Final before the protocol thread starts.
    int32_t m_agentId = 0;
    std::string m_idDir;
    TransEngineConfig m_config;
    bool m_started = false;
    // Last member: its destruction stops the threads that use the others.
    std::unique_ptr<Runtime> m_runtime;

    static std::atomic<TransMgr*> s_instance;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
