/*
 * Implements the fixed-capacity builder. Each << picks a printf format for its value and goes
 * through append, which writes in place after the current text with vsnprintf and moves m_length
 * forward, holding it at capacity - 1 once text is cut. The buffer comes from BufferPool at
 * construction and goes back in the destructor. reset zeroes the used bytes and releases the
 * thread binding for the next borrower.
 */
#include "base/str_stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/buffer_pool.h"

namespace zel_ru2d {

StrStream::StrStream() : StrStream(kDefaultCapacity) {}

StrStream::StrStream(unsigned int capacity)
    : m_buffer(static_cast<char*>(BufferPool::allocBuff(capacity, false, 0))),
      m_length(0),
      m_capacity(capacity) {
    if (m_buffer != nullptr) {
        m_buffer[0] = '\0';
    }
}

StrStream::~StrStream() {
    BufferPool::freeBuff(m_buffer);
}

void StrStream::append(const char* format, ...) {
    ZEL_CHECK_THREAD(m_thread);
    if (m_buffer == nullptr) {
        return;
    }
    // m_length <= m_capacity - 1 always holds, so there is room for at least
    // the terminator; vsnprintf cuts and terminates for us.
    va_list args;
    va_start(args, format);
    // n is the length the whole text would have had, not the number of characters written.
    int n = std::vsnprintf(m_buffer + m_length, m_capacity - m_length, format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    unsigned long long total = static_cast<unsigned long long>(m_length) + n;
    // Example: with capacity 8 and length 4, appending "456789" gives n 6 and total 10, so the
    // length stops at 7 and "0123456" is kept.
    m_length = total >= m_capacity ? m_capacity - 1 : static_cast<unsigned int>(total);
}

StrStream& StrStream::operator<<(unsigned char value) {
    // The cast makes the value print as a number, not as a character.
    append("%u", static_cast<unsigned int>(value));
    return *this;
}
StrStream& StrStream::operator<<(unsigned short value) {
    append("%u", static_cast<unsigned int>(value));
    return *this;
}
StrStream& StrStream::operator<<(unsigned int value) {
    append("%u", value);
    return *this;
}
StrStream& StrStream::operator<<(unsigned long value) {
    append("%lu", value);
    return *this;
}
StrStream& StrStream::operator<<(unsigned long long value) {
    append("%llu", value);
    return *this;
}
StrStream& StrStream::operator<<(int value) {
    append("%d", value);
    return *this;
}
StrStream& StrStream::operator<<(long value) {
    append("%ld", value);
    return *this;
}
StrStream& StrStream::operator<<(long long value) {
    append("%lld", value);
    return *this;
}
StrStream& StrStream::operator<<(const std::string& text) {
    append("%s", text.c_str());
    return *this;
}
StrStream& StrStream::operator<<(const char* text) {
    if (text != nullptr) {
        append("%s", text);
    }
    return *this;
}
StrStream& StrStream::operator<<(float value) {
    append("%0.2f", static_cast<double>(value));
    return *this;
}

void StrStream::reset() {
    ZEL_CHECK_THREAD(m_thread);
    // A builder is reset when it goes back to the pool: the next thread that
    // borrows it becomes its user.
    m_thread.detach();
    if (m_length != 0) {
        // Only the used bytes need zeroing; the byte at m_length is already the terminator.
        std::memset(m_buffer, 0, m_length);
        m_length = 0;
    }
}

}  // namespace zel_ru2d
