#include "net/net_services.h"

#include <atomic>

namespace zel_ru2d {

namespace {
std::atomic<INetSettings*> g_settings{nullptr};
std::atomic<INetCounters*> g_counters{nullptr};
}  // namespace

void NetServices::setSettings(INetSettings* settings) { g_settings.store(settings); }
void NetServices::setCounters(INetCounters* counters) { g_counters.store(counters); }
INetSettings* NetServices::settings() { return g_settings.load(); }
INetCounters* NetServices::counters() { return g_counters.load(); }

}  // namespace zel_ru2d
