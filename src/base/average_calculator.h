// Sliding window over the most recent samples of one measured quantity (response
// times, load samples, report figures), with a running sum so that adding and
// averaging cost constant time. Extremes, dispersion and the time-based queries
// walk the window.
//
// Not synchronised: a window belongs to one thread at a time, or to its owner's lock.
// It holds no thread check: the statistics store keeps its windows under its own
// lock and uses them from whichever thread reports.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace zel_ru2d {

struct SampleItem {
    unsigned int value;
    unsigned int time;  // millisecond tick of the caller's clock
};

class AverageCalculator {
public:
    // A window of size 0 drops every sample again at once.
    AverageCalculator();
    explicit AverageCalculator(unsigned int size);
    AverageCalculator(const AverageCalculator& other) = default;
    AverageCalculator& operator=(const AverageCalculator& other) = default;

    // Appends the sample, then drops the oldest samples until the window holds at
    // most its size (a lowered size takes effect with the next add).
    void add(unsigned int value, unsigned int timeMs);
    void reset();
    void setSize(unsigned int size);

    uint64_t getSum() const { return m_sum; }
    unsigned int getSampleSize() const { return static_cast<unsigned int>(m_samples.size()); }
    // Each of these returns its argument when the window is empty.
    unsigned int getAverage(unsigned int dflt) const;
    double getDoubleAverage(double dflt) const;
    unsigned int getMax(unsigned int dflt) const;
    unsigned int getMin(unsigned int dflt) const;
    // Sum of the newest n values, in 32 bits (wraps).
    unsigned int getLatestSum(unsigned int n) const;
    // Mean of the newest samples not older than maxAgeMs; samples stamped at or after
    // nowMs (a wrapped clock) always count. count receives how many were used.
    unsigned int getLatestAverage(unsigned int nowMs, unsigned int maxAgeMs, unsigned int& count);
    // Population standard deviation of the values, truncated.
    unsigned int getVariance() const;
    // How much this window's sum exceeds other's, per sample of this window.
    float getDiffAverage(const AverageCalculator& other);
    // Writes "size:<count>-v1,v2,...," (oldest first) to the run log at DEBUG.
    void print();

    // Sum (32 bits, wraps) of the newest samples back to the first one older
    // than windowMs at nowMs; a sample stamped after nowMs (a clock that
    // wrapped, or a later stamp) counts as new.
    unsigned int getLatestSum(unsigned int nowMs, unsigned int windowMs) const;
    // How many samples are above threshold.
    unsigned int getGreaterSize(unsigned int threshold) const;
    // Writes "<prefix> size:<count>-t1,v1|t2,v2|..." to the run log at INFO.
    void print(const std::string& prefix);
    // counts := how many samples hold each value (cleared first).
    void GetDataDetail(std::map<unsigned int, unsigned int>& counts) const;

private:
    std::deque<SampleItem> m_samples;  // oldest first
    uint64_t m_sum;
    unsigned int m_size;
};

}  // namespace zel_ru2d
