// fleetprobe: the edge-box daemon. Reads its command line (or asks the
// device platform), then hands the start-up record to the transport
// manager, which runs until SIGINT or SIGTERM.
//
// Exit status: 0 after a stop by signal; 255 for a usage or version request,
// an unknown option or a failed platform lookup.

#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <map>

#include "core/process_start.h"
#include "fleetprobe/core/param_helper.h"
#include "fleetprobe/core/trans_engine_config.h"
#include "fleetprobe/core/trans_mgr.h"
#include "fleetprobe/core/utils.h"
#include "probe_slots.h"

namespace fp = zel_ru2d::fleetprobe;

namespace {

const uint32_t kStartPauseMs = 5000;

// The stop request is a flag of its own: a signal may arrive before the
// transport manager exists or after it is gone; dispatch() sees it.
void signalAction(int sig) {
    if (sig == SIGINT || sig == SIGTERM) {
        fp::TransMgr::requestStop();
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
    installStopSignals();
    // SIGPIPE ignored: a peer that goes away must not end the process.
    zel_ru2d::prepareProcess();
    curl_global_init(CURL_GLOBAL_ALL);

    fp::ParamHelper helper(argc, argv);
    if (!helper.parseParam() || !helper.proccessParam()) {
        curl_global_cleanup();
        return -1;
    }
    fp::TransEngineConfig config;
    config.debugLevel = fp::ParamHelper::kDefaultDebugLevel;
    std::map<uint32_t, uint32_t> keys;
    helper.prepareSdkParam(config, keys);
    printf("start\n");
    fflush(stdout);

    fp::registerProbeSlots();
    fp::TransMgr::create();
    fp::TransMgr::instance()->start(config, keys);
    // The pause before the main loop runs its whole length; a stop asked for
    // meanwhile is acted on by dispatch() right after it.
    fp::Utils::sleepWhole(kStartPauseMs);
    fp::TransMgr::instance()->dispatch();
    curl_global_cleanup();
    fp::TransMgr::release();
    return 0;
}
