/*
 * Implements the fallbacks of UploadServices, the per-peer send path of a SendPass and free
 * helpers that reach the node's singletons. A SendPass either sends through sendToPeer or, when
 * the path is split, looks the route up once and counts each packet sent on it in sent. Statistics
 * collect in the pass and leave in flushStats. Each helper gives a quiet default when its
 * singleton is absent.
 */
#include "upload/upload_services.h"

#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {

uint32_t UploadServices::now() const {
    return clock ? clock() : Utils::getTickCount();
}

uint64_t UploadServices::seq() const {
    // With nextSeq unset, the services' own atomic counter answers; its first value is 0, and a
    // copy restarts it.
    return nextSeq ? nextSeq() : ownSeq.value.fetch_add(1);
}

void SendPass::lookUpRoute(const UploadServices& services, uint64_t peerId) {
    // routeTo's return value is not read, since route.found carries the answer; routeLooked stops
    // a second look-up even when no route was found.
    if (!routeLooked) {
        // A peer no longer punched gets nothing: its route is not found.
        services.routeTo(peerId, route);
        routeLooked = true;
    }
}

void SendPass::send(const UploadServices& services, uint64_t peerId, BaseMsg& msg) {
    // Unrouted packets go through sendToPeer and are not added to sent, so countSent never sees
    // them.
    if (!routed) {
        services.send(peerId, msg);
        return;
    }
    lookUpRoute(services, peerId);
    services.sendOnRoute(route, msg);
    ++sent;
}

char* SendPass::slot(const UploadServices& services, uint64_t peerId, uint32_t& room) {
    // room is zeroed first, so a null answer also leaves no room.
    room = 0;
    if (!routed || !services.sendSlot || !services.commitSlot)
        return nullptr;
    // A peer no longer punched gets nothing: no room is taken for it.
    lookUpRoute(services, peerId);
    return route.found ? services.sendSlot(room) : nullptr;
}

bool SendPass::commitSlot(const UploadServices& services, uint64_t peerId, uint32_t len) {
    lookUpRoute(services, peerId);
    if (!services.commitSlot(route, len))
        return false;
    ++sent;
    return true;
}

void SendPass::flushStats() {
    // A pass that sent nothing and spent no time does not touch the store.
    if (statSent == 0 && statSendTime == 0)
        return;
    upload::statInc(PS_UP_UDP_PACKET_TOTAL_SEND, statSent);
    upload::statInc(PS_UP_UDP_PACKET_RESEND, statResent);
    // Normal sends are the rest: 10 sent with 3 resent counts 7.
    upload::statInc(PS_UP_UDP_PACKET_NOMAL_SEND, statSent - statResent);
    upload::statInc(PS_UP_UDP_PACKET_DATA_SIZE, statBytes);
    upload::statInc(PS_UP_UDP_PACKET_SEND_TOTAL_TIME, statSendTime);
    statSent = 0;
    statResent = 0;
    statBytes = 0;
    statSendTime = 0;
}

namespace upload {

uint32_t serverKey(uint32_t key) {
    ConfigMgr* config = ConfigMgr::instance();
    if (config != nullptr && config->getServerConfig() != nullptr)
        return config->getServerConfig()->getValue(key);
    // Without a configuration, the first matching built-in default answers; a key with no default
    // gives 0.
    for (const ServerConfig::Default& d : ServerConfig::defaults()) {
        if (d.key == key)
            return d.value;
    }
    return 0;
}

void statInc(uint32_t id, uint64_t amount) {
    if (StatsMgr* stats = StatsMgr::instance())
        stats->peerStatsInc(id, amount);
}

void statSet(uint32_t id, uint64_t value) {
    if (StatsMgr* stats = StatsMgr::instance())
        stats->peerStatsSet(id, value);
}

void errorCode(int32_t code) {
    if (StatsMgr* stats = StatsMgr::instance())
        stats->errorCodeInc(code);
}

void uniLogAdd(const std::string& line) {
    if (StatsMgr* stats = StatsMgr::instance())
        stats->uniLogAdd(line);
}

uint64_t myPeerId() {
    SdkInfo* info = SdkInfo::instance();
    return info != nullptr ? info->getPeerid() : 0;
}

uint8_t myIsp() {
    SdkInfo* info = SdkInfo::instance();
    return info != nullptr ? info->getIsp() : 0;
}

uint8_t myProvince() {
    SdkInfo* info = SdkInfo::instance();
    return info != nullptr ? info->getProvince() : 0;
}

}  // namespace upload
}  // namespace zel_ru2d
