/*
 * Builds seednode's transport manager around a Runtime. The constructor hands the runtime a
 * RuntimeProgram of hooks for the identity, the logs and identity init. start makes the caller's
 * start-up record reachable to those hooks only while the runtime's start runs. A single manager
 * lives in an atomic static pointer; create makes it and release destroys it. printRunStatus is
 * static and reads only the tracker and STUN managers passed to it.
 */
#include "core/node/trans_mgr.h"

#include <cstdio>

#include "base/log_base_file.h"
#include "base/log_charge_file.h"
#include "base/log_file.h"
#include "base/pooled_text.h"
#include "base/utils.h"
#include "core/node/sdk_info.h"
#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "core/node/tracker_link.h"
#include "core/node/tracker_mgr.h"
#include "net/net_services.h"
#include "net/tcp_link.h"

namespace zel_ru2d {

namespace {

// The links ask the identity for the WAN interface through this.
class SdkIdentity : public INodeIdentity {
public:
    // Returns an empty name when SdkInfo has not been created yet or has already been released.
    std::string getWanIfName() override {
        SdkInfo* info = SdkInfo::instance();
        return info != nullptr ? info->getWanIfName() : std::string();
    }
};
SdkIdentity g_identity;

}  // namespace

std::atomic<TransMgr*> TransMgr::s_instance{nullptr};

// Only the first call builds a manager; later calls drop their slots and return the existing one.
TransMgr* TransMgr::create(std::vector<RuntimeSlot> slots) {
    if (s_instance.load() == nullptr) {
        s_instance.store(new TransMgr(std::move(slots)));
    }
    return s_instance.load();
}

TransMgr* TransMgr::instance() {
    return s_instance.load();
}

void TransMgr::release() {
    TransMgr* mgr = s_instance.load();
    if (mgr == nullptr) {
        return;
    }
    // The pointer is cleared only after delete, so code run by the destructor still finds this
    // manager through instance().
    delete mgr;
    s_instance.store(nullptr);
}

TransMgr::TransMgr(std::vector<RuntimeSlot> slots)
    : m_runtime(new Runtime(program(), std::move(slots))) {}

TransMgr::~TransMgr() {
    // Tears the runtime down first, while the rest of the manager is still whole.
    m_runtime.reset();
}

RuntimeProgram TransMgr::program() {
    RuntimeProgram program;
    // The identity is registered with NetServices after SdkInfo exists; releaseIdentity clears it
    // before SdkInfo is released.
    program.createIdentity = [] {
        SdkInfo::create();
        NetServices::setIdentity(&g_identity);
    };
    program.releaseIdentity = [] {
        NetServices::setIdentity(nullptr);
        SdkInfo::release();
    };
    program.startLog = [this] { startLog(); };
    program.stopLog = [] {
        LogFile::instance()->stopThread();
        LogFile::release();
    };
    program.initIdentity = [this] { return initIdentity(); };
    program.timerArming = TimerArming::BeforeProtocolThread;
    return program;
}

void TransMgr::startLog() {
    LogFile::create();
    // Slot 0 takes the run log and slot 1 the charge log, both under the path that start stored.
    LogFile::instance()->putLog(
        0, new CLogBaseFile(m_logPath, TRANS_LOG_INFO, "vos-", ".bak", "seedNode", 3));
    LogFile::instance()->putLog(
        1, new CLogChargeFile(m_logPath, TRANS_LOG_INFO, "dizu_", ".log", "charging_", 3));
    LogFile::instance()->startTread();
    mediaLog(0, TRANS_LOG_ERROR,
             "%s [%s-%d] ================================", logLevelWord(TRANS_LOG_ERROR),
             __FUNCTION__, __LINE__);
}

bool TransMgr::initIdentity() {
    // Dereferences m_config, which is set only while start runs, so this hook works only inside
    // the runtime's start.
    if (SdkInfo::instance()->init(*m_config) != 0) {
        printf("peerid is 0\n");
        fflush(stdout);
        ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]", "peerid is 0, the node cannot start");
        return false;
    }
    return true;
}

bool TransMgr::start(TransEngineConfig& config, std::map<uint32_t, uint32_t>& keys) {
    // The flag is set before anything else, so every later call returns true, whatever the first
    // call returned.
    if (m_startCalled) {
        return true;
    }
    m_startCalled = true;
    m_logPath = config.logPath;
    Utils::mkdirIterative(m_logPath);
    // The record is reachable only for the runtime's start and is cleared afterwards, so no hook
    // reads it later.
    m_config = &config;
    bool started = m_runtime->start(keys);
    m_config = nullptr;
    if (started) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[thread]", "transport manager started, peerid %llu",
                static_cast<unsigned long long>(SdkInfo::instance()->getPeerid()));
    }
    return started;
}

void TransMgr::printRunStatus(uint32_t count, TrackerMgr* tracker, StunMgr* stun) {
    // With kRunStatusEvery at 5, counts 5, 10 and 15 write a line, while counts 1 to 4 and 6 to 9
    // return here.
    if (count % kRunStatusEvery != 0) {
        return;
    }
    uint32_t trackerIp = 0;
    bool trackerReady = false;
    // A null manager leaves its address at 0 and its status at 0 in the line.
    if (tracker != nullptr) {
        trackerIp = tracker->getLink()->getCurAddr().ip;
        trackerReady = tracker->getLink()->getTcpLink()->isLinkReady();
    }
    uint32_t stunIp = 0;
    bool stunReady = false;
    if (stun != nullptr) {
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
