#pragma once
// seednode's transport manager: the runtime (core/runtime.h) with seednode's
// own parts, its identity (SdkInfo, the peer-id file), its run and charge
// logs, and the run-status line. The managers of the node are not its: the
// program owns them and joins the runtime's steps through its slots, handed
// to create().
//
// Main thread: create, start, dispatch, stop, release. A signal handler
// touches only the static stop request.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/node/trans_engine_config.h"
#include "core/runtime.h"

namespace zel_ru2d {

class DnsManager;
class StunMgr;
class TrackerMgr;

class TransMgr {
public:
    // The status line is written every this many 1000 ms firings.
    static const uint32_t kRunStatusEvery = 5;

    // Creates the shared singletons and the identity, then runs the slots'
    // Create hooks; a second call returns the first manager and ignores its
    // slots. Stop hooks run whether or not the matching start hook ran
    // (start can end early), so they check what they have.
    static TransMgr* create(std::vector<RuntimeSlot> slots = {});
    // Null before create and after release.
    static TransMgr* instance();
    // Stops what is still running and destroys everything.
    static void release();

    // Starts the node. False when it cannot run (no peer id can be made):
    // "peerid is 0" is printed and the caller stops and releases the
    // manager. A second call returns true at once.
    bool start(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys);
    // Sleeps in one-second steps until the stop flag is set, then stop().
    void dispatch() { m_runtime->dispatch(); }
    void setStopThread() { m_runtime->setStopThread(); }
    // The stop signal's way in: async-signal-safe, touching no manager.
    static void requestStop() { Runtime::requestStop(); }
    static bool stopRequested() { return Runtime::stopRequested(); }
    // Stops the threads in order; runs once, also after a start that ended early.
    void stop() { m_runtime->stop(); }

    // The resolver, from the start of its thread until it is stopped.
    DnsManager* getDnsManager() const { return m_runtime->getDnsManager(); }
    const std::string& getLogPath() const { return m_logPath; }

    // Protocol thread, last of every 1000 ms firing: every fifth count, the
    // tracker's and the STUN service's current addresses and link states
    // (0 for a client that is not part of the node).
    static void printRunStatus(uint32_t count, TrackerMgr* tracker, StunMgr* stun);

private:
    explicit TransMgr(std::vector<RuntimeSlot> slots);
    ~TransMgr();
    TransMgr(const TransMgr&) = delete;
    TransMgr& operator=(const TransMgr&) = delete;

    RuntimeProgram program();
    void startLog();
    bool initIdentity();

    std::string m_logPath;
    bool m_startCalled = false;
    // The start-up record, while start runs.
    TransEngineConfig* m_config = nullptr;
    std::unique_ptr<Runtime> m_runtime;

    static std::atomic<TransMgr*> s_instance;
};

}  // namespace zel_ru2d
