/*
 * Implements the peer record's field-by-field copy, its send and receive counting, address updates
 * and address matching. Send and receive counts skip punch requests and punch answers. Only a ping
 * answer marks the peer proven, and only a proven peer's messages refresh lastRecvTick. updateAddr
 * writes the address that isWan selects, and writing the local one binds it for isAddrOf.
 */
#include "upload/peer_node_info.h"

#include <sstream>

#include "base/log_file.h"
#include "base/utils.h"
#include "protocol/node/peer_msgs.h"

namespace zel_ru2d {

PeerNodeInfo& PeerNodeInfo::operator=(const PeerNodeInfo& other) {
    peerId = other.peerId;
    natIp = other.natIp;
    natPort = other.natPort;
    localIp = other.localIp;
    localPort = other.localPort;
    isWan = other.isWan;
    lastPunchTick = other.lastPunchTick;
    punchTimes = other.punchTimes;
    lastPingTick = other.lastPingTick;
    lastRecvTick = other.lastRecvTick;
    // An atomic cannot be assigned from another atomic, so its value is loaded and then stored;
    // the pair is not one atomic step.
    sentCount.store(other.sentCount.load());
    peerSentCount = other.peerSentCount;
    recvCount = other.recvCount;
    proven = other.proven;
    localBound = other.localBound;
    return *this;
}

void PeerNodeInfo::onSendToPeer(uint16_t cmd) {
    if (cmd != PtlPunchNodeReq::kCommand && cmd != PtlPunchNodeRsp::kCommand) {
        sentCount.fetch_add(1);
    }
}

void PeerNodeInfo::onRecvFromPeer(uint16_t cmd, uint32_t now) {
    if (cmd == PeerPingRsp::kCommand) {
        // Nothing here clears proven, so once set it stays set for this record.
        proven = true;
    }
    // A crowd of made-up ids can ping, but cannot answer pings sent to the
    // addresses they punched from: unproven, such an entry ages out.
    if (proven) {
        // Ordered after the ping-answer check, so that answer itself already refreshes the stamp.
        lastRecvTick = now;
    }
    if (cmd != PtlPunchNodeReq::kCommand && cmd != PtlPunchNodeRsp::kCommand) {
        ++recvCount;
    }
}

void PeerNodeInfo::updateAddr(uint32_t ip, uint16_t port) {
    // A zero ip or port leaves both addresses and localBound unchanged.
    if (ip == 0 || port == 0) {
        return;
    }
    if (isWan == 1) {
        natIp = ip;
        natPort = port;
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "update wan addr: %s:%u",
                Utils::ipToString(ip).c_str(), static_cast<unsigned>(port));
    } else {
        localIp = ip;
        localPort = port;
        // Binding here makes isAddrOf accept this local address from now on.
        localBound = true;
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pNode]", "update lan addr: %s:%u",
                Utils::ipToString(ip).c_str(), static_cast<unsigned>(port));
    }
}

bool PeerNodeInfo::isAddrOf(uint32_t ip, uint16_t port) const {
    // The public pair is always checked; the local pair is checked only while localBound is set.
    return (ip == natIp && port == natPort) || (localBound && ip == localIp && port == localPort);
}

std::string PeerNodeInfo::toStr() const {
    std::ostringstream out;
    out << " peerId " << peerId << " "
        << " local " << Utils::ipToString(localIp) << ":" << localPort << " "
        << " nat " << Utils::ipToString(natIp) << ":" << natPort << " "
        << " isWan " << static_cast<unsigned>(isWan) << " punchTimes " << punchTimes;
    return out.str();
}

}  // namespace zel_ru2d
