/*
 * Keeps a sliding window of timestamped samples in a deque, oldest first, with a 64-bit running
 * sum that add and reset keep equal to the sum of the samples held. Averages come from that sum
 * and need no walk; extremes, dispersion, value counts and the newest-sample queries walk the
 * deque. Newest-first queries compute each sample's age by unsigned subtraction from the caller's
 * tick, so an age past half the 32-bit range stands for a stamp after now and is counted. The two
 * print forms format the samples into one run-log line.
 */
#include "base/average_calculator.h"

#include <cmath>

#include "base/log_file.h"
#include "base/mem_object_pool.h"
#include "base/str_stream.h"
#include "base/utils.h"

namespace zel_ru2d {

AverageCalculator::AverageCalculator() : m_sum(0), m_size(0) {}

AverageCalculator::AverageCalculator(unsigned int size) : m_sum(0), m_size(size) {}

void AverageCalculator::add(unsigned int value, unsigned int timeMs) {
    // The running sum is 64-bit, so it grows past 32 bits instead of wrapping; the 32-bit
    // newest-sample sums do wrap.
    m_sum += value;
    m_samples.push_back(SampleItem{value, timeMs});
    // Trim to the size at once: removing only one sample per add would keep the
    // count unchanged forever after the size was lowered on a full window.
    while (m_samples.size() > m_size) {
        m_sum -= m_samples.front().value;
        m_samples.pop_front();
    }
}

// The size is kept, so the window refills to the same length.
void AverageCalculator::reset() {
    m_samples.clear();
    m_sum = 0;
}

void AverageCalculator::setSize(unsigned int size) {
    // No trim here; the next add drops the excess.
    m_size = size;
}

unsigned int AverageCalculator::getAverage(unsigned int dflt) const {
    if (m_samples.empty())
        return dflt;
    // Integer division truncates: 3, 3, 4 give 10 / 3 = 3.
    return static_cast<unsigned int>(m_sum / m_samples.size());
}

double AverageCalculator::getDoubleAverage(double dflt) const {
    if (m_samples.empty())
        return dflt;
    return static_cast<double>(m_sum) / static_cast<double>(m_samples.size());
}

unsigned int AverageCalculator::getMax(unsigned int dflt) const {
    if (m_samples.empty())
        return dflt;
    unsigned int best = m_samples.front().value;
    for (const SampleItem& s : m_samples)
        if (s.value > best)
            best = s.value;
    return best;
}

unsigned int AverageCalculator::getMin(unsigned int dflt) const {
    if (m_samples.empty())
        return dflt;
    unsigned int best = m_samples.front().value;
    for (const SampleItem& s : m_samples)
        if (s.value < best)
            best = s.value;
    return best;
}

unsigned int AverageCalculator::getLatestSum(unsigned int n) const {
    unsigned int total = 0;
    unsigned int taken = 0;
    // Stops after n samples or at the oldest; n = 0 gives 0 and n above the count sums the whole
    // window.
    for (auto it = m_samples.rbegin(); it != m_samples.rend() && taken < n; ++it, ++taken)
        total += it->value;
    return total;
}

unsigned int AverageCalculator::getLatestAverage(unsigned int nowMs,
                                                 unsigned int maxAgeMs,
                                                 unsigned int& count) {
    count = 0;
    unsigned int total = 0;
    // Newest first and stops at the first too-old sample, so older-looking samples behind it are
    // never reached even if their stamps are newer.
    for (auto it = m_samples.rbegin(); it != m_samples.rend(); ++it) {
        // Unsigned subtraction: now 0x20, stamp 0xFFFFFFF0 gives age 0x30, a sample from just
        // before the wrap.
        unsigned int age = nowMs - it->time;
        // An "age" this large means the stamp lies at or after now (wrapped clock).
        if (age < 0x7FFFFFFFu && age > maxAgeMs)
            break;
        // total is 32 bits and can wrap: 0xFFFFFFF0 + 0x20 gives 0x10, averaged over 2 as 8.
        total += it->value;
        ++count;
    }
    return count == 0 ? 0 : total / count;
}

unsigned int AverageCalculator::getVariance() const {
    if (m_samples.empty())
        return 0;
    // Divides by n, not n - 1: values 2,4,4,4,5,5,7,9 have mean 5, squared deviations summing to
    // 32, 32 / 8 = 4 and square root 2.
    double n = static_cast<double>(m_samples.size());
    double mean = static_cast<double>(m_sum) / n;
    double total = 0;
    for (const SampleItem& s : m_samples) {
        double d = static_cast<double>(s.value) - mean;
        total += d * d;
    }
    return static_cast<unsigned int>(std::sqrt(total / n));
}

float AverageCalculator::getDiffAverage(const AverageCalculator& other) {
    float difference = 0;
    // Only when the other sum is smaller is there a difference; otherwise the result is 0 over
    // this window's count. Example: 100 against 30 over 4 samples gives 17.5.
    if (other.m_sum < m_sum)
        difference =
            static_cast<float>(static_cast<uint32_t>(m_sum) - static_cast<uint32_t>(other.m_sum));
    return Utils::divFloat(difference, static_cast<float>(getSampleSize()));
}

void AverageCalculator::print() {
    MemObjectPool<StrStream>* pool = MemObjectPool<StrStream>::m_pInstance;
    // Borrows a stream from the pool when a pool instance exists, else allocates one; the end of
    // the method hands it back the same way.
    StrStream* text = pool != nullptr ? pool->popObject() : new StrStream();
    *text << "size:" << getSampleSize() << "-";
    for (const SampleItem& s : m_samples)
        *text << s.value << ",";
    mediaLog(0, TRANS_LOG_DEBUG, "%s [%s-%d] %s", logLevelWord(TRANS_LOG_DEBUG), __FUNCTION__,
             __LINE__, text->str());
    if (pool != nullptr)
        pool->pushObject(text);
    else
        delete text;
}

unsigned int AverageCalculator::getLatestSum(unsigned int nowMs, unsigned int windowMs) const {
    unsigned int total = 0;
    for (auto it = m_samples.rbegin(); it != m_samples.rend(); ++it) {
        // Example at now 10000 with window 1000: stamp 9500 (age 500) and 9000 (age 1000) count,
        // 5000 (age 5000) stops the walk.
        unsigned int age = nowMs - it->time;
        // An age past half the clock's range is a sample stamped after now.
        if (age <= 0x7FFFFFFEu && age > windowMs)
            break;
        total += it->value;
    }
    return total;
}

unsigned int AverageCalculator::getGreaterSize(unsigned int threshold) const {
    unsigned int n = 0;
    // Strictly greater: a value equal to threshold is not counted.
    for (const SampleItem& s : m_samples)
        if (s.value > threshold)
            ++n;
    return n;
}

void AverageCalculator::print(const std::string& prefix) {
    std::string text = prefix + " size:" + std::to_string(getSampleSize()) + "-";
    for (const SampleItem& s : m_samples)
        text += std::to_string(s.time) + "," + std::to_string(s.value) + "|";
    mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] %s", logLevelWord(TRANS_LOG_INFO), __FUNCTION__,
             __LINE__, text.c_str());
}

void AverageCalculator::GetDataDetail(std::map<unsigned int, unsigned int>& counts) const {
    // Cleared first, so earlier entries in the caller's map never survive.
    counts.clear();
    for (const SampleItem& s : m_samples)
        ++counts[s.value];
    mediaLog(
        0, TRANS_LOG_DEBUG,
        "%s [%s-%d] AverageCalculator::GetDataDetail m_samples.size : %zu valueMap.size : %zu ",
        logLevelWord(TRANS_LOG_DEBUG), __FUNCTION__, __LINE__, m_samples.size(), counts.size());
}

}  // namespace zel_ru2d
