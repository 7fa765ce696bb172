// The baseline of the memory benchmarks: links the program's libraries (and,
// for fleetprobe, its slot table) and does nothing until SIGINT or SIGTERM.
// What seednode or fleetprobe holds beyond this program's memory is what its
// threads, buffers and managers cost. Built twice: node_memory_idle for
// seednode, node_memory_fleetprobe_idle (ZEL_IDLE_FLEETPROBE) for fleetprobe.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#ifdef ZEL_IDLE_FLEETPROBE
#include "fleetprobe/core/trans_mgr.h"
#include "probe_slots.h"
#else
#include "core/node/trans_mgr.h"
#include "stats/agent_report.h"
#endif

namespace {

volatile sig_atomic_t g_stop = 0;

void onStop(int) {
    g_stop = 1;
}

// Keeps the managers' code in the program, as in the real one, without running it.
#ifdef ZEL_IDLE_FLEETPROBE
void (*volatile g_keep[])() = {
    reinterpret_cast<void (*)()>(&zel_ru2d::fleetprobe::TransMgr::create),
    reinterpret_cast<void (*)()>(&zel_ru2d::fleetprobe::registerProbeSlots)};
#else
void (*volatile g_keep[])() = {reinterpret_cast<void (*)()>(&zel_ru2d::TransMgr::create),
                               reinterpret_cast<void (*)()>(&zel_ru2d::StatsAgentReport::create)};
#endif

}  // namespace

int main() {
    signal(SIGINT, onStop);
    signal(SIGTERM, onStop);
    printf("idle %p\n", reinterpret_cast<void*>(g_keep[0]));
    fflush(stdout);
    while (!g_stop)
        pause();
    return 0;
}
