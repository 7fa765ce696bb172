// The login conversation, over the login client's TCP connection to the login server.
//
// Login request/answer (1401/1402): the node's identity in, an access token, the ISP and
// province codes and the tracker and STUN server lists out. Tracker query (1403/1404) and
// STUN query (1405/1406): one of the two server lists again, after a successful login.
//
// The node encodes the requests and decodes the answers; the other halves exist with the same
// layouts for the server side. Requests go out with `seq` as held (0, the node never numbers
// them); a received sequence is stored in `seq` and compared by nobody. Server lists are
// u16-counted lists of server entries (ipv4, then a u32-counted list of u16 ports).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/base_msg.h"
#include "protocol/node/peer_session.h"
#include "protocol/node/svr_info.h"

namespace zel_ru2d {
inline namespace seednode {

// 1401: the node logs in. flag0 travels as bit 0 of flags: encoding ORs it into the member,
// decoding sets it from the byte read.
class PeerLoginReq : public FieldMsg<PeerLoginReq, 1401, 512> {
public:
    uint32_t sdkVersion = 0;
    uint32_t appId = 0;
    uint64_t peerId = 0;
    uint8_t devType = 0;
    std::string token1;  // the two text fields of the node's login token
    std::string token2;
    uint8_t flags = 0;
    bool flag0 = false;

    template <class F>
    void fields(F& f) {
        f.u32(sdkVersion);
        f.u32(appId);
        f.u64(peerId);
        f.u8(devType);
        f.str(token1);
        f.str(token2);
        f.flags0(flags, flag0);
    }
};

// 1402: the login answer. retCode 0 is success; anything else is a refusal (-10001 and -1006
// also end the node's later queries). `token` is the node's new access token.
class PeerLoginRsp : public FieldMsg<PeerLoginRsp, 1402, 8192> {
public:
    int32_t retCode = 0;
    std::string msg;
    std::string token;
    uint8_t isp = 0;
    uint8_t province = 0;
    std::vector<TrackerSvrInfo> trackerList;
    std::vector<StunSvrInfo> stunList;

    template <class F>
    void fields(F& f) {
        f.i32(retCode);
        f.str(msg);
        f.str(token);
        f.u8(isp);
        f.u8(province);
        f.template list<uint16_t>(trackerList, [](auto& g, auto& s) { g.obj(s); });
        f.template list<uint16_t>(stunList, [](auto& g, auto& s) { g.obj(s); });
    }
};

// 1403: asks for the tracker list again. reservedList is always empty from the node.
class TrackerQueryReq : public FieldMsg<TrackerQueryReq, 1403, 512> {
public:
    PeerSession session;
    uint8_t devType = 0;
    std::vector<uint32_t> reservedList;
    uint8_t flags = 0;
    bool flag0 = false;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u8(devType);
        f.template list<uint32_t>(reservedList, [](auto& g, auto& v) { g.u32(v); });
        f.flags0(flags, flag0);
    }
};

// 1404: the tracker list.
class TrackerQueryRsp : public FieldMsg<TrackerQueryRsp, 1404, 8192> {
public:
    int32_t retCode = 0;
    std::string msg;
    std::vector<TrackerSvrInfo> trackerList;

    template <class F>
    void fields(F& f) {
        f.i32(retCode);
        f.str(msg);
        f.template list<uint16_t>(trackerList, [](auto& g, auto& s) { g.obj(s); });
    }
};

// 1405: asks for the STUN server list again. Unlike 1403 it has no flags byte.
class StunQueryReq : public FieldMsg<StunQueryReq, 1405, 512> {
public:
    PeerSession session;
    uint8_t devType = 0;
    std::vector<uint32_t> reservedList;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u8(devType);
        f.template list<uint32_t>(reservedList, [](auto& g, auto& v) { g.u32(v); });
    }
};

// 1406: the STUN server list.
class StunQueryRsp : public FieldMsg<StunQueryRsp, 1406, 8192> {
public:
    int32_t retCode = 0;
    std::string msg;
    std::vector<StunSvrInfo> stunList;

    template <class F>
    void fields(F& f) {
        f.i32(retCode);
        f.str(msg);
        f.template list<uint16_t>(stunList, [](auto& g, auto& s) { g.obj(s); });
    }
};

}  // namespace seednode
}  // namespace zel_ru2d
