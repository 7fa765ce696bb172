#include "base/num_str_convert.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/utils.h"

namespace zel_ru2d {

namespace {

// A base the conversion routines accept; with any other they may leave the
// end pointer unset.
bool validBase(int base) {
    return base == 0 || (base >= 2 && base <= 36);
}

// The conversion consumed something and stopped at the end of the text or at
// a blank. Only that one character is looked at.
bool endsCleanly(const char* text, const char* end) {
    if (end == text) {
        return false;
    }
    return *end == '\0' || std::isspace(static_cast<unsigned char>(*end));
}

// The number the conversion consumed carries a minus sign.
bool isNegative(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    return *text == '-';
}

}  // namespace

std::string NumStrConvert::intToStr(int value) {
    return Utils::intToStr(value);
}

std::string NumStrConvert::uint32ToStr(uint32_t value) {
    return Utils::uint32ToStr(value);
}

std::string NumStrConvert::uint64ToStr(uint64_t value) {
    return Utils::uint64ToStr(value);
}

std::string NumStrConvert::uint64ToHexStr(uint64_t value) {
    std::ostringstream os;
    os << std::hex << value;
    return os.str();
}

std::string NumStrConvert::uint32ToHexStr(uint32_t value) {
    std::ostringstream os;
    os << std::hex << value;
    return os.str();
}

bool NumStrConvert::safeStrtoull(uint64_t& out, const char* text, int base) {
    out = 0;
    if (text == nullptr || !validBase(base)) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, base);
    if (errno == ERANGE || !endsCleanly(text, end)) {
        return false;
    }
    // strtoull negates a "-n" in unsigned arithmetic; refuse every negative
    // number but minus zero, also those whose negation wraps to a small value.
    if (isNegative(text) && v != 0) {
        return false;
    }
    if ((v >> 63) != 0 && std::strchr(text, '-') != nullptr) {
        return false;
    }
    out = v;
    return true;
}

bool NumStrConvert::safeStrtoll(int64_t& out, const char* text, int base) {
    out = 0;
    if (text == nullptr || !validBase(base)) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, base);
    if (errno == ERANGE || !endsCleanly(text, end)) {
        return false;
    }
    out = v;
    return true;
}

// The 32-bit forms convert in 64 bits and range-check, so the 32-bit range is
// the same on a 32-bit router and on a 64-bit box.
bool NumStrConvert::safeStrtoul(uint32_t& out, const char* text, int base) {
    out = 0;
    uint64_t v = 0;
    if (!safeStrtoull(v, text, base) || v > UINT32_MAX) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

bool NumStrConvert::safeStrtol(int32_t& out, const char* text, int base) {
    out = 0;
    int64_t v = 0;
    if (!safeStrtoll(v, text, base) || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool NumStrConvert::safeStrtodouble(double& out, const char* text) {
    out = 0;
    if (text == nullptr) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (errno == ERANGE || !endsCleanly(text, end)) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace zel_ru2d
