#pragma once
// A fixed-capacity text builder for log lines and report texts. Values are
// appended with <<; a text that would pass the capacity is cut silently
// (capacity - 1 characters and the terminator are kept), and nothing is
// allocated after construction. Builders are usually borrowed from the
// process-wide pool (MemObjectPool<StrStream>) and given back after use.
// Not synchronised: one thread uses a builder at a time. The first thread that
// appends becomes its user until reset() (which the pool calls when the
// builder comes back); debug builds check the appends and the reset.

#include <string>

#include "base/thread_checker.h"

namespace zel_ru2d {

class StrStream {
public:
    static const unsigned int kDefaultCapacity = 2048;

    StrStream();
    // A capacity of 0 leaves the builder without a buffer (see below).
    explicit StrStream(unsigned int capacity);
    ~StrStream();

    StrStream(const StrStream&) = delete;
    StrStream& operator=(const StrStream&) = delete;

    // Numbers are appended in decimal; an unsigned char is a number 0-255,
    // never a character. A builder whose buffer could not be allocated
    // ignores every append.
    StrStream& operator<<(unsigned char value);
    StrStream& operator<<(unsigned short value);
    StrStream& operator<<(unsigned int value);
    StrStream& operator<<(unsigned long value);
    StrStream& operator<<(unsigned long long value);
    StrStream& operator<<(int value);
    StrStream& operator<<(long value);
    StrStream& operator<<(long long value);
    StrStream& operator<<(const std::string& text);  // up to its first zero byte
    StrStream& operator<<(const char* text);         // null appends nothing
    StrStream& operator<<(float value);              // "%0.2f"

    // Empties the text; the buffer and the capacity remain.
    void reset();

    // The text so far ("" when there is no buffer); valid until the next
    // append or reset.
    const char* str() const { return m_buffer != nullptr ? m_buffer : ""; }
    unsigned int size() const { return m_length; }
    bool empty() const { return m_length == 0; }
    unsigned int capacity() const { return m_capacity; }

private:
    void append(const char* format, ...) __attribute__((format(printf, 2, 3)));

    char* m_buffer;
    unsigned int m_length;
    unsigned int m_capacity;
    ThreadChecker m_thread{ThreadChecker::Binding::OnFirstUse};
};

}  // namespace zel_ru2d
