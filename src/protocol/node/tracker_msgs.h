// The tracker session, over the tracker client's TCP link: login (2401/2402), heartbeat
// (2403/2404), exit (2409) and the tracker's settings push (2410). The peer-list query and its
// answer (2407/2408) keep their layouts although nothing builds them.
//
// Requests carry `seq` as held (the tracker client sets one value for the whole run); a
// received sequence is stored in `seq` and compared by nobody. The session block carries the
// access token because the tracker checks it; nothing in this file logs a message's fields.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/base_msg.h"
#include "protocol/node/peer_session.h"

namespace zel_ru2d {
inline namespace seednode {

// 2401: the node logs in to the tracker. flagBit0 is bit 0 of flag held as a boolean: encoding
// ORs it into the member (never clearing it) and decoding sets it when the bit is set.
class TrackerLoginReq : public FieldMsg<TrackerLoginReq, 2401, 1024> {
public:
    PeerSession session;
    uint8_t devType = 0;
    uint8_t netType = 0;
    uint8_t enable_p2p = 0;
    uint16_t isp = 0;       // one byte in the node, widened on the wire
    uint16_t province = 0;  // likewise
    std::string uuid;
    uint8_t flag = 0;
    bool flagBit0 = false;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u8(devType);
        f.u8(netType);
        f.u8(enable_p2p);
        f.u16(isp);
        f.u16(province);
        f.str(uuid);
        if constexpr (F::kReading) {
            f.u8(flag);
        } else {
            f.flags0(flag, flagBit0);
        }
    }
    int decode(const unsigned char* data, int len) override;
};

// 2402: retCode 0 means logged in; msg is only logged.
class TrackerLoginRsp : public FieldMsg<TrackerLoginRsp, 2402, 512> {
public:
    uint32_t retCode = 0;
    std::string msg;

    template <class F>
    void fields(F& f) {
        f.u32(retCode);
        f.str(msg);
    }
};

// 2403: the periodic heartbeat with the node's addresses, NAT type and upload capacity.
// `overload` is optional on receipt: a frame that ends before it decodes with 0.
class PeerHeartBeatReq : public FieldMsg<PeerHeartBeatReq, 2403, 1024> {
public:
    PeerSession session;
    uint8_t devType = 0;
    uint8_t netType = 0;
    uint8_t enable_p2p = 0;
    uint32_t timestamp = 0;  // millisecond tick, echoed in the answer
    uint32_t localIp = 0;
    uint16_t localPort = 0;
    uint32_t natIp = 0;
    uint16_t natPort = 0;
    uint8_t natType = 0;
    uint32_t stunIp = 0;
    uint16_t stunPort = 0;
    uint16_t wanUploadUsableSubstreamNum = 0;
    uint16_t lanUploadUsableSubstreamNum = 0;
    uint8_t overload = 0;

    template <class F>
    void fields(F& f) {
        requiredFields(f);
        f.u8(overload);
    }
    int decode(const unsigned char* data, int len) override;

private:
    template <class F>
    void requiredFields(F& f) {
        f.obj(session);
        f.u8(devType);
        f.u8(netType);
        f.u8(enable_p2p);
        f.u32(timestamp);
        f.ipv4(localIp);
        f.u16(localPort);
        f.ipv4(natIp);
        f.u16(natPort);
        f.u8(natType);
        f.ipv4(stunIp);
        f.u16(stunPort);
        f.u16(wanUploadUsableSubstreamNum);
        f.u16(lanUploadUsableSubstreamNum);
    }
};

// 2404: the heartbeat answer; timestamp is the heartbeat's, for the round-trip time.
class PeerHeartBeatRsp : public FieldMsg<PeerHeartBeatRsp, 2404, 512> {
public:
    uint32_t retCode = 0;
    std::string msg;
    uint32_t timestamp = 0;

    template <class F>
    void fields(F& f) {
        f.u32(retCode);
        f.str(msg);
        f.u32(timestamp);
    }
};

// 2407: asks the tracker for peers holding a resource. Nothing builds it; the layout is the
// tracker's. The trailing fileName is optional on receipt.
class PeerListQueryReq : public FieldMsg<PeerListQueryReq, 2407, 512> {
public:
    PeerSession session;
    uint8_t devType = 0;
    std::string resId;
    uint64_t fileSize = 0;
    uint64_t rangeStart = 0;
    uint16_t wantPeerNum = 0;
    uint16_t maxPeerNum = 0;
    uint8_t natType = 0;
    uint32_t queryFlags = 0;
    std::set<uint64_t> excludePeers;  // u32-counted, ascending
    std::vector<uint32_t> valueList;  // u32-counted, in order
    std::string fileName;

    template <class F>
    void fields(F& f) {
        requiredFields(f);
        f.str(fileName);
    }
    int decode(const unsigned char* data, int len) override;

private:
    template <class F>
    void requiredFields(F& f) {
        f.obj(session);
        f.u8(devType);
        f.str(resId);
        f.u64(fileSize);
        f.u64(rangeStart);
        f.u16(wantPeerNum);
        f.u16(maxPeerNum);
        f.u8(natType);
        f.u32(queryFlags);
        f.template list<uint32_t>(excludePeers, [](auto& g, auto& v) { g.u64(v); });
        f.template list<uint32_t>(valueList, [](auto& g, auto& v) { g.u32(v); });
    }
};

// One peer of the peer-list answer, laid out like the heartbeat's own profile.
struct PeerInfo {
    uint32_t sdkVersion = 0;
    uint32_t appId = 0;
    uint64_t peerId = 0;
    uint8_t devType = 0;
    uint32_t localIp = 0;
    uint16_t localPort = 0;
    uint32_t natIp = 0;
    uint16_t natPort = 0;
    uint8_t natType = 0;
    uint32_t stunIp = 0;
    uint16_t stunPort = 0;
    uint16_t wanUploadUsableSubstreamNum = 0;
    uint16_t lanUploadUsableSubstreamNum = 0;
    std::map<uint64_t, uint64_t> ranges;  // u32-counted pairs, ascending key

    template <class F>
    void fields(F& f) {
        f.u32(sdkVersion);
        f.u32(appId);
        f.u64(peerId);
        f.u8(devType);
        f.u32(localIp);
        f.u16(localPort);
        f.u32(natIp);
        f.u16(natPort);
        f.u8(natType);
        f.u32(stunIp);
        f.u16(stunPort);
        f.u16(wanUploadUsableSubstreamNum);
        f.u16(lanUploadUsableSubstreamNum);
        f.template list<uint32_t>(ranges, [](auto& g, auto& r) {
            g.u64(r.first);
            g.u64(r.second);
        });
    }
};

// 2408: the peer-list answer. Nothing builds it. The trailing queryInterval is optional on
// receipt.
class PeerListQueryRsp : public FieldMsg<PeerListQueryRsp, 2408, 8192> {
public:
    uint32_t retCode = 0;
    std::string msg;
    std::string resId;
    uint64_t fileSize = 0;
    std::vector<PeerInfo> peers;  // u16-counted
    uint32_t queryInterval = 0;

    template <class F>
    void fields(F& f) {
        requiredFields(f);
        f.u32(queryInterval);
    }
    int decode(const unsigned char* data, int len) override;

private:
    template <class F>
    void requiredFields(F& f) {
        f.u32(retCode);
        f.str(msg);
        f.str(resId);
        f.u64(fileSize);
        f.template list<uint16_t>(peers, [](auto& g, auto& p) { g.obj(p); });
    }
};

// 2409: the node leaves the tracker.
class PeerExitReq : public FieldMsg<PeerExitReq, 2409, 512> {
public:
    PeerSession session;

    template <class F>
    void fields(F& f) {
        f.obj(session);
    }
};

// 2410: the tracker pushes server settings as (key, value) pairs, written in ascending key
// order. On receipt a repeated key keeps its first value, and a pair that does not lie whole
// before the end mark ends the decode with -9.
class ConfigControlReq : public FieldMsg<ConfigControlReq, 2410, 8192> {
public:
    uint32_t sdkVersion = 0;
    uint32_t appId = 0;
    uint64_t peerId = 0;
    uint8_t ctrlFlag = 0;
    std::map<uint32_t, uint32_t> configs;

    template <class F>
    void fields(F& f) {
        f.u32(sdkVersion);
        f.u32(appId);
        f.u64(peerId);
        f.u8(ctrlFlag);
        f.template list<uint32_t>(configs, [](auto& g, auto& kv) {
            g.u32(kv.first);
            g.u32(kv.second);
        });
    }
};

}  // namespace seednode
}  // namespace zel_ru2d
