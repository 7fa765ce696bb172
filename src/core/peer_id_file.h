#pragma once
// The peer-id file both programs keep in their log directory: exactly the
// 8 bytes of the 64-bit peer id, least significant first (the native order
// of the x86-64 boxes that read it back), no header, no newline. Writing
// overwrites the first 8 bytes in place: a shorter file is extended, bytes
// after the eighth are kept. A new file is made with mode 0644 (the id is not
// for others to change). Every outcome is logged with the tag "[sdkInfo]".
// Any thread; the callers serialise writes of one file.

#include <cstdint>
#include <string>

namespace zel_ru2d {

struct PeerIdFile {
    static const unsigned kFileMode = 0644;
    static const uint32_t kSize = 8;

    static bool write(const std::string& path, uint64_t peerId);
    // False when the file cannot be opened or holds fewer than 8 bytes;
    // peerId is then left as it was.
    static bool read(const std::string& path, uint64_t& peerId);
};

}  // namespace zel_ru2d
