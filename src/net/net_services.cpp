#include "net/net_services.h"

#include <atomic>

namespace zel_ru2d {

namespace {
std::atomic<INetSettings*> g_settings{nullptr};
std::atomic<IStatsCounters*> g_counters{nullptr};
std::atomic<IProtocolThread*> g_protocolThread{nullptr};
std::atomic<INodeIdentity*> g_identity{nullptr};
}  // namespace

void NetServices::setSettings(INetSettings* settings) { g_settings.store(settings); }
void NetServices::setCounters(IStatsCounters* counters) { g_counters.store(counters); }
INetSettings* NetServices::settings() { return g_settings.load(); }
IStatsCounters* NetServices::counters() { return g_counters.load(); }
void NetServices::setProtocolThread(IProtocolThread* thread) { g_protocolThread.store(thread); }
void NetServices::setIdentity(INodeIdentity* identity) { g_identity.store(identity); }
IProtocolThread* NetServices::protocolThread() { return g_protocolThread.load(); }
INodeIdentity* NetServices::identity() { return g_identity.load(); }

}  // namespace zel_ru2d
