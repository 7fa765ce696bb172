#pragma once
// What a cache file offers its users: data writes and reads at data offsets
// (offset 0 is the first byte after the header). FileLocal is the one kind.

namespace zel_ru2d {

class FileHandler {
public:
    // The count written or read, or a negative result code.
    virtual long long writeData(const char* data, long long len, long long offset) = 0;
    virtual long long readData(char* buf, long long len, long long offset) = 0;

protected:
    // Not deleted through this interface.
    ~FileHandler() = default;
};

}  // namespace zel_ru2d
