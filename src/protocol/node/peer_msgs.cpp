#include "protocol/node/peer_msgs.h"

#include <algorithm>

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

PeerPacketData::Around PeerPacketData::encodeAround(unsigned char* out,
                                                    uint32_t room,
                                                    uint32_t dataLen) {
    // The fields' sizes as headFields writes them: a frame that fits the
    // capacity is one in which encode() left nothing out.
    const uint32_t cap = std::min(room, static_cast<uint32_t>(kCapacity));
    const uint64_t headLen =
        EasyPackage::kHeaderLen + 8 + 4 + 4 + (4 + fileName.size() + 1) + 8 + 1 + 4 + 4;
    const uint64_t frameLength = headLen + dataLen + 2;  // the payload's terminator, the end mark
    if (out == nullptr || frameLength > cap)
        return Around();
    // The header as encode() writes it: bytes 5 and 6 set to 1, the
    // command, sequence 0 (this class never sends its own) and the two
    // reserved bytes, zero in a new message and never written.
    out[5] = 1;
    out[6] = 1;
    putU16(out + EasyPackage::kCommandAt, kCommand);
    putU32(out + 9, 0);
    out[13] = 0;
    out[14] = 0;
    EasyPackage pkg(out, static_cast<int>(frameLength));
    FieldWriter w(pkg);
    headFields(w);
    w.u32(dataLen + 1);
    Around a;
    a.payloadAt = static_cast<uint32_t>(headLen);
    a.frameLength = static_cast<uint32_t>(frameLength);
    out[frameLength - 2] = 0;
    out[0] = EasyPackage::kStartMark;
    putU32(out + 1, a.frameLength);
    out[frameLength - 1] = EasyPackage::kEndMark;
    return a;
}

}  // namespace seednode
}  // namespace zel_ru2d
