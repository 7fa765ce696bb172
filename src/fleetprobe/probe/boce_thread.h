#pragma once
// The probe thread "boce": every 2000 ms it either fetches a task from the
// task server (when no runs of the current task are left, at most once every
// 300 s) or runs the current task (at least 60 s after its previous run),
// try_num times in all, posting each run's result. Runs only when fleetprobe
// is started with --enable_boce=1.
//
// A stop request (requestStop, raised as the process begins to stop) cuts a
// run short: transfers abort, the remaining targets are skipped, the cut run
// is not posted, and no pass starts anything afterwards.
//
// Worker thread: every pass and the task it holds. Any thread:
// create/instance/release, requestStop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/xthread.h"
#include "fleetprobe/probe/boce_util.h"

namespace zel_dizu_boce {
class BoceParse;
}

namespace zel_ru2d {

class BoceThread : public zelTrans::XThread {
public:
    static const uint32_t kPeriodMs = 2000;
    static const uint32_t kFetchGapMs = 300000;
    static const uint32_t kRunGapMs = 60000;

    // What a test replaces: the tick clock, the fetch (the decoded task text
    // or "") and one run of the current task.
    struct Seams {
        std::function<uint32_t()> clock;
        std::function<std::string(const zel_dizu_boce::BoceEnv&)> fetch;
        std::function<void(zel_dizu_boce::BoceParse&)> run;
    };

    // The singleton; `env` gives the MAC text and the task server (its stop
    // flag is the thread's own). A second call does nothing.
    static void create(zel_dizu_boce::BoceEnv env = zel_dizu_boce::BoceEnv());
    static BoceThread* instance();
    // Stops the thread (cutting a run short) and deletes it.
    static void release();

    explicit BoceThread(zel_dizu_boce::BoceEnv env, Seams seams = Seams());
    ~BoceThread() override;

    // Cuts the current run short and keeps every later pass idle. Any thread.
    void requestStop();

    // One pass, as the thread runs it (a test drives it directly).
    void runPass();
    int32_t useableNum() const { return m_useable_num; }
    bool hasTask() const { return m_bp != nullptr; }
    const zel_dizu_boce::BoceEnv& env() const { return m_env; }

protected:
    void onThreadRun(unsigned int nowMs) override;

private:
    uint32_t tick() const;

    std::atomic<bool> m_stop{false};
    zel_dizu_boce::BoceEnv m_env;
    Seams m_seams;
    // Worker thread:
    int32_t m_useable_num = 0;
    uint32_t m_lastRunTick = 0;
    uint32_t m_lastFetchTick = 0;
    std::unique_ptr<zel_dizu_boce::BoceParse> m_bp;

    static std::atomic<BoceThread*> s_instance;
};

}  // namespace zel_ru2d
