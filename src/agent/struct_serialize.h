#pragma once
// What passes between the agent client and the local statistics agent: a
// 10-byte package head (magic 'A', type, sequence number and body length,
// both little-endian) followed by records of the head's type, every integer
// inside them big-endian except the 64-bit values of statistics records.
// Here are the head, the cutting of packages out of a byte stream, the
// queued record types with their writers and readers, and the key and value
// types of the aggregated statistics.
//
// Writers and readers throw std::runtime_error on a record that breaks a
// limit, does not fit, or is cut short; the agent client catches it per
// record. Everything else reports by its result.

#include <stdint.h>

#include <map>
#include <stdexcept>
#include <string>

namespace Storage {
namespace Agent {

const unsigned int kPacketHeadSize = 10;
const unsigned char kPacketMagic = 'A';

enum PackageType {
    kPackageAck = 0,
    kPackageCurve = 1,
    kPackageStruct = 2,
    kPackageGeneralString = 3,
    kPackageStat = 4,
    kPackageLogString = 5,
};

struct AgentPacketHead {
    uint8_t magic = kPacketMagic;
    uint8_t type = 0;
    uint32_t seq = 0;     // little-endian on the wire
    uint32_t length = 0;  // body bytes, little-endian on the wire
};

// Writes the head at buf: 0, or -1 (nothing written) when bufSize < 10.
int fill_packet_head(char* buf, int bufSize, int type, unsigned int seq, unsigned int length);

// Largest package the format allows, head included.
const uint64_t kMaxPackageTotal = 0x10000000;

// Package cutting with the format's own bound: the length of the complete
// package at the start of data, 0 when more bytes are needed, -1 for a
// corrupt stream (wrong magic at a package start, or a total above
// kMaxPackageTotal).
int api_net_complete_func(const void* data, unsigned int count);
// The same with a caller's bound on the total a head may announce: a head
// announcing more is corrupt at once, before its body arrives.
int cut_package(const void* data, unsigned int count, uint64_t maxTotal);

// Curve record (package type 1).
struct FeatureData {
    static constexpr size_t kMaxLen = 1023;
    uint32_t id = 0;
    std::string date;  // queueing time in decimal seconds, set by enqueue
    std::string source;
    uint32_t value1 = 0;
    uint32_t value2 = 0;

    size_t wire_size() const { return 20 + date.size() + source.size(); }
    int serialize(void* out, int space) const;
    int deserialize(const void* in, int count);
};

// Struct record (package type 2).
struct StructFeatureData {
    static constexpr size_t kMaxLen = 1023;
    uint32_t id = 0;
    uint32_t time = 0;  // set by enqueue
    std::string content;
    uint32_t reserved = 0;  // kept with the record, never written

    size_t wire_size() const { return 12 + content.size(); }
    int serialize(void* out, int space) const;
    int deserialize(const void* in, int count);
};

// The mark that opens every general string record.
extern const std::string g_gerenal_string_mark;

// General string and log string record (package types 3 and 5).
struct GeneralStructStringData {
    static constexpr size_t kMaxReadLen = 0x1E00000;
    int32_t value = 0;
    uint32_t time = 0;
    std::string key;
    std::string content;

    size_t wire_size() const {
        return 20 + g_gerenal_string_mark.size() + key.size() + content.size();
    }
    int serialize(void* out, int space) const;
    int deserialize(const void* in, int count);
};

// Calculation method of a named value: 1 and 2 sum, 3 maximum, 4 minimum;
// any other value leaves the stored value as it is.
enum CalMethod {
    kCalSum = 1,
    kCalSum2 = 2,
    kCalMax = 3,
    kCalMin = 4,
};

// The key of one aggregated entry. Ordered field by field: the integers as
// unsigned numbers, the texts byte-wise.
struct ModuleCallInfo {
    uint32_t id = 0;
    uint32_t sub_id = 0;
    std::string mark;
    std::string extra;
    std::string caller;
    std::string callee;
    std::string dimensions;

    bool operator<(const ModuleCallInfo& o) const;
};

struct MonitorArg {
    int id = 0;
    std::string mark;
    std::string extra;
    std::string dimensions;  // "name=value" pairs joined with "|"
};

struct ModuleCallArg {
    int id = 0;
    int sub_id = 0;
    std::string mark;
    std::string extra;
    std::string caller;
    std::string callee;
};

struct DataValue {
    CalMethod method = static_cast<CalMethod>(0);
    uint32_t count = 0;  // additions received
    int64_t value = 0;
};

struct ErrCodeKey {
    int code = 0;
    int flag = 0;
    bool operator<(const ErrCodeKey& o) const {
        return code != o.code ? code < o.code : flag < o.flag;
    }
};

struct AgentValue {
    uint32_t last_report = 0;  // commit time of the entry's last record
    std::string key_text;      // the key serialised once, cached
    int cycle = 0;             // 0 plain; the cycle gap for cycle statistics
    std::map<ErrCodeKey, DataValue> errors;
    std::map<std::string, DataValue> values;
};

typedef std::map<std::string, std::pair<CalMethod, long long>> StatValues;

// Big-endian and little-endian field helpers shared by the writers.
void put_be32(char* p, uint32_t v);
uint32_t get_be32(const char* p);
void put_le32(char* p, uint32_t v);
uint32_t get_le32(const char* p);
void put_le64(char* p, uint64_t v);

}  // namespace Agent
}  // namespace Storage
