// The baseline of the node memory benchmark: links seednode's libraries and
// does nothing until SIGINT or SIGTERM. What seednode holds beyond this
// program's memory is what its threads, buffers and managers cost at rest.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "core/node/trans_mgr.h"
#include "stats/agent_report.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onStop(int) {
    g_stop = 1;
}

// Keeps the managers' code in the program, as in seednode, without running it.
void (*volatile g_keep[])() = {reinterpret_cast<void (*)()>(&zel_ru2d::TransMgr::create),
                               reinterpret_cast<void (*)()>(&zel_ru2d::StatsAgentReport::create)};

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
