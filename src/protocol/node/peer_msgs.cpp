#include "protocol/node/peer_msgs.h"

namespace zel_ru2d {
inline namespace seednode {

const char* PeerLeaveNetwork::reasonName(uint8_t reason) {
    switch (reason) {
        case kLeaveNet:
            return "leaveNet";
        case kKickPeer:
            return "kickPeer";
        case kDisableP2P:
            return "disableP2P";
        case kInvalidNode:
            return "invalidNode";
        case kResource404:
            return "resource404";
        default:
            return "unknow";
    }
}

int PeerRangeReq::decode(const unsigned char* data, int len) {
    int r = init(data, len, kCommand);
    if (r != kOk)
        return r;
    FieldReader f(m_pkg);
    f.u8(leadByte);
    f.u64(srcPeerId);
    f.u32(m_requestId);
    f.u32(m_taskId);
    f.str(m_resId);
    f.list<uint32_t>(m_ranges, [](auto& g, auto& range) {
        g.u64(range.first);
        g.u64(range.second);
    });
    f.list<uint32_t>(m_valueList, [](auto& g, auto& v) { g.u32(v); });
    if (f.failed())
        return kShortBody;
    // Older requesters end the frame before the file name; it is only logged.
    f.str(m_filename);
    return kOk;
}

int PeerPacketData::decode(const unsigned char* frame, int len) {
    int r = decodeFields(*this, frame, len);
    if (r != kOk)
        return r;
    isResend = (m_flags & kFlagResend) != 0;
    return kOk;
}

}  // namespace seednode
}  // namespace zel_ru2d
