/*
 * Keeps a process-wide registry of node services and link choices, each held in its own atomic in
 * an unnamed namespace. Each setter stores a pointer or flag and each getter loads it, so any
 * thread sees what was last registered. The registry never owns or deletes the objects, and a
 * getter returns null until its setter has run.
 */
#include "net/net_services.h"

#include <atomic>

#include "base/utils.h"

namespace zel_ru2d {

namespace {
std::atomic<INetSettings*> g_settings{nullptr};
std::atomic<IStatsCounters*> g_counters{nullptr};
std::atomic<IProtocolThread*> g_protocolThread{nullptr};
std::atomic<INodeIdentity*> g_identity{nullptr};
// Starts true, like LinkChoices::pingTimer, so links that read before setLinkChoices see the same
// default.
std::atomic<bool> g_pingTimer{true};
std::atomic<bool> g_traceFrames{false};
}  // namespace

uint32_t INodeIdentity::getUdpLocalIp() {
    std::string wanIfName = getWanIfName();
    // An empty WAN name picks the local host's address; otherwise the address of the named
    // interface is used.
    return wanIfName.empty() ? Utils::GetLocalHost() : Utils::GetIfNameHost(wanIfName);
}

void NetServices::setLinkChoices(const LinkChoices& choices) {
    g_pingTimer.store(choices.pingTimer);
    g_traceFrames.store(choices.traceFrames);
}

LinkChoices NetServices::linkChoices() {
    LinkChoices choices;
    choices.pingTimer = g_pingTimer.load();
    choices.traceFrames = g_traceFrames.load();
    return choices;
}

void NetServices::setSettings(INetSettings* settings) {
    g_settings.store(settings);
}
void NetServices::setCounters(IStatsCounters* counters) {
    g_counters.store(counters);
}
INetSettings* NetServices::settings() {
    return g_settings.load();
}
IStatsCounters* NetServices::counters() {
    return g_counters.load();
}
void NetServices::setProtocolThread(IProtocolThread* thread) {
    g_protocolThread.store(thread);
}
void NetServices::setIdentity(INodeIdentity* identity) {
    g_identity.store(identity);
}
IProtocolThread* NetServices::protocolThread() {
    return g_protocolThread.load();
}
INodeIdentity* NetServices::identity() {
    return g_identity.load();
}

}  // namespace zel_ru2d
