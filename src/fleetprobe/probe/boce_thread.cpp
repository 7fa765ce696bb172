/*
 * Each pass either fetches and parses a task when no runs of the current one are left, or runs the
 * task it holds; both are gated by tick differences from the last fetch and the last run. The
 * singleton pointer is an atomic that create sets and release swaps out. The thread's own stop
 * flag is handed to the environment, so fetches and runs see the same request. Seams replace the
 * clock, the fetch and the run; without them a pass uses the tick count, get_boce_task and
 * parse_main.
 */
#include "fleetprobe/probe/boce_thread.h"

#include "base/utils.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/probe/boce_parse.h"

namespace zel_ru2d {

using zel_dizu_boce::BoceEnv;
using zel_dizu_boce::BoceParse;

// Namespace-scope definitions give the in-class constants storage for any use that binds them by
// reference.
const uint32_t BoceThread::kPeriodMs;
const uint32_t BoceThread::kFetchGapMs;
const uint32_t BoceThread::kRunGapMs;
std::atomic<BoceThread*> BoceThread::s_instance{nullptr};

void BoceThread::create(BoceEnv env) {
    if (s_instance.load() == nullptr)
        s_instance.store(new BoceThread(std::move(env)));
}

BoceThread* BoceThread::instance() {
    return s_instance.load();
}

void BoceThread::release() {
    // exchange takes the pointer and clears it in one step, so two releases cannot delete the same
    // thread; deleting null does nothing.
    BoceThread* thread = s_instance.exchange(nullptr);
    delete thread;
}

BoceThread::BoceThread(BoceEnv env, Seams seams)
    : XThread("boce", kPeriodMs, false), m_env(std::move(env)), m_seams(std::move(seams)) {
    // The environment's stop now points at this thread's flag, so requestStop reaches a run in
    // progress through env.stopped().
    m_env.stop = &m_stop;
}

BoceThread::~BoceThread() {
    // Raising the flag first lets the run under way abort its transfers, so stopThread does not
    // wait out a whole run.
    requestStop();
    // The pass under way ends before the task it uses goes.
    stopThread();
    m_bp.reset();
}

void BoceThread::requestStop() {
    m_stop.store(true);
    wakeUp();
}

uint32_t BoceThread::tick() const {
    return m_seams.clock ? m_seams.clock() : Utils::getTickCount();
}

void BoceThread::onThreadRun(unsigned int) {
    runPass();
}

void BoceThread::runPass() {
    if (m_stop.load())
        return;
    uint32_t now = tick();
    FP_LOG(TRANS_LOG_DEBUG, "%s get task  number: %d", "[boce]", m_useable_num);
    if (m_useable_num <= 0) {
        // Unsigned subtraction keeps the gap right across a tick wrap; with both ticks starting at
        // 0, the first fetch waits until the tick reaches 300000.
        if (now - m_lastFetchTick < kFetchGapMs) {
            FP_LOG(TRANS_LOG_DEBUG, "%s  can't get task, sleep........ ", "[boce]");
            return;
        }
        FP_LOG(TRANS_LOG_DEBUG, "%s  get task  starting.......", "[boce]");
        // Stamped before the fetch, so a failed or refused fetch still waits the full 300 s before
        // the next try.
        m_lastFetchTick = tick();
        std::string text =
            m_seams.fetch ? m_seams.fetch(m_env) : zel_dizu_boce::get_boce_task(m_env);
        // A stop raised during a slow fetch drops its answer unparsed.
        if (m_stop.load())
            return;
        if (text.empty()) {
            FP_LOG(TRANS_LOG_ERROR, "%s get_boce_task Failed !!", "[boce]");
            return;
        }
        m_bp.reset(new BoceParse(text, m_env));
        // A refused task is dropped while m_useable_num stays 0, so the next try falls under the
        // fetch gap again.
        if (m_bp->string_to_json() != 0 || m_bp->type_check() != 0) {
            m_bp.reset();
            FP_LOG(TRANS_LOG_ERROR, "%s BoceParse Failed !!", "[boce]");
            return;
        }
        // A try_num of 0 or below still gets the one run of this pass; after the decrement the
        // count stays at or below 0 and the task is dropped.
        m_useable_num = static_cast<int32_t>(m_bp->get_try_num());
        FP_LOG(TRANS_LOG_DEBUG, "%s get task  number: %d", "[boce]", m_useable_num);
    }
    // This compares the tick read before any fetch, so a pass that fetches normally runs the new
    // task at once.
    if (now - m_lastRunTick < kRunGapMs) {
        FP_LOG(TRANS_LOG_DEBUG, "%s try num: %d sleeping....", "[boce]", m_useable_num);
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "%s try num: %d starting....", "[boce]", m_useable_num);
    // The tick is re-read after a possibly slow fetch, so the next run comes 60 s after this run
    // began: a 10 s fetch at 300000 puts the run at 310000 and the next at 370000.
    m_lastRunTick = tick();
    if (m_seams.run) {
        m_seams.run(*m_bp);
    } else {
        m_bp->parse_main();
    }
    m_useable_num -= 1;
    if (m_useable_num <= 0) {
        FP_LOG(TRANS_LOG_DEBUG, "%s m_useable_num: %d   delete m_bp....", "[boce]", m_useable_num);
        m_bp.reset();
    }
}

}  // namespace zel_ru2d
