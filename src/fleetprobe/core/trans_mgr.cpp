#include "fleetprobe/core/trans_mgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_base_file.h"
#include "core/nat_mgr.h"
#include "core/trans_thread.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/sdk_info.h"
#include "fleetprobe/core/utils.h"

namespace zel_ru2d {
namespace fleetprobe {

const char* const TransMgr::kIdFileName = "fleetprobe.id";

namespace {

std::vector<RuntimeSlot>& slotTable() {
    static std::vector<RuntimeSlot> table;
    return table;
}

// What the links ask of the identity.
class FleetprobeIdentity : public INodeIdentity {
public:
    std::string getWanIfName() override {
        SdkInfo* info = SdkInfo::instance();
        return info != nullptr ? info->getWanIfName() : std::string();
    }
    // UDP links bind the LAN-side address (any address when there is none),
    // never the WAN interface's.
    uint32_t getUdpLocalIp() override { return Utils::GetLocalHost(); }
};
FleetprobeIdentity g_identity;

}  // namespace

std::atomic<TransMgr*> TransMgr::s_instance{nullptr};

void TransMgr::addSlot(RuntimeSlot slot) {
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

TransMgr::TransMgr() {
    std::vector<RuntimeSlot> slots = slotTable();
    slots.push_back(coreSlot());
    // The shared singletons. The run log does not exist yet: nothing logged
    // here is written.
    m_runtime = std::make_unique<Runtime>(program(), std::move(slots));
}

TransMgr::~TransMgr() {
    if (!m_idDir.empty()) {
        writeAgentId(idFilePath(), m_agentId);
    }
    m_runtime.reset();
}

RuntimeProgram TransMgr::program() {
    RuntimeProgram program;
    program.createIdentity = [] {
        SdkInfo::create();
        NetServices::setIdentity(&g_identity);
    };
    program.releaseIdentity = [] {
        NetServices::setIdentity(nullptr);
        SdkInfo::release();
    };
    // A peer id of 0 is allowed: fleetprobe starts whatever init finds.
    program.initIdentity = [this] {
        SdkInfo::instance()->init(m_config);
        return true;
    };
    program.startLog = [this] { startLog(); };
    program.stopLog = [] {
        LogFile::instance()->stopThread();
        LogFile::release();
    };
    // The managers of the protocol thread need a pause after its start first.
    program.timerArming = TimerArming::OnProtocolThread;
    program.makeResolver = [] { return std::unique_ptr<DnsManager>(new DnsMgr()); };
    // A small box: few objects ready in the pools. No link counters: the run
    // log records the frames instead; links ping their owner once, at ready.
    program.poolReadyObjects = kPoolReadyObjects;
    program.linkChoices.pingTimer = false;
    program.linkChoices.traceFrames = true;
    return program;
}

RuntimeSlot TransMgr::coreSlot() {
    RuntimeSlot slot;
    slot.name = "fleetprobe core";
    slot.hooks = {
        {SlotStep::ProtocolThreadStart, kRankThreadPause,
         [this](Runtime&, uint32_t, uint32_t) { pauseThreadStart(); }},
        {SlotStep::ProtocolThreadStart, kRankNatMgr,
         [this](Runtime&, uint32_t, uint32_t) { makeNatMgr(); }},
        // The NAT detector is all the 10 ms tick drives: every tick while a
        // detection runs on an open probe socket, none otherwise. What starts
        // one (the statistics manager's check, the resolver's answer, the
        // socket coming up) happens in a pass of the protocol thread, after
        // which this is asked again.
        {SlotStep::TaskTimer, 0,
         [this](Runtime&, uint32_t, uint32_t now) {
             if (m_natMgr != nullptr) {
                 m_natMgr->onTaskTimer(now);
             }
         },
         [this](uint32_t) {
             return m_natMgr != nullptr && m_natMgr->hasTimedWork() ? kEveryTick : kNoTick;
         }},
        {SlotStep::Timeout, kRankNatTimeout,
         [this](Runtime&, uint32_t count, uint32_t now) {
             if (m_natMgr != nullptr) {
                 m_natMgr->onTimeout(count, now);
             }
         }},
        {SlotStep::Timeout, kRankRunStatus,
         [this](Runtime&, uint32_t count, uint32_t now) { printRunStatus(count, now); }},
        {SlotStep::ProtocolThreadStop, kRankNatRelease,
         [this](Runtime&, uint32_t, uint32_t) { releaseNatMgr(); }},
    };
    return slot;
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
    // Run log, resolver, network thread, application keys, protocol thread.
    m_runtime->start(keys);
    m_started = true;
}

void TransMgr::startLog() {
    LogFile::create(m_config.directory, static_cast<TransEngineLogLevel>(m_config.debugLevel));
    LogFile::instance()->startTread();
    FP_LOG(TRANS_LOG_INFO, "================================");
}

void TransMgr::pauseThreadStart() {
    FP_LOG(TRANS_LOG_INFO, "%s sdk trans thread start, sleep 3s...", "[main]");
    // The pause delays the thread's first pass and runs its whole length: a
    // stop asked for meanwhile is acted on once the thread's managers exist.
    Utils::sleepWhole(kThreadStartPauseMs);
}

void TransMgr::makeNatMgr() {
    NatMgr::Sources sources;
    sources.resolve = [this](const std::string& host, IDnsResolveCallBack* cb) {
        if (DnsMgr* dns = getDnsMgr()) {
            dns->addTaskHosts(host, cb);
        }
    };
    sources.wanHost = [] { return Utils::GetLocalWanHost(); };
    // The probe socket binds a random port of 10000-44999 on the LAN address.
    sources.bindRandomPort = [] { return true; };
    sources.appId = [] { return SdkInfo::instance()->getAppid(); };
    sources.peerId = [] { return SdkInfo::instance()->getPeerid(); };
    m_natMgr = std::make_unique<NatMgr>(std::move(sources));
}

void TransMgr::releaseNatMgr() {
    if (m_natMgr == nullptr) {
        return;
    }
    // The resolver thread outlives the detector: it must forget the callback.
    if (DnsMgr* dns = getDnsMgr()) {
        dns->removeHandler(m_natMgr.get());
    }
    m_natMgr.reset();
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
