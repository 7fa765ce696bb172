// The test-side catalogue of message classes: for every command an empty message (what a
// receiver builds before decode) and a few filled samples (the golden frames).
//
// Each message family registers itself from its own file, so families are added without
// touching a shared list. The registry and the families both programs speak (the NAT probe
// pair) sit here, tests/catalog/<family>_catalog.cpp; a program's own families sit in a
// directory of its own (seednode's in tests/catalog/node/), since the two programs give
// classes of the same names other codes and bodies. A program's catalogue is the shared
// files plus its own (zel_catalog_sources, cmake/Catalogues.cmake):
//
//     static const catalog::Family kPeer({
//         catalog::entry<PeerLeaveNetwork>("PeerLeaveNetwork", {
//             {"kick", [](PeerLeaveNetwork& m) { m.peerId = 7; m.reason = 1; }},
//         }),
//     });
//
// Each program's catalogue is compiled into its golden-frame tool and its fuzz target.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utils.h"
#include "protocol/base_msg.h"

namespace zel_ru2d {
namespace catalog {

struct Sample {
    std::string name;
    std::function<std::unique_ptr<BaseMsg>()> make;  // a filled message, not yet encoded
};

struct Entry {
    uint16_t command = 0;
    std::string className;
    std::function<std::unique_ptr<BaseMsg>()> makeEmpty;
    // A heap copy made through the class's own copy constructor (messages handed to workers).
    std::function<std::unique_ptr<BaseMsg>(const BaseMsg&)> copy;
    std::vector<Sample> samples;
};

// Every registered entry, ordered by command.
const std::vector<Entry>& entries();
const Entry* find(uint16_t command);

// Registers a family's entries at static initialisation.
struct Family {
    explicit Family(std::vector<Entry> family);
};

template <class M>
Entry entry(const char* className,
            std::vector<std::pair<std::string, std::function<void(M&)>>> fills) {
    Entry e;
    M probe;
    e.command = probe.command();
    e.className = className;
    e.makeEmpty = [] { return std::unique_ptr<BaseMsg>(new M()); };
    e.copy = [](const BaseMsg& m) {
        return std::unique_ptr<BaseMsg>(new M(static_cast<const M&>(m)));
    };
    for (auto& f : fills) {
        auto fill = f.second;
        e.samples.push_back({f.first, [fill] {
                                 auto m = std::make_unique<M>();
                                 fill(*m);
                                 return std::unique_ptr<BaseMsg>(std::move(m));
                             }});
    }
    return e;
}

// The IPv4 value of a.b.c.d.
inline uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Utils::ipFromOctets(a, b, c, d);
}

}  // namespace catalog
}  // namespace zel_ru2d
