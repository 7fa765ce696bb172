#pragma once
// Base64 (the standard alphabet, "=" padding): the HTTP client's header
// values, and the probe tasks' request and reply bodies, which are decoded as
// well. Stateless: make one on the stack where it is needed. Any thread.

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

    // Clears `out` and writes the bytes that `in` encodes. Decoding stops at
    // the end, at the first "=" or at the first character outside the
    // alphabet (a line break included); the rest is ignored. A final group of
    // two or three characters gives one or two bytes, a single one nothing.
    void decode(const std::string& in, std::string& out) const;
    // True for a character of the alphabet.
    static bool isBase64(unsigned char c);
};

}  // namespace zel_ru2d
