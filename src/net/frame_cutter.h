#pragma once
// Cuts the engine's frames out of received bytes. A frame is 0x02, its
// 32-bit big-endian total length, the rest of a 16-byte-or-longer message and
// 0x03 as its last byte. A TCP connection cuts every complete frame from the
// front of its receive buffer and keeps the incomplete tail for the next
// read; a datagram must hold exactly one frame.
// Stateless; any thread.

#include <stdint.h>

#include "net/net_block_buf.h"

namespace zel_ru2d {
namespace zelNetMod {

class FrameCutter {
public:
    // The shortest frame: header and end mark.
    static constexpr uint32_t kMinFrame = 16;
    // A frame longer than the receive buffer can never complete.
    static constexpr uint32_t kMaxFrame = NetBlockBuf::kCeiling;

    // The frame at the start of `bytes`: its length, 0 when more bytes are
    // needed, -1 when the bytes cannot start a frame (bad marks, or a declared
    // total below kMinFrame or above kMaxFrame).
    static int frameLength(const void* bytes, uint32_t n);

    // True when the bytes are one whole frame and nothing else.
    static bool isWholeFrame(const void* bytes, uint32_t n) {
        int r = frameLength(bytes, n);
        return r > 0 && static_cast<uint32_t>(r) == n;
    }

    struct Cut {
        uint32_t consumed;  // bytes of the frames handed on
        bool bad;           // the bytes after them cannot start a frame
    };

    // Hands every complete frame at the front of `bytes` to
    // onFrame(const char* frame, uint32_t len), in order, and stops at an
    // incomplete one (kept for more bytes) or at bytes that cannot start a
    // frame (bad: the stream cannot go on). The caller drops `consumed`
    // bytes from its buffer afterwards.
    template <class OnFrame>
    static Cut cut(const char* bytes, uint32_t n, OnFrame&& onFrame) {
        uint32_t off = 0;
        while (off < n) {
            int r = frameLength(bytes + off, n - off);
            if (r == 0)
                break;
            if (r < 0)
                return Cut{off, true};
            onFrame(bytes + off, static_cast<uint32_t>(r));
            off += static_cast<uint32_t>(r);
        }
        return Cut{off, false};
    }
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
