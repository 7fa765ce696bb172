// SvrInfoFields: one server address (IPv4 value, first octet in bits 0-7, and its ports in
// order), as server lists carry it. On the wire: ipv4, then a u32-counted list of u16
// ports. Each program's catalogue names its own entry types over these fields; the code
// that fills a link's server list takes the fields alone.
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

}  // namespace zel_ru2d
