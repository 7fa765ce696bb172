#pragma once
// Base64 encoding (the standard alphabet, "=" padding) for the HTTP client's
// header values. Stateless: make one on the stack where it is needed. Any
// thread.

#include <cstdint>
#include <string>

namespace zel_ru2d {

class Base64 {
public:
    // The 64 characters, in value order.
    static const char bstr[];

    // Clears `out` and writes the encoding of `in` into it. With
    // `addLineBreaks` a single LF goes before every group that would start
    // past a multiple of 76 characters, so lines hold 76 characters and none
    // ends the text.
    void encode(const std::string& in, std::string& out, bool addLineBreaks) const;
    void encode(const char* data, uint32_t len, std::string& out, bool addLineBreaks) const;
};

}  // namespace zel_ru2d
