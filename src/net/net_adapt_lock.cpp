/*
 * Creates the process-wide lock on the first Instance call and deletes it on Release, with
 * g_lifeMutex serializing both.
 */
#include "net/net_adapt_lock.h"

#include "base/mutex.h"

namespace zel_ru2d {
namespace zelNetMod {

namespace {
Mutex g_lifeMutex;
}

std::atomic<NetAdaptLock*> NetAdaptLock::s_instance{nullptr};

NetAdaptLock* NetAdaptLock::Instance() {
    NetAdaptLock* l = s_instance.load(std::memory_order_acquire);
    if (l)
        return l;
    MutexLock g(g_lifeMutex);
    // Checked again under the mutex so that two racing first callers create only one instance.
    l = s_instance.load();
    if (!l) {
        l = new NetAdaptLock();
        s_instance.store(l, std::memory_order_release);
    }
    return l;
}

void NetAdaptLock::Release() {
    MutexLock g(g_lifeMutex);
    delete s_instance.exchange(nullptr);
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
