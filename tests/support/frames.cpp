/*
 * Builds the byte frames the tests send and expect: whole frames, bare heads with a chosen mark
 * and length, and the command read back out of a frame.
 */
#include "support/frames.h"

namespace zel_ru2d {
namespace support {

namespace {
// Appends the value big-endian, high byte first.
void putTotal(std::string& f, uint32_t total) {
    for (int shift = 24; shift >= 0; shift -= 8)
        f += static_cast<char>(total >> shift);
}
}  // namespace

std::string frame(uint16_t cmd, const std::string& body) {
    std::string f;
    f += '\x02';
    // 16 counts the mark, the length, the two 1 bytes, the command, the six zeros and the end
    // mark.
    putTotal(f, 16 + static_cast<uint32_t>(body.size()));
    f += '\x01';
    f += '\x01';
    f += static_cast<char>(cmd >> 8);
    f += static_cast<char>(cmd);
    f.append(6, '\0');
    f += body;
    f += '\x03';
    return f;
}

std::string frameHead(uint32_t total, char mark) {
    // The first 16 bytes are the 15-byte head plus one body byte; then the mark and the length are
    // overwritten.
    std::string f = frame(1, std::string(16, 'b')).substr(0, 16);
    f[0] = mark;
    std::string t;
    putTotal(t, total);
    f.replace(1, 4, t);
    return f;
}

uint16_t commandOf(const std::string& frame) {
    // The command sits in bytes 7 and 8.
    if (frame.size() < 9)
        return 0;
    return static_cast<uint16_t>((static_cast<uint8_t>(frame[7]) << 8) |
                                 static_cast<uint8_t>(frame[8]));
}

}  // namespace support
}  // namespace zel_ru2d
