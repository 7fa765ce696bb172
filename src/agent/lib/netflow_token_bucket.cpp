/*
 * Implements the byte bucket. periodTokens gives the refill size, and GenNewToken replaces the
 * count with it once a period has passed. GetToken and ReturnSomeToken take tokens and give them
 * back, and the distance functions tell how long until the next refill. The clock-reading forms
 * get the time from GetNowMilliSecond and pass it to the nowMs forms.
 */
#include "agent/lib/netflow_token_bucket.h"

#include "agent/lib/log.h"
#include "agent/lib/util.h"

namespace gosk_lib {

uint64_t CNetflowTokenBucket::periodTokens() const {
    // Computed in 64 bits so that rate × period cannot overflow: 1,000,000 B/s over 100 ms gives
    // 100,000.
    return static_cast<uint64_t>(m_nSpeed) * m_nGenMilliSecond / 1000;
}

void CNetflowTokenBucket::GenNewToken() {
    uint64_t p = periodTokens();
    // Returns before reading the clock when a period's worth that fits in 32 bits is already held.
    if (p <= UINT32_MAX && m_nToken >= p)
        return;
    GenNewToken(GetNowMilliSecond());
}

void CNetflowTokenBucket::GenNewToken(uint64_t nowMs) {
    uint64_t p = periodTokens();
    if (p <= UINT32_MAX && m_nToken >= p)
        return;
    // A refill needs a strictly later time and at least one full period: with the last refill at
    // kT0 and a period of 100, the next refill comes at kT0+100, not at kT0+99.
    if (nowMs > m_nLastGenMilliSecond && nowMs - m_nLastGenMilliSecond >= m_nGenMilliSecond) {
        m_nToken = static_cast<uint32_t>(p);
        m_nLastGenMilliSecond = nowMs;
        Log(kLogLowest, "GenNewToken is ok, token size: %u", m_nToken);
    } else if (nowMs < m_nLastGenMilliSecond) {
        // The clock went back: the next refill comes one full period from now.
        m_nLastGenMilliSecond = nowMs;
    }
}

unsigned int CNetflowTokenBucket::GetToken(unsigned int wanted) {
    unsigned int grant = wanted < m_nToken ? wanted : m_nToken;
    m_nToken -= grant;
    m_nUsedToken += grant;
    return grant;
}

void CNetflowTokenBucket::ReturnSomeToken(unsigned int n) {
    uint32_t p = static_cast<uint32_t>(periodTokens());
    uint32_t r = n < p ? n : p;
    // Summed in 64 bits and capped at the rate: 100,000 held plus 100,000 returned, at a rate of
    // 1,000,000, gives 200,000.
    uint64_t sum = static_cast<uint64_t>(m_nToken) + r;
    m_nToken = static_cast<uint32_t>(sum < m_nSpeed ? sum : m_nSpeed);
    // The used count only drops when it would stay at or above zero; otherwise it is left
    // unchanged.
    if (m_nUsedToken >= r)
        m_nUsedToken -= r;
}

uint64_t CNetflowTokenBucket::DisMilliSecondNextCanGenNewToken() const {
    return DisMilliSecondNextCanGenNewToken(GetNowMilliSecond());
}

uint64_t CNetflowTokenBucket::DisMilliSecondNextCanGenNewToken(uint64_t nowMs) const {
    uint64_t next = m_nLastGenMilliSecond + m_nGenMilliSecond;
    return nowMs >= next ? 0 : next - nowMs;
}

}  // namespace gosk_lib
