#include "fleetprobe/core/trans_mgr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_base_file.h"
#include "base/mem_pool_mgr.h"
#include "core/config_mgr.h"
#include "core/nat_mgr.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"
#include "net/dns_manager.h"
#include "net/ipstackdetect.h"
#include "net/net_mod.h"

namespace zel_ru2d {
namespace fleetprobe {

const char* const TransMgr::kIdFileName = "fleetprobe.id";

namespace {

std::vector<TransMgrSlot>& slotTable() {
    static std::vector<TransMgrSlot> table;
    return table;
}

const uint32_t kPauseStepMs = 100;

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
    // The run log does not exist yet: nothing logged here is written.
    ipstackdetect::create();
    TimerPool::createInstance();
    MemPoolMgr::create();
    ConfigMgr::create();
}

TransMgr::~TransMgr() {
    if (!m_idDir.empty()) {
        writeAgentId(idFilePath(), m_agentId);
    }
    ConfigMgr::release();
    MemPoolMgr::release();
    TimerPool::releaseInstance();
    ipstackdetect::release();
}

void TransMgr::runStep(SlotStep step, uint32_t count, uint32_t now) {
    for (const SlotEntry& entry : m_steps[static_cast<size_t>(step)]) {
        entry.hook(*this, count, now);
    }
}

int32_t TransMgr::readAgentId(const std::string& path, int32_t fallback) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return fallback;
    }
    char line[100];
    memset(line, 0, sizeof(line));
    bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    if (!read) {
        return fallback;  // an empty file has no first line
    }
    line[strcspn(line, "\n")] = '\0';
    if (Utils::is_digital_string(line) == 0) {
        return fallback;
    }
    // Digits only: the value saturates rather than wrapping.
    long long value = 0;
    for (const char* p = line; *p != '\0'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 2147483647LL) {
            value = 2147483647LL;
            break;
        }
    }
    return value > 0 ? static_cast<int32_t>(value) : fallback;
}

bool TransMgr::writeAgentId(const std::string& path, int32_t id) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    bool ok = fprintf(file, "%d\n", id) > 0;
    ok = fflush(file) == 0 && ok;
    return fclose(file) == 0 && ok;
}

void TransMgr::start(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys) {
    ZEL_CHECK_THREAD(m_mainThread);
    if (m_started) {
        return;
    }
    m_idDir = config.directory + "/id";
    Utils::mkdirIterative(m_idDir);
    srand(Utils::getSrandSeed());
    m_agentId = readAgentId(idFilePath(), rand());
    writeAgentId(idFilePath(), m_agentId);
    printf("ageng id is %d\n", m_agentId);

    if (static_cast<uint32_t>(config.debugLevel) > TRANS_LOG_OFF) {
        config.debugLevel = TRANS_LOG_OFF;
    }
    printf("debug level: %d\n", config.debugLevel);
    fflush(stdout);
    m_config = config;

    LogFile::create(config.directory, static_cast<TransEngineLogLevel>(config.debugLevel));
    LogFile::instance()->startTread();
    m_logStarted = true;
    FP_LOG(TRANS_LOG_INFO, "================================");
    // The probe-task thread when enabled.
    runStep(SlotStep::StartAfterLog);

    m_dnsMgr = std::make_unique<DnsManager>();
    m_dnsMgr->startThread();
    zelNetMod::NetModStart();
    m_netStarted = true;
    ConfigMgr::instance()->getAppConfig()->setConfigs(keys);

    TransThread* thread = TransThread::create(this);
    thread->setDnsManager(m_dnsMgr.get());
    thread->startThread();
    // The billing-log upload.
    runStep(SlotStep::StartAfterTransThread);
    m_started = true;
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
    if (!m_started || m_stopped) {
        return;
    }
    m_stopped = true;
    runStep(SlotStep::StopFirst);
    if (TransThread* thread = TransThread::instance()) {
        thread->stopThread();
        TransThread::release();
    }
    if (m_netStarted) {
        zelNetMod::NetModStop();
        m_netStarted = false;
    }
    if (m_dnsMgr != nullptr) {
        m_dnsMgr->stopThread();
        m_dnsMgr.reset();
    }
    if (m_logStarted) {
        LogFile::instance()->stopThread();
        LogFile::release();
        m_logStarted = false;
    }
    runStep(SlotStep::StopAfterLog);
}

void TransMgr::onTransThreadStart() {
    m_protocolThread.bind();
    FP_LOG(TRANS_LOG_INFO, "%s sdk trans thread start, sleep 3s...", "[main]");
    // The pause delays the thread's first pass; a stop asked for meanwhile
    // cuts it short, so the stop does not wait it out.
    TransThread* thread = TransThread::instance();
    for (uint32_t slept = 0; slept < kThreadStartPauseMs && !(thread && thread->isQuit());
         slept += kPauseStepMs) {
        Utils::selectSleep(kPauseStepMs);
    }
    // The HTTP client manager and the statistics manager.
    runStep(SlotStep::ProtocolThreadStart);

    NatMgr::Sources sources;
    sources.resolve = [this](const std::string& host, IDnsResolveCallBack* cb) {
        if (m_dnsMgr != nullptr) {
            m_dnsMgr->addTaskHosts(host, cb);
        }
    };
    sources.wanHost = [] { return Utils::GetLocalWanHost(); };
    m_natMgr = std::make_unique<NatMgr>(std::move(sources));

    TimerPool* pool = TimerPool::getInstance();
    m_taskTimer.bind(this, &TransMgr::onTaskTimer);
    pool->deleteTimeout(&m_taskTimer);
    m_taskTimer.setArmed(true);
    pool->addTimeout(kTaskTimerMs, &m_taskTimer);
    m_timeoutCount = 0;
    m_secondTimer.bind(this, &TransMgr::onTimeout);
    pool->deleteTimeout(&m_secondTimer);
    m_secondTimer.setArmed(true);
    pool->addTimeout(kTimeoutTimerMs, &m_secondTimer);
    // The statistics manager takes the NAT detector and the agent id.
    runStep(SlotStep::ProtocolThreadReady);
}

void TransMgr::onTransThreadStop() {
    m_timeoutCount = 0;
    TimerPool* pool = TimerPool::getInstance();
    for (TimerHandler<TransMgr>* timer : {&m_secondTimer, &m_taskTimer}) {
        if (timer->isArmed()) {
            timer->setArmed(false);
            if (pool != nullptr) {
                pool->deleteTimeout(timer);
            }
        }
    }
    if (m_natMgr != nullptr) {
        // The resolver thread outlives the detector: forget its callback.
        if (m_dnsMgr != nullptr) {
            m_dnsMgr->removeHandler(m_natMgr.get());
        }
        m_natMgr.reset();
    }
    runStep(SlotStep::ProtocolThreadStop);
    m_protocolThread.detach();
}

void TransMgr::onTaskTimer() {
    ZEL_CHECK_THREAD(m_protocolThread);
    if (m_natMgr != nullptr) {
        m_natMgr->onTaskTimer(Utils::getTickCount());
    }
}

void TransMgr::onTimeout() {
    ZEL_CHECK_THREAD(m_protocolThread);
    uint32_t now = Utils::getTickCount();
    ++m_timeoutCount;
    if (m_natMgr != nullptr) {
        m_natMgr->onTimeout(m_timeoutCount, now);
    }
    runStep(SlotStep::Timeout, m_timeoutCount, now);
    printRunStatus(m_timeoutCount, now);
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
