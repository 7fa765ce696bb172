// Forward declarations of the message classes that headers above pass by pointer or
// reference without needing their layouts. The classes live in seednode's own namespace
// (inline in zel_ru2d), so a plain `class PeerRangeReq;` in zel_ru2d would declare another
// class; declare them through this header instead.
#pragma once

namespace zel_ru2d {
inline namespace seednode {

// Tracker family.
class PeerHeartBeatReq;
// STUN family.
class PtlCmdSomeOneCallYou;
// Peer family.
class PtlPunchNodeReq;
class PtlPunchNodeRsp;
class PeerPingReq;
class PeerPingRsp;
class PeerRangeReq;
class PeerRemoveRange;
class PeerDataAckMsg;
// Dispatcher family.
class DeleteFileReqV2;

}  // namespace seednode
}  // namespace zel_ru2d
