/*
 * Implements the frame cursor. Writes append fields after the 15-byte header and keep one byte
 * free for the end mark; reads consume fields up to the end mark but never include it. m_end
 * tracks the furthest byte written, so Finish places the end mark there and writes the length as
 * m_end + 1. Load copies a received frame in and positions the cursor for reading; it is the only
 * call that clears the error flag.
 */
#include "protocol/easy_package.h"

#include <cstring>

namespace zel_ru2d {

EasyPackage::EasyPackage(unsigned char* buf, int cap)
    : m_buf(buf), m_pos(kHeaderLen), m_end(kHeaderLen), m_cap(cap) {}

void EasyPackage::rebind(unsigned char* buf, int cap) {
    m_buf = buf;
    m_cap = cap;
}

void EasyPackage::Begin() {
    m_pos = kHeaderLen;
    m_end = kHeaderLen;
    m_skipped = 0;
}

// 64-bit arithmetic: pos and n are both non-negative ints, so the sum cannot wrap.
bool EasyPackage::fits(int n) {
    // Strict less-than keeps index cap - 1 free for the end mark. With cap 512 and pos 508, a
    // 4-byte write needs 512 < 512 and is skipped, while a 1-byte write still fits.
    if (int64_t(m_pos) + n < m_cap)
        return true;
    ++m_skipped;
    return false;
}

bool EasyPackage::readable(int n) {
    // m_end is the index of the end mark, so a read may reach it but never consume it. With end 18
    // and pos 15, a 4-byte read fails.
    if (int64_t(m_pos) + n <= m_end)
        return true;
    m_error = true;
    return false;
}

void EasyPackage::advance(int n) {
    m_pos += n;
    // m_end only grows here; it shrinks only through Begin, Load or rewindTo.
    if (m_pos > m_end)
        m_end = m_pos;
}

int EasyPackage::AddUChar(uint8_t v) {
    if (!fits(1))
        return 0;
    m_buf[m_pos] = v;
    advance(1);
    return 1;
}

int EasyPackage::AddUShort(uint16_t v) {
    if (!fits(2))
        return 0;
    putU16(m_buf + m_pos, v);
    advance(2);
    return 1;
}

int EasyPackage::AddU(uint32_t v) {
    if (!fits(4))
        return 0;
    putU32(m_buf + m_pos, v);
    advance(4);
    return 1;
}

int EasyPackage::AddLLU(const uint64_t& v) {
    if (!fits(8))
        return 0;
    putU32(m_buf + m_pos, static_cast<uint32_t>(v));
    putU32(m_buf + m_pos + 4, static_cast<uint32_t>(v >> 32));
    advance(8);
    return 1;
}

int EasyPackage::AddString(const std::string& s) {
    // A text that cannot be counted in an int can never fit; skip it like any other.
    if (s.size() > uint64_t(m_cap)) {
        ++m_skipped;
        return 0;
    }
    // The field takes 4 length bytes, the text and a 0 terminator, so "abc" needs 8 bytes; the
    // size check above keeps this int sum from overflowing.
    if (!fits(static_cast<int>(s.size()) + 5))
        return 0;
    // The length counts the terminator, so the empty string goes out as length 1.
    putU32(m_buf + m_pos, static_cast<uint32_t>(s.size() + 1));
    if (!s.empty())
        std::memcpy(m_buf + m_pos + 4, s.data(), s.size());
    m_buf[m_pos + 4 + s.size()] = 0;
    advance(static_cast<int>(s.size()) + 5);
    return 1;
}

int EasyPackage::GetUChar(uint8_t& v) {
    if (!readable(1))
        return 0;
    v = m_buf[m_pos];
    m_pos += 1;
    return 1;
}

int EasyPackage::GetUShort(uint16_t& v) {
    if (!readable(2))
        return 0;
    v = getU16(m_buf + m_pos);
    m_pos += 2;
    return 1;
}

int EasyPackage::GetU(uint32_t& v) {
    if (!readable(4))
        return 0;
    v = getU32(m_buf + m_pos);
    m_pos += 4;
    return 1;
}

int EasyPackage::GetLLU(uint64_t& v) {
    if (!readable(8))
        return 0;
    uint64_t low = getU32(m_buf + m_pos);
    uint64_t high = getU32(m_buf + m_pos + 4);
    v = (high << 32) | low;
    m_pos += 8;
    return 1;
}

int EasyPackage::GetString(std::string& s) {
    if (!readable(4))
        return 0;
    uint32_t len = getU32(m_buf + m_pos);
    // The cursor stays past the length field even when the checks below fail.
    m_pos += 4;
    if (len == 0) {
        m_error = true;
        return 0;
    }
    // Compared in 64 bits so a length near 2^32 cannot wrap the sum below m_end.
    if (uint64_t(m_pos) + len > uint64_t(m_end)) {
        m_error = true;
        return 0;
    }
    // The last counted byte is the terminator; it is skipped whatever its value.
    s.assign(reinterpret_cast<const char*>(m_buf + m_pos), len - 1);
    m_pos += static_cast<int>(len);
    return 1;
}

void EasyPackage::Finish() {
    m_buf[0] = kStartMark;
    // Writing at m_end puts the end mark right after the furthest field written, overwriting
    // whatever byte was there.
    m_buf[m_end] = kEndMark;
    putU32(m_buf + 1, static_cast<uint32_t>(m_end + 1));
}

void EasyPackage::SetSeq(uint32_t seq) {
    putU32(m_buf + 9, seq);
}

bool EasyPackage::Load(const unsigned char* data, int len) {
    if (data == nullptr || len < kMinFrame || len > m_cap)
        return false;
    if (data[0] != kStartMark || data[len - 1] != kEndMark)
        return false;
    std::memcpy(m_buf, data, static_cast<size_t>(len));
    // The end is taken from the received frame; Finish then rewrites the length from it,
    // discarding the declared one.
    m_end = len - 1;
    m_pos = kHeaderLen;
    // A new read: a message reused for decoding does not carry the last
    // frame's failure into this one.
    m_error = false;
    Finish();
    return true;
}

uint16_t EasyPackage::command() const {
    return getU16(m_buf + kCommandAt);
}

void EasyPackage::rewindTo(const Mark& m) {
    m_pos = m.pos;
    m_end = m.end;
}

void EasyPackage::patchU16(int at, uint16_t v) {
    // Only bytes inside the written area can be patched; any other offset is ignored.
    if (at >= 0 && at + 2 <= m_end)
        putU16(m_buf + at, v);
}

void EasyPackage::patchU32(int at, uint32_t v) {
    if (at >= 0 && at + 4 <= m_end)
        putU32(m_buf + at, v);
}

}  // namespace zel_ru2d
