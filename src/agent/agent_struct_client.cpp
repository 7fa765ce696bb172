/*
 * Buffers monitoring records handed in by caller threads and delivers them to a local agent over a
 * loopback connection. Each record kind has a back queue filled under its own lock and a front
 * queue drained by one background thread. That thread, every report gap, serializes the front into
 * packages behind a header and then swaps front and back. Each package is kept by sequence number
 * until an acknowledgement removes it. Until then it is resent every few seconds, the connection
 * is rebuilt when acknowledgements stop, and it is dropped after a fixed number of sends.
 * AgentStructClient only forwards to an owned AgentStructClientImpl.
 */
#include "agent/agent_struct_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "agent/config/file_config.h"
#include "agent/lib/log.h"
#include "base/log_file.h"

namespace Storage {
namespace Agent {

// The agent is always reached on the loopback address; connect_agent passes this with the
// configured port.
const std::string g_local_ip = "127.0.0.1";
// Mark used when the config file or its key is missing, and the mark of the self-statistics that
// report_self_stat adds.
const std::string g_default_stat_report_mark = "73_43_agent_stat";
// Put into the self-statistics dimensions as "version=".
const std::string g_agent_api_version = "v4.3.8";

namespace {

// Connect time-out in milliseconds, handed to ConnectToServer together with the running flag.
const unsigned int kConnectTimeoutMs = 10000;
// Seconds a sent package may go unacknowledged before dispatch_pkg rebuilds the connection and
// sends it again.
const long kResendGapSec = 5;
// Send attempts per package; after this many, dispatch_pkg drops it and records kErrSend.
const unsigned int kMaxSends = 20;
const long kSelfStatGapSec = 60;
// A stat entry with no data whose last report is older than this many seconds is erased in
// commit_stats.
const uint32_t kIdleEntrySec = 300;
// Upper bound for a serialized stat key; to_str returns an empty string above it.
const size_t kKeyTextMax = 0x100000;
// An assembly area kept between commits up to this size; a larger one (after
// a burst of records) is given back.
const size_t kKeepSendBuf = 64 * 1024;

// Attribute prefix for plain stat entries; a cycle entry uses cycleAttr followed by its gap, e.g.
// "data_attr=cycle_stat#10" for a gap of 10.
const std::string& statAttr() {
    static const std::string text = "data_attr=stat_data#";
    return text;
}

const std::string& cycleAttr() {
    static const std::string text = "data_attr=cycle_stat#";
    return text;
}

// Prefix test for a host-order IPv4 address. bits == 0 is special-cased because shifting a 32-bit
// value by 32 is undefined. Example: bits 12 gives mask 0xFFF00000, and 0xAC140101 & mask =
// 0xAC100000 matches that network.
bool inRange(uint32_t hostOrder, uint32_t net, int bits) {
    const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return (hostOrder & mask) == net;
}

}  // namespace

// A failing lock or unlock ends the process, so callers never continue without holding the lock.
void RecordLock::lock() {
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0) {
        std::cerr << "pthread_mutex_lock fail! errno:" << rc << std::endl;
        exit(1);
    }
}

void RecordLock::unlock() {
    int rc = pthread_mutex_unlock(&m_mutex);
    if (rc != 0) {
        std::cerr << "pthread_mutex_unlock fail! errno:" << rc << std::endl;
        exit(1);
    }
}

// Completion function given to the transport; it passes the received bytes to cut_package with the
// receive buffer size.
int agent_ack_complete_func(const void* data, unsigned int count) {
    return cut_package(data, count, kAgentRecvBufSize);
}

// Network events are ignored: a lost connection shows up as missing acknowledgements, which
// dispatch_pkg handles.
void net_event_fun(unsigned int, gosk_lib::GOSK_NET_CALLBACK_TYPE, int) {}

void* thread_main(void* impl) {
    static_cast<AgentStructClientImpl*>(impl)->run();
    return nullptr;
}

std::string get_local_ip() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return "0.0.0.0";
    std::vector<uint32_t> kept;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if (it->ifa_name != nullptr && strcmp(it->ifa_name, "lo") == 0)
            continue;
        // Addresses stay in network order; only the range test converts a copy with ntohl.
        kept.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    if (kept.empty())
        return "0.0.0.0";
    uint32_t chosen = kept.front();
    for (uint32_t addr : kept) {
        const uint32_t h = ntohl(addr);
        if (inRange(h, 0x0A000000, 8) || inRange(h, 0xAC100000, 12) || inRange(h, 0xC0A80000, 16) ||
            inRange(h, 0x64400000, 10)) {
            chosen = addr;
            break;
        }
    }
    char text[INET_ADDRSTRLEN] = {0};
    in_addr a;
    a.s_addr = chosen;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// mutex_count counts the locks initialised so far, so a failure destroys just those before
// throwing. With startThreads false the transport is not started and no thread runs.
AgentStructClientImpl::AgentStructClientImpl(const std::string& confPath, bool startThreads)
    : recv_queue(true, kMaxRecvPackets, kMaxRecvBytes),
      send_queue(false, 0, kMaxSendBytes),
      transport(recv_queue, send_queue, kAgentRecvBufSize),
      stat_report_mark(g_default_stat_report_mark) {
    // One slot per package type 1 to 5; record_error writes them and take_error reads and clears
    // them.
    for (auto& slot : last_error)
        slot = 0;
    for (RecordLock* m : mutexes()) {
        int rc = m->init();
        if (rc != 0) {
            std::cerr << "pthread_mutex_init fail! errno:" << rc << std::endl;
            destroy_mutexes();
            throw std::runtime_error(std::string("pthread_mutex_init fail! errmsg: ") +
                                     strerror(rc));
        }
        ++mutex_count;
    }
    // The configuration must be read before the thread starts, because run uses report_gap and
    // agent_port at once.
    load_conf(confPath);
    transport.m_pCompleteFunc = agent_ack_complete_func;
    transport.m_nUserData = 0;
    transport.m_pCallback = net_event_fun;
    if (!startThreads)
        return;
    transport.Start();
    // running is set before the thread exists, so its loop does not exit on the first check.
    running = 1;
    try {
        start();
    } catch (...) {
        running = 0;
        transport.Stop();
        destroy_mutexes();
        throw;
    }
}

// Destroys in reverse order of initialisation, only as many as were initialised.
void AgentStructClientImpl::destroy_mutexes() {
    for (int i = mutex_count - 1; i >= 0; --i)
        mutexes()[i]->destroy();
}

// The order matters: running is cleared and the wait woken so run returns, then the thread is
// joined, and only then are the transport and the locks it used torn down.
AgentStructClientImpl::~AgentStructClientImpl() {
    running = 0;
    // Ends the thread's wait for acknowledgements at once.
    recv_queue.SetEvent();
    stop();
    transport.Stop();
    for (int i = 0; i < mutex_count; ++i) {
        int rc = mutexes()[i]->destroy();
        if (rc != 0) {
            std::cerr << "pthread_mutex_destroy fail! errno:" << rc << std::endl;
            exit(1);
        }
    }
}

// A config file that cannot be loaded gives every default at once; a loadable file falls back key
// by key. The report gap defaults to 1 in the first case and 2 in the second, and a gap of 0 or
// less becomes 1. cycle_gap always starts at 5.
void AgentStructClientImpl::load_conf(const std::string& path) {
    pello::base::CFileConfig conf;
    try {
        conf.Init(path);
    } catch (...) {
        report_gap = 1;
        cycle_gap = 5;
        agent_port = 49927;
        stat_report_mark = g_default_stat_report_mark;
        max_api_save_bytes = 0x1400000;
        max_api_pkg_bytes = 0x100000;
        return;
    }
    auto readInt = [&conf](const char* key, int missing) {
        try {
            return pello::base::from_str<int>(conf[key]);
        } catch (...) {
            return missing;
        }
    };
    int gap = readInt("root\\stat_data_report_gap_sec", 2);
    report_gap = gap <= 0 ? 1 : gap;
    cycle_gap = 5;
    agent_port = readInt("root\\agent_port", 49927);
    try {
        stat_report_mark = conf["root\\stat_report_mark"];
    } catch (...) {
        stat_report_mark = g_default_stat_report_mark;
    }
    max_api_save_bytes = readInt("root\\max_api_save_bytes", 0x1400000);
    max_api_pkg_bytes = readInt("root\\max_api_pkg_bytes", 0x100000);
}

// On failure has_thread stays false, so stop and the destructor will not join a thread that never
// ran.
void AgentStructClientImpl::start() {
    int rc = pthread_create(&thread, nullptr, thread_main, this);
    if (rc != 0) {
        std::cerr << "pthread_create fail! errno:" << rc << std::endl;
        has_thread = false;
        thread = pthread_t{};
        throw std::runtime_error(std::string("pthread_create fail! errmsg: ") + strerror(rc));
    }
    has_thread = true;
}

// Safe to call twice: the second call finds has_thread false.
void AgentStructClientImpl::stop() {
    if (has_thread) {
        pthread_join(thread, nullptr);
        has_thread = false;
        thread = pthread_t{};
    }
}

// conn_id changes only when the connect succeeds. dispatch_pkg zeroes it before reconnecting, so a
// failed connect leaves 0, and sends are then recorded as kErrSend instead of being pushed.
void AgentStructClientImpl::connect_agent() {
    unsigned int id = 0;
    // Our own running flag, so that a shutdown does not wait out the connect.
    if (transport.ConnectToServer(id, running, g_local_ip,
                                  static_cast<unsigned short>(agent_port & 0xFFFF),
                                  kConnectTimeoutMs) == 0)
        conn_id = id;
}

// All three last-run times start at 0, so the first pass commits, reports itself and dispatches.
// Acknowledgements are drained first in every pass, so packages already acknowledged are not
// resent in the same pass.
void AgentStructClientImpl::run() {
    connect_agent();
    long lastCommit = 0, lastReport = 0, lastDispatch = 0;
    while (running.load() != 0) {
        dispatch_ack(0);
        const long now = static_cast<long>(time(nullptr));
        if (now - lastCommit >= report_gap.load()) {
            commit(now);
            lastCommit = now;
        }
        if (now - lastReport >= kSelfStatGapSec) {
            report_self_stat();
            lastReport = now;
        }
        // Dispatch runs at most once per wall-clock second, however often acknowledgements wake
        // the loop.
        if (now - lastDispatch > 0) {
            dispatch_pkg(now);
            lastDispatch = now;
        }
        report_drops();
        // Everything the loop does falls due at a second's turn (its gaps
        // are whole seconds) or when the agent answers: asleep until then
        // instead of waking twenty times a second.
        if (running.load() != 0)
            wait_for_work();
    }
}

// Sleeps until the next whole second, or less if the receive queue's descriptor turns readable.
// Example: at 12.250 s the poll waits 750 ms. The clamp to 1..1000 keeps the time-out positive.
void AgentStructClientImpl::wait_for_work() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    const int toNextSecond = 1000 - static_cast<int>(tv.tv_usec / 1000);
    pollfd pfd{};
    pfd.fd = recv_queue.GetReadableFd();
    pfd.events = POLLIN;
    poll(&pfd, 1, std::max(1, std::min(1000, toNextSecond)));
}

// The queue counters only grow, so the log line gives the increase since the last report and is
// written only when that increase is not zero.
void AgentStructClientImpl::report_drops() {
    const uint64_t dropped = recv_queue.GetDroppedNum() + send_queue.GetDroppedNum();
    if (dropped == reported_drops)
        return;
    ZEL_LOG(0, ::zel_ru2d::TRANS_LOG_WARN, "[agent]",
            "agent queues full: dropped %llu blocks (received %llu, to send %llu since start)",
            static_cast<unsigned long long>(dropped - reported_drops),
            static_cast<unsigned long long>(recv_queue.GetDroppedNum()),
            static_cast<unsigned long long>(send_queue.GetDroppedNum()));
    reported_drops = dropped;
}

// Takes received blocks until the queue is empty. An acknowledgement carries a little-endian
// sequence number at offset 2; its package is erased and its body bytes leave pending_bytes. A
// sequence number no longer held is ignored, and every block is freed. Every 100 blocks the
// elapsed time is checked, and after 100 ms the method returns so a flood cannot hold up commits.
void AgentStructClientImpl::dispatch_ack(unsigned int waitMs) {
    timeval start;
    gettimeofday(&start, nullptr);
    unsigned int handled = 0;
    for (;;) {
        unsigned int len = 0;
        int tag = 0;
        void* block = recv_queue.GetFrontAndPop2(len, tag, waitMs);
        if (block == nullptr)
            return;
        const char* p = static_cast<const char*>(block);
        if (len >= kPacketHeadSize && static_cast<unsigned char>(p[0]) == kPacketMagic &&
            p[1] == kPackageAck) {
            auto it = packages.find(get_le32(p + 2));
            if (it != packages.end()) {
                pending_bytes -= static_cast<int>(it->second.bytes.size() - kPacketHeadSize);
                packages.erase(it);
            }
        }
        gosk_lib::CDataBufferSTLDeque::FreePopData(block);
        if (++handled % 100 == 0) {
            timeval now;
            gettimeofday(&now, nullptr);
            const long elapsedMs =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
            if (elapsedMs >= 100)
                return;
        }
    }
}

// Types outside 1 to 5 are ignored; a later error of the same type overwrites an earlier one.
void AgentStructClientImpl::record_error(int type, int code) {
    if (type >= 1 && type <= 5)
        last_error[type - 1] = code;
}

// type must be 1 to 5, as it is not checked. Reading also clears, so the error, possibly one the
// background thread recorded, is returned to one caller only.
int AgentStructClientImpl::take_error(int type) {
    return last_error[type - 1].exchange(0);
}

// The first loop rebuilds the connection once per pass if any package sent at least once has
// waited 5 seconds unacknowledged. The second loop resends due packages. Each attempt counts
// towards kMaxSends and moves last_send even if the push fails. A package whose sends are used up
// is dropped with kErrSend.
void AgentStructClientImpl::dispatch_pkg(long now) {
    for (auto& entry : packages) {
        const Package& pkg = entry.second;
        if (pkg.last_send != 0 && now - static_cast<long>(pkg.last_send) >= kResendGapSec) {
            // Acknowledgements stopped: the connection is rebuilt before resending.
            transport.CloseClient(conn_id);
            conn_id = 0;
            connect_agent();
            break;
        }
    }
    for (auto it = packages.begin(); it != packages.end();) {
        Package& pkg = it->second;
        // The package type is the header's second byte, as written by fill_packet_head.
        const int type = static_cast<unsigned char>(pkg.bytes[1]);
        // A package with last_send 0 has never been sent and is always due, since now is far more
        // than 5 seconds past 0.
        if (now - static_cast<long>(pkg.last_send) < kResendGapSec) {
            ++it;
            continue;
        }
        if (pkg.send_count < kMaxSends) {
            if (conn_id == 0 ||
                send_queue.Push2(&pkg.bytes[0], static_cast<unsigned int>(pkg.bytes.size()),
                                 static_cast<int>(conn_id)) != 0)
                record_error(type, kErrSend);
            ++pkg.send_count;
            pkg.last_send = static_cast<unsigned int>(now);
            ++it;
            continue;
        }
        record_error(type, kErrSend);
        pending_bytes -= static_cast<int>(pkg.bytes.size() - kPacketHeadSize);
        it = packages.erase(it);
    }
}

// The counters go through add_stat like a caller's statistic, so they leave with a later
// commit_stats pass. Each counter covers the commits since the previous self-report, as they are
// reset right after.
void AgentStructClientImpl::report_self_stat() {
    ModuleCallInfo key;
    key.mark = stat_report_mark;
    key.dimensions = "agent_ip=" + get_local_ip() + "|version=" + g_agent_api_version;
    StatValues values;
    values["curve_commit"] = {kCalSum, curve_commit};
    values["struct_commit"] = {kCalSum, struct_commit};
    values["general_string_commit"] = {kCalSum, general_string_commit};
    values["stat_commit"] = {kCalSum, stat_commit};
    values["call_commit"] = {kCalSum, call_commit};
    add_stat(key, values, kNoErrorCode, false, false, 1);
    curve_commit = struct_commit = general_string_commit = 0;
    stat_commit = call_commit = log_string_commit = 0;
}

// Makes room in send_buf for a record of size bytes after body bytes already assembled behind the
// header. A need over kSendBufSize, or a failed allocation, returns false. Growth at least
// doubles, capped at kSendBufSize. Example: size 1000 and need 5000 grow to max(5000, min(cap,
// 2000)) = 5000.
bool AgentStructClientImpl::reserve_body(size_t body, size_t size) {
    const size_t need = kPacketHeadSize + body + size;
    if (need > kSendBufSize)
        return false;
    if (send_buf.size() < need) {
        try {
            size_t grown = std::max(need, std::min(kSendBufSize, send_buf.size() * 2));
            send_buf.resize(grown);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

// Takes the next sequence number and writes the header in front of the assembled body. The package
// gets a copy of header plus body, while pending_bytes counts the body only, matching what
// dispatch_ack and dispatch_pkg subtract.
void AgentStructClientImpl::emit(int type, size_t body) {
    const unsigned int seq = ++last_seq;
    fill_packet_head(send_buf.data(), static_cast<int>(kSendBufSize), type, seq,
                     static_cast<unsigned int>(body));
    pending_bytes += static_cast<int>(body);
    Package& pkg = packages[seq];  // a wrapped counter replaces the bytes only
    pkg.bytes.assign(send_buf.data(), kPacketHeadSize + body);
}

// Serializes every front record back to back behind the header, emitting a package whenever the
// body reaches max_api_pkg_bytes, and the remainder at the end. counter counts every record tried,
// including refused ones. The front is cleared in all cases, so a record that failed is not
// retried.
template <typename Record>
void AgentStructClientImpl::commit_queue(std::vector<Record>& front,
                                         int type,
                                         unsigned int& counter) {
    size_t body = 0;
    bool open = false;
    for (const Record& record : front) {
        ++counter;
        // Room left for this package in the whole area, passed to serialize as its limit.
        const size_t space = kSendBufSize - kPacketHeadSize - body;
        const size_t size = record.wire_size();
        // Room for the record when it fits the package area at all; one that
        // does not is refused by its writer, before it writes, for the space
        // left.
        if (!reserve_body(body, size <= space ? size : 0)) {
            record_error(type, kErrSerialize);
            continue;
        }
        try {
            int written =
                record.serialize(send_buf.data() + kPacketHeadSize + body, static_cast<int>(space));
            body += static_cast<size_t>(written);
            open = true;
        } catch (const std::exception&) {
            record_error(type, kErrSerialize);
            continue;
        }
        // The limit is checked after writing, so a package may exceed it by up to one record.
        // Example: with a 1 MiB limit, 0.9 MiB plus a 0.2 MiB record is emitted as 1.1 MiB.
        if (body >= static_cast<size_t>(max_api_pkg_bytes)) {
            emit(type, body);
            body = 0;
            open = false;
        }
    }
    if (open)
        emit(type, body);
    front.clear();
}

// Layout: big-endian id and sub_id, then mark, extra, caller, callee and dimensions, each as a
// big-endian length followed by its bytes. The 28 fixed bytes are 8 + 5 × 4.
std::string AgentStructClientImpl::to_str(const ModuleCallInfo& key) {
    const std::string* texts[] = {&key.mark, &key.extra, &key.caller, &key.callee, &key.dimensions};
    size_t size = 28;
    for (const std::string* t : texts)
        size += t->size();
    if (size > kKeyTextMax)
        return std::string();
    std::string out(size, '\0');
    char* p = &out[0];
    put_be32(p, key.id);
    put_be32(p + 4, key.sub_id);
    p += 8;
    for (const std::string* t : texts) {
        put_be32(p, static_cast<uint32_t>(t->size()));
        if (!t->empty())
            memcpy(p + 4, t->data(), t->size());
        p += 4 + t->size();
    }
    return out;
}

// Appends one record per front entry holding errors or values. The layout is: zero, time and
// attribute length, each big-endian 32-bit; the attribute; the key text; the error count, then 16
// bytes per error (code, flag, little-endian value); the value count, then per value its name
// length, name, method, count and little-endian value. The entries themselves are kept, emptied,
// and the next swap hands them to the back map, so key_text and last_report survive between
// passes.
void AgentStructClientImpl::commit_stats(long now) {
    size_t body = 0;
    for (auto it = stat_front.begin(); it != stat_front.end();) {
        const ModuleCallInfo& key = it->first;
        AgentValue& entry = it->second;
        // The key text is built once per entry and reused; an empty result from to_str writes no
        // key bytes.
        if (entry.key_text.empty())
            entry.key_text = to_str(key);
        if (!entry.errors.empty() || !entry.values.empty()) {
            std::string attr = statAttr();
            if (entry.cycle != 0)
                attr = cycleAttr() + std::to_string(entry.cycle);
            // This size must match the bytes written below exactly, as body advances by it and not
            // by the write pointer.
            size_t size =
                12 + attr.size() + entry.key_text.size() + 4 + 16 * entry.errors.size() + 4;
            for (const auto& v : entry.values)
                size += 4 + v.first.size() + 16;
            if (!reserve_body(body, size)) {
                // Does not fit the package area: this pass's data is lost.
                record_error(kPackageStat, kErrSerialize);
                entry.errors.clear();
                entry.values.clear();
            } else {
                char* p = send_buf.data() + kPacketHeadSize + body;
                put_be32(p, 0);
                put_be32(p + 4, static_cast<uint32_t>(now));
                put_be32(p + 8, static_cast<uint32_t>(attr.size()));
                p += 12;
                memcpy(p, attr.data(), attr.size());
                p += attr.size();
                if (!entry.key_text.empty())
                    memcpy(p, entry.key_text.data(), entry.key_text.size());
                p += entry.key_text.size();
                put_be32(p, static_cast<uint32_t>(entry.errors.size()));
                p += 4;
                for (const auto& e : entry.errors) {
                    put_be32(p, static_cast<uint32_t>(e.first.code));
                    put_be32(p + 4, static_cast<uint32_t>(e.first.flag));
                    put_le64(p + 8, static_cast<uint64_t>(e.second.value));
                    p += 16;
                }
                put_be32(p, static_cast<uint32_t>(entry.values.size()));
                p += 4;
                for (const auto& v : entry.values) {
                    put_be32(p, static_cast<uint32_t>(v.first.size()));
                    memcpy(p + 4, v.first.data(), v.first.size());
                    p += 4 + v.first.size();
                    put_be32(p, static_cast<uint32_t>(v.second.method));
                    put_be32(p + 4, v.second.count);
                    put_le64(p + 8, static_cast<uint64_t>(v.second.value));
                    p += 16;
                }
                entry.errors.clear();
                entry.values.clear();
                if (!key.caller.empty() && !key.callee.empty())
                    ++call_commit;
                else
                    ++stat_commit;
                entry.last_report = static_cast<uint32_t>(now);
                body += size;
                if (body >= static_cast<size_t>(max_api_pkg_bytes)) {
                    emit(kPackageStat, body);
                    body = 0;
                }
                ++it;
                continue;
            }
        }
        // Reached by entries with no data or whose data did not fit. The unsigned subtraction
        // still gives the right age across a wrap of the 32-bit seconds.
        if (static_cast<uint32_t>(static_cast<uint32_t>(now) - entry.last_report) > kIdleEntrySec)
            it = stat_front.erase(it);
        else
            ++it;
    }
    if (body > 0)
        emit(kPackageStat, body);
}

// When unacknowledged body bytes exceed the smaller of the configured and built-in caps, every
// held package is dropped at once, with no error recorded. Each queue is sent before its swap, so
// a record enqueued now leaves with the next commit, about one report gap later.
void AgentStructClientImpl::commit(long now) {
    if (pending_bytes > std::min(max_api_save_bytes, kMaxHeldBytes)) {
        packages.clear();
        pending_bytes = 0;
    }
    // Each queue: what the last swap brought to the front is sent, then the
    // front (now empty) and the back change places under the back's lock.
    commit_queue(curve_front, kPackageCurve, curve_commit);
    {
        RecordLockGuard guard(curve_lock);
        curve_front.swap(curve_back);
    }
    commit_queue(struct_front, kPackageStruct, struct_commit);
    {
        RecordLockGuard guard(struct_lock);
        struct_front.swap(struct_back);
    }
    commit_queue(log_front, kPackageLogString, log_string_commit);
    {
        RecordLockGuard guard(log_lock);
        log_front.swap(log_back);
    }
    commit_queue(general_front, kPackageGeneralString, general_string_commit);
    {
        RecordLockGuard guard(general_lock);
        general_front.swap(general_back);
    }
    commit_stats(now);
    {
        RecordLockGuard guard(stat_lock);
        stat_front.swap(stat_back);
    }
    // The area is sized to what was queued; a burst's worth is given back.
    if (send_buf.capacity() > kKeepSendBuf)
        std::vector<char>().swap(send_buf);
}

// The loop reads the atomic value on its next pass; a gap of 0 or less is refused and the old gap
// kept.
int AgentStructClientImpl::set_report_gap(int gap) {
    if (gap <= 0)
        return kErrReportGap;
    report_gap = gap;
    return 0;
}

// Only 5, 10 or 30 are taken. add_stat copies the current gap into an entry when called with cycle
// true.
int AgentStructClientImpl::set_cycle_gap(int gap) {
    if (gap != 5 && gap != 10 && gap != 30)
        return kErrCycleGap;
    cycle_gap = gap;
    return 0;
}

// Every record of one call gets the same decimal seconds text as its date, and is copied into the
// back queue with the caller's vector also updated. At the record limit the rest of the call is
// dropped. The result may also report an error the background thread recorded for curves.
int AgentStructClientImpl::enqueue(std::vector<FeatureData>& records) {
    char date[32];
    snprintf(date, sizeof(date), "%ld", static_cast<long>(time(nullptr)));
    {
        RecordLockGuard guard(curve_lock);
        for (FeatureData& record : records) {
            if (curve_back.size() >= kMaxQueuedRecords) {
                record_error(kPackageCurve, kErrQueueFull);
                break;
            }
            record.date = date;
            curve_back.push_back(record);
        }
    }
    return take_error(kPackageCurve);
}

int AgentStructClientImpl::enqueue(std::vector<StructFeatureData>& records, long when) {
    // 0 means "now"; any other value is stored as given, truncated to 32 bits.
    if (when == 0)
        when = static_cast<long>(time(nullptr));
    {
        RecordLockGuard guard(struct_lock);
        for (StructFeatureData& record : records) {
            if (struct_back.size() >= kMaxQueuedRecords) {
                record_error(kPackageStruct, kErrQueueFull);
                break;
            }
            record.time = static_cast<uint32_t>(when);
            struct_back.push_back(record);
        }
    }
    return take_error(kPackageStruct);
}

GeneralStructStringData AgentStructClientImpl::string_record(const std::string& key,
                                                             const std::string& content,
                                                             int value) {
    GeneralStructStringData record;
    record.value = value;
    record.time = static_cast<uint32_t>(time(nullptr));
    record.key = key;
    record.content = content;
    return record;
}

// A record over the limit is dropped and kErrQueueFull recorded for that type.
void AgentStructClientImpl::push_string(std::vector<GeneralStructStringData>& back,
                                        GeneralStructStringData&& record,
                                        int type) {
    if (back.size() >= kMaxQueuedStrings)
        record_error(type, kErrQueueFull);
    else
        back.push_back(std::move(record));
}

// Lines are joined with newlines, e.g. {"a","b"} gives "a\nb"; enqueue_log_string_data joins the
// same lines with no separator, giving "ab".
int AgentStructClientImpl::enqueue_general_string_data(const std::string& key,
                                                       const std::vector<std::string>& lines,
                                                       int value) {
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i != 0)
            content += "\n";
        content += lines[i];
    }
    GeneralStructStringData record = string_record(key, content, value);
    {
        RecordLockGuard guard(general_lock);
        push_string(general_back, std::move(record), kPackageGeneralString);
    }
    return take_error(kPackageGeneralString);
}

int AgentStructClientImpl::enqueue_log_string_data(const std::string& key,
                                                   const std::vector<std::string>& lines,
                                                   int value) {
    std::string content;
    for (const std::string& line : lines)
        content += line;
    GeneralStructStringData record = string_record(key, content, value);
    {
        RecordLockGuard guard(log_lock);
        push_string(log_back, std::move(record), kPackageLogString);
    }
    return take_error(kPackageLogString);
}

// The entry for key is created on first use, and each call sets its cycle, so the last call
// decides. Errors are keyed by code and flag and their counts added, a negative errCount adding 0.
// A value's first occurrence fixes its method; later ones merge by that method, ignoring the
// method passed. Example: max 3, then 7, gives value 7 and count 2. Other methods keep the first
// value but still count.
int AgentStructClientImpl::add_stat(const ModuleCallInfo& key,
                                    const StatValues& values,
                                    int errCode,
                                    bool errFlag,
                                    bool cycle,
                                    int errCount) {
    {
        RecordLockGuard guard(stat_lock);
        AgentValue& entry = stat_back[key];
        entry.cycle = cycle ? cycle_gap.load() : 0;
        if (errCode != kNoErrorCode) {
            const int64_t add = errCount < 0 ? 0 : errCount;
            ErrCodeKey ek;
            ek.code = errCode;
            ek.flag = errFlag ? 1 : 0;
            auto found = entry.errors.find(ek);
            if (found == entry.errors.end()) {
                DataValue dv;
                dv.value = add;
                entry.errors.emplace(ek, dv);
            } else {
                found->second.value += add;
                found->second.method = static_cast<CalMethod>(0);
                found->second.count = 0;
            }
        }
        for (const auto& v : values) {
            auto found = entry.values.find(v.first);
            if (found == entry.values.end()) {
                DataValue dv;
                dv.method = v.second.first;
                dv.count = 1;
                dv.value = v.second.second;
                entry.values.emplace(v.first, dv);
                continue;
            }
            DataValue& dv = found->second;
            switch (dv.method) {
                case kCalSum:
                case kCalSum2:
                    dv.value += v.second.second;
                    break;
                case kCalMax:
                    dv.value = std::max<int64_t>(dv.value, v.second.second);
                    break;
                case kCalMin:
                    dv.value = std::min<int64_t>(dv.value, v.second.second);
                    break;
                default:
                    break;
            }
            ++dv.count;
        }
    }
    return take_error(kPackageStat);
}

// The version argument is not used.
AgentStructClient::AgentStructClient(const std::string& confPath, APIVersion)
    : m_impl(new AgentStructClientImpl(confPath)) {}

// Deleting the implementation stops and joins its thread before returning.
AgentStructClient::~AgentStructClient() {
    delete m_impl;
}

int AgentStructClient::set_report_gap(int gap) {
    return m_impl->set_report_gap(gap);
}

int AgentStructClient::set_cycle_gap(int gap) {
    return m_impl->set_cycle_gap(gap);
}

int AgentStructClient::enqueue(std::vector<FeatureData>& records) {
    return m_impl->enqueue(records);
}

int AgentStructClient::enqueue(std::vector<StructFeatureData>& records, long when) {
    return m_impl->enqueue(records, when);
}

int AgentStructClient::enqueue_general_string_data(const std::string& key,
                                                   const std::vector<std::string>& lines,
                                                   int value) {
    return m_impl->enqueue_general_string_data(key, lines, value);
}

int AgentStructClient::enqueue_log_string_data(const std::string& key,
                                               const std::vector<std::string>& lines,
                                               int value) {
    return m_impl->enqueue_log_string_data(key, lines, value);
}

// No caller or callee is set, so commit_stats counts this entry as stat_commit.
int AgentStructClient::add_stat_monitor(const MonitorArg& arg,
                                        const StatValues& values,
                                        int errCode,
                                        bool errFlag,
                                        bool cycle,
                                        int errCount) {
    ModuleCallInfo key;
    key.id = static_cast<uint32_t>(arg.id);
    key.mark = arg.mark;
    key.extra = arg.extra;
    key.dimensions = arg.dimensions;
    return m_impl->add_stat(key, values, errCode, errFlag, cycle, errCount);
}

// Both caller and callee are required; such entries are counted as call_commit and are never cycle
// statistics.
int AgentStructClient::add_stat_module_call(const ModuleCallArg& arg,
                                            const StatValues& values,
                                            int errCode,
                                            bool errFlag,
                                            int errCount) {
    if (arg.caller.empty() || arg.callee.empty())
        return kErrModuleCall;
    ModuleCallInfo key;
    key.id = static_cast<uint32_t>(arg.id);
    key.sub_id = static_cast<uint32_t>(arg.sub_id);
    key.mark = arg.mark;
    key.extra = arg.extra;
    key.caller = arg.caller;
    key.callee = arg.callee;
    return m_impl->add_stat(key, values, errCode, errFlag, false, errCount);
}

}  // namespace Agent
}  // namespace Storage
