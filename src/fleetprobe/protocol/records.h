// Records nested in fleetprobe's messages: the session block that opens the node's requests,
// the tracker and STUN server entries of the login server's lists, and the peer entry of a
// peer list. Each is encoded into its own buffer and travels as a block (u32 length, body).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleetprobe/protocol/codec.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

// Version, application, node id and access token. Body: u32, u32, u64, string.
class PeerSession : public FpRecord {
public:
    static constexpr int kCapacity = 512;

    explicit PeerSession(int capacity = kCapacity) : FpRecord(capacity) {}
    PeerSession(const PeerSession&) = default;
    PeerSession& operator=(const PeerSession&) = default;
    virtual ~PeerSession() = default;

    // -1 when the capacity is below 20 or a field does not fit, else 0.
    int EncodeContent();
    // -1 / -2 as FpRecord::loadContent, else every field read when it fits, and 0.
    int DecodeContent(const unsigned char* data, int n);

    uint32_t m_sdkVersion = 0;
    uint32_t m_appId = 0;
    uint64_t m_peerId = 0;
    std::string m_accessToken;
};

// One server: its address (IPv4, first octet in bits 0-7) and ports. Body: u32, then a
// u32-counted list of u16.
class ServerEntry : public FpRecord {
public:
    static constexpr int kCapacity = 512;

    explicit ServerEntry(int capacity = kCapacity) : FpRecord(capacity) {}
    ServerEntry(const ServerEntry&) = default;
    ServerEntry& operator=(const ServerEntry&) = default;

    // -1 when the capacity is below 20, the address or the port count does not fit; -2 when
    // a port does not fit; else 0.
    int EncodeContent();
    // -1 / -2 as FpRecord::loadContent; -3 address or port count missing; -4 a port
    // missing (the ports before it stay read); else 0.
    int DecodeContent(const unsigned char* data, int n);

    uint32_t m_ip = 0;
    std::vector<uint16_t> m_ports;
};

class TrackerSvrInfo : public ServerEntry {
public:
    using ServerEntry::ServerEntry;
};

class StunSvrInfo : public ServerEntry {
public:
    using ServerEntry::ServerEntry;
};

// One peer of a peer list; its body is always 43 bytes.
class PeerInfo : public FpRecord {
public:
    static constexpr int kCapacity = 256;

    explicit PeerInfo(int capacity = kCapacity) : FpRecord(capacity) {}
    PeerInfo(const PeerInfo&) = default;
    PeerInfo& operator=(const PeerInfo&) = default;

    // -1 when the capacity is below 20 or a field does not fit, else 0.
    int EncodeContent();
    // -1 / -2 as FpRecord::loadContent, else every field read when it fits, and 0.
    int DecodeContent(const unsigned char* data, int n);

    uint32_t m_sdkVersion = 0;
    uint32_t m_appId = 0;
    uint64_t m_peerId = 0;
    uint8_t m_devType = 0;
    uint8_t m_netType = 0;
    uint32_t m_localIp = 0;
    uint16_t m_localPort = 0;
    uint32_t m_natIp = 0;
    uint16_t m_natPort = 0;
    uint8_t m_natType = 0;
    uint32_t m_stunIp = 0;
    uint16_t m_stunPort = 0;
    uint16_t m_wanUploadUsableSubstreamNum = 0;
    uint16_t m_lanUploadUsableSubstreamNum = 0;
    uint8_t m_flag1 = 255;
    uint8_t m_flag2 = 0;

    template <class F>
    void fields(F& f) {
        f.u32(m_sdkVersion);
        f.u32(m_appId);
        f.u64(m_peerId);
        f.u8(m_devType);
        f.u8(m_netType);
        f.u32(m_localIp);
        f.u16(m_localPort);
        f.u32(m_natIp);
        f.u16(m_natPort);
        f.u8(m_natType);
        f.u32(m_stunIp);
        f.u16(m_stunPort);
        f.u16(m_wanUploadUsableSubstreamNum);
        f.u16(m_lanUploadUsableSubstreamNum);
        f.u8(m_flag1);
        f.u8(m_flag2);
    }
};

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
