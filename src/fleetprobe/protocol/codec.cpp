/*
 * Implements fleetprobe's field writer and bounded reader, and the buffer handling of nested
 * records and messages. FpRecord owns a zero-filled buffer of its own, while FpMsg uses BaseMsg's
 * buffer. Each hands out a writer at the body start and a reader from byte 15 to the end mark.
 * Encoding runs begin, fields, finish; a record's decode first copies its body in through
 * loadContent.
 */
#include "fleetprobe/protocol/codec.h"

#include <cstring>

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

bool FpWriter::block(const unsigned char* data, size_t n) {
    // The length word and all n bytes must leave at least one byte free. With cap 1024 and pos
    // 1000, n 19 fits (1023) but n 20 does not (1024). The first test keeps the int64 cast of n
    // exact.
    if (n > size_t(m_pkg.cap()) || int64_t(m_pkg.pos()) + 4 + int64_t(n) >= m_pkg.cap()) {
        m_pkg.noteSkipped();
        return false;
    }
    m_pkg.AddU(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i)
        m_pkg.AddUChar(data[i]);
    return true;
}

bool FpReader::u8(uint8_t& v) {
    if (!fits(1))
        return false;
    v = m_buf[m_pos];
    m_pos += 1;
    return true;
}

bool FpReader::u16(uint16_t& v) {
    if (!fits(2))
        return false;
    v = getU16(m_buf + m_pos);
    m_pos += 2;
    return true;
}

bool FpReader::u32(uint32_t& v) {
    if (!fits(4))
        return false;
    v = getU32(m_buf + m_pos);
    m_pos += 4;
    return true;
}

bool FpReader::u64(uint64_t& v) {
    if (!fits(8))
        return false;
    const uint64_t low = getU32(m_buf + m_pos);
    const uint64_t high = getU32(m_buf + m_pos + 4);
    // The low half comes first: bytes 00 00 00 01 00 00 00 02 read as 0x0000000200000001.
    v = (high << 32) | low;
    m_pos += 8;
    return true;
}

FpReader::Str FpReader::str(std::string& s) {
    uint32_t len = 0;
    if (!u32(len))
        return Str::kNoLength;
    if (!fits(len))
        return Str::kOverrun;
    // The text ends at its first NUL; counted bytes without one are taken whole.
    const char* text = reinterpret_cast<const char*>(m_buf + m_pos);
    // With len 0 nothing is searched and s becomes empty.
    const void* nul = std::memchr(text, 0, len);
    s.assign(text, nul ? static_cast<const char*>(nul) - text : len);
    m_pos += static_cast<int>(len);
    return Str::kRead;
}

FpReader::Block FpReader::block() {
    Block b;
    if (!u32(b.n))
        return b;
    b.hasLength = true;
    // A zero length leaves data null, and so do bytes that run past the end; in that case the
    // position stays right behind the length word.
    if (b.n != 0 && fits(b.n)) {
        b.data = m_buf + m_pos;
        m_pos += static_cast<int>(b.n);
    }
    return b;
}

namespace {
std::unique_ptr<unsigned char[]> zeroBuffer(int cap) {
    return std::unique_ptr<unsigned char[]>(new unsigned char[static_cast<size_t>(cap)]());
}
}  // namespace

FpRecord::FpRecord(int capacity) : m_buf(zeroBuffer(capacity)), m_pkg(m_buf.get(), capacity) {
    m_buf[5] = 1;
    m_buf[6] = 1;
}

// m_buf is declared before m_pkg, so it already exists when the package is built over m_buf.get()
// here.
FpRecord::FpRecord(const FpRecord& o)
    : m_buf(zeroBuffer(o.m_pkg.cap())), m_pkg(o.m_pkg, m_buf.get()) {
    std::memcpy(m_buf.get(), o.m_buf.get(), static_cast<size_t>(o.m_pkg.cap()));
}

FpRecord& FpRecord::operator=(const FpRecord& o) {
    if (this == &o)
        return *this;
    // The copy is made before anything is replaced, so a failed allocation leaves this record as
    // it was.
    auto buf = zeroBuffer(o.m_pkg.cap());
    std::memcpy(buf.get(), o.m_buf.get(), static_cast<size_t>(o.m_pkg.cap()));
    m_buf = std::move(buf);
    m_pkg = EasyPackage(o.m_pkg, m_buf.get());
    return *this;
}

FpWriter FpRecord::beginContent() {
    m_buf[5] = 1;
    m_buf[6] = 1;
    m_pkg.Begin();
    return FpWriter(m_pkg);
}

int FpRecord::finishContent() {
    m_pkg.Finish();
    return 0;
}

int FpRecord::loadContent(const unsigned char* data, int n) {
    const int cap = m_pkg.cap();
    if (n > cap)
        return -1;
    // With capacity 64, n of 49 or more gives -2, while n 48 is copied to bytes 15 .. 62.
    if (data == nullptr || n <= 0 || n >= cap - EasyPackage::kHeaderLen)
        return -2;
    m_buf[5] = 1;
    m_buf[6] = 1;
    std::memcpy(m_buf.get() + EasyPackage::kHeaderLen, data, static_cast<size_t>(n));
    const int end = EasyPackage::kHeaderLen + n;
    m_pkg.Begin();
    m_pkg.rewindTo(EasyPackage::Mark{EasyPackage::kHeaderLen, end, 0});
    m_pkg.Finish();
    return 0;
}

FpReader FpRecord::contentReader() const {
    return FpReader(m_buf.get(), EasyPackage::kHeaderLen, m_pkg.end());
}

FpWriter FpMsg::beginWrite(uint32_t wireSeq) {
    beginEncode(wireSeq);
    return FpWriter(m_pkg);
}

int FpMsg::finish() {
    return finishEncode();
}

int FpMsg::resetFail() {
    setHeadBytes(1, 1);
    m_pkg.Begin();
    m_pkg.noteSkipped();  // truncated() still tells that the last encode failed
    return -1;
}

FpReader FpMsg::bodyReader() const {
    return FpReader(m_buf.get(), EasyPackage::kHeaderLen, m_pkg.end());
}

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
