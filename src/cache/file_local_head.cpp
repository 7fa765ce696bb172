/*
 * Encodes and decodes the fixed cache-file header. encode lays each member at a fixed byte offset
 * of a zeroed 124-byte buffer, and decode reads the members back from the same offsets. decode
 * checks only the magic and the head size. Integers go through putLe and getLe and the two id
 * fields through putId, so both directions use one layout.
 */
#include "cache/file_local_head.h"

#include <string.h>
#include <time.h>

namespace zel_ru2d {

namespace {

const char kMagic[] = "DIZU";

// Little-endian stores and loads byte by byte: the header is the same on
// every host and the buffer need not be aligned.
void putLe(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        // Byte i holds bits 8i to 8i+7. For example, v = 0x0102 with bytes 2 gives p[0] = 0x02 and
        // p[1] = 0x01; bits above 8*bytes are dropped.
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

uint64_t getLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

void putId(unsigned char* p, const std::string& id) {
    // Copying a shorter id would leave part of the 40-byte slot undefined, and a longer one would
    // spill into the next field. So any other length fills the slot with the character '0'.
    if (id.size() == static_cast<size_t>(FileLocalHead::kIdLength)) {
        memcpy(p, id.data(), FileLocalHead::kIdLength);
    } else {
        memset(p, '0', FileLocalHead::kIdLength);
    }
}

}  // namespace

FileLocalHead::FileLocalHead()
    : m_magic(kMagic),
      m_version(1),
      m_headSize(kHeadSize),
      m_fileSize(0),
      m_createTime(0),
      m_accessTime(0),
      m_accessCount(0),
      m_reserved(0) {}

int FileLocalHead::encode(char* buf, int& len) const {
    // Assembled locally and copied once. The memset leaves every unfilled byte zero, such as a
    // short magic's tail or fields not set.
    unsigned char out[kHeadSize];
    memset(out, 0, sizeof(out));
    memcpy(out, m_magic.data(), m_magic.size() < 4 ? m_magic.size() : 4);
    // A negative version survives the cast. For example, -2 becomes 0xFFFFFFFE, is stored as fe ff
    // ff ff and decodes back to -2.
    putLe(out + 4, static_cast<uint32_t>(m_version), 4);
    putLe(out + 8, static_cast<uint32_t>(m_headSize), 4);
    putLe(out + 12, static_cast<uint64_t>(m_fileSize), 8);
    putId(out + 20, m_resId);
    putId(out + 60, m_fileSha);
    putLe(out + 100, static_cast<uint64_t>(m_createTime), 8);
    putLe(out + 108, static_cast<uint64_t>(m_accessTime), 8);
    putLe(out + 116, static_cast<uint32_t>(m_accessCount), 4);
    putLe(out + 120, static_cast<uint32_t>(m_reserved), 4);
    memcpy(buf, out, sizeof(out));
    len = kHeadSize;
    return 0;
}

int FileLocalHead::decode(const char* buf, int len) {
    if (buf == nullptr || len < kHeadSize) {
        return kErrBadHead;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(buf);
    // The four bytes are compared exactly, so a letter off or the wrong case fails.
    m_magic.assign(buf, 4);
    if (m_magic != kMagic) {
        return kErrBadHead;
    }
    m_version = static_cast<int32_t>(getLe(in + 4, 4));
    m_headSize = static_cast<int32_t>(getLe(in + 8, 4));
    // The version read above is never checked. Only the head size must be 124.
    if (m_headSize != kHeadSize) {
        return kErrBadHead;
    }
    m_fileSize = static_cast<int64_t>(getLe(in + 12, 8));
    // The ids are taken as the raw 40 bytes, with no check on which characters they contain.
    m_resId.assign(buf + 20, kIdLength);
    m_fileSha.assign(buf + 60, kIdLength);
    m_createTime = static_cast<int64_t>(getLe(in + 100, 8));
    m_accessTime = static_cast<int64_t>(getLe(in + 108, 8));
    m_accessCount = static_cast<int32_t>(getLe(in + 116, 4));
    m_reserved = static_cast<int32_t>(getLe(in + 120, 4));
    return 0;
}

int FileLocalHead::setResId(const std::string& resId) {
    if (resId.size() != static_cast<size_t>(kIdLength)) {
        return kErrBadHead;
    }
    m_resId = resId;
    return 0;
}

int FileLocalHead::setFileSha(const std::string& fileSha) {
    if (fileSha.size() != static_cast<size_t>(kIdLength)) {
        return kErrBadHead;
    }
    m_fileSha = fileSha;
    return 0;
}

int FileLocalHead::setCreateTime() {
    m_createTime = static_cast<int64_t>(time(nullptr));
    return 1;
}

}  // namespace zel_ru2d
