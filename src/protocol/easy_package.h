// EasyPackage: the cursor that writes and reads the fields of one frame.
//
// Frame layout (every multi-byte integer big-endian):
//   0: 0x02 | 1-4: total length | 5, 6: header bytes | 7-8: command | 9-12: sequence
//   13-14: reserved | 15..: body | last: 0x03
//
// Every write is bounded by the capacity (one byte always stays free for the end mark) and
// every read by the end mark, so no frame content can move the cursor outside the buffer.
// The package does not own its buffer. No threads, no locks, no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace zel_ru2d {

class EasyPackage {
public:
    static constexpr int kHeaderLen = 15;  // offset of the first body byte
    static constexpr int kCommandAt = 7;   // offset of the 16-bit command
    static constexpr int kMinFrame = 16;   // header plus end mark
    static constexpr uint8_t kStartMark = 0x02;
    static constexpr uint8_t kEndMark = 0x03;

    // A cursor over `cap` bytes at `buf`, positioned at the first body byte.
    EasyPackage(unsigned char* buf, int cap);

    // Points the cursor at another buffer of the same use (message copies).
    void rebind(unsigned char* buf, int cap);

    // Writes: a field of n bytes is written only when pos + n < cap. A field that does not
    // fit is skipped whole (counted in skipped()) and 0 is returned; otherwise 1.
    int AddUChar(uint8_t v);
    int AddUShort(uint16_t v);
    int AddU(uint32_t v);
    int AddLLU(const uint64_t& v);  // low 32-bit half first, each half big-endian
    int AddString(const std::string& s);

    // Reads: a field of n bytes is read only when pos + n <= end. A failed read sets error(),
    // leaves the destination and the cursor unchanged (a string advances past its length
    // field) and returns 0; otherwise 1.
    int GetUChar(uint8_t& v);
    int GetUShort(uint16_t& v);
    int GetU(uint32_t& v);
    int GetLLU(uint64_t& v);
    int GetString(std::string& s);

    // Writes both marks and the total length (end + 1); the frame is the first end + 1 bytes.
    void Finish();
    void SetSeq(uint32_t seq);
    // Receive check on a buffer the caller sized: false on null data, len < 16, len > cap or
    // wrong marks; otherwise copies the frame, sets end = len - 1, pos = 15 and rewrites the
    // marks and the length from end (the declared length is not compared with len).
    bool Load(const unsigned char* data, int len);

    // Restarts writing: pos = end = 15, skip count cleared. The error flag is not cleared.
    void Begin();

    int pos() const { return m_pos; }
    int end() const { return m_end; }
    int cap() const { return m_cap; }
    bool error() const { return m_error; }
    // Number of writes skipped for lack of room since the last Begin().
    uint32_t skipped() const { return m_skipped; }
    unsigned char* buf() { return m_buf; }
    const unsigned char* buf() const { return m_buf; }
    int frameLength() const { return m_end + 1; }
    uint16_t command() const;

    // Writer bookkeeping for counted lists: a list element is written whole or not at all,
    // and its count is patched to the number of elements actually written.
    struct Mark {
        int pos;
        int end;
        uint32_t skipped;
    };
    Mark mark() const { return Mark{m_pos, m_end, m_skipped}; }
    // Drops everything written after the mark; the skips since then stay counted.
    void rewindTo(const Mark& m);
    // Overwrites bytes already written at `at` (at + size <= end).
    void patchU16(int at, uint16_t v);
    void patchU32(int at, uint32_t v);
    // Counts a write left out by a caller (a list longer than its count can say).
    void noteSkipped() { ++m_skipped; }
    // A copy positioned like `o` over another buffer; its failure flag starts clear.
    EasyPackage(const EasyPackage& o, unsigned char* buf)
        : m_buf(buf), m_pos(o.m_pos), m_end(o.m_end), m_cap(o.m_cap), m_skipped(o.m_skipped) {}

private:
    bool fits(int n);
    bool readable(int n);
    void advance(int n);

    unsigned char* m_buf;
    int m_pos;
    int m_end;
    int m_cap;
    bool m_error = false;
    uint32_t m_skipped = 0;
};

// Byte helpers for fixed header offsets; unaligned-safe on every host.
inline void putU16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void putU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint16_t getU16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t getU32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads a u32-counted list of strings and appends each to `out`. Stops at the first string
// that fails, without appending it, and appends nothing when the package had already failed.
template <class OutputIt>
void unmarshal_container(EasyPackage& pkg, OutputIt out) {
    uint32_t count = 0;
    if (!pkg.GetU(count))
        return;
    for (uint32_t i = 0; i < count; ++i) {
        std::string s;
        pkg.GetString(s);
        if (pkg.error())
            return;
        *out++ = std::move(s);
    }
}

}  // namespace zel_ru2d
