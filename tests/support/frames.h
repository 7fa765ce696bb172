#pragma once
// Frames as the servers send them, for tests: 0x02, the 32-bit big-endian
// total length, 1, 1, the 16-bit command, six zero bytes, the body and 0x03.
// Test code only.

#include <cstdint>
#include <string>

namespace zel_ru2d {
namespace support {

std::string frame(uint16_t cmd, const std::string& body);

// The first 16 bytes of a frame that declares `total` and starts with
// `mark`: for the cases a frame cutter must refuse.
std::string frameHead(uint32_t total, char mark = 0x02);

// The command of a frame (0 when it is too short to hold one).
uint16_t commandOf(const std::string& frame);

// Stands in for an encoded message on a link's send path.
struct FrameMsg {
    std::string bytes;
    int encode() { return 0; }
    const unsigned char* frame() const {
        return reinterpret_cast<const unsigned char*>(bytes.data());
    }
    int frameLength() const { return static_cast<int>(bytes.size()); }
};

}  // namespace support
}  // namespace zel_ru2d
