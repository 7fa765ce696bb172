/*
 * Drives one UPnP port mapping from the protocol thread's timers. onTimeout follows the server
 * switch, has the worker map a random port, re-reads the check interval and posts lease checks.
 * onTaskTimer applies results the worker has posted and ticks the own NAT detector. A successful
 * map points that detector at the mapped port; once it reports full cone where the main detector
 * does not, the STUN link is reopened on the port and the result turns usable. Worker callbacks
 * only fill m_pendingResults, so the state fields are changed on the protocol thread alone.
 */
#include "upload/upnp/upnp_port_map_mgr.h"

#include <cstdlib>
#include <utility>

#include "base/log_file.h"
#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "upload/upload_services.h"

#define ULOG(level, ...) ZEL_LOG(0, ::zel_ru2d::level, "[upnp]", __VA_ARGS__)

namespace zel_ru2d {

namespace {

const uint32_t kDefaultDurationIntervalMs = 600000;

// True for the two NAT type values the code treats as full cone; both the own and the main
// detector's types are tested with it.
bool isFullCone(uint32_t natType) {
    return natType == 8 || natType == 9;
}

}  // namespace

UpnpPortMapMgr::UpnpPortMapMgr(UpnpMgrParts parts)
    : UpnpPortMapMgr(std::move(parts), Utils::getTickCount()) {}

// Both stamps start at nowMs, so the first interval check and the first failure check each come
// one full span after construction.
UpnpPortMapMgr::UpnpPortMapMgr(UpnpMgrParts parts, uint32_t nowMs)
    : m_mainNatType(std::move(parts.mainNatType)),
      m_stunLink(std::move(parts.stunLink)),
      m_localIp(std::move(parts.localIp)),
      m_lastIntervalTick(nowMs),
      m_durationInterval(kDefaultDurationIntervalMs),
      m_upnpResult(kResultNone),
      m_updateNatInfoCnt(0),
      m_lastResetCheckTick(nowMs),
      m_upnpSwitchOn(false),
      m_mappedLocalPort(0),
      m_mapState(MapState::Idle),
      m_postedChecks(0),
      m_pendingResults(std::move(parts.wakeProtocolThread)) {
    // Without an injected worker the manager builds its own operator, which reports back to this
    // object.
    if (parts.worker) {
        m_operator = std::move(parts.worker);
    } else {
        m_operator.reset(new UpnpPortMapOperator(this));
    }
    m_natMgr = std::move(parts.natDetector);
    // Replaces the default with the configured value, bounded, so the first interval already
    // follows the server.
    m_durationInterval = readInterval();
}

UpnpPortMapMgr::~UpnpPortMapMgr() {
    // The worker reports into this object: it must be gone first.
    if (m_operator) {
        m_operator->stopThread();
    }
    m_operator.reset();
    m_natMgr.reset();
}

void UpnpPortMapMgr::startThread() {
    m_operator->startThread();
}

void UpnpPortMapMgr::stopThread() {
    m_operator->stopThread();
}

// Clamps to 10000..86400000 ms: 1000 gives 10000, 0xFFFFFFFF gives 86400000, and 600000 passes
// unchanged.
uint32_t UpnpPortMapMgr::boundedInterval(uint32_t configuredMs) {
    if (configuredMs < kMinDurationIntervalMs) {
        return kMinDurationIntervalMs;
    }
    if (configuredMs > kMaxDurationIntervalMs) {
        return kMaxDurationIntervalMs;
    }
    return configuredMs;
}

uint32_t UpnpPortMapMgr::readInterval() {
    ConfigMgr* config = ConfigMgr::instance();
    uint32_t value = kDefaultDurationIntervalMs;
    if (config != nullptr && config->getServerConfig() != nullptr) {
        value = config->getServerConfig()->getSysUpnpDurationInterval();
    }
    uint32_t bounded = boundedInterval(value);
    // Logs only a clamped value that differs from the one logged last, so a pushed 1000 re-read at
    // every interval is logged once, while a later 0 is logged again.
    if (bounded != value && !(m_badIntervalLogged && m_badIntervalValue == value)) {
        ULOG(TRANS_LOG_ERROR, "SysUpnpDurationInterval %u out of range, using %u", value, bounded);
        m_badIntervalLogged = true;
        m_badIntervalValue = value;
    }
    return bounded;
}

// A missing configuration counts as off; the switch and every automatic map or renew go through
// this.
bool UpnpPortMapMgr::isUpnpEnable() const {
    ConfigMgr* config = ConfigMgr::instance();
    return config != nullptr && config->getServerConfig() != nullptr &&
           config->getServerConfig()->getSysUpnpEnable() != 0;
}

uint32_t UpnpPortMapMgr::getUpnpResult() const {
    ZEL_CHECK_THREAD(m_protocolThread);
    return m_upnpResult;
}

uint32_t UpnpPortMapMgr::getUpnpNatType() {
    ZEL_CHECK_THREAD(m_protocolThread);
    return ownNatType();
}

uint32_t UpnpPortMapMgr::ownNatType() {
    return m_natMgr ? m_natMgr->getNatType() : 0;
}

uint32_t UpnpPortMapMgr::mainNatType() const {
    return m_mainNatType ? m_mainNatType() : 0;
}

// The injected callback wins; otherwise the named WAN interface's address, or the local host's
// when no name is set.
uint32_t UpnpPortMapMgr::nodeAddress() const {
    if (m_localIp) {
        return m_localIp();
    }
    SdkInfo* info = SdkInfo::instance();
    if (info != nullptr && !info->getWanIfName().empty()) {
        return Utils::GetIfNameHost(info->getWanIfName());
    }
    return Utils::GetLocalHost();
}

// ---- results from the worker (worker thread) ----

void UpnpPortMapMgr::upnpResultSearchAndMapping(bool ok,
                                                unsigned short localPort,
                                                unsigned short mappingPort) {
    // Worker thread: only queues the outcome, with a zero lease, for onTaskTimer to apply.
    m_pendingResults.post(PendingResult{false, ok, localPort, mappingPort, 0});
}

void UpnpPortMapMgr::upnpResultSpecificPortMapping(bool ok) {
    // The lease is read here on the worker thread, right after its check, and travels with the
    // result, so the protocol thread never asks the worker for it.
    uint32_t lease = m_operator->getLeaseDuration();
    m_pendingResults.post(PendingResult{true, ok, 0, 0, lease});
}

void UpnpPortMapMgr::upnpResultGenericPortMapping(bool ok) {
    ULOG(TRANS_LOG_DEBUG, "upnpResultGenericPortMapping result %d", ok ? 1 : 0);
}

// ---- protocol thread ----

void UpnpPortMapMgr::onTaskTimer(uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_protocolThread);
    // Results are applied before the detector ticks, so a detection started by a map result gets
    // its first tick in the same call.
    applyPendingResults(nowMs);
    if (m_natMgr) {
        m_natMgr->checkGetNatType(nowMs);
    }
}

bool UpnpPortMapMgr::hasTimedWork() {
    ZEL_CHECK_THREAD(m_protocolThread);
    // With no pending result and no detector work the task timer may rest until a post wakes it.
    return !m_pendingResults.empty() || (m_natMgr && m_natMgr->hasTimedWork());
}

void UpnpPortMapMgr::applyPendingResults(uint32_t) {
    // Results posted after this take wait for the next tick.
    std::deque<PendingResult> taken = m_pendingResults.takeAll();
    for (const PendingResult& r : taken) {
        if (r.isLeaseCheck) {
            onLeaseCheckResult(r);
        } else {
            onSearchAndMappingResult(r);
        }
    }
}

void UpnpPortMapMgr::onSearchAndMappingResult(const PendingResult& r) {
    ULOG(TRANS_LOG_ERROR, "upnpResultSearchAndMapping result %d localPort %u mappingPort %u",
         r.ok ? 1 : 0, static_cast<unsigned>(r.localPort), static_cast<unsigned>(r.mappingPort));
    // A refused map is only marked Failed; retryLostMapping tries again at the next interval
    // check, not at once.
    if (!r.ok) {
        m_mapState = MapState::Failed;
        return;
    }
    m_mapState = MapState::Made;
    m_mappedLocalPort = r.localPort;
    // The result stays none here; it becomes usable only after detection on this port finishes and
    // checkNeedUpdateNatInfo accepts it.
    if (m_natMgr) {
        m_natMgr->SetLocalNatPort(r.localPort);
        m_natMgr->startNatDetect();
    } else {
        ULOG(TRANS_LOG_ERROR, "upnpResultSearchAndMapping no nat detector to verify the mapping");
    }
}

void UpnpPortMapMgr::onLeaseCheckResult(const PendingResult& r) {
    ULOG(TRANS_LOG_INFO, "upnpResultSpecificPortMapping result %d leaseDuration %u", r.ok ? 1 : 0,
         r.leaseDuration);
    // resetUpnp queues DELETE before startPortMapping queues MAP on a new random port, so the
    // worker meets the delete first.
    if (!r.ok) {
        ULOG(TRANS_LOG_ERROR, "upnpResultSpecificPortMapping fail, reset upnp");
        upload::statInc(PS_UPNP_RESET_CNT);
        resetUpnp();
        startPortMapping();
        return;
    }
    // Before any renew, confirms the STUN link still sits ready on the mapped port; otherwise the
    // result drops to none.
    checkStunLocalPortLinkOk();
    // Leases 1..43199 s are renewed (40000 renews); 43200..86399 need nothing; 0 and 86400 or more
    // are only logged, the result unchanged.
    if (r.leaseDuration >= 1 && r.leaseDuration < kRenewBelowSeconds) {
        upload::statInc(PS_UPNP_RENEW_CNT);
        renewPortMapping();
        ULOG(TRANS_LOG_DEBUG, "upnpStartRenewPortMapping start");
    } else if (r.leaseDuration == 0 || r.leaseDuration >= kLeaseSeconds) {
        ULOG(TRANS_LOG_ERROR, "upnpResultSpecificPortMapping leaseDuration:%u error",
             r.leaseDuration);
    }
}

void UpnpPortMapMgr::onTimeout(uint32_t, uint32_t nowMs) {
    ZEL_CHECK_THREAD(m_protocolThread);
    // The switch comes first, so a fresh enable posts its map before the other checks of this
    // call.
    checkUpnpSwitch();
    checkNeedUpdateNatInfo(nowMs);
    // Unsigned subtraction survives tick wraparound: stamp 0xFFFFFF00, now 0x100 gives 0x200. Only
    // strictly beyond fires: 600000 ms after the stamp does nothing, 600001 fires.
    if (static_cast<uint32_t>(nowMs - m_lastIntervalTick) > m_durationInterval) {
        m_lastIntervalTick = nowMs;
        // The new interval applies from this stamp on; the span that just ended kept the old one.
        m_durationInterval = readInterval();
        ULOG(TRANS_LOG_INFO, "UpnpPortMapMgr onTimeout natType:%u upnpNatType:%u", mainNatType(),
             ownNatType());
        if (m_upnpResult == kResultUsable) {
            m_operator->addMsg(UPNP_HANDLER_LEASE_CHECK);
        }
        retryLostMapping();
    }
    // Twelve intervals in 64 bits; even the 86400000 maximum gives 1036800000, which a 32-bit tick
    // difference can still exceed.
    uint64_t failureSpan = static_cast<uint64_t>(kFailureCheckIntervals) * m_durationInterval;
    if (static_cast<uint32_t>(nowMs - m_lastResetCheckTick) > failureSpan) {
        m_lastResetCheckTick = nowMs;
        // Only a failed result is reset; clearing m_upnpSwitchOn makes the next checkUpnpSwitch
        // see the enabled switch as new and map again.
        if (m_upnpResult == kResultFailed) {
            resetUpnp();
            m_upnpSwitchOn = false;
        }
    }
}

void UpnpPortMapMgr::retryLostMapping() {
    // Retries only while switched on, enabled and without a verdict.
    if (!m_upnpSwitchOn || m_upnpResult != kResultNone || !isUpnpEnable()) {
        return;
    }
    bool retry = false;
    if (m_mapState == MapState::Failed) {
        retry = true;
    } else if (m_mapState == MapState::Posted) {
        // A map action ends well within one interval; one still unanswered at
        // a second check found no gateway (that outcome is not reported).
        retry = ++m_postedChecks >= 2;
    }
    if (retry) {
        ULOG(TRANS_LOG_ERROR, "retry port mapping, last attempt %s",
             m_mapState == MapState::Failed ? "refused" : "found no gateway");
        // startPortMapping sets Posted with zero checks, so a lost attempt is retried at every
        // second interval check after it.
        startPortMapping();
    }
}

void UpnpPortMapMgr::checkUpnpSwitch() {
    bool enable = isUpnpEnable();
    // Acts only on a change: on maps once, off counts a reset and deletes.
    if (enable && !m_upnpSwitchOn) {
        m_upnpSwitchOn = true;
        startPortMapping();
    } else if (!enable && m_upnpSwitchOn) {
        m_upnpSwitchOn = false;
        upload::statInc(PS_UPNP_RESET_CNT);
        resetUpnp();
    }
}

void UpnpPortMapMgr::startPortMapping() {
    if (!isUpnpEnable()) {
        return;
    }
    uint32_t address = nodeAddress();
    // 6000 + rand() % 26767 lies in 6000..32766; rand() returning 26767 gives 6000. Internal and
    // external port are the same value.
    uint16_t port = static_cast<uint16_t>(kPortBase + static_cast<uint32_t>(rand()) % kPortSpan);
    m_operator->addMsg(UPNP_HANDLER_MAP, address, port, port);
    // Posted lets retryLostMapping tell an unanswered request from a refused one.
    m_mapState = MapState::Posted;
    m_postedChecks = 0;
    ULOG(TRANS_LOG_DEBUG, "startPortMapping localip %u localport %u mapPort %u", address,
         static_cast<unsigned>(port), static_cast<unsigned>(port));
}

// Posts the given ports as they are, without the enable check or a change of map state.
void UpnpPortMapMgr::startPortMapping(uint32_t localIp, uint16_t localPort, uint16_t mappingPort) {
    m_operator->addMsg(UPNP_HANDLER_MAP, localIp, localPort, mappingPort);
    ULOG(TRANS_LOG_DEBUG, "startPortMapping localip %u localport %u recommMapPort %u", localIp,
         static_cast<unsigned>(localPort), static_cast<unsigned>(mappingPort));
}

void UpnpPortMapMgr::renewPortMapping() {
    if (!isUpnpEnable()) {
        return;
    }
    m_operator->addMsg(UPNP_HANDLER_RENEW);
    ULOG(TRANS_LOG_DEBUG, "renewPortMapping");
}

void UpnpPortMapMgr::renewPortMapping(uint32_t localIp, uint16_t localPort, uint16_t mappingPort) {
    m_operator->addMsg(UPNP_HANDLER_RENEW, localIp, localPort, mappingPort);
    ULOG(TRANS_LOG_DEBUG, "renewPortMapping localip %u localport %u recommMapPort %u", localIp,
         static_cast<unsigned>(localPort), static_cast<unsigned>(mappingPort));
}

// Back to the state before any map: detector reset, DELETE queued, result none, reopen count zero,
// state Idle; m_mappedLocalPort keeps its old value.
void UpnpPortMapMgr::resetUpnp() {
    if (m_natMgr) {
        m_natMgr->resetNatMgr();
    }
    m_operator->addMsg(UPNP_HANDLER_DELETE);
    m_upnpResult = kResultNone;
    m_updateNatInfoCnt = 0;
    m_mapState = MapState::Idle;
}

void UpnpPortMapMgr::checkNeedUpdateNatInfo(uint32_t nowMs) {
    // Runs only while enabled and undecided.
    if (!isUpnpEnable() || m_upnpResult == kResultUsable || m_upnpResult == kResultFailed) {
        return;
    }
    if (!m_natMgr || m_natMgr->getNatStatus() != IUpnpNatDetector::kNatStatusDone) {
        return;
    }
    uint32_t upnpType = m_natMgr->getNatType();
    // Each failing guard ends the attempt as failed until the failure check resets it.
    if (!isFullCone(upnpType)) {
        ULOG(TRANS_LOG_ERROR, "checkNeedUpdateNatInfo upnpnattype is not full cone");
        m_upnpResult = kResultFailed;
        return;
    }
    // If the main detector already sees full cone, the mapped port gains nothing.
    if (isFullCone(mainNatType())) {
        ULOG(TRANS_LOG_ERROR, "checkNeedUpdateNatInfo nattype is full cone, no need upnp");
        m_upnpResult = kResultFailed;
        return;
    }
    if (!m_stunLink || !m_stunLink->hasUdpLink()) {
        ULOG(TRANS_LOG_ERROR, "checkNeedUpdateNatInfo pStunLink NULL");
        m_upnpResult = kResultFailed;
        return;
    }
    // On the mapped port the result turns usable only once the link is ready; a link not yet ready
    // is looked at again on the next call.
    if (m_stunLink->getLocalPort() == m_mappedLocalPort) {
        if (m_stunLink->isLinkReady()) {
            ULOG(TRANS_LOG_DEBUG, "checkNeedUpdateNatInfo update natType upnpNatType:%u", upnpType);
            upload::statInc(PS_UPNP_OK_CNT);
            m_upnpResult = kResultUsable;
        }
        return;
    }
    // Rises once per call with the link elsewhere and returns to zero only in resetUpnp: with the
    // limit 5, calls one to five reopen and the sixth fails.
    ++m_updateNatInfoCnt;
    if (m_updateNatInfoCnt <= kReopenLimit) {
        ULOG(TRANS_LOG_ERROR,
             "checkNeedUpdateNatInfo reopen StunLink, localPort:%u updateNatInfoCnt:%u",
             static_cast<unsigned>(m_mappedLocalPort), m_updateNatInfoCnt);
        m_stunLink->reopenWithLocalPort(m_mappedLocalPort, nowMs);
    } else {
        ULOG(TRANS_LOG_ERROR,
             "checkNeedUpdateNatInfo reopen StunLink localPort:%u updateNatInfoCnt:%u > 5 error",
             static_cast<unsigned>(m_mappedLocalPort), m_updateNatInfoCnt);
        m_upnpResult = kResultFailed;
    }
}

void UpnpPortMapMgr::checkStunLocalPortLinkOk() {
    if (!isUpnpEnable() || m_upnpResult != kResultUsable) {
        return;
    }
    if (!m_stunLink || !m_stunLink->hasUdpLink()) {
        ULOG(TRANS_LOG_ERROR, "checkStunLocalPort pStunLink NULL");
        return;
    }
    uint16_t linkPort = m_stunLink->getLocalPort();
    if (linkPort == m_mappedLocalPort && m_stunLink->isLinkReady()) {
        return;
    }
    ULOG(TRANS_LOG_ERROR, "checkStunLocalPort upnpLoaclPort %u stunLinkLocalPort %u",
         static_cast<unsigned>(m_mappedLocalPort), static_cast<unsigned>(linkPort));
    upload::statInc(PS_UPNP_STUN_RETRY_CNT);
    // Dropping to none, not failed, lets checkNeedUpdateNatInfo reopen the link and verify again
    // at the next onTimeout.
    m_upnpResult = kResultNone;
}

}  // namespace zel_ru2d
