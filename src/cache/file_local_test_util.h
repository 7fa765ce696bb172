#pragma once
// Test helpers of the file cache: a temporary cache directory and resource
// ids, headers and data patterns to fill it with.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cache/file_local_head.h"

namespace zel_ru2d {
namespace cachetest {

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/file_cache_test_XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            m_path = tmpl;
    }
    ~TempDir() {
        if (m_path.empty())
            return;
        // Give back permissions a test took away, so that everything goes.
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(m_path, ec))
            chmod(e.path().c_str(), 0700);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A 40-character hexadecimal id that differs by n.
inline std::string resId(unsigned n) {
    char buf[48];
    snprintf(buf, sizeof(buf), "%08x%032x", n, n * 2654435761u);
    return buf;
}

inline std::string digest(char c) {
    return std::string(40, c);
}

// Byte i of resource `seed`'s data: varies with both, so a block read from
// the wrong place or the wrong file shows.
inline char dataByte(unsigned seed, long long i) {
    return static_cast<char>((i * 131 + (i >> 13) * 7 + seed * 17) & 0xff);
}

inline std::string dataOf(unsigned seed, long long from, long long len) {
    std::string s(static_cast<size_t>(len), '\0');
    for (long long i = 0; i < len; ++i)
        s[static_cast<size_t>(i)] = dataByte(seed, from + i);
    return s;
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An id as a test message may show it.
inline std::string printableId(const std::string& id) {
    std::string out;
    for (char c : id)
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return "[" + out + "]";
}

// A header as the cache writes it.
inline std::string headerBytes(const std::string& id, const std::string& sha, long long size) {
    FileLocalHead head;
    head.setResId(id);
    head.setFileSha(sha);
    head.setFileSize(size);
    char buf[256];
    int len = 0;
    head.encode(buf, len);
    return std::string(buf, static_cast<size_t>(len));
}

}  // namespace cachetest
}  // namespace zel_ru2d
