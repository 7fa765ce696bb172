#include "base/process_limits.h"

#include <malloc.h>
#include <pthread.h>

namespace zel_ru2d {

bool applyProcessLimits() {
    bool ok = true;
#ifdef M_ARENA_MAX
    // A sanitizer brings its own allocator, which refuses the setting.
    const bool arenas = mallopt(M_ARENA_MAX, kMallocArenas) == 1;
#ifndef ZEL_INSTRUMENTED_STACKS
    ok = arenas;
#else
    (void)arenas;
#endif
#endif
// uClibc has no way to change the default; its threads keep the system's.
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    if (pthread_attr_setstacksize(&attr, kThreadStackSize) != 0 ||
        pthread_setattr_default_np(&attr) != 0)
        ok = false;
    pthread_attr_destroy(&attr);
#endif
    return ok;
}

}  // namespace zel_ru2d
