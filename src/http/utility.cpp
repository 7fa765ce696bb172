#include "http/utility.h"

#include <stdio.h>

#include "base/base64.h"

namespace zel_ru2d {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

// The digit value of `c` in base 16, or -1.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Digits of `text` between optional blanks, in `base` (10 or 16), into 32 bits.
bool parseStrict(const std::string& text, unsigned base, uint32_t& out) {
    out = 0;
    size_t b = 0;
    size_t e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    if (b == e)
        return false;
    uint64_t value = 0;
    for (size_t i = b; i < e; ++i) {
        int d = hexDigit(text[i]);
        if (d < 0 || static_cast<unsigned>(d) >= base)
            return false;
        value = value * base + static_cast<unsigned>(d);
        if (value > UINT32_MAX)
            return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

std::string Utility::base64(const std::string& in) {
    std::string out;
    Base64().encode(in, out, false);
    return out;
}

std::string Utility::l2string(long value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", value);
    return buf;
}

uint32_t Utility::hex2unsigned(const std::string& text) {
    uint32_t value = 0;
    for (unsigned char c : text) {
        uint32_t digit;
        if (c <= 64)
            digit = c - 48u;
        else if (c <= 96)
            digit = c - 55u;
        else
            digit = c - 87u;
        value = value * 16u + digit;  // modulo 2^32, as unsigned arithmetic is
    }
    return value;
}

bool Utility::parseHex(const std::string& text, uint32_t& out) {
    return parseStrict(text, 16, out);
}

bool Utility::parseDecimal(const std::string& text, uint32_t& out) {
    return parseStrict(text, 10, out);
}

std::string Utility::ToLower(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(lowerAscii(static_cast<unsigned char>(c)));
    return out;
}

bool Utility::isNoCase(const std::string& text, const char* lower) {
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if (lower[i] == '\0' ||
            lowerAscii(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i]))
            return false;
    }
    return lower[i] == '\0';
}

int Utility::compareNoCase(const std::string& a, const std::string& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int ca = lowerAscii(static_cast<unsigned char>(a[i]));
        int cb = lowerAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca - cb;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace zel_ru2d
