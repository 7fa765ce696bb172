#pragma once
// Whether the router itself is overloaded: a busy CPU, a busy cache disk or
// ranges that leave too slowly, decided once a minute from samples taken
// every 15 s. An overload is held for key 175 minutes. The peer table may
// refuse punching (key 170) and range admission may refuse ranges (key 171)
// while the flag is set; the tracker heartbeat and the reports carry it.
//
// Protocol thread only: the timer and every reader run there. No lock.

#include <cstdint>
#include <functional>

#include "base/average_calculator.h"
#include "base/thread_checker.h"

namespace zel_ru2d {

class BadDeviceAssess {
public:
    static constexpr uint32_t kWindowSamples = 20;
    static constexpr uint32_t kSampleEverySeconds = 15;
    static constexpr uint32_t kAssessEverySeconds = 60;

    BadDeviceAssess();
    ~BadDeviceAssess();

    BadDeviceAssess(const BadDeviceAssess&) = delete;
    BadDeviceAssess& operator=(const BadDeviceAssess&) = delete;

    // Where the samples come from: the system sampler's latest CPU rate and
    // I/O utilisation (percent; unset: nothing is sampled), and the range
    // speed of the statistics store's last report (unset: 0). The node wires
    // them to the statistics store.
    void setLoadSources(std::function<uint32_t()> cpuRate, std::function<uint32_t()> ioUtil) {
        m_cpuSource = std::move(cpuRate);
        m_ioSource = std::move(ioUtil);
    }
    void setRangeSpeedSource(std::function<uint32_t()> source) {
        m_rangeSpeedSource = std::move(source);
    }

    // seconds counts the 1000 ms firings from 1.
    void onTimeout(uint32_t seconds, uint32_t nowMs);

    bool isSysOverload() const { return m_isSysOverload; }
    bool isCpuOverLoad() const { return m_isCpuOverLoad; }
    bool isIOOverLoad() const { return m_isIOOverLoad; }
    void reset();

    // For tests.
    uint32_t cpuSamples() const { return m_cpuWindow.getSampleSize(); }

private:
    // Bound to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    void checkUpdateSysInfo(uint32_t seconds, uint32_t nowMs);
    void checkAssessBadDevice(uint32_t seconds, uint32_t nowMs);

    AverageCalculator m_cpuWindow{kWindowSamples};
    AverageCalculator m_ioWindow{kWindowSamples};
    bool m_isCpuOverLoad = false;
    bool m_isIOOverLoad = false;
    bool m_isSysOverload = false;
    int32_t m_holdRounds = 0;
    std::function<uint32_t()> m_cpuSource;
    std::function<uint32_t()> m_ioSource;
    std::function<uint32_t()> m_rangeSpeedSource;
};

}  // namespace zel_ru2d
