/*
 * Wire encoding for agent packets and records. A packet header is little-endian: a magic byte, a
 * type byte, then a 32-bit sequence at offset 2 and a 32-bit body length at offset 6. cut_package
 * uses that length to find where the first packet in a receive buffer ends. Records use big-endian
 * 32-bit fields and length-prefixed strings through Writer and Reader. deserialize parses into
 * locals and assigns the members only after every field has been read, so a throw leaves the
 * object unchanged.
 */
#include "agent/struct_serialize.h"

#include <string.h>

namespace Storage {
namespace Agent {

// Written at the front of every GeneralStructStringData record, and its length counts toward that
// record's size limit.
const std::string g_gerenal_string_mark = "g_string_1.0";

// Most significant byte first. get_be32 reads through unsigned char so that bytes of 0x80 and
// above do not sign-extend.
void put_be32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

uint32_t get_be32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// Least significant byte first. put_le64 does the same over 8 bytes.
void put_le32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v >> 16);
    p[3] = static_cast<char>(v >> 24);
}

uint32_t get_le32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[3]) << 24) | (uint32_t(u[2]) << 16) | (uint32_t(u[1]) << 8) | u[0];
}

void put_le64(char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}

// Writes bytes 0 through 9. A short buffer gets -1 with nothing written, and type keeps only its
// low byte.
int fill_packet_head(char* buf, int bufSize, int type, unsigned int seq, unsigned int length) {
    if (bufSize < static_cast<int>(kPacketHeadSize))
        return -1;
    buf[0] = static_cast<char>(kPacketMagic);
    buf[1] = static_cast<char>(type);
    put_le32(buf + 2, seq);
    put_le32(buf + 6, length);
    return 0;
}

// 0 means more data is needed: the input is empty, shorter than a header, or the body is
// incomplete. -1 means the stream is broken: a bad magic byte, a total over maxTotal, or no magic
// byte right after the packet. A positive value is the length of the first complete packet. The
// magic byte is checked first, so even a single byte is validated.
int cut_package(const void* data, unsigned int count, uint64_t maxTotal) {
    if (data == nullptr || count == 0)
        return 0;
    const char* p = static_cast<const char*>(data);
    if (static_cast<unsigned char>(p[0]) != kPacketMagic)
        return -1;
    if (count < kPacketHeadSize)
        return 0;
    // The sum is taken in 64 bits, so a length field near 2^32 plus the header size cannot wrap
    // below maxTotal.
    const uint64_t total = uint64_t(get_le32(p + 6)) + kPacketHeadSize;
    if (total > maxTotal)
        return -1;
    if (total < count)
        return static_cast<unsigned char>(p[total]) == kPacketMagic ? static_cast<int>(total) : -1;
    if (total == count)
        return static_cast<int>(total);
    return 0;
}

int api_net_complete_func(const void* data, unsigned int count) {
    return cut_package(data, count, kMaxPackageTotal);
}

namespace {

// Appends big-endian fields to a buffer whose size was checked beforehand.
struct Writer {
    char* p;
    // Each call advances p, so the fields come out in call order with no padding.
    void u32(uint32_t v) {
        put_be32(p, v);
        p += 4;
    }
    // A 4-byte length, then the raw bytes with no terminator. memcpy is skipped for an empty
    // string.
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        if (!s.empty())
            memcpy(p, s.data(), s.size());
        p += s.size();
    }
};

// Reads fields, throwing "incomplete buffer" on a shortage.
struct Reader {
    const char* p;
    size_t left;
    // The check comes before any advance, so a shortage throws with p and left unchanged.
    void need(size_t n) {
        if (left < n)
            throw std::runtime_error("incomplete buffer");
    }
    uint32_t u32() {
        need(4);
        uint32_t v = get_be32(p);
        p += 4;
        left -= 4;
        return v;
    }
    void bytes(std::string& out, size_t n) {
        need(n);
        out.assign(p, n);
        p += n;
        left -= n;
    }
};

// A null pointer or a negative count throws the same message as a short buffer.
Reader makeReader(const void* in, int count) {
    if (in == nullptr || count < 0)
        throw std::runtime_error("incomplete buffer");
    return Reader{static_cast<const char*>(in), static_cast<size_t>(count)};
}

}  // namespace

// Both the size and length checks come before any byte is written. Layout: id, the date length and
// bytes, the source length and bytes, value1, value2. That is five 4-byte fields, the 20 fixed
// bytes that deserialize adds to the string lengths.
int FeatureData::serialize(void* out, int space) const {
    const size_t size = wire_size();
    if (space < 0 || static_cast<size_t>(space) < size)
        throw std::runtime_error("buffer size is too small.");
    if (date.size() > kMaxLen)
        throw std::runtime_error("date.length() greater than maxlen.");
    if (source.size() > kMaxLen)
        throw std::runtime_error("source.length() greater than maxlen.");
    Writer w{static_cast<char*>(out)};
    w.u32(id);
    w.str(date);
    w.str(source);
    w.u32(value1);
    w.u32(value2);
    return static_cast<int>(size);
}

// Returns the bytes consumed and ignores any bytes after them. Example: date "ab" and an empty
// source give 20 + 2 + 0 = 22.
int FeatureData::deserialize(const void* in, int count) {
    Reader r = makeReader(in, count);
    const uint32_t newId = r.u32();
    const uint32_t dateLen = r.u32();
    if (dateLen > kMaxLen)
        throw std::runtime_error("invalid date");
    std::string newDate, newSource;
    r.bytes(newDate, dateLen);
    const uint32_t sourceLen = r.u32();
    if (sourceLen > kMaxLen)
        throw std::runtime_error("invalid source");
    r.bytes(newSource, sourceLen);
    const uint32_t v1 = r.u32();
    const uint32_t v2 = r.u32();
    id = newId;
    date.swap(newDate);
    source.swap(newSource);
    value1 = v1;
    value2 = v2;
    return static_cast<int>(20 + dateLen + sourceLen);
}

// Layout: id, time, then the content length and bytes. That is 12 fixed bytes plus the content.
int StructFeatureData::serialize(void* out, int space) const {
    const size_t size = wire_size();
    if (space < 0 || static_cast<size_t>(space) < size)
        throw std::runtime_error("buffer size is too small.");
    if (content.size() > kMaxLen)
        throw std::runtime_error("content.length() greater than maxlen.");
    Writer w{static_cast<char*>(out)};
    w.u32(id);
    w.u32(time);
    w.str(content);
    return static_cast<int>(size);
}

int StructFeatureData::deserialize(const void* in, int count) {
    Reader r = makeReader(in, count);
    const uint32_t newId = r.u32();
    const uint32_t newTime = r.u32();
    const uint32_t len = r.u32();
    if (len > kMaxLen)
        throw std::runtime_error("invalid content");
    std::string newContent;
    r.bytes(newContent, len);
    id = newId;
    time = newTime;
    content.swap(newContent);
    return static_cast<int>(12 + len);
}

int GeneralStructStringData::serialize(void* out, int space) const {
    const size_t size = wire_size();
    if (space < 0 || static_cast<size_t>(space) < size)
        throw std::runtime_error("general string buffer size is too small.");
    // The cap is applied to key + mark + content. Subtracting the fixed part from the cap, rather
    // than adding the content to it, keeps the sum from overflowing.
    const size_t fixed = key.size() + g_gerenal_string_mark.size();
    if (fixed > 31457160u || content.size() > 31457160u - fixed)
        throw std::runtime_error("general string content.length() greater than maxlen.");
    Writer w{static_cast<char*>(out)};
    w.str(g_gerenal_string_mark);
    // The signed value is sent as the same 32 bits and cast back in deserialize.
    w.u32(static_cast<uint32_t>(value));
    w.u32(time);
    w.str(key);
    w.str(content);
    return static_cast<int>(size);
}

// Each of the three lengths is checked against kMaxReadLen before its bytes are read. The 20 fixed
// bytes are the three length fields plus value and time.
int GeneralStructStringData::deserialize(const void* in, int count) {
    Reader r = makeReader(in, count);
    const uint32_t markLen = r.u32();
    if (markLen > kMaxReadLen)
        throw std::runtime_error("invalid data");
    std::string mark;
    r.bytes(mark, markLen);  // not compared: readers take any mark
    const uint32_t newValue = r.u32();
    const uint32_t newTime = r.u32();
    const uint32_t keyLen = r.u32();
    if (keyLen > kMaxReadLen)
        throw std::runtime_error("invalid data");
    std::string newKey;
    r.bytes(newKey, keyLen);
    const uint32_t contentLen = r.u32();
    if (contentLen > kMaxReadLen)
        throw std::runtime_error("invalid data");
    std::string newContent;
    r.bytes(newContent, contentLen);
    value = static_cast<int32_t>(newValue);
    time = newTime;
    key.swap(newKey);
    content.swap(newContent);
    return static_cast<int>(20 + markLen + keyLen + contentLen);
}

// Compares id, then sub_id, then the five strings in order; the first field that differs decides.
// This gives a strict weak ordering, so the type can be a key in sorted containers, and two
// objects count as equal only when all seven fields match.
bool ModuleCallInfo::operator<(const ModuleCallInfo& o) const {
    if (id != o.id)
        return id < o.id;
    if (sub_id != o.sub_id)
        return sub_id < o.sub_id;
    // std::string compares byte-wise as unsigned char, a prefix first.
    if (int c = mark.compare(o.mark))
        return c < 0;
    if (int c = extra.compare(o.extra))
        return c < 0;
    if (int c = caller.compare(o.caller))
        return c < 0;
    if (int c = callee.compare(o.callee))
        return c < 0;
    return dimensions.compare(o.dimensions) < 0;
}

}  // namespace Agent
}  // namespace Storage
