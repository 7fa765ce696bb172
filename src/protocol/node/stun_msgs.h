// The STUN server's conversation, framed like every other message (not the standard STUN
// format), on the node's main UDP socket that also carries the peer traffic.
//
// Ping/answer (3401/3402): the answer reports the node's public address. Someone-calls-you
// (3405): a peer wants to reach the node, which then punches towards it. The call request and
// answer (3403/3404) keep their layouts although nothing builds them.
//
// Every class sends sequence 0 whatever `seq` holds; a received sequence is stored in `seq`
// and read by nobody. Capacity 512 throughout.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/base_msg.h"

namespace zel_ru2d {
inline namespace seednode {

// 3401: keeps the session alive; sendTime is the node's millisecond tick, echoed back.
class StunPingReq : public FieldMsg<StunPingReq, 3401, 512, false> {
public:
    uint64_t peerId = 0;
    uint32_t sendTime = 0;

    template <class F>
    void fields(F& f) {
        f.u64(peerId);
        f.u32(sendTime);
    }
};

// 3402: retCode 0 is success; natIp:natPort is the node's public address as the server saw
// the ping arrive; sendTime is the ping's, unchanged.
class StunPingRsp : public FieldMsg<StunPingRsp, 3402, 512, false> {
public:
    uint32_t retCode = 0;
    std::string msg;
    uint32_t natIp = 0;
    uint16_t natPort = 0;
    uint32_t sendTime = 0;

    template <class F>
    void fields(F& f) {
        f.u32(retCode);
        f.str(msg);
        f.ipv4(natIp);
        f.u16(natPort);
        f.u32(sendTime);
    }
};

// 3403: a node asks the server to introduce it to another node. Nothing builds it.
class PtlCmdICallSomeOneReq : public FieldMsg<PtlCmdICallSomeOneReq, 3403, 512, false> {
public:
    uint64_t peerId = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint64_t dstPeerId = 0;
    uint32_t dstIp = 0;
    uint16_t dstPort = 0;
    uint16_t callType = 0;

    template <class F>
    void fields(F& f) {
        f.u64(peerId);
        f.u32(ip);
        f.u16(port);
        f.u64(dstPeerId);
        f.u32(dstIp);
        f.u16(dstPort);
        f.u16(callType);
    }
};

// 3404: the server's answer to 3403. Nothing builds it.
class PtlCmdICallSomeOneRsp : public FieldMsg<PtlCmdICallSomeOneRsp, 3404, 512, false> {
public:
    uint32_t retCode = 0;
    std::string msg;
    uint64_t peerId = 0;
    uint64_t dstPeerId = 0;

    template <class F>
    void fields(F& f) {
        f.u32(retCode);
        f.str(msg);
        f.u64(peerId);
        f.u64(dstPeerId);
    }
};

// 3405: peer peerId wants to reach the node; its local and public (NAT) addresses.
class PtlCmdSomeOneCallYou : public FieldMsg<PtlCmdSomeOneCallYou, 3405, 512, false> {
public:
    uint64_t peerId = 0;
    uint32_t localIp = 0;
    uint16_t localPort = 0;
    uint32_t natIp = 0;
    uint16_t natPort = 0;

    template <class F>
    void fields(F& f) {
        f.u64(peerId);
        f.ipv4(localIp);
        f.u16(localPort);
        f.ipv4(natIp);
        f.u16(natPort);
    }
};

}  // namespace seednode
}  // namespace zel_ru2d
