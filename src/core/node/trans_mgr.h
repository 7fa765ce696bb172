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
// is added; the getters below return what its hooks store with the setters.
//
// Main thread: create, start, dispatch, stop, release. Protocol thread:
// onTaskTimer, onTimeout, printRunStatus and every hook they run. A signal
// handler touches only the static stop request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/node/trans_engine_config.h"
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
    Create,              // construction, after the core singletons
    StartAfterLog,       // the log writer runs (command thread)
    StartAfterDns,       // the resolver runs (UPnP thread)
    StartAfterIdentity,  // identity and application keys set (cache, tracker, dispatcher, disk
                         // writer)
    StartAfterTimers,    // protocol thread and timers run (login, NAT detection)
    TaskTimer,           // every 10 ms on the protocol thread
    Timeout,             // every 1000 ms on the protocol thread, before the status line
    StopLeave,           // protocol thread stopped, network still up (exit and leave notices)
    StopAfterDns,        // network and resolver stopped (command and UPnP threads)
    StopAfterLog,        // log writer stopped (disk writer)
    Destroy,             // managers first, then the shared singletons of the slots
    kCount
};

// count and now are the timer's firing count and tick (Timeout; TaskTimer
// has only now); lifecycle steps pass 0.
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

class TransMgr {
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

    FileLocalMgr* getFileLocalMgr() const { return m_fileLocalMgr; }
    FileLocalWriteDisk* getFileLocalWriteDisk() const { return m_fileLocalWriteDisk; }
    HttpChannel* getHttpChannel() const { return m_httpChannel; }
    P2PUploader* getP2PUploader() const { return m_p2pUploader; }
    NodeMgr* getNodeMgr() const { return m_nodeMgr; }
    NatMgr* getNatMgr() const { return m_natMgr; }
    LoginMgr* getLoginMgr() const { return m_loginMgr; }
    TrackerMgr* getTrackerMgr() const { return m_trackerMgr; }
    DistributionMgr* getDistributionMgr() const { return m_distributionMgr; }
    StunMgr* getStunMgr() const { return m_stunMgr; }
    DnsManager* getDnsManager() const { return m_dnsManager; }
    TaskMgr* getTaskMgr() const { return m_taskMgr; }
    BadDeviceAssess* getBadDeviceAssess() const { return m_badDeviceAssess; }
    UpnpPortMapMgr* getUpnpPortMapMgr() const { return m_upnpPortMapMgr; }

    // For the slots' hooks (main thread, before start ends or after stop):
    // a slot stores its manager here and clears it when it deletes it.
    void setFileLocalMgr(FileLocalMgr* p) { m_fileLocalMgr = p; }
    void setFileLocalWriteDisk(FileLocalWriteDisk* p) { m_fileLocalWriteDisk = p; }
    void setHttpChannel(HttpChannel* p) { m_httpChannel = p; }
    void setP2PUploader(P2PUploader* p) { m_p2pUploader = p; }
    void setNodeMgr(NodeMgr* p) { m_nodeMgr = p; }
    void setNatMgr(NatMgr* p) { m_natMgr = p; }
    void setLoginMgr(LoginMgr* p) { m_loginMgr = p; }
    void setTrackerMgr(TrackerMgr* p) { m_trackerMgr = p; }
    void setDistributionMgr(DistributionMgr* p) { m_distributionMgr = p; }
    void setStunMgr(StunMgr* p) { m_stunMgr = p; }
    void setTaskMgr(TaskMgr* p) { m_taskMgr = p; }
    void setBadDeviceAssess(BadDeviceAssess* p) { m_badDeviceAssess = p; }
    void setUpnpPortMapMgr(UpnpPortMapMgr* p) { m_upnpPortMapMgr = p; }

    const std::string& getLogPath() const { return m_logPath; }

private:
    TransMgr();
    ~TransMgr();
    TransMgr(const TransMgr&) = delete;
    TransMgr& operator=(const TransMgr&) = delete;

    void runStep(SlotStep step, uint32_t count = 0, uint32_t now = 0);

    FileLocalMgr* m_fileLocalMgr = nullptr;
    FileLocalWriteDisk* m_fileLocalWriteDisk = nullptr;
    HttpChannel* m_httpChannel = nullptr;
    P2PUploader* m_p2pUploader = nullptr;
    NodeMgr* m_nodeMgr = nullptr;
    NatMgr* m_natMgr = nullptr;
    LoginMgr* m_loginMgr = nullptr;
    TrackerMgr* m_trackerMgr = nullptr;
    DistributionMgr* m_distributionMgr = nullptr;
    StunMgr* m_stunMgr = nullptr;
    DnsManager* m_dnsManager = nullptr;
    TaskMgr* m_taskMgr = nullptr;
    BadDeviceAssess* m_badDeviceAssess = nullptr;
    UpnpPortMapMgr* m_upnpPortMapMgr = nullptr;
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
