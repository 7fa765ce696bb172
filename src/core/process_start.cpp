/*
 * Applies the process limits, then ignores SIGPIPE even if the limits failed; either failure
 * returns false.
 */
#include "core/process_start.h"

#include <signal.h>

#include "base/process_limits.h"

namespace zel_ru2d {

bool prepareProcess() {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    const bool limits = applyProcessLimits();
    return sigaction(SIGPIPE, &action, nullptr) == 0 && limits;
}

}  // namespace zel_ru2d
