/*
 * Pings hosts with ICMP echo requests over a raw IPv4 socket and reports the result of each host
 * as JSON. ping makes one attempt: it resolves the host if it is not a dotted address, sends one
 * request, and waits with select until the one-second budget runs out or the matching reply
 * arrives. ping_sum makes five attempts with consecutive sequence numbers and averages the
 * successful times. cping_parse runs ping_sum for each target, and TypeParse_PING turns task items
 * into targets and the summaries into the result text. A stop request is checked between attempts
 * and between targets, never inside one attempt.
 */
#include "fleetprobe/probe/ping_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utils.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/probe/dns_probe.h"

namespace zel_dizu_boce {

namespace {

// Room for the largest IPv4 header (60 bytes) plus the 64-byte reply; longer datagrams are cut to
// this size by recvfrom.
const size_t kReceiveBuffer = 192;
// The wait budget is counted from the moment the request is sent, while the reported time is
// counted from the start of ping, so it also includes name resolution and socket setup.
const uint32_t kAttemptBudgetMs = 1000;
const size_t kIcmpHeader = 8;
const size_t kMinIpHeader = 20;
const uint8_t kEchoRequest = 8;
const uint8_t kEchoReply = 0;

// The low 16 bits of the process id, so processes whose ids differ by a multiple of 65536 share an
// identifier.
uint16_t ownIdentifier() {
    return static_cast<uint16_t>(getpid() & 0xffff);
}

// The socket and the buffer go on every path.
struct AttemptResources {
    int fd = -1;
    uint8_t* buffer = nullptr;
    // Declared before the first early return in ping, so every exit closes the socket; free
    // accepts the null buffer.
    ~AttemptResources() {
        if (fd >= 0)
            close(fd);
        free(buffer);
    }
};

}  // namespace

// The Internet checksum: a one's-complement sum of 16-bit words taken in memory order over `len`
// bytes. An odd last byte is added as the low-addressed byte of a zero-padded word. The result is
// in the same byte order as the words, so it can be stored back into the packet unchanged; the
// words 0001 f203 f4f5 f6f7 sum to ddf2, giving 220d.
uint16_t in_cksum(const uint16_t* words, int len) {
    uint32_t sum = 0;
    int left = len;
    const uint16_t* w = words;
    while (left > 1) {
        sum += *w++;
        left -= 2;
    }
    if (left == 1) {
        uint16_t last = 0;
        memcpy(&last, w, 1);
        sum += last;
    }
    // The first fold can itself carry (0x1ffff becomes 0x10000), so the second fold adds that
    // carry back in.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

void build_echo_request(uint8_t* packet, uint16_t identifier, uint16_t sequence) {
    // Zeroing sets the checksum field to 0 before the sum is taken and leaves the 56-byte payload
    // empty.
    memset(packet, 0, kPingPacketSize);
    packet[0] = kEchoRequest;
    packet[1] = 0;
    // Identifier and sequence in host byte order, as the reply returns them.
    memcpy(packet + 4, &identifier, 2);
    memcpy(packet + 6, &sequence, 2);
    // The packet is copied into a word array rather than cast, so the checksum reads aligned
    // 16-bit values.
    uint16_t words[kPingPacketSize / 2];
    memcpy(words, packet, kPingPacketSize);
    uint16_t sum = in_cksum(words, static_cast<int>(kPingPacketSize));
    memcpy(packet + 2, &sum, 2);
}

int matchEchoReply(const uint8_t* data,
                   size_t len,
                   uint16_t identifier,
                   uint16_t sequence,
                   bool* packetTooShort) {
    *packetTooShort = false;
    // 28 bytes is the least an IPv4 header plus an ICMP header can take, so shorter datagrams are
    // flagged.
    if (len < kMinIpHeader + kIcmpHeader) {
        *packetTooShort = true;
        return -1;
    }
    // The reply's own header length: IP options move the ICMP header.
    size_t ipHeader = static_cast<size_t>(data[0] & 0x0f) * 4;
    // A header length under 20, or one leaving no room for 8 ICMP bytes, is flagged too short, as
    // is a 60-byte header in a 64-byte datagram.
    if (ipHeader < kMinIpHeader || len < ipHeader + kIcmpHeader) {
        *packetTooShort = true;
        return -1;
    }
    const uint8_t* icmp = data + ipHeader;
    uint16_t id = 0;
    uint16_t seq = 0;
    memcpy(&id, icmp + 4, 2);
    memcpy(&seq, icmp + 6, 2);
    // Type 0 only, so our own request seen on loopback (type 8) is passed over, as are replies
    // with another identifier or sequence.
    if (icmp[0] != kEchoReply || id != identifier || seq != sequence)
        return -1;
    return static_cast<int>(ipHeader);
}

int32_t ping(std::string host, PingRes* res, uint16_t sequence, const BoceEnv& env) {
    uint32_t start = zel_ru2d::Utils::getTickCount();
    struct sockaddr_in dest;
    memset(&dest, 0, sizeof(dest));
    dest.sin_family = AF_INET;
    std::string ip = host;
    in_addr_t addr = inet_addr(host.c_str());
    if (addr == INADDR_NONE) {
        ip = getonednsip(host, 0, std::string(), env);
        // The resolved text must itself parse as an IPv4 address, or the attempt fails as an
        // unknown host.
        if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &dest.sin_addr) != 1) {
            res->err_msg = "unknown host";
            return -1;
        }
    } else {
        dest.sin_addr.s_addr = addr;
    }
    // Set before any socket step, so the summary shows the address even when the attempts fail.
    res->ip = ip;

    AttemptResources r;
    r.buffer = static_cast<uint8_t*>(malloc(kReceiveBuffer));
    if (r.buffer == nullptr) {
        res->err_msg = "malloc error";
        return -1;
    }
    // Raw sockets need root or CAP_NET_RAW; any failure here is reported as "permission denied",
    // whatever errno says.
    r.fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (r.fd < 0) {
        res->err_msg = "permission denied";
        return -1;
    }
    uint16_t identifier = ownIdentifier();
    uint8_t packet[kPingPacketSize];
    build_echo_request(packet, identifier, sequence);
    ssize_t sent = sendto(r.fd, packet, sizeof(packet), 0,
                          reinterpret_cast<struct sockaddr*>(&dest), sizeof(dest));
    // A partial send counts as a failure like an error does.
    if (sent != static_cast<ssize_t>(sizeof(packet))) {
        res->err_msg = "sendto error";
        return -1;
    }
    uint32_t waitStart = zel_ru2d::Utils::getTickCount();
    for (;;) {
        // Unsigned subtraction keeps the spent time right across a wrap of the tick counter.
        uint32_t spent = zel_ru2d::Utils::getTickCount() - waitStart;
        if (spent >= kAttemptBudgetMs) {
            // A time-out records the full budget as the time but leaves success false, so ping_sum
            // counts it as an error.
            res->time = kAttemptBudgetMs;
            res->err_msg = "Timeout";
            return 0;
        }
        // With 300 ms spent, 700 ms remain and select waits 0 s and 700000 µs.
        uint32_t left = kAttemptBudgetMs - spent;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(r.fd, &readable);
        struct timeval tv;
        tv.tv_sec = left / 1000;
        tv.tv_usec = (left % 1000) * 1000;
        int ready = select(r.fd + 1, &readable, nullptr, nullptr, &tv);
        if (ready < 0) {
            // An interrupted select retries, and the budget check at the top of the loop bounds
            // the retries.
            if (errno == EINTR)
                continue;
            res->err_msg = "select error";
            return -1;
        }
        if (ready == 0)
            continue;  // the budget check above ends the attempt
        // select reported the socket readable, so this read does not wait.
        ssize_t got = recvfrom(r.fd, r.buffer, kReceiveBuffer, 0, nullptr, nullptr);
        if (got < 0) {
            res->err_msg = "recvfrom error";
            return -1;
        }
        bool tooShort = false;
        if (matchEchoReply(r.buffer, static_cast<size_t>(got), identifier, sequence, &tooShort) <
            0) {
            // A datagram too short to hold the headers ends the attempt as a failure rather than
            // waiting on.
            if (tooShort) {
                res->err_msg = "packet too short";
                return -1;
            }
            continue;  // not this attempt's reply: wait for it in what is left
        }
        int32_t elapsed = static_cast<int32_t>(zel_ru2d::Utils::getTickCount() - start);
        // Clamped to at least 1 so that a success is never confused with the 0 that means a
        // time-out.
        res->time = elapsed < 1 ? 1 : elapsed;
        res->success = true;
        return res->time;
    }
}

void ping_sum(const PingArgs& args, PingSumRes* res, const BoceEnv& env) {
    // Every count and text is reset first, so a reused summary carries nothing from an earlier
    // host.
    res->host = args.host;
    res->boce_id = args.boce_id;
    res->ip.clear();
    res->err_msg.clear();
    res->err_num = 0;
    res->all_num = 0;
    uint64_t total = 0;
    uint32_t successes = 0;
    // Sequence numbers 12345 to 12349 for the five attempts; a stop skips the rest, and all_num
    // shows how many ran.
    for (int i = 0; i < kPingAttempts && !env.stopped(); ++i) {
        PingRes one;
        one.success = false;
        ping(args.host, &one, static_cast<uint16_t>(kPingFirstSequence + i), env);
        res->all_num += 1;
        // Taken from each attempt, so the summary keeps the last attempt's address; err_msg
        // likewise keeps the last failure's text.
        res->ip = one.ip;
        if (one.success) {
            total += static_cast<uint32_t>(one.time);
            ++successes;
        } else {
            res->err_num += 1;
            res->err_msg = one.err_msg;
        }
    }
    // Integer mean of the successful times: 10, 11 and 13 ms give 34 / 3 = 11. With no success it
    // stays 0, which the result text then leaves out.
    res->ping_time = successes > 0 ? static_cast<uint32_t>(total / successes) : 0;
}

bool cping_parse(const std::vector<PingArgs>& args,
                 std::vector<PingSumRes>* res,
                 const BoceEnv& env) {
    printf("cping_parse start.......\n");
    for (const PingArgs& a : args) {
        // Checked before each target, and once more after the last, so a stop during the final
        // host still returns false.
        if (env.stopped())
            return false;
        PingSumRes sum;
        ping_sum(a, &sum, env);
        res->push_back(sum);
    }
    return !env.stopped();
}

TypeParse_PING::TypeParse_PING(uint32_t taskId, json_object* data, const BoceEnv& env)
    : TypeParseBase(taskId, data, env) {}

void TypeParse_PING::data_to_vector() {
    printf("data_to_vector: %s\n", m_mac.c_str());
    size_t n = m_data != nullptr ? json_object_array_length(m_data) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(m_data, i);
        if (item == nullptr)
            continue;
        // json_object_object_get_ex fails on a non-object item, so {"host": 12} and a non-object
        // item alike are logged and skipped; an empty host string is accepted.
        json_object* v = nullptr;
        if (!json_object_object_get_ex(item, "host", &v) ||
            !json_object_is_type(v, json_type_string)) {
            FP_LOG(TRANS_LOG_ERROR, "%s get target from data error", "[boce]");
            continue;
        }
        PingArgs args;
        args.host = json_object_get_string(v);
        if (json_object_object_get_ex(item, "boce_id", &v) && json_object_is_type(v, json_type_int))
            args.boce_id = static_cast<uint32_t>(json_object_get_int64(v));
        m_args.push_back(args);
    }
}

void TypeParse_PING::hanld_to_string() {
    printf("hanld_to_string: %zu\n", m_args.size());
    // Summaries already gathered are written even when the run was stopped.
    m_completed = cping_parse(m_args, &m_res, m_env);
    fflush(stdout);
    json_object* root = json_object_new_object();
    json_object* list = json_object_new_array();
    for (const PingSumRes& r : m_res) {
        json_object* o = json_object_new_object();
        json_object_object_add(o, "boce_id", json_object_new_int64(r.boce_id));
        // ping_time appears only when some attempt succeeded, and err_num with err_msg only when
        // one failed.
        if (r.ping_time != 0)
            json_object_object_add(o, "ping_time", json_object_new_int64(r.ping_time));
        json_object_object_add(o, "ip", json_object_new_string(r.ip.c_str()));
        json_object_object_add(o, "host", json_object_new_string(r.host.c_str()));
        if (r.err_num != 0) {
            json_object_object_add(o, "err_num", json_object_new_int(r.err_num));
            json_object_object_add(o, "err_msg", json_object_new_string(r.err_msg.c_str()));
        }
        json_object_object_add(o, "all_num", json_object_new_int(r.all_num));
        json_object_array_add(list, o);
    }
    // The key order is mac, data, task_id, type, which callers comparing the exact text depend on.
    json_object_object_add(root, "mac", json_object_new_string(m_mac.c_str()));
    json_object_object_add(root, "data", list);
    json_object_object_add(root, "task_id", json_object_new_int64(m_task_id));
    json_object_object_add(root, "type", json_object_new_string("ping"));
    // Copied before root is released, since json-c owns the text it returns.
    m_res_str = json_object_to_json_string(root);
    json_object_put(root);
}

}  // namespace zel_dizu_boce
