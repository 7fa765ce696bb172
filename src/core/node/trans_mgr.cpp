#include "core/node/trans_mgr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/log_base_file.h"
#include "base/log_charge_file.h"
#include "base/log_file.h"
#include "base/mem_pool_mgr.h"
#include "base/pooled_text.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/tracker_link.h"
#include "core/node/tracker_mgr.h"
#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "core/trans_thread.h"
#include "net/dns_manager.h"
#include "net/ipstackdetect.h"
#include "net/net_mod.h"
#include "net/net_services.h"
#include "net/tcp_link.h"

namespace zel_ru2d {

namespace {

std::vector<TransMgrSlot>& slotTable() {
    static std::vector<TransMgrSlot> table;
    return table;
}

// The links ask the identity for the WAN interface through this.
class SdkIdentity : public INodeIdentity {
public:
    std::string getWanIfName() override {
        SdkInfo* info = SdkInfo::instance();
        return info != nullptr ? info->getWanIfName() : std::string();
    }
};
SdkIdentity g_identity;

}  // namespace

std::atomic<TransMgr*> TransMgr::s_instance{nullptr};
std::atomic<bool> TransMgr::s_stopRequested{false};

void TransMgr::addSlot(TransMgrSlot slot) {
    slotTable().push_back(std::move(slot));
}

void TransMgr::clearSlots() {
    slotTable().clear();
}

void TransMgr::create() {
    if (s_instance.load() == nullptr) {
        s_instance.store(new TransMgr());
    }
}

TransMgr* TransMgr::instance() {
    return s_instance.load();
}

void TransMgr::release() {
    TransMgr* mgr = s_instance.load();
    if (mgr == nullptr) {
        return;
    }
    mgr->stop();
    // The managers' destructors still reach the others through instance().
    delete mgr;
    s_instance.store(nullptr);
}

TransMgr::TransMgr() : m_steps(static_cast<size_t>(SlotStep::kCount)) {
    m_mainThread.bind();
    for (const TransMgrSlot& slot : slotTable()) {
        for (const SlotEntry& entry : slot.hooks) {
            m_steps[static_cast<size_t>(entry.step)].push_back(entry);
        }
    }
    for (auto& step : m_steps) {
        std::stable_sort(step.begin(), step.end(),
                         [](const SlotEntry& a, const SlotEntry& b) { return a.rank < b.rank; });
    }

    ipstackdetect::create();
    TimerPool::createInstance();
    MemPoolMgr::create();
    SdkInfo::create();
    ConfigMgr::create();
    NetServices::setIdentity(&g_identity);
    // Upload controller, statistics and every manager.
    runStep(SlotStep::Create);
}

TransMgr::~TransMgr() {
    // Managers first (the range admission leads: its workers still use the
    // others while they stop), then the shared singletons of the slots.
    runStep(SlotStep::Destroy);
    releaseManagers();
    // The links of the managers are gone: nothing registers connections any more.
    TransThread::release();
    stopTimer();
    NetServices::setIdentity(nullptr);
    ConfigMgr::release();
    SdkInfo::release();
    MemPoolMgr::release();
    TimerPool::releaseInstance();
    ipstackdetect::release();
}

void TransMgr::runStep(SlotStep step, uint32_t count, uint32_t now) {
    for (const SlotEntry& entry : m_steps[static_cast<size_t>(step)]) {
        entry.hook(*this, count, now);
    }
}

void TransMgr::releaseManagers() {
    // The order of the node's destruction: the range admission first (its
    // workers still use the others while they stop).
    m_p2pUploader.reset();
    m_stunMgr.reset();
    m_distributionMgr.reset();
    m_trackerMgr.reset();
    m_loginMgr.reset();
    m_natMgr.reset();
    m_nodeMgr.reset();
    m_httpChannel.reset();
    m_fileLocalMgr.reset();
    m_taskMgr.reset();
    m_badDeviceAssess.reset();
    m_fileLocalWriteDisk.reset();
    m_upnpPortMapMgr.reset();
}

void TransMgr::onTransThreadStart() {
    m_protocolThread.bind();
    // Names queued here are resolved after this point, so their answers
    // cannot be lost to the start of the thread.
    runStep(SlotStep::ProtocolThreadStart);
}

void TransMgr::onTransThreadStop() {
    runStep(SlotStep::ProtocolThreadStop);
    m_protocolThread.detach();
}

bool TransMgr::start(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys) {
    ZEL_CHECK_THREAD(m_mainThread);
    if (m_startCalled) {
        return true;
    }
    m_startCalled = true;
    m_logPath = config.logPath;
    Utils::mkdirIterative(m_logPath);
    srand(Utils::getSrandSeed());

    LogFile::create();
    LogFile::instance()->putLog(
        0, new CLogBaseFile(m_logPath, TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3));
    LogFile::instance()->putLog(
        1, new CLogChargeFile(m_logPath, TRANS_LOG_INFO, "dizu_", ".log", "charging_", 3));
    LogFile::instance()->startTread();
    m_logStarted = true;
    mediaLog(0, TRANS_LOG_ERROR,
             "%s [%s-%d] ================================", logLevelWord(TRANS_LOG_ERROR),
             __FUNCTION__, __LINE__);

    runStep(SlotStep::StartAfterLog);
    m_dnsManager = std::make_unique<DnsManager>();
    m_dnsManager->startThread();
    runStep(SlotStep::StartAfterDns);
    int netResult = zelNetMod::NetModStart();
    ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "network thread started, result %d", netResult);
    m_netStarted = true;

    if (SdkInfo::instance()->init(config) != 0) {
        printf("peerid is 0\n");
        fflush(stdout);
        ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]", "peerid is 0, the node cannot start");
        return false;
    }
    ConfigMgr::instance()->getAppConfig()->setConfigs(keys);
    // File cache, tracker, dispatcher, disk writer.
    runStep(SlotStep::StartAfterIdentity);

    TransThread* thread = TransThread::create(this);
    thread->setDnsManager(m_dnsManager.get());
    // The timer pool has no lock and belongs to the protocol thread: arm the
    // two timers before that thread runs.
    initTimer();
    thread->startThread();
    runStep(SlotStep::StartAfterTimers);

    m_started = true;
    ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "transport manager started, peerid %llu",
            static_cast<unsigned long long>(SdkInfo::instance()->getPeerid()));
    return true;
}

void TransMgr::dispatch() {
    ZEL_CHECK_THREAD(m_mainThread);
    while (!m_stopThread.load() && !s_stopRequested.load()) {
        Utils::selectSleep(1000);
    }
    stop();
}

void TransMgr::stop() {
    ZEL_CHECK_THREAD(m_mainThread);
    if (!m_startCalled || m_stopped) {
        return;
    }
    m_stopped = true;
    ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "transport manager stopping");
    if (TransThread* thread = TransThread::instance()) {
        thread->stopThread();
    }
    // Exit and leave notices while the network thread and the identity still exist.
    runStep(SlotStep::StopLeave);
    if (m_netStarted) {
        zelNetMod::NetModStop();
        ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "network thread stopped");
        m_netStarted = false;
    }
    if (m_dnsManager != nullptr) {
        m_dnsManager->stopThread();
        if (TransThread* thread = TransThread::instance()) {
            thread->setDnsManager(nullptr);
        }
        m_dnsManager.reset();
    }
    runStep(SlotStep::StopAfterDns);
    if (m_logStarted) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "transport manager stopped");
        LogFile::instance()->stopThread();
        LogFile::release();
        m_logStarted = false;
    }
    runStep(SlotStep::StopAfterLog);
    stopTimer();
}

void TransMgr::initTimer() {
    ZEL_CHECK_THREAD(m_mainThread);
    TimerPool* pool = TimerPool::getInstance();
    m_taskTimer.bind(this, &TransMgr::onTaskTimer);
    m_taskTimer.setArmed(true);
    pool->deleteTimeout(&m_taskTimer);
    pool->addTimeout(kTaskTimerMs, &m_taskTimer);
    m_timeoutCount.store(0);
    m_timeoutTimer.bind(this, &TransMgr::onTimeout);
    m_timeoutTimer.setArmed(true);
    pool->deleteTimeout(&m_timeoutTimer);
    pool->addTimeout(kTimeoutTimerMs, &m_timeoutTimer);
}

void TransMgr::stopTimer() {
    ZEL_CHECK_THREAD(m_mainThread);
    m_timeoutCount.store(0);
    TimerPool* pool = TimerPool::getInstance();
    for (TimerHandler<TransMgr>* timer : {&m_timeoutTimer, &m_taskTimer}) {
        if (timer->isArmed()) {
            timer->setArmed(false);
            if (pool != nullptr) {
                pool->deleteTimeout(timer);
            }
        }
    }
}

void TransMgr::onTaskTimer() {
    ZEL_CHECK_THREAD(m_protocolThread);
    uint32_t now = Utils::getTickCount();
    runStep(SlotStep::TaskTimer, 0, now);
}

void TransMgr::onTimeout() {
    ZEL_CHECK_THREAD(m_protocolThread);
    uint32_t now = Utils::getTickCount();
    uint32_t count = m_timeoutCount.fetch_add(1) + 1;
    runStep(SlotStep::Timeout, count, now);
    printRunStatus(count, now);
}

void TransMgr::printRunStatus(uint32_t count, uint32_t now) {
    ZEL_CHECK_THREAD(m_protocolThread);
    if (count % kRunStatusEvery != 0) {
        return;
    }
    // The tracker's and the STUN service's current addresses and link states;
    // 0 while a client is not part of the node.
    uint32_t trackerIp = 0;
    bool trackerReady = false;
    if (TrackerMgr* tracker = getTrackerMgr()) {
        trackerIp = tracker->getLink()->getCurAddr().ip;
        trackerReady = tracker->getLink()->getTcpLink()->isLinkReady();
    }
    uint32_t stunIp = 0;
    bool stunReady = false;
    if (StunMgr* stun = getStunMgr()) {
        stunIp = stun->getLink()->getCurAddr().ip;
        stunReady = stun->getLink()->getUdpLink()->isLinkReady();
    }

    PooledText text;
    *text << "trackerIp:" << Utils::ipToString(trackerIp)
          << " trackerStatus:" << static_cast<uint32_t>(trackerReady ? 1 : 0)
          << ",stunIp:" << Utils::ipToString(stunIp)
          << " stunStatus:" << static_cast<uint32_t>(stunReady ? 1 : 0);
    mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] %s printRunStatus %s", logLevelWord(TRANS_LOG_INFO),
             __FUNCTION__, __LINE__, "[stat]", text->str());
}

}  // namespace zel_ru2d
