#pragma once
// Number-to-text forms and strict text-to-number parsers for input from
// outside (command lines, queued commands, tool output). A strict parser
// returns true and stores the value, or returns false with 0 stored: the whole
// number must be in range, at least one digit must be consumed, and the
// number must be followed by the end of the text or a blank. Leading blanks
// and a sign are accepted; an unsigned form refuses a negative number (minus
// zero gives 0). Any thread.

#include <cstdint>
#include <string>

namespace zel_ru2d {

class NumStrConvert {
public:
    static std::string intToStr(int value);
    static std::string uint32ToStr(uint32_t value);
    static std::string uint64ToStr(uint64_t value);
    // Lowercase hex, no prefix, no leading zeros.
    static std::string uint64ToHexStr(uint64_t value);
    static std::string uint32ToHexStr(uint32_t value);

    // `base` as for strtoull (0 means decimal, octal or hex by prefix). A null
    // text fails.
    static bool safeStrtoull(uint64_t& out, const char* text, int base = 10);
    static bool safeStrtoll(int64_t& out, const char* text, int base = 10);
    static bool safeStrtoul(uint32_t& out, const char* text, int base = 10);
    static bool safeStrtol(int32_t& out, const char* text, int base = 10);
    static bool safeStrtodouble(double& out, const char* text);

    static bool safeStrtoull(uint64_t& out, const std::string& text, int base = 10) {
        return safeStrtoull(out, text.c_str(), base);
    }
    static bool safeStrtoll(int64_t& out, const std::string& text, int base = 10) {
        return safeStrtoll(out, text.c_str(), base);
    }
    static bool safeStrtoul(uint32_t& out, const std::string& text, int base = 10) {
        return safeStrtoul(out, text.c_str(), base);
    }
    static bool safeStrtol(int32_t& out, const std::string& text, int base = 10) {
        return safeStrtol(out, text.c_str(), base);
    }
    static bool safeStrtodouble(double& out, const std::string& text) {
        return safeStrtodouble(out, text.c_str());
    }
};

}  // namespace zel_ru2d
