#include "stats/store/transfer_log_field.h"

namespace zel_ru2d {

std::string escapeLogField(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '%' || c == ',' || b < 0x20 || b == 0x7f) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zel_ru2d
