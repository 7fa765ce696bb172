#pragma once
// The client of the local statistics agent, a separate program on this host
// listening on TCP 127.0.0.1 (port 49927 unless configured). Callers hand it
// records (curve, struct, general and log strings) and statistics to
// aggregate; its own thread packs them into numbered packages once per report
// gap, writes them through a multi-connection transport, keeps each until the
// agent acknowledges its sequence number, resends the unacknowledged ones
// every 5 s after reconnecting, and gives a package up after 20 sends. Once a
// minute it also reports its own activity counters as a statistics record.
//
// Failures of the client's own thread wait in a per-type slot until the next
// public call of that type returns them and clears the slot. Construction
// failures throw std::runtime_error.
//
// Threads: the public operations on any caller thread (each appends under
// its own queue's lock); packing, acknowledgements and dispatch on the
// client's thread, which alone touches the front queues, the held packages
// and the counters; the transport's thread moves bytes between the socket
// and the two queues.

#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/lib/data_buffer.h"
#include "agent/lib/network_multi_client.h"
#include "agent/struct_serialize.h"
#include "base/thread_annotations.h"

namespace pello {
namespace base {

// Reads a value with stream extraction: leading white space skipped, reading
// stops at the first character that does not belong; nothing readable gives
// the value-initialised T (0 for numbers).
template <typename T>
T from_str(const std::string& text) {
    std::istringstream in(text);
    T value{};
    in >> value;
    if (in.fail())
        return T{};
    return value;
}

}  // namespace base
}  // namespace pello

namespace Storage {
namespace Agent {

enum APIVersion {
    API_VERSION_1 = 1,
};

extern const std::string g_local_ip;                  // "127.0.0.1"
extern const std::string g_default_stat_report_mark;  // "73_43_agent_stat"
extern const std::string g_agent_api_version;         // "v4.3.8"

const int kErrSerialize = -50000;   // a record left out of its package
const int kErrSend = -50001;        // a package not sent, or given up
const int kErrModuleCall = -50003;  // module call without caller or callee
const int kErrReportGap = -50004;   // report gap not positive
const int kErrCycleGap = -50005;    // cycle gap other than 5, 10, 30
const int kErrQueueFull = -50006;   // back queue full, record not queued
// The errCode of a statistics record that carries no error entry.
const int kNoErrorCode = 0x7FFFFFFF;

// Receive buffer of the agent connection. The agent only ever sends 10-byte
// acknowledgements, so a head that announces more than this buffer holds is
// refused: the connection is dropped instead of growing the buffer.
const unsigned int kAgentRecvBufSize = 0x81000;

// The client's package cutter: as api_net_complete_func, bounded by
// kAgentRecvBufSize.
int agent_ack_complete_func(const void* data, unsigned int count);

// One of the client's five record locks: a POSIX mutex made and destroyed by
// the client itself, so that a failure to make one is reported to the caller
// and one to destroy it ends the process, as a refused lock or unlock does
// (a diagnostic line with the error number on the standard error stream, exit
// status 1). Annotated for the compiler's lock check.
class CAPABILITY("mutex") RecordLock {
public:
    RecordLock() = default;
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    // pthread_mutex_init's and pthread_mutex_destroy's results.
    int init() { return pthread_mutex_init(&m_mutex, nullptr); }
    int destroy() { return pthread_mutex_destroy(&m_mutex); }
    void lock() ACQUIRE();
    void unlock() RELEASE();

private:
    pthread_mutex_t m_mutex;
};

// Holds a RecordLock for its scope.
class SCOPED_CAPABILITY RecordLockGuard {
public:
    explicit RecordLockGuard(RecordLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
    ~RecordLockGuard() RELEASE() { m_lock.unlock(); }
    RecordLockGuard(const RecordLockGuard&) = delete;
    RecordLockGuard& operator=(const RecordLockGuard&) = delete;

private:
    RecordLock& m_lock;
};

struct Package {
    unsigned int last_send = 0;   // wall-clock seconds of the last attempt; 0 never
    unsigned int send_count = 0;  // attempts so far
    std::string bytes;            // head and body
};

// The first IPv4 address of a non-"lo" interface in a private or shared
// range, else the first one at all, else "0.0.0.0".
std::string get_local_ip();

// The transport's event callback; the client learns of lost connections
// through missing acknowledgements instead.
void net_event_fun(unsigned int id, gosk_lib::GOSK_NET_CALLBACK_TYPE type, int userData);

// Thread entry: runs the given implementation's loop.
void* thread_main(void* impl);

class AgentStructClientImpl {
public:
    // Loads the configuration (an empty or unreadable path: fallbacks), then,
    // when startThreads, starts the transport and the client's thread, which
    // connects at once. Tests pass false to drive the steps themselves.
    explicit AgentStructClientImpl(const std::string& confPath, bool startThreads = true);
    // Stops and joins the client's thread and the transport's.
    ~AgentStructClientImpl();
    AgentStructClientImpl(const AgentStructClientImpl&) = delete;
    AgentStructClientImpl& operator=(const AgentStructClientImpl&) = delete;

    void load_conf(const std::string& path);
    void start();
    void stop();
    void run();

    // Client's thread only:
    // Handles the acknowledgements queued, waiting up to waitMs for the first.
    void dispatch_ack(unsigned int waitMs = 10);
    // Waits until the agent answers or the next second begins.
    void wait_for_work();
    // Logs blocks the queues dropped since the last line.
    void report_drops();
    void commit(long now);
    void dispatch_pkg(long now);
    void report_self_stat();
    // The connection attempt of the thread start and of the stall check.
    void connect_agent();

    // Caller threads:
    int set_report_gap(int gap);
    int set_cycle_gap(int gap);
    int enqueue(std::vector<FeatureData>& records);
    int enqueue(std::vector<StructFeatureData>& records, long time);
    int enqueue_general_string_data(const std::string& key,
                                    const std::vector<std::string>& lines,
                                    int value);
    int enqueue_log_string_data(const std::string& key,
                                const std::vector<std::string>& lines,
                                int value);
    int add_stat(const ModuleCallInfo& key,
                 const StatValues& values,
                 int errCode,
                 bool errFlag,
                 bool cycle,
                 int errCount);

    // The key's wire form; empty when it would exceed 1 MiB.
    static std::string to_str(const ModuleCallInfo& key);

    // Back queue limits.
    static constexpr size_t kMaxQueuedRecords = 0x80000;
    static constexpr size_t kMaxQueuedStrings = 5242;
    // The largest package the client builds, head included.
    static constexpr size_t kSendBufSize = 0x2000000;
    // What the transport may hold for the client: packets from the agent
    // (acknowledgements of a few bytes; anything beyond is dropped, oldest
    // first, counted and logged) and package copies waiting to be written
    // (a dropped copy is sent again when its package falls due).
    static constexpr unsigned int kMaxRecvPackets = 1024;
    static constexpr uint64_t kMaxRecvBytes = 256 << 10;
    static constexpr uint64_t kMaxSendBytes = 256 << 10;
    // Held packages at most, whatever the configured save cap: the node's
    // only records are its own statistics, a few hundred bytes a minute.
    static constexpr int kMaxHeldBytes = 512 << 10;

    // Returns and clears the slot of a package type (1 to 5).
    int take_error(int type);
    void record_error(int type, int code);

    pthread_t thread{};
    bool has_thread = false;
    std::atomic<unsigned int> running{0};
    std::atomic<int> last_error[5];
    // Client's thread only:
    unsigned int curve_commit = 0;
    unsigned int struct_commit = 0;
    unsigned int general_string_commit = 0;
    unsigned int stat_commit = 0;
    unsigned int call_commit = 0;
    unsigned int log_string_commit = 0;
    // Assembly area of the package being built; grows with what is queued
    // (never beyond kSendBufSize) and is given back after each commit.
    std::vector<char> send_buf;
    unsigned int conn_id = 0;
    unsigned int last_seq = 0;
    int pending_bytes = 0;
    uint64_t reported_drops = 0;
    std::map<unsigned int, Package> packages;

    gosk_lib::CDataBufferSTLDeque recv_queue;
    gosk_lib::CDataBufferSTLDeque send_queue;
    gosk_lib::CNetworkMultiClientGosk transport;

    std::atomic<int> report_gap{1};
    std::atomic<int> cycle_gap{5};
    int agent_port = 49927;
    std::string stat_report_mark;
    int max_api_save_bytes = 0x1400000;
    int max_api_pkg_bytes = 0x100000;

    // Each back queue is guarded by its lock; each front one is the client's
    // thread's only (swapped with the back one under the lock).
    RecordLock stat_lock;
    std::map<ModuleCallInfo, AgentValue> stat_front;
    std::map<ModuleCallInfo, AgentValue> stat_back GUARDED_BY(stat_lock);
    RecordLock curve_lock;
    std::vector<FeatureData> curve_front;
    std::vector<FeatureData> curve_back GUARDED_BY(curve_lock);
    RecordLock struct_lock;
    std::vector<StructFeatureData> struct_front;
    std::vector<StructFeatureData> struct_back GUARDED_BY(struct_lock);
    RecordLock general_lock;
    std::vector<GeneralStructStringData> general_front;
    std::vector<GeneralStructStringData> general_back GUARDED_BY(general_lock);
    RecordLock log_lock;
    std::vector<GeneralStructStringData> log_front;
    std::vector<GeneralStructStringData> log_back GUARDED_BY(log_lock);

private:
    // Makes room for `size` more bytes after the head and the body so far;
    // false when the package area cannot hold them.
    bool reserve_body(size_t body, size_t size);
    void emit(int type, size_t body);
    // Sends the front queue's records (packages of type `type`) and empties it.
    template <typename Record>
    void commit_queue(std::vector<Record>& front, int type, unsigned int& counter);
    void commit_stats(long now);
    static GeneralStructStringData string_record(const std::string& key,
                                                 const std::string& content,
                                                 int value);
    // Queues the record on a back queue whose lock the caller holds; a full
    // queue refuses it with kErrQueueFull.
    void push_string(std::vector<GeneralStructStringData>& back,
                     GeneralStructStringData&& record,
                     int type);

    // The record locks, in construction order.
    std::array<RecordLock*, 5> mutexes() {
        return {&stat_lock, &curve_lock, &struct_lock, &general_lock, &log_lock};
    }
    // A constructor that fails: the locks initialised so far, newest first.
    void destroy_mutexes();

    int mutex_count = 0;  // initialised mutexes, in construction order
};

// The public handle: forwards to its implementation.
class AgentStructClient {
public:
    AgentStructClient(const std::string& confPath, APIVersion version);
    // Takes ownership of an implementation built by the caller (tests).
    explicit AgentStructClient(AgentStructClientImpl* impl) : m_impl(impl) {}
    ~AgentStructClient();
    AgentStructClient(const AgentStructClient&) = delete;
    AgentStructClient& operator=(const AgentStructClient&) = delete;

    int set_report_gap(int gap);
    int set_cycle_gap(int gap);
    int enqueue(std::vector<FeatureData>& records);
    int enqueue(std::vector<StructFeatureData>& records, long time);
    int enqueue_general_string_data(const std::string& key,
                                    const std::vector<std::string>& lines,
                                    int value);
    int enqueue_log_string_data(const std::string& key,
                                const std::vector<std::string>& lines,
                                int value);
    int add_stat_monitor(const MonitorArg& arg,
                         const StatValues& values,
                         int errCode,
                         bool errFlag,
                         bool cycle,
                         int errCount);
    int add_stat_module_call(const ModuleCallArg& arg,
                             const StatValues& values,
                             int errCode,
                             bool errFlag,
                             int errCount);

    AgentStructClientImpl* impl() { return m_impl; }

private:
    AgentStructClientImpl* m_impl;
};

}  // namespace Agent
}  // namespace Storage
