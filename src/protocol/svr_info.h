// TrackerSvrInfo and StunSvrInfo: one server address each (IPv4 value, first octet in bits
// 0-7, and its ports in order), as the login answers list them. Two distinct types of the
// same shape: tracker entries feed the tracker and dispatcher links, STUN entries the STUN
// link. On the wire: ipv4, then a u32-counted list of u16 ports.
#pragma once

#include <cstdint>
#include <vector>

namespace zel_ru2d {

struct SvrInfoFields {
    uint32_t ip = 0;
    std::vector<uint16_t> ports;

    template <class F>
    void fields(F& f) {
        f.ipv4(ip);
        f.template list<uint32_t>(ports, [](auto& g, auto& port) { g.u16(port); });
    }
};

struct TrackerSvrInfo : SvrInfoFields {};
struct StunSvrInfo : SvrInfoFields {};

}  // namespace zel_ru2d
