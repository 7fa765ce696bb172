/*
 * Converts bytes to and from Base64 text. encode packs each run of up to three input bytes into a
 * 24-bit group and writes four characters from bstr. A short last group is padded with '='. decode
 * first finds the leading run of alphabet characters. It then shifts in six bits per character,
 * emits three bytes per full group, and handles a short tail after the loop.
 */
#include "base/base64.h"

namespace zel_ru2d {

const char Base64::bstr[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
const uint32_t kLineChars = 76;
}  // namespace

void Base64::encode(const std::string& in, std::string& out, bool addLineBreaks) const {
    encode(in.data(), static_cast<uint32_t>(in.size()), out, addLineBreaks);
}

void Base64::encode(const char* data, uint32_t len, std::string& out, bool addLineBreaks) const {
    out.clear();
    if (!data || len == 0)
        return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    // Four characters for each started group of three bytes, plus room for about one line feed per
    // 57 input bytes; for len 58 that is 80 + 2.
    out.reserve((len + 2) / 3 * 4 + (addLineBreaks ? len / 57 + 1 : 0));
    uint32_t written = 0;  // characters so far, line feeds not counted
    for (uint32_t i = 0; i < len; i += 3) {
        // Since 76 is a multiple of 4, written lands on it exactly, and a feed is only ever added
        // before a group, never after the last one.
        if (addLineBreaks && written != 0 && written % kLineChars == 0)
            out += '\n';
        uint32_t left = len - i;
        uint32_t group = static_cast<uint32_t>(p[i]) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (left > 2)
            group |= p[i + 2];
        out += bstr[(group >> 18) & 0x3f];
        out += bstr[(group >> 12) & 0x3f];
        out += left > 1 ? bstr[(group >> 6) & 0x3f] : '=';
        out += left > 2 ? bstr[group & 0x3f] : '=';
        written += 4;
    }
}

bool Base64::isBase64(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

namespace {

uint32_t valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

}  // namespace

void Base64::decode(const std::string& in, std::string& out) const {
    out.clear();
    size_t end = 0;
    while (end < in.size() && isBase64(static_cast<unsigned char>(in[end])))
        ++end;
    out.reserve(end / 4 * 3 + 2);
    uint32_t group = 0;
    int held = 0;  // characters in the group so far
    for (size_t i = 0; i < end; ++i) {
        group = (group << 6) | valueOf(static_cast<unsigned char>(in[i]));
        if (++held == 4) {
            out += static_cast<char>((group >> 16) & 0xff);
            out += static_cast<char>((group >> 8) & 0xff);
            out += static_cast<char>(group & 0xff);
            group = 0;
            held = 0;
        }
    }
    // Two leftover characters hold 12 bits, whose top 8 are one byte; three hold 18 bits, whose
    // top 16 are two bytes; a single one holds only 6 and gives nothing.
    if (held == 2) {
        out += static_cast<char>((group >> 4) & 0xff);
    } else if (held == 3) {
        out += static_cast<char>((group >> 10) & 0xff);
        out += static_cast<char>((group >> 2) & 0xff);
    }
}

}  // namespace zel_ru2d
