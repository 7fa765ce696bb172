/*
 * Percent-escapes bytes of outside text: escapeLogField escapes those that would break a
 * comma-separated record, and escapeLogText escapes those that would break a run-log line.
 */
#include "stats/store/transfer_log_field.h"

namespace zel_ru2d {

namespace {

void appendEscaped(std::string& out, unsigned char b) {
    // High nibble first, upper-case digits: a comma, 0x2C, becomes "%2C".
    static const char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

}  // namespace

std::string escapeLogField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // '%' is escaped as well, so every literal percent in the output starts an escape and the
        // text can be decoded without ambiguity.
        if (c == '%' || c == ',' || c == '\r' || c == '\n') {
            appendEscaped(out, static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

std::string escapeLogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '%' || b < 0x20 || b == 0x7f) {
            appendEscaped(out, b);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zel_ru2d
