#pragma once
// The transport manager: owner of everything in the seednode process. It
// creates the process-wide singletons and every manager, starts the worker
// threads in a fixed order, arms the 10 ms and 1000 ms timers that drive the
// managers on the protocol thread, holds the main thread in dispatch() until
// a stop is requested, and stops and destroys everything again.
//
// The managers of the higher subsystems (peer serving, HTTP, cache,
// statistics, UPnP) cannot be linked from here, so each one joins through a
// slot: a row of hooks registered with addSlot() before create(), one hook
// per step of the node's life it takes part in, ordered by a rank within the
// step. The node's slot table (apps/seednode) is the one place a new manager
// is added. The transport manager owns every manager: a slot's hooks make it
// into its ManagerSlot (where the manager's type is complete) and may delete
// it earlier; whatever is left goes with the transport manager.
//
// Main thread: create, start, dispatch, stop, release. Protocol thread:
// onTaskTimer, onTimeout, printRunStatus, every hook they run and the
// ProtocolThreadStart hooks (checked in debug builds). A signal handler
// touches only the static stop request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_checker.h"
#include "core/node/trans_engine_config.h"
#include "core/trans_thread.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

class FileLocalMgr;
class FileLocalWriteDisk;
class HttpChannel;
class P2PUploader;
class NodeMgr;
class NatMgr;
class LoginMgr;
class TrackerMgr;
class DistributionMgr;
class StunMgr;
class DnsManager;
class TaskMgr;
class BadDeviceAssess;
class UpnpPortMapMgr;
class TransMgr;

// The steps of the node's life a slot can take part in, in the order they
// happen. Within a step, hooks run in ascending rank.
enum class SlotStep {
    Create,               // construction, after the core singletons
    StartAfterLog,        // the log writer runs (command thread)
    StartAfterDns,        // the resolver runs (login client, UPnP thread)
    StartAfterIdentity,   // identity and application keys set (cache, tracker, dispatcher, disk
                          // writer)
    StartAfterTimers,     // protocol thread and timers run
    ProtocolThreadStart,  // on the protocol thread, before its first pass (login and NAT
                          // detection queue their server names)
    TaskTimer,            // every 10 ms on the protocol thread
    Timeout,              // every 1000 ms on the protocol thread, before the status line
    ProtocolThreadStop,   // on the protocol thread after its last pass (objects it owns and
                          // that must go on it: the HTTP range channel)
    StopLeave,            // protocol thread stopped, network still up (exit and leave notices)
    StopAfterDns,         // network and resolver stopped (command and UPnP threads)
    StopAfterLog,         // log writer stopped (disk writer)
    Destroy,              // managers first, then the shared singletons of the slots
    kCount
};

// count and now are the timer's firing count and tick (Timeout; TaskTimer
// has only now); lifecycle steps pass 0.
using SlotHook = std::function<void(TransMgr& mgr, uint32_t count, uint32_t now)>;

// rank orders the hooks of one step; a program names its ranks (an enum per
// step) in its slot table.
struct SlotEntry {
    SlotStep step;
    int rank;
    SlotHook hook;
};

// Holds one manager of a slot. The manager's type may be only declared here
// (it lives in a higher library): make() is called where the type is
// complete and records how to delete it, so the slot can delete it anywhere.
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

struct TransMgrSlot {
    std::string name;
    std::vector<SlotEntry> hooks;
};

class TransMgr : private ITransThreadOwner {
public:
    static const uint32_t kTaskTimerMs = 10;
    static const uint32_t kTimeoutTimerMs = 1000;
    // The status line is written every this many 1000 ms firings.
    static const uint32_t kRunStatusEvery = 5;

    // Before create(): the node's slots. Stop hooks run whether or not the
    // matching start hook ran (start can end early), so they check what they
    // have.
    static void addSlot(TransMgrSlot slot);
    static void clearSlots();

    // The constructor creates the core singletons and runs the Create hooks;
    // a second call does nothing.
    static void create();
    // Null before create and after release.
    static TransMgr* instance();
    // Stops what is still running and destroys everything.
    static void release();

    // Starts the node. False when it cannot run (no peer id can be made):
    // "peerid is 0" is printed and the caller stops and releases the
    // manager. A second call returns true at once.
    bool start(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys);
    // Sleeps in one-second steps until the stop flag is set, then stop().
    void dispatch();
    void setStopThread() { m_stopThread.store(true); }
    // The stop signal's way in: async-signal-safe and touching no manager, so
    // it may come before create() or while release() runs; dispatch() obeys
    // it like setStopThread().
    static void requestStop() { s_stopRequested.store(true); }
    static bool stopRequested() { return s_stopRequested.load(); }
    // Stops the threads in order; runs once, also after a start that ended early.
    void stop();

    void initTimer();
    void stopTimer();
    void onTaskTimer();
    void onTimeout();
    void printRunStatus(uint32_t count, uint32_t now);
    // 0, 1, 2, ... from any thread, each value once.
    uint64_t getSeq() { return m_seq.fetch_add(1); }

    FileLocalMgr* getFileLocalMgr() const { return m_fileLocalMgr.get(); }
    FileLocalWriteDisk* getFileLocalWriteDisk() const { return m_fileLocalWriteDisk.get(); }
    HttpChannel* getHttpChannel() const { return m_httpChannel.get(); }
    P2PUploader* getP2PUploader() const { return m_p2pUploader.get(); }
    NodeMgr* getNodeMgr() const { return m_nodeMgr.get(); }
    NatMgr* getNatMgr() const { return m_natMgr.get(); }
    LoginMgr* getLoginMgr() const { return m_loginMgr.get(); }
    TrackerMgr* getTrackerMgr() const { return m_trackerMgr.get(); }
    DistributionMgr* getDistributionMgr() const { return m_distributionMgr.get(); }
    StunMgr* getStunMgr() const { return m_stunMgr.get(); }
    // The resolver, from the start of its thread until it is stopped.
    DnsManager* getDnsManager() const { return m_dnsManager.get(); }
    TaskMgr* getTaskMgr() const { return m_taskMgr.get(); }
    BadDeviceAssess* getBadDeviceAssess() const { return m_badDeviceAssess.get(); }
    UpnpPortMapMgr* getUpnpPortMapMgr() const { return m_upnpPortMapMgr.get(); }

    // For the slots' hooks (main thread, before start ends or after stop):
    // a slot makes its manager here and may reset it before the transport
    // manager goes.
    ManagerSlot<FileLocalMgr>& fileLocalMgr() { return m_fileLocalMgr; }
    ManagerSlot<FileLocalWriteDisk>& fileLocalWriteDisk() { return m_fileLocalWriteDisk; }
    ManagerSlot<HttpChannel>& httpChannel() { return m_httpChannel; }
    ManagerSlot<P2PUploader>& p2pUploader() { return m_p2pUploader; }
    ManagerSlot<NodeMgr>& nodeMgr() { return m_nodeMgr; }
    ManagerSlot<NatMgr>& natMgr() { return m_natMgr; }
    ManagerSlot<LoginMgr>& loginMgr() { return m_loginMgr; }
    ManagerSlot<TrackerMgr>& trackerMgr() { return m_trackerMgr; }
    ManagerSlot<DistributionMgr>& distributionMgr() { return m_distributionMgr; }
    ManagerSlot<StunMgr>& stunMgr() { return m_stunMgr; }
    ManagerSlot<TaskMgr>& taskMgr() { return m_taskMgr; }
    ManagerSlot<BadDeviceAssess>& badDeviceAssess() { return m_badDeviceAssess; }
    ManagerSlot<UpnpPortMapMgr>& upnpPortMapMgr() { return m_upnpPortMapMgr; }

    const std::string& getLogPath() const { return m_logPath; }

private:
    TransMgr();
    ~TransMgr();
    TransMgr(const TransMgr&) = delete;
    TransMgr& operator=(const TransMgr&) = delete;

    void runStep(SlotStep step, uint32_t count = 0, uint32_t now = 0);
    void releaseManagers();

    // ---- ITransThreadOwner (protocol thread) ----
    void onTransThreadStart() override;
    void onTransThreadStop() override;

    // The thread that made the transport manager; start and stop run there.
    ThreadChecker m_mainThread;
    // Bound while the protocol thread runs.
    ThreadChecker m_protocolThread;

    // The slots' managers. One that its slot's Destroy hook leaves goes in
    // releaseManagers(), still before the core singletons.
    ManagerSlot<FileLocalMgr> m_fileLocalMgr;
    ManagerSlot<FileLocalWriteDisk> m_fileLocalWriteDisk;
    ManagerSlot<HttpChannel> m_httpChannel;
    ManagerSlot<P2PUploader> m_p2pUploader;
    ManagerSlot<NodeMgr> m_nodeMgr;
    ManagerSlot<NatMgr> m_natMgr;
    ManagerSlot<LoginMgr> m_loginMgr;
    ManagerSlot<TrackerMgr> m_trackerMgr;
    ManagerSlot<DistributionMgr> m_distributionMgr;
    ManagerSlot<StunMgr> m_stunMgr;
    ManagerSlot<TaskMgr> m_taskMgr;
    ManagerSlot<BadDeviceAssess> m_badDeviceAssess;
    ManagerSlot<UpnpPortMapMgr> m_upnpPortMapMgr;
    std::unique_ptr<DnsManager> m_dnsManager;
    TimerHandler<TransMgr> m_taskTimer;
    TimerHandler<TransMgr> m_timeoutTimer;
    std::atomic<uint32_t> m_timeoutCount{0};
    std::atomic<uint64_t> m_seq{0};
    bool m_started = false;
    std::atomic<bool> m_stopThread{false};
    std::string m_logPath;

    // What start reached, so that stop undoes exactly that.
    bool m_startCalled = false;
    bool m_stopped = false;
    bool m_logStarted = false;
    bool m_netStarted = false;

    // The slots' hooks sorted per step; fixed from construction on.
    std::vector<std::vector<SlotEntry>> m_steps;

    static std::atomic<TransMgr*> s_instance;
    static std::atomic<bool> s_stopRequested;
};

}  // namespace zel_ru2d
