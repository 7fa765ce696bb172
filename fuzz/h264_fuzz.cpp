// Fuzz target: arbitrary bytes as FLV video tag bodies for the live test's
// H.264 classification, and as a buffer of FLV tags for the SEI-stamp reader.
// The first byte picks the parser's state (key frame seen or not, stopped);
// the rest is the body, copied into a block of exactly its size so that any
// read past it is caught. Answers must be 0, 1 or 2 and a key frame, once
// seen, stays seen. Seeds: tests/data/live/h264.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fleetprobe/probe/flv_parser.h"
#include "fleetprobe/probe/h264_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    std::unique_ptr<char[]> body(new char[size > 0 ? size : 1]);
    if (size > 0)
        std::memcpy(body.get(), data, size);

    zel_ru2d::CZRH264Parser parser;
    if (mode & 1) {
        char key[] = {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x65, 0};
        zel_ru2d::tag_decode_data out;
        parser.parseData(key, sizeof key, out);
    }
    if (mode & 2)
        parser.Stop();
    const bool keyBefore = parser.keyFrameSeen();
    zel_ru2d::tag_decode_data out;
    const int r = parser.parseData(body.get(), static_cast<int>(size), out);
    if (r < 0 || r > 2 || out.frameKind > 1 || (keyBefore && !parser.keyFrameSeen())) {
        std::fprintf(stderr, "bad answer %d kind %u\n", r, out.frameKind);
        std::abort();
    }
    // The unit walk on its own, from every offset the container could hand in.
    parser.parseNALU(body.get(), static_cast<int>(size), out);

    zel_ru2d::FlvParser flv;
    flv.Parse(body.get(), static_cast<unsigned>(size));
    zel_ru2d::FlvParser::checkTagOK(body.get(), static_cast<unsigned>(size));
    return 0;
}
