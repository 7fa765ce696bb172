// Fuzz target: arbitrary bytes into the decoder of every class of fleetprobe's catalogue
// (tests/catalog and tests/catalog/fleetprobe; seeds in tests/data/frames-fleetprobe).
//
// Each input goes to every decoder twice: as received (mostly refused by the frame checks)
// and with its marks and command rewritten for that class, so every body parser sees it.
// Results stay among the codes the classes document (-1 to -5; -9 from the shared NAT
// pair). A decoded message that re-encodes must give, through a copy, a frame that decodes
// again and encodes to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "catalog.h"
#include "protocol/easy_package.h"

namespace {

namespace catalog = zel_ru2d::catalog;

[[noreturn]] void fail(const catalog::Entry& e, const char* what, int r) {
    std::fprintf(stderr, "%s: %s (%d)\n", e.className.c_str(), what, r);
    std::abort();
}

std::vector<unsigned char> frameOf(const zel_ru2d::BaseMsg& m) {
    return std::vector<unsigned char>(m.frame(), m.frame() + m.frameLength());
}

void exercise(const catalog::Entry& e, const unsigned char* data, int len) {
    auto m = e.makeEmpty();
    const int r = m->decode(data, len);
    if (r > 0 || (r < -5 && r != -9))
        fail(e, "unknown decode result", r);
    if (r != 0)
        return;
    if (m->frameLength() != len)
        fail(e, "decoded frame length differs", m->frameLength());
    auto copy = e.copy(*m);
    const int enc = copy->encode();
    if (copy->frameLength() > copy->capacity())
        fail(e, "frame beyond capacity", 0);
    if (enc != 0 || copy->truncated())
        return;  // a re-encode may grow (an empty list entry now written whole)
    auto again = e.makeEmpty();
    const int r2 = again->decode(copy->frame(), copy->frameLength());
    if (r2 != 0)
        fail(e, "re-encoded frame does not decode", r2);
    if (again->encode() != 0 || frameOf(*again) != frameOf(*copy))
        fail(e, "encode(decode(x)) is not stable", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    const int len = static_cast<int>(size);
    // An exact-size heap copy, so that any read past the frame is caught.
    std::vector<unsigned char> raw(data, data + size);
    std::vector<unsigned char> framed(raw);
    for (const catalog::Entry& e : catalog::entries()) {
        exercise(e, raw.empty() ? nullptr : raw.data(), len);
        if (size >= 16) {
            framed[0] = zel_ru2d::EasyPackage::kStartMark;
            framed[size - 1] = zel_ru2d::EasyPackage::kEndMark;
            zel_ru2d::putU16(&framed[7], e.command);
            exercise(e, framed.data(), len);
        }
    }
    return 0;
}
