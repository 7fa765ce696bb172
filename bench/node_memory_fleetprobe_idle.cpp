// The baseline of fleetprobe's memory at rest: links fleetprobe's libraries
// and its slot table and does nothing until SIGINT or SIGTERM. What fleetprobe
// holds beyond this program's memory is what its threads, buffers and
// managers cost at rest.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "probe_slots.h"
#include "fleetprobe/core/trans_mgr.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onStop(int) {
    g_stop = 1;
}

// Keeps the managers' code in the program, as in fleetprobe, without running it.
void (*volatile g_keep[])() = {reinterpret_cast<void (*)()>(&zel_ru2d::fleetprobe::TransMgr::create),
                               reinterpret_cast<void (*)()>(&zel_ru2d::fleetprobe::registerProbeSlots)};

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
