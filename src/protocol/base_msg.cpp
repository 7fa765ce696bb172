/*
 * Implements the message base: a zero-filled buffer of fixed capacity with an EasyPackage cursor
 * over it. Encoding runs beginEncode, then the body writes, then finishEncode. Decoding runs init,
 * which checks the frame, copies it in and reads the sequence number. Copies allocate their own
 * buffer and point a new cursor at it.
 */
#include "protocol/base_msg.h"

#include <cstring>

namespace zel_ru2d {

namespace {
std::unique_ptr<unsigned char[]> zeroBuffer(int cap) {
    return std::unique_ptr<unsigned char[]>(new unsigned char[static_cast<size_t>(cap)]());
}
}  // namespace

BaseMsg::BaseMsg(uint16_t command, int capacity)
    : m_buf(zeroBuffer(capacity)), m_pkg(m_buf.get(), capacity), m_command(command) {
    m_buf[5] = 1;
    m_buf[6] = 1;
}

BaseMsg::BaseMsg(const BaseMsg& o)
    : seq(o.seq),
      m_buf(zeroBuffer(o.m_pkg.cap())),
      m_pkg(o.m_pkg, m_buf.get()),
      m_command(o.m_command) {
    std::memcpy(m_buf.get(), o.m_buf.get(), static_cast<size_t>(o.m_pkg.cap()));
}

BaseMsg& BaseMsg::operator=(const BaseMsg& o) {
    if (this == &o)
        return *this;
    // The new buffer is filled before m_buf is replaced, and m_pkg is then rebuilt over it.
    auto buf = zeroBuffer(o.m_pkg.cap());
    std::memcpy(buf.get(), o.m_buf.get(), static_cast<size_t>(o.m_pkg.cap()));
    m_buf = std::move(buf);
    m_pkg = EasyPackage(o.m_pkg, m_buf.get());
    m_command = o.m_command;
    seq = o.seq;
    return *this;
}

BaseMsg::~BaseMsg() = default;

int BaseMsg::init(const unsigned char* data, int len, unsigned short command) {
    ZEL_CHECK_THREAD(m_thread);
    // The length is checked first, so an oversized call with null data yields kTooLong.
    if (len > m_pkg.cap())
        return kTooLong;
    if (data == nullptr || len < EasyPackage::kMinFrame)
        return kBadFrame;
    if (data[0] != EasyPackage::kStartMark || data[len - 1] != EasyPackage::kEndMark) {
        return kBadFrame;
    }
    m_pkg.Load(data, len);
    if (m_pkg.command() != command)
        return kWrongCommand;
    // Read from bytes 9-12 of the copied frame; any earlier return leaves seq unchanged.
    seq = getU32(m_buf.get() + 9);
    return kOk;
}

void BaseMsg::beginEncode(uint32_t wireSeq) {
    ZEL_CHECK_THREAD(m_thread);
    m_buf[5] = 1;
    m_buf[6] = 1;
    m_pkg.Begin();
    putU16(m_buf.get() + 7, m_command);
    m_pkg.SetSeq(wireSeq);
}

void BaseMsg::setHeadBytes(uint8_t b5, uint8_t b6) {
    m_buf[5] = b5;
    m_buf[6] = b6;
}

int BaseMsg::finishEncode() {
    m_pkg.Finish();
    return 0;
}

}  // namespace zel_ru2d
