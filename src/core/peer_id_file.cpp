/*
 * Saves a 64-bit peer id as 8 bytes, least significant first, at offset 0 of a file, and reads it
 * back. Both directions use shifts rather than copying the integer's memory, so the byte order on
 * disk does not depend on the host. Each call opens and closes its own descriptor and logs its
 * outcome.
 */
#include "core/peer_id_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/log_file.h"

namespace zel_ru2d {

bool PeerIdFile::write(const std::string& path, uint64_t peerId) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, kFileMode);
    if (fd < 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]", "open peerid file failed, filePath: %s, err: %s",
                path.c_str(), strerror(errno));
        return false;
    }
    unsigned char bytes[kSize];
    for (uint32_t i = 0; i < kSize; ++i) {
        // Byte i holds bits 8i to 8i+7. For 0x0102030405060708, bytes[0] is 0x08 and bytes[7] is
        // 0x01.
        bytes[i] = static_cast<unsigned char>(peerId >> (8 * i));
    }
    ssize_t written = pwrite(fd, bytes, sizeof(bytes), 0);
    // A partial write counts as failure, and a negative result is logged as length 0.
    if (written < static_cast<ssize_t>(sizeof(bytes))) {
        int err = errno;
        ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]",
                "write peerid file failed, filePath: %s, len: %u, writeLen: %u, err: %s",
                path.c_str(), static_cast<unsigned>(written < 0 ? 0 : written), kSize,
                strerror(err));
        close(fd);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[sdkInfo]", "wirte peerid file success, peerid: %llu, filePath: %s",
            static_cast<unsigned long long>(peerId), path.c_str());
    close(fd);
    return true;
}

bool PeerIdFile::read(const std::string& path, uint64_t& peerId) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]", "open peerid file failed, filePath: %s, err: %s",
                path.c_str(), strerror(errno));
        return false;
    }
    unsigned char bytes[kSize];
    ssize_t got = pread(fd, bytes, sizeof(bytes), 0);
    // errno is saved here because close may overwrite it.
    int err = errno;
    close(fd);
    if (got != static_cast<ssize_t>(sizeof(bytes))) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]",
                "read peerid file failed, filePath: %s, len: %u, readLen: %u, err: %s",
                path.c_str(), static_cast<unsigned>(got < 0 ? 0 : got), kSize,
                got < 0 ? strerror(err) : "short file");
        return false;
    }
    uint64_t value = 0;
    for (int i = static_cast<int>(kSize) - 1; i >= 0; --i) {
        // Walking from bytes[7] down and shifting left leaves bytes[0] in the low byte, which
        // undoes write's order.
        value = (value << 8) | bytes[i];
    }
    peerId = value;
    ZEL_LOG(0, TRANS_LOG_INFO, "[sdkInfo]", "read peerid file success, peerid: %llu",
            static_cast<unsigned long long>(peerId));
    return true;
}

}  // namespace zel_ru2d
