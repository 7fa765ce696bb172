#pragma once
// The 124-byte header at the front of every cache file and its on-disk form.
// The header names the resource, carries the digest text and the full size the
// download order announced, and the time the file was started; its size field
// is what tells a complete file (124 + size bytes long) from a partial one.
// On disk every integer is little-endian whatever the host, fields packed.
// Not thread-safe: each object belongs to the one FileLocal that made it.

#include <cstdint>
#include <string>

namespace zel_ru2d {

class FileLocalHead {
public:
    static const int kHeadSize = 124;
    // resId and the digest text are stored as exactly this many characters.
    static const int kIdLength = 40;
    static const int kErrBadHead = -20015;

    FileLocalHead();

    // Writes the 124 header bytes to buf (at least 124 bytes, any alignment)
    // and sets len to 124. A resId or digest text that is not 40 characters
    // long is written as forty "0". Always 0.
    int encode(char* buf, int& len) const;
    // Reads a header: 0, or -20015 for fewer than 124 bytes, a magic other
    // than "DIZU" or a head size other than 124. Any version is accepted. The
    // members are stored as they are read, so a refused header leaves the
    // object partly overwritten; callers discard it then.
    int decode(const char* buf, int len);

    int getHeadSize() const { return m_headSize; }
    int setFileSize(long long fileSize) {
        m_fileSize = fileSize;
        return 0;
    }
    long long getFileSize() const { return m_fileSize; }
    // 0, or -20015 (member unchanged) unless exactly 40 characters.
    int setResId(const std::string& resId);
    std::string getResId() const { return m_resId; }
    int setFileSha(const std::string& fileSha);
    std::string getFileSha() const { return m_fileSha; }
    // Stamps the current calendar time in seconds; always 1.
    int setCreateTime();
    long long getCreateTime() const { return m_createTime; }
    int setVersion(int version) {
        m_version = version;
        return 0;
    }
    int getVersion() const { return m_version; }
    int setAccessTime(long long accessTime) {
        m_accessTime = accessTime;
        return 0;
    }
    long long getAccessTime() const { return m_accessTime; }
    int setAccessCount(int accessCount) {
        m_accessCount = accessCount;
        return 0;
    }
    int getAccessCount() const { return m_accessCount; }

private:
    std::string m_magic;
    int32_t m_version;
    int32_t m_headSize;
    int64_t m_fileSize;
    std::string m_resId;
    std::string m_fileSha;
    int64_t m_createTime;
    int64_t m_accessTime;
    int32_t m_accessCount;
    int32_t m_reserved;
};

}  // namespace zel_ru2d
