#pragma once
// The ping probe: a "ping" task's items are hosts, each sent five ICMP echo
// requests one after another over a raw socket of its own (root or the
// raw-socket capability), each waiting at most one second for its reply. A
// reply counts only when it carries this process's identifier and the
// attempt's own sequence number (12345 for the first attempt, one more for
// each next), so another program's pings or a late answer to an earlier
// attempt are not taken for this one.
// Probe thread only.

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fleetprobe/probe/boce_util.h"

namespace zel_dizu_boce {

struct PingArgs {
    std::string host;
    uint32_t boce_id = 0;
};

struct PingRes {
    bool success = false;
    std::string ip;
    int32_t time = 0;  // ms
    std::string err_msg;
};

struct PingSumRes {
    std::string host;
    std::string ip;
    std::string err_msg;
    uint32_t ping_time = 0;  // ms, average of the successes
    int32_t err_num = 0;
    int32_t all_num = 0;
    uint32_t boce_id = 0;
};

const uint16_t kPingFirstSequence = 12345;
const int kPingAttempts = 5;
const size_t kPingPacketSize = 64;

// Builds the 64-byte echo request with its checksum into `packet`.
void build_echo_request(uint8_t* packet, uint16_t identifier, uint16_t sequence);

// One attempt with the given sequence number: the round-trip time (1 or
// more), 0 on a time-out, -1 on any other failure (err_msg says which).
int32_t ping(std::string host,
             PingRes* res,
             uint16_t sequence = kPingFirstSequence,
             const BoceEnv& env = defaultEnv());
// Five attempts and their summary; fewer when the run is stopped.
void ping_sum(const PingArgs& args, PingSumRes* res, const BoceEnv& env = defaultEnv());
// False when the run was stopped before every target was pinged.
bool cping_parse(const std::vector<PingArgs>& args,
                 std::vector<PingSumRes>* res,
                 const BoceEnv& env = defaultEnv());
uint16_t in_cksum(const uint16_t* words, int len);

// Where in a received datagram the echo reply for (identifier, sequence)
// stands: the ICMP header's offset, or -1 when the datagram is something
// else (a request, another process's reply, a late one) or cut short.
// `packetTooShort` is set for a datagram without room for the headers.
int matchEchoReply(const uint8_t* data,
                   size_t len,
                   uint16_t identifier,
                   uint16_t sequence,
                   bool* packetTooShort);

// The runner of a "ping" task.
class TypeParse_PING : public TypeParseBase<PingArgs, PingSumRes> {
public:
    TypeParse_PING(uint32_t taskId, json_object* data, const BoceEnv& env = defaultEnv());

    void data_to_vector();
    void hanld_to_string();
};

}  // namespace zel_dizu_boce
