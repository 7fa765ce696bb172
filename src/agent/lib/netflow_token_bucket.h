#pragma once
// A byte-rate limit for the agent transports, one bucket for receiving and one
// for sending. A token is one byte. Once per period the bucket is refilled to
// one period's worth of bytes (the count is replaced, not added to); readers
// and writers take tokens before each read or write and give back what the
// socket did not use. Periods are measured on the wall clock, and a clock that
// goes back restarts the period.
//
// Threads: a plain value without a lock; the transport's thread takes and
// gives back tokens, the owner sets the period and the rate before it runs.
// The `now` overloads take the wall-clock milliseconds explicitly, so that a
// period or a clock step can be driven by a test.

#include <stdint.h>

namespace gosk_lib {

class CNetflowTokenBucket {
public:
    void SetGenMilliSecond(unsigned int ms) { m_nGenMilliSecond = ms; }
    void SetSpeed(unsigned int bytesPerSecond) { m_nSpeed = bytesPerSecond; }

    // Refills when a period has passed since the last refill. While the
    // bucket holds a period's worth or more it returns without reading the clock.
    void GenNewToken();
    void GenNewToken(uint64_t nowMs);
    // Grants min(tokens held, wanted).
    unsigned int GetToken(unsigned int wanted);
    // Gives back at most one period's worth; the count never exceeds the
    // rate (one second's worth).
    void ReturnSomeToken(unsigned int n);
    bool IsEmptyToken() const { return m_nToken == 0; }
    // Milliseconds until the next refill may happen; 0 when it may now.
    uint64_t DisMilliSecondNextCanGenNewToken() const;
    uint64_t DisMilliSecondNextCanGenNewToken(uint64_t nowMs) const;

    unsigned int tokens() const { return m_nToken; }
    uint64_t lastGenMilliSecond() const { return m_nLastGenMilliSecond; }
    uint64_t usedTokens() const { return m_nUsedToken; }

private:
    // One period's worth of bytes: rate × period / 1000.
    uint64_t periodTokens() const;

    // The transports use a 100 ms period and set the rate when they have one;
    // without a rate every refill is empty.
    uint32_t m_nGenMilliSecond = 100;
    uint32_t m_nSpeed = 0;
    uint32_t m_nToken = 0;
    uint64_t m_nLastGenMilliSecond = 0;
    // Taken minus given back over the bucket's life.
    uint64_t m_nUsedToken = 0;
};

}  // namespace gosk_lib
