// seednode: the router daemon. Reads its command line (or asks the device
// platform), creates its directories, then hands the start-up record and the
// node's managers to the transport manager, which runs the node until SIGINT
// or SIGTERM.
//
// Exit status: 0 after a stop by signal; 255 for a usage or version request,
// a refused option value, a failed platform lookup or a missing directory;
// 1 when the node cannot run (no peer id).

#include <signal.h>

#include <cstdio>
#include <map>

#include "core/node/param_helper.h"
#include "core/node/trans_engine_config.h"
#include "core/node/trans_mgr.h"
#include "core/process_start.h"
#include "node_slots.h"

namespace {

// The stop request is a flag of its own: a signal may arrive before the
// transport manager exists or while it is being destroyed.
void signalAction(int sig) {
    if (sig == SIGINT || sig == SIGTERM) {
        zel_ru2d::TransMgr::requestStop();
    }
}

void installStopSignals() {
    struct sigaction action = {};
    action.sa_handler = signalAction;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a peer that goes away must not end the process.
    zel_ru2d::prepareProcess();
    installStopSignals();
    ParamHelper helper(argc, argv);
    if (!helper.parseParam()) {
        return -1;
    }
    if (!helper.proccessParam()) {
        return -1;
    }
    zel_ru2d::TransEngineConfig config;
    std::map<uint32_t, uint32_t> keys;
    helper.prepareSdkParam(config, keys);
    if (zel_ru2d::TransMgr::stopRequested()) {
        return 0;  // stopped before anything was started
    }
    printf("start\n");
    fflush(stdout);

    // The node outlives the transport manager that runs its rows.
    zel_ru2d::SeedNode node;
    zel_ru2d::TransMgr* mgr = zel_ru2d::TransMgr::create(node.slots());
    int status = 0;
    if (mgr->start(config, keys)) {
        mgr->dispatch();
    } else {
        status = 1;
    }
    zel_ru2d::TransMgr::release();
    return status;
}
