/*
 * Test-side glue for the socket engine. RecordingHandler copies each event, with its packet's
 * bytes and sender, into a mutex-guarded list, releases the packet and wakes waiters;
 * CountingStats sums counter increments and keeps gauge values in order. EngineScope registers the
 * test settings and counters before starting the engine and unregisters them only after stopping
 * it. The connection helpers fill a ConnAttr aimed at loopback unless told otherwise and return
 * the engine's connection id.
 */
#include "support/engine.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <chrono>

#include "net/net_connecion.h"
#include "net/net_io_engine.h"
#include "net/net_mem_pool.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace support {

using namespace zelNetMod;

// Fields default to state -1 and zero sender and tick; only the two state event types are downcast
// to read a state. The packet is copied, then released here, before the lock is taken.
void RecordingHandler::OnEvent(CNetEvent* ev, NetPacket* p) {
    Event e{ev->connId, ev->type, -1, "", p != nullptr, 0, 0, 0};
    if (ev->type == NET_EVENT_STATE || ev->type == NET_EVENT_STATE4)
        e.state = static_cast<CNetStateEvent*>(ev)->state;
    if (p) {
        e.bytes.assign(p->data, p->length);
        e.fromIp = p->addr.getsockaddrv4();
        // The port is converted to host order; the address is kept as getsockaddrv4 returns it.
        e.fromPort = ntohs(p->addr.getsockportv4());
        e.recvTick = p->recvTick;
        PacketRelease(p);
    }
    std::lock_guard<std::mutex> g(m_mutex);
    m_events.push_back(e);
    m_cv.notify_all();
}

bool RecordingHandler::waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                               int timeoutMs) {
    std::unique_lock<std::mutex> g(m_mutex);
    // The predicate runs under m_mutex on every wake-up, so it must not call events() or ofType(),
    // which lock the same non-recursive mutex.
    return m_cv.wait_for(g, std::chrono::milliseconds(scaledMs(timeoutMs)),
                         [&] { return pred(m_events); });
}

bool RecordingHandler::waitType(int connId, int type, size_t count, int timeoutMs) {
    // E.g. waitType(id, t, 2) returns true once two events of type t for that connection are
    // recorded.
    return waitFor([&](const std::vector<Event>& ev) { return countOf(ev, connId, type) >= count; },
                   timeoutMs);
}

size_t RecordingHandler::countOf(const std::vector<Event>& events, int connId, int type) {
    size_t n = 0;
    for (const Event& e : events)
        n += (e.connId == connId && e.type == type);
    return n;
}

// Returns a copy made under the lock, so callers can read it while events keep arriving.
std::vector<Event> RecordingHandler::events() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events;
}

std::vector<Event> RecordingHandler::ofType(int connId, int type) {
    std::vector<Event> out;
    for (const Event& e : events())
        if (e.connId == connId && e.type == type)
            out.push_back(e);
    return out;
}

void CountingStats::peerStatsInc(uint32_t id, uint64_t amount) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_inc[id] += amount;
}

void CountingStats::peerStatsSet(uint32_t id, uint64_t value) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_sets[id].push_back(value);
}

// Error codes are ignored.
void CountingStats::errorCodeInc(int32_t) {}

uint64_t CountingStats::get(uint32_t id) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_inc.find(id);
    // A counter that was never incremented reads 0.
    return it == m_inc.end() ? 0 : it->second;
}

std::vector<uint64_t> CountingStats::sets(uint32_t id) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_sets.find(id);
    return it == m_sets.end() ? std::vector<uint64_t>() : it->second;
}

// Both switches are set even when fallbacks are off, resetting them for this scope. An unset
// variable or "0" keeps the normal engine; any nonzero number enables the fallbacks. ok records
// whether NetModStart returned 0; the destructor stops the engine either way.
EngineScope::EngineScope() {
    // The engine as on an old or trimmed kernel: no epoll, no recvmmsg.
    const char* fallbacks = getenv("ZEL_TEST_NET_FALLBACKS");
    const bool old = fallbacks != nullptr && atoi(fallbacks) != 0;
    NetIoEngine::waitWithSelect(old);
    NetConnecion::readDatagramsSingly(old);
    NetServices::setSettings(&settings);
    NetServices::setCounters(&counters);
    ok = NetModStart() == 0;
}

EngineScope::~EngineScope() {
    // The engine is stopped first because it may still use the settings and counters while
    // running.
    NetModStop();
    NetServices::setSettings(nullptr);
    NetServices::setCounters(nullptr);
}

int tcpConn(RecordingHandler* handler, uint16_t port, NetExtension* ext, uint32_t ip) {
    ConnAttr a;
    a.sockType = SOCKET_TCP;
    // An ip of 0 means loopback.
    a.remoteIp = ip != 0 ? ip : loopbackIp();
    a.remotePort = port;
    a.handler = handler;
    a.ext[0] = ext;
    return NetConnCreate(&a);
}

int udpConn(RecordingHandler* handler, uint16_t localPort, uint16_t remotePort) {
    ConnAttr a;
    a.sockType = SOCKET_UDP;
    a.localPort = localPort;
    a.remoteIp = loopbackIp();
    a.remotePort = remotePort;
    a.handler = handler;
    return NetConnCreate(&a);
}

void sendBytes(int connId, const std::string& bytes, uint32_t ip, uint16_t port) {
    // The ip and port, 0 unless given, are written into the packet's address as passed.
    NetPacket* p = PacketAlloc(bytes.data(), static_cast<unsigned>(bytes.size()));
    p->addr.setsockaddrsv46(ip, port);
    NetConnSend(connId, p);
}

}  // namespace support
}  // namespace zel_ru2d
