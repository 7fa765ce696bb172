#pragma once
// The socket engine under test: a running engine with settings and
// statistics a test can steer and read, an event handler that records every
// event, and the short-hands that make connections. Test code only.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_mod.h"
#include "net/net_services.h"

namespace zel_ru2d {
namespace support {

// One event as the handler saw it; the packet's bytes copied.
struct Event {
    int connId;
    int type;
    int state;  // state notices only, else -1
    std::string bytes;
    bool hasPacket;
    uint32_t fromIp;
    uint16_t fromPort;
    uint32_t recvTick;
};

// Records every event and releases its packet. Any thread.
class RecordingHandler : public zelNetMod::INetEventHandler {
public:
    void OnEvent(zelNetMod::CNetEvent* ev, zelNetMod::NetPacket* p) override;
    // Waits until `pred` holds over the events so far; false on time-out.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred, int timeoutMs = 10000);
    bool waitType(int connId, int type, size_t count = 1, int timeoutMs = 10000);
    static size_t countOf(const std::vector<Event>& events, int connId, int type);
    std::vector<Event> events();
    std::vector<Event> ofType(int connId, int type);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Guarded by m_mutex:
    std::vector<Event> m_events;
};

// Settings the test changes while the engine runs. Any thread.
class TestSettings : public INetSettings {
public:
    uint32_t getLinkAsyncSendPkt() override { return asyncSend.load(); }
    std::atomic<uint32_t> asyncSend{0};
};

// Counts what the engine and the links count, by statistics id. Any thread.
class CountingStats : public IStatsCounters {
public:
    void peerStatsInc(uint32_t id, uint64_t amount) override;
    void peerStatsSet(uint32_t id, uint64_t value) override;
    void errorCodeInc(int32_t code) override;
    // The sum added to a counter (PS_BYTES_SENT, ...).
    uint64_t get(uint32_t id);
    // The values set for a gauge, in order.
    std::vector<uint64_t> sets(uint32_t id);

private:
    std::mutex m_mutex;
    // Guarded by m_mutex:
    std::map<uint32_t, uint64_t> m_inc;
    std::map<uint32_t, std::vector<uint64_t>> m_sets;
};

// Registers test settings and statistics and runs the engine for a scope.
// With ZEL_TEST_NET_FALLBACKS=1 in the environment the engine runs as on a
// kernel without epoll and recvmmsg: it waits with select and reads one
// datagram a call.
class EngineScope {
public:
    EngineScope();
    ~EngineScope();
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;

    bool ok;
    TestSettings settings;
    CountingStats counters;
};

// A TCP connection to 127.0.0.1:port (or ip:port) with the handler and an
// optional layer; the connection id or -1.
int tcpConn(RecordingHandler* handler,
            uint16_t port,
            zelNetMod::NetExtension* ext = nullptr,
            uint32_t ip = 0);
// A UDP connection bound to localPort (0: any) whose remote end is
// 127.0.0.1:remotePort.
int udpConn(RecordingHandler* handler, uint16_t localPort, uint16_t remotePort);
// Sends a copy of the bytes on the connection, to ip:port when given.
void sendBytes(int connId, const std::string& bytes, uint32_t ip = 0, uint16_t port = 0);

}  // namespace support
}  // namespace zel_ru2d
