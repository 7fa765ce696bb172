// The node-to-node messages, carried one frame per UDP datagram on the node's main socket.
//
// Session: punch request/answer (4401/4402), ping/answer (4403/4404), leave notice (4412).
// Data: range request/answer (4409/4410), data packet (4407), acknowledgement (4408),
// range removal (4411).
//
// All of them send sequence 0 whatever `seq` holds; a received sequence is stored in `seq`
// and read by nobody. Every class has capacity 512 except PeerPacketData (2048).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "protocol/base_msg.h"

namespace zel_ru2d {
inline namespace seednode {

// 4401: sent to a peer being punched, to its local and (when different) its NAT address.
class PtlPunchNodeReq : public FieldMsg<PtlPunchNodeReq, 4401, 512, false> {
public:
    uint8_t leadByte = 1;
    uint64_t peerId = 0;     // the punching node
    uint32_t localIp = 0;    // its local address (first octet in bits 0-7)
    uint16_t localPort = 0;  // host order
    uint32_t natIp = 0;
    uint16_t natPort = 0;
    uint64_t dstPeerId = 0;  // the node being punched

    template <class F>
    void fields(F& f) {
        f.u8(leadByte);
        f.u64(peerId);
        f.ipv4(localIp);
        f.u16(localPort);
        f.ipv4(natIp);
        f.u16(natPort);
        f.u64(dstPeerId);
    }
};

// 4402: the answer to every punch request; isPermit 1 when the requester is now punched.
class PtlPunchNodeRsp : public FieldMsg<PtlPunchNodeRsp, 4402, 512, false> {
public:
    uint8_t leadByte = 1;
    uint64_t peerId = 0;     // the answering node
    uint64_t dstPeerId = 0;  // the requester
    uint8_t isPermit = 0;

    template <class F>
    void fields(F& f) {
        f.u8(leadByte);
        f.u64(peerId);
        f.u64(dstPeerId);
        f.u8(isPermit);
    }
};

// 4403: periodic ping to a punched peer.
class PeerPingReq : public FieldMsg<PeerPingReq, 4403, 512, false> {
public:
    uint64_t peerId = 0;
    uint32_t sendTime = 0;   // the sender's millisecond tick, echoed in the answer
    uint32_t sentTotal = 0;  // messages sent to this peer, this ping included
    uint16_t wanUploadUsableSubstreamNum = 0;
    uint16_t lanUploadUsableSubstreamNum = 0;

    template <class F>
    void fields(F& f) {
        f.u64(peerId);
        f.u32(sendTime);
        f.u32(sentTotal);
        f.u16(wanUploadUsableSubstreamNum);
        f.u16(lanUploadUsableSubstreamNum);
    }
};

// 4404: the answer to a ping, with the counters the pinging side turns into loss.
class PeerPingRsp : public FieldMsg<PeerPingRsp, 4404, 512, false> {
public:
    uint64_t peerId = 0;
    uint32_t sendTime = 0;  // the ping's, unchanged
    uint32_t sent = 0;
    uint32_t recv = 0;

    template <class F>
    void fields(F& f) {
        f.u64(peerId);
        f.u32(sendTime);
        f.u32(sent);
        f.u32(recv);
    }
};

// 4412: a node leaves, evicts a peer or refuses an unknown one.
class PeerLeaveNetwork : public FieldMsg<PeerLeaveNetwork, 4412, 512, false> {
public:
    enum Reason : uint8_t {
        kLeaveNet = 0,
        kKickPeer = 1,
        kDisableP2P = 2,
        kInvalidNode = 3,
        kResource404 = 4,
    };

    uint64_t peerId = 0;
    uint8_t reason = 0;

    // The reason as log lines name it: "leaveNet" ... "resource404", else "unknow".
    static const char* reasonName(uint8_t reason);

    template <class F>
    void fields(F& f) {
        f.u64(peerId);
        f.u8(reason);
    }
};

// 4409: a peer subscribes to byte ranges of a cached resource.
class PeerRangeReq : public FieldMsg<PeerRangeReq, 4409, 512, false> {
public:
    uint8_t leadByte = 1;
    uint64_t srcPeerId = 0;
    uint32_t m_requestId = 0;
    uint32_t m_taskId = 0;
    std::string m_resId;
    std::map<uint64_t, uint64_t> m_ranges;  // rangeStart -> rangeEnd (inclusive)
    std::list<uint32_t> m_valueList;
    std::string m_filename;

    template <class F>
    void fields(F& f) {
        f.u8(leadByte);
        f.u64(srcPeerId);
        f.u32(m_requestId);
        f.u32(m_taskId);
        f.str(m_resId);
        f.template list<uint32_t>(m_ranges, [](auto& g, auto& r) {
            g.u64(r.first);
            g.u64(r.second);
        });
        f.template list<uint32_t>(m_valueList, [](auto& g, auto& v) { g.u32(v); });
        f.str(m_filename);
    }
    // m_filename is optional: a missing or malformed one leaves it empty and the result 0.
    int decode(const unsigned char* data, int len) override;
};

// 4410: the answer to a range request.
class PeerRangeRsp : public FieldMsg<PeerRangeRsp, 4410, 512, false> {
public:
    enum Result : uint8_t {
        kAccepted = 0,
        kNoCapacity = 1,
        kNoResource = 2,
        kRangeNotReady = 3,
        kOverloaded = 4,
    };

    uint8_t leadByte = 1;
    uint64_t peerId = 0;
    uint32_t requestId = 0;
    uint32_t taskId = 0;
    std::string m_resId;
    uint8_t result = 0;

    template <class F>
    void fields(F& f) {
        f.u8(leadByte);
        f.u64(peerId);
        f.u32(requestId);
        f.u32(taskId);
        f.str(m_resId);
        f.u8(result);
    }
};

// 4407: one piece (at most 1024 bytes) of a served range.
class PeerPacketData : public FieldMsg<PeerPacketData, 4407, 2048, false> {
public:
    static constexpr uint8_t kFlagResend = 0x01;

    uint64_t peerId = 0;
    uint32_t taskId = 0;
    uint32_t requestId = 0;
    std::string fileName;  // the resource id
    uint64_t offset = 0;
    uint8_t m_flags = 0;  // bit 0: a resend; written as held
    uint32_t checkSum = 0;
    std::string data;
    bool isResend = false;  // not on the wire: bit 0 of m_flags after decode

    template <class F>
    void headFields(F& f) {
        f.u64(peerId);
        f.u32(taskId);
        f.u32(requestId);
        f.str(fileName);
        f.u64(offset);
        f.u8(m_flags);
        f.u32(checkSum);
    }
    template <class F>
    void fields(F& f) {
        headFields(f);
        f.str(data);
    }
    int decode(const unsigned char* data, int len) override;

    // The frame encode() would make with a payload of dataLen bytes in
    // `data`, written into out (room bytes) around the payload, which the
    // caller writes at out + payloadAt itself (`data` is not read): a sender
    // that reads the payload straight into its datagram. frameLength 0 when
    // the frame would not fit in room or in the message's capacity, and
    // nothing is written then.
    struct Around {
        uint32_t payloadAt = 0;
        uint32_t frameLength = 0;
    };
    Around encodeAround(unsigned char* out, uint32_t room, uint32_t dataLen);
};

// One acknowledgement window: bit i of bitmap is 1 when piece startPktSeq + i arrived.
struct PeerAckPieceInfo {
    uint16_t startPktSeq = 0;
    uint8_t maxPktId = 0;
    uint32_t bitmap = 0;

    template <class F>
    void fields(F& f) {
        f.u16(startPktSeq);
        f.u8(maxPktId);
        f.u32(bitmap);
    }
};

// 4408: a peer acknowledges pieces of one substream.
class PeerDataAckMsg : public FieldMsg<PeerDataAckMsg, 4408, 512, false> {
public:
    uint64_t peerId = 0;
    uint32_t taskId = 0;
    uint32_t requestId = 0;
    std::string fileName;
    std::vector<PeerAckPieceInfo> m_pieceInfo;

    template <class F>
    void fields(F& f) {
        f.u64(peerId);
        f.u32(taskId);
        f.u32(requestId);
        f.str(fileName);
        f.template list<uint16_t>(m_pieceInfo, [](auto& g, auto& w) { g.obj(w); });
    }
};

// 4411: a peer cancels one substream.
class PeerRemoveRange : public FieldMsg<PeerRemoveRange, 4411, 512, false> {
public:
    uint8_t leadByte = 1;
    uint64_t peerId = 0;
    uint32_t requestId = 0;
    uint32_t taskId = 0;
    std::string resId;

    template <class F>
    void fields(F& f) {
        f.u8(leadByte);
        f.u64(peerId);
        f.u32(requestId);
        f.u32(taskId);
        f.str(resId);
    }
};

}  // namespace seednode
}  // namespace zel_ru2d
