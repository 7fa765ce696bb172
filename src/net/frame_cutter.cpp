/*
 * Judges the frame at the start of a byte run from its start mark, big-endian total and end mark,
 * keeping no state between calls.
 */
#include "net/frame_cutter.h"

namespace zel_ru2d {
namespace zelNetMod {

int FrameCutter::frameLength(const void* bytes, uint32_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    if (n < kMinFrame)
        return 0;
    if (b[0] != 0x02)
        return -1;
    uint32_t total = ((uint32_t)b[1] << 24) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 8) | b[4];
    if (total < kMinFrame)
        return -1;
    if (total > kMaxFrame)
        return -1;
    // The range checks run before this wait, so an oversized declared total fails at once instead
    // of waiting forever.
    if (n < total)
        return 0;
    return b[total - 1] == 0x03 ? (int)total : -1;
}

}  // namespace zelNetMod
}  // namespace zel_ru2d
