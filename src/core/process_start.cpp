#include "core/process_start.h"

#include <signal.h>

namespace zel_ru2d {

bool prepareProcess() {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

}  // namespace zel_ru2d
