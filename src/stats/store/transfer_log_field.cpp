#include "stats/store/transfer_log_field.h"

namespace zel_ru2d {

std::string escapeLogField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '%':
                out += "%25";
                break;
            case ',':
                out += "%2C";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace zel_ru2d
