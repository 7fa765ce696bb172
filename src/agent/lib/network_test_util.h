#pragma once
// Test helpers of the client and server tests: packets in the library's
// default framing, and a descriptor closed when it goes out of scope.

#include <unistd.h>

#include <string>

namespace gosk_lib {

// One BER SEQUENCE of n content bytes (short length form below 128, else the
// three-byte long form).
inline std::string berPacket(size_t n, char fill) {
    std::string p(1, '\x30');
    if (n < 0x80) {
        p.push_back(static_cast<char>(n));
    } else {
        p.push_back('\x83');
        p.push_back(static_cast<char>(n >> 16));
        p.push_back(static_cast<char>(n >> 8));
        p.push_back(static_cast<char>(n));
    }
    return p + std::string(n, fill);
}

// Closes the descriptor it holds when reset or destroyed.
struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    int fd;
};

}  // namespace gosk_lib
