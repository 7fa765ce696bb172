/*
 * Every 15 s, copies the sampler's CPU rate and I/O utilisation into two windows of 20 samples.
 * Every 60 s, unless an earlier overload is still held, compares the window averages and the last
 * range speed with thresholds from the server config, sets the three flags, and empties both
 * windows. While an overload is held, assessments are skipped and the windows keep filling, so the
 * next real assessment averages every sample since the last one.
 */
#include "upload/bad_device_assess.h"

#include "base/log_file.h"
#include "core/config_mgr.h"

namespace zel_ru2d {

BadDeviceAssess::BadDeviceAssess() = default;
BadDeviceAssess::~BadDeviceAssess() = default;

void BadDeviceAssess::onTimeout(uint32_t seconds, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Sampling first: the minute's last sample counts in its assessment.
    checkUpdateSysInfo(seconds, nowMs);
    checkAssessBadDevice(seconds, nowMs);
}

void BadDeviceAssess::reset() {
    m_cpuWindow.reset();
    m_ioWindow.reset();
}

void BadDeviceAssess::checkUpdateSysInfo(uint32_t seconds, uint32_t nowMs) {
    // With seconds counted from 1, samples fall at 15, 30, 45 and 60; at 60 the sample is taken
    // before the assessment reads the windows.
    if (seconds % kSampleEverySeconds != 0 || !m_cpuSource || !m_ioSource)
        return;
    m_cpuWindow.add(m_cpuSource(), nowMs);
    m_ioWindow.add(m_ioSource(), nowMs);
}

void BadDeviceAssess::checkAssessBadDevice(uint32_t seconds, uint32_t nowMs) {
    if (seconds % kAssessEverySeconds != 0)
        return;
    // An overload found earlier is held: the windows keep filling.
    if (--m_holdRounds > 0)
        return;
    ServerConfig* config = ConfigMgr::instance()->getServerConfig();
    const uint32_t cpuMax = config->getSysCpuRateMax();
    const uint32_t ioMax = config->getSysIOUtilMax();
    const uint32_t speedMin = config->getRangeSpeedMin();
    const uint32_t holdMax = config->getSysOverloadTimesMax();

    const uint32_t cpu = m_cpuWindow.getAverage(0);
    const uint32_t io = m_ioWindow.getAverage(0);
    const uint32_t speed = m_rangeSpeedSource ? m_rangeSpeedSource() : 0;
    m_isCpuOverLoad = cpu > cpuMax;
    m_isIOOverLoad = io > ioMax;
    // No substream finished last minute: nothing says the sending is slow.
    const bool slow = speed != 0 && speed < speedMin;
    if (m_isCpuOverLoad || m_isIOOverLoad || slow) {
        m_isSysOverload = true;
        m_holdRounds = static_cast<int32_t>(holdMax);
    } else {
        m_isSysOverload = false;
        m_holdRounds = 0;
    }
    // Only a real assessment empties the windows; the held minutes return above and never reach
    // this line.
    reset();
    ZEL_LOG(0, TRANS_LOG_INFO, "[BadDeviceAssess]",
            "assessBadDevice cpuRate %u ioUtil %u isSlowSpeed %u isBadFlag %d", cpu, io, speed,
            m_isSysOverload ? 1 : 0);
}

}  // namespace zel_ru2d
