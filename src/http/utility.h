#pragma once
// Text helpers shared by the HTTP codec, the client socket and the range
// channel: Base64 of a header value, number forms for header values and
// chunk sizes, ASCII lower-casing and the case-insensitive order of the
// header-name maps. Only static operations without state; any thread.

#include <cstdint>
#include <string>

namespace zel_ru2d {

class Utility {
public:
    // `in` in Base64, without line breaks.
    static std::string base64(const std::string& in);

    // `value` in signed decimal.
    static std::string l2string(long value);

    // The hexadecimal digits of `text` folded into a 32-bit value (the
    // high digits wrap away). No validation: a character that is not a hex
    // digit yields a meaningless value, and "" gives 0. Input from a peer
    // goes through parseHex instead.
    static uint32_t hex2unsigned(const std::string& text);

    // Strict forms for numbers a server sends (a chunk size, a
    // Content-Length): blanks (space, tab) around the digits are allowed;
    // anything else, no digit at all, a sign, or a value beyond 32 bits is
    // refused with false and `out` set to 0.
    static bool parseHex(const std::string& text, uint32_t& out);
    static bool parseDecimal(const std::string& text, uint32_t& out);

    // A copy with A-Z lowered; every other byte (non-ASCII included) as is.
    static std::string ToLower(const std::string& text);

    // Byte-wise ASCII comparison ignoring case: <0, 0, >0.
    static int compareNoCase(const std::string& a, const std::string& b);

    // Whether `text` lowered is `lower` (a lower-case name such as
    // "content-length"): ToLower(text) == lower without the copy.
    static bool isNoCase(const std::string& text, const char* lower);

    // Map ordering of header names: true when `a` sorts before `b` ignoring
    // ASCII case, so names differing only in case are one key.
    struct ncmap_compare {
        bool operator()(const std::string& a, const std::string& b) const {
            return compareNoCase(a, b) < 0;
        }
    };
};

}  // namespace zel_ru2d
