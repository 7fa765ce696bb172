/*
 * Encodes bytes three at a time into four characters of bstr, writing '=' for each byte a short
 * final group lacks; with line breaks, a line feed goes before any group that starts at a nonzero
 * multiple of 76 written characters.
 */
#include "http/base64.h"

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
    // Reserves four characters per started group, plus one line feed per 57 input bytes (57 bytes
    // make 76 characters); e.g. len 58 reserves 80 + 2.
    out.reserve((len + 2) / 3 * 4 + (addLineBreaks ? len / 57 + 1 : 0));
    uint32_t written = 0;  // characters so far, line feeds not counted
    for (uint32_t i = 0; i < len; i += 3) {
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

}  // namespace zel_ru2d
